// A 32 GiB FAT32 volume of 4 KiB clusters has about 8 million clusters: the
// programs must serve it in bounded memory, the disk-check map included.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "fat32_volume.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"

namespace {

#if defined(DOS_PROGRAMS_SANITIZED)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

constexpr long peak_limit_kib = 16 * 1024;

class fat32_scale : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        image_ = dir_.path() + "/big.img";
        ASSERT_EQ(fat32::make_image(image_, 32ull * 1024 * 1024, "-s 8").status, 0);
        for (const char* command : {"mmd x:/DIRA", "mmd x:/DIRA/SUB", "mmd x:/DIRB", "mmd 'x:/Long Directory Name'"})
            ASSERT_EQ(mtools(image_, command).status, 0) << command;
        before_ = fat32::take_snapshot(image_);
    }

    run_result run(const std::vector<std::string>& words) {
        std::vector<std::string> argv{bin_path(words[0])};
        argv.insert(argv.end(), words.begin() + 1, words.end());
        return run_program(argv, {{"DOS_DRIVE_C", image_}, {"DOS_LFN", GetParam()}, {"DOS_STATS", "1"}});
    }

    void expect_bounded(const run_result& r, const std::string& what) {
        std::smatch peak;
        ASSERT_TRUE(std::regex_search(r.err, peak, std::regex("DOS_STATS peak memory ([0-9]+) KiB"))) << r.err;
        RecordProperty(what, peak[1].str());
        if (!sanitized) {
            EXPECT_LT(std::stol(peak[1].str()), peak_limit_kib) << what;
        }
    }

    void expect_sound() {
        EXPECT_TRUE(fsck_findings(image_).empty()) << fsck_check(image_).out;
        fat32::report r = fat32::check(image_, before_);
        EXPECT_TRUE(r.clean()) << r.text();
    }

    temp_dir dir_;
    std::string image_;
    fat32::snapshot before_;
};

TEST_P(fat32_scale, allocating_run_maps_eight_million_clusters_in_bounded_memory) {
    run_result made = run({"sprout", "-p", "C:/DIRB/NEW/DEEPER"});
    ASSERT_EQ(made.status, 0) << made.err;
    expect_bounded(made, "sprout -p");
    expect_sound();
    EXPECT_EQ(mtools(image_, "mdir -b x:/DIRB/NEW").out, "X:/DIRB/NEW/DEEPER/\n");
}

TEST_P(fat32_scale, reading_and_moving_runs_stay_bounded) {
    run_result status = run({"dosstat", "C:/DIRA/SUB"});
    ASSERT_EQ(status.status, 0) << status.err;
    expect_bounded(status, "dosstat");
    run_result moved = run({"relok", "C:/DIRA/SUB", "C:/DIRB/MOVED"});
    ASSERT_EQ(moved.status, 0) << moved.err;
    expect_bounded(moved, "relok");
    expect_sound();
    EXPECT_EQ(mtools(image_, "mdir -b x:/DIRB").out, "X:/DIRB/MOVED/\n");
}

INSTANTIATE_TEST_SUITE_P(modes, fat32_scale, ::testing::Values("1", "0"),
                         [](const auto& info) { return std::string(info.param) == "1" ? "lfn" : "short_names"; });

}  // namespace
