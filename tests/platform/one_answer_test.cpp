// One name, one answer: a path names the same entry for every program and
// every service, with the long-name driver loaded and without it, on volumes
// made by mkfs.fat and filled by mtools.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "machine_fixture.hpp"

namespace {

using env_map = std::map<std::string, std::string>;

// ARCHIVE, WORK\OLD\NOTES.TXT and 40 directories in WORK, all by mtools.
std::string demo_image(const temp_dir& dir) {
    std::string image = make_fat_image(dir, "c.img", 16384, "");
    std::string dirs = "mmd x:/ARCHIVE x:/WORK x:/WORK/OLD";
    for (int i = 0; i < 40; ++i) dirs += " x:/WORK/D" + std::to_string(i);
    mtools_ok(image, dirs);
    run_shell("printf 'minutes\\r\\n' >" + shell_quote(dir.path("notes.txt")));
    mtools_ok(image, "mcopy " + shell_quote(dir.path("notes.txt")) + " x:/WORK/OLD/NOTES.TXT");
    return image;
}

run_result run_in(const std::string& image, bool driver, std::vector<std::string> argv, env_map env = {}) {
    argv[0] = bin_path(argv[0]);
    env["DOS_DRIVE_C"] = image;
    env["DOS_LFN"] = driver ? "1" : "0";
    return run_program(argv, env);
}

std::string ino_of(const std::string& dosstat_line) {
    std::smatch m;
    return std::regex_search(dosstat_line, m, std::regex(" ino=([0-9]+) ")) ? m[1].str() : "(no ino)";
}

struct answer_case {
    const char* name;
    bool driver;
    std::vector<std::vector<std::string>> runs;  // each must exit with `status`; the last one is checked
    int status;
    const char* message;  // the last run's standard error after "PROGRAM: ", "" for none
    std::vector<std::string> listed;  // lines that `mdir -/ -a` must show afterwards; empty: image unchanged
};

const answer_case cases[] = {
    // With the driver a long name that is not there names nothing, though
    // its 8.3 cut would be ARCHIVE.
    {"missing_long_name_is_missing", true, {{"dosstat", "C:/Archive of Things"}}, 1,
     "C:/Archive of Things: No such file or directory", {}},
    {"relok_does_not_move_the_cut", true, {{"relok", "C:\\Archive of Things", "C:\\Moved"}}, 1,
     "C:/Archive of Things: No such file or directory", {}},
    {"sprout_makes_the_long_name", true, {{"sprout", "-p", "C:\\Archive of Things\\Alpha"}}, 0, "",
     {"Directory for X:/Archive of Things/Alpha"}},
    // Without it DOS cuts every component, and the library cuts it as DOS does.
    {"dos_cut_without_the_driver", false, {{"sprout", "-p", "C:\\ARCHIVE\\New Things\\More Stuff"}}, 0, "",
     {"NEW THIN     <DIR>", "MORE STU     <DIR>"}},
    // A blank inside a short name is part of it: the directory can be entered.
    {"blank_inside_a_short_name", false,
     {{"sprout", "C:/MY DOCUM"}, {"sprout", "C:/MY DOCUM/X"}, {"dosstat", "C:/MY DOCUM/X"}}, 0, "",
     {"MY DOCUM     <DIR>"}},  // mtools itself does not enter it
};

TEST(one_answer, every_program_resolves_a_path_alike) {
    for (const answer_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        std::string image = demo_image(dir);
        std::string before = file_bytes(image);
        run_result r;
        for (const std::vector<std::string>& argv : c.runs) {
            r = run_in(image, c.driver, argv);
            ASSERT_EQ(r.status, c.status) << argv[1] << "\n" << r.err;
        }
        if (*c.message) {
            EXPECT_EQ(r.err, bin_path(c.runs.back()[0]) + ": " + c.message + "\n");
        } else {
            EXPECT_EQ(r.err, "");
        }
        if (c.listed.empty()) {
            EXPECT_TRUE(file_bytes(image) == before) << "the image changed";
            continue;
        }
        std::string listing = mtools_ok(image, "mdir -/ -a x:");
        for (const std::string& line : c.listed) EXPECT_NE(listing.find(line), std::string::npos) << line << "\n" << listing;
        EXPECT_EQ(fsck_findings(image), std::vector<std::string>{});
    }
}

// Without the driver DOS's cut of a long component names the entry it cuts
// to, for the library as for DOS; with the driver nothing does.
TEST(one_answer, the_cut_names_an_entry_only_without_the_driver) {
    temp_dir dir;
    std::string image = demo_image(dir);
    std::string archive = run_in(image, false, {"dosstat", "C:/ARCHIVE"}).out;
    run_result cut = run_in(image, false, {"dosstat", "C:/Archive of Things"});
    ASSERT_EQ(cut.status, 0) << cut.err;
    EXPECT_EQ(ino_of(cut.out), ino_of(archive));
    EXPECT_EQ(run_in(image, true, {"dosstat", "C:/Archive of Things"}).status, 1);
}

// A name that is not there is looked for in one pass over the directory,
// with the driver as without it.
TEST(one_answer, a_missing_short_name_reads_its_directory_once) {
    temp_dir dir;
    std::string image = demo_image(dir);
    auto reads = [&](bool driver) {
        run_result r = run_in(image, driver, {"dosstat", "C:/WORK/NOPE"}, {{"DOS_STATS", "1"}});
        std::smatch m;
        std::regex_search(r.err, m, std::regex("INT 25h ([0-9]+) calls, ([0-9]+) sectors"));
        return m.str();
    };
    std::string without = reads(false);
    ASSERT_NE(without, "");
    EXPECT_EQ(reads(true), without);
}

}  // namespace
