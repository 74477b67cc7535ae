// The crash model of the machine's write-back cache, for tests: a power cut
// while an epoch is written out keeps any subset of that epoch's sector
// writes and nothing after them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// "DOS_STATS epochs: 4 2 1" in a program's standard error: the sectors of
// each epoch its run wrote out, in order.
std::vector<uint32_t> epochs_in_stats(const std::string& err);

// DOS_TEST plans ("cut=K:BITS") for every cut the model allows in a run with
// these epochs: every subset of an epoch of up to ten sector writes; of a
// larger one every prefix and 256 random subsets (a fixed seed, so a failure
// repeats). With a stride above 1, every stride-th plan and the last.
std::vector<std::string> power_cut_plans(const std::vector<uint32_t>& epoch_sizes, unsigned stride = 1);

// At most `at_most` of the plans, evenly spread, the last kept: for sweeps
// over large images, where every plan costs a copy and a disk check.
std::vector<std::string> plan_sample(const std::vector<std::string>& plans, size_t at_most);

// DOS_TEST_SWEEP_STRIDE=N in the test's environment, else 1: the tests that
// fail each read, write or memory block of a run in turn, or cut the power
// at each point, take every N-th case or plan. test.sh sets it for the
// sanitizer run: sanitizers look for faults in the code the cases share, and
// the normal run takes every one.
unsigned sweep_stride();
