// sprout -p against the crash model of the machine's write-back cache: a
// power cut while any epoch is written out, keeping any subset of its sector
// writes, loses nothing that was on the disk before, and fsck.fat -a repairs
// whatever the cut left half made.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "fixture_image.hpp"
#include "machine_fixture.hpp"
#include "power_cut.hpp"

namespace {

namespace fs = std::filesystem;
const std::string sprout = bin_path("sprout");

bool clean(const std::string& image) { return fsck_check(image).status == 0 && fsck_findings(image).empty(); }

struct tree_case {
    const char* name;
    std::vector<std::string> paths;
    bool long_names;
};

// One cluster a sector, so that each directory is its own write. WIDE grows
// over three clusters while nothing reaches it; OLD, which existed, grows
// too, and its new cluster is linked in after the cluster is zeroed.
std::vector<std::string> wide() {
    std::vector<std::string> paths;
    for (int i = 1; i <= 16; ++i) paths.push_back("C:/WIDE/D" + std::to_string(i));
    for (int i = 1; i <= 5; ++i) paths.push_back("C:/OLD/N" + std::to_string(i));
    return paths;
}

const tree_case cases[] = {
    {"nested", {"C:/N1/N2/N3/N4"}, false},
    {"wide", wide(), false},
    {"long_names", {"C:/A Long Directory Name/Another Long Name Below It", "C:/OLD/Yet Another Long Name"}, true},
};

class sprout_power_cut : public ::testing::TestWithParam<tree_case> {};

TEST_P(sprout_power_cut, loses_nothing_and_repairs_in_any_epoch) {
    const tree_case& c = GetParam();
    temp_dir dir;
    std::string pristine = make_fat_image(dir, "pristine.img", 1440, "-F 12 -s 1");
    std::ofstream(dir.path("a.txt")) << "precious\n";
    mtools_ok(pristine, "mmd x:/OLD && mcopy " + shell_quote(dir.path("a.txt")) + " x:/OLD/A.TXT && mcopy " +
                            shell_quote(dir.path("a.txt")) + " x:/KEEP.TXT");
    for (int i = 1; i <= 12; ++i) mtools_ok(pristine, "mmd x:/OLD/E" + std::to_string(i));
    const auto before = tree_of(pristine);
    std::string work = dir.path("work.img");
    std::vector<std::string> argv = {sprout, "-p"};
    argv.insert(argv.end(), c.paths.begin(), c.paths.end());
    auto run = [&](const std::string& plan) {
        fs::copy_file(pristine, work, fs::copy_options::overwrite_existing);
        std::map<std::string, std::string> env = {{"DOS_DRIVE_C", work}, {"DOS_STATS", "1"},
                                                  {"DOS_LFN", c.long_names ? "1" : "0"}};
        if (!plan.empty()) env["DOS_TEST"] = plan;
        return run_program(argv, env);
    };
    run_result full = run("");
    ASSERT_EQ(full.status, 0) << full.err;
    std::vector<uint32_t> epochs = epochs_in_stats(full.err);
    ASSERT_FALSE(epochs.empty());
    // After the last sync: everything made, and clean.
    EXPECT_TRUE(clean(work)) << fsck_check(work).out;
    const auto made = tree_of(work);
    for (const std::string& path : c.paths) EXPECT_TRUE(made.count(path.substr(3))) << path;

    // One shell a state: fsck.fat -a until fsck.fat -n is content (a state
    // that needs two passes gets them), then the tree as mtools copies it out.
    std::string out = dir.path("out");
    std::string repair = "for pass in 1 2 3 4; do fsck.fat -n " + shell_quote(work) +
                         " >/dev/null 2>&1 && break; fsck.fat -a " + shell_quote(work) +
                         " >/dev/null 2>&1; done; fsck.fat -n " + shell_quote(work) + " && rm -rf " +
                         shell_quote(out) + " && mkdir " + shell_quote(out) + " && MTOOLSRC=" +
                         shell_quote(dir.path("mtoolsrc")) + " mcopy -s -n -Q x:/ " + shell_quote(out + "/");
    std::ofstream(dir.path("mtoolsrc")) << "drive x: file=\"" << work << "\"\nmtools_skip_check=1\n";
    std::set<size_t> seen;
    for (const std::string& plan : power_cut_plans(epochs, sweep_stride())) {
        SCOPED_TRACE(plan);
        run_result r = run(plan);
        EXPECT_EQ(r.status, 0) << r.err;
        if (!seen.insert(std::hash<std::string>{}(file_bytes(work))).second) continue;
        // Before the first write-out the image is as it was.
        if (plan == "cut=1:" + std::string(epochs[0], '0')) {
            EXPECT_EQ(file_bytes(work), file_bytes(pristine));
        }
        run_result repaired = run_shell(repair);
        // fsck.fat's last word: its version line and the summary, nothing found.
        EXPECT_EQ(repaired.status, 0) << repaired.out << repaired.err;
        EXPECT_EQ(std::count(repaired.out.begin(), repaired.out.end(), '\n'), 2) << repaired.out;
        for (const auto& [path, content] : before) {
            fs::path p = fs::path(out) / path;
            bool kept = content == "/" ? fs::is_directory(p) : fs::is_regular_file(p) && file_bytes(p.string()) == content;
            EXPECT_TRUE(kept) << path << " is lost after the repair";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(trees, sprout_power_cut, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
