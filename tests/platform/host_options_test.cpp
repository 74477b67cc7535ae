// The host's words in front of a program's own: images on the command line,
// help and version without an image, and the drive map they set up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "fixture_image.hpp"
#include "machine_fixture.hpp"

namespace {

const char* const programs[] = {"relok", "sprout", "dosstat"};

// The usage words each program's own parser knows, as its help repeats them.
std::string own_usage(const std::string& program) {
    if (program == "relok") return "relok existing-dir new-dir";
    if (program == "sprout") return "sprout [-p] [+path] dir...";
    return "dosstat [+json] {PATH... | +from=FILE";
}

std::string floppy_with_work(const temp_dir& dir, const std::string& name) {
    std::string image = make_fat_image(dir, name, 1440, "");
    mtools_ok(image, "mmd x:/WORK x:/WORK/OLD x:/ARCHIVE");
    return image;
}

std::vector<std::string> listing(const std::string& image, int partition = 0) {
    std::string out = mtools_ok(image, "mdir -/ -b x:", partition);
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool lists(const std::vector<std::string>& lines, const std::string& path) {
    return std::find(lines.begin(), lines.end(), path) != lines.end();
}

TEST(host_options, help_and_version_need_no_image_and_map_none) {
    // A broken environment does not stand in the way of help.
    std::map<std::string, std::string> broken = {{"DOS_DRIVE_C", "/nonexistent.img"}, {"DOS_VERSION", "six"}};
    for (const std::string program : programs) {
        SCOPED_TRACE(program);
        for (const auto& env : {std::map<std::string, std::string>{}, broken}) {
            run_result help = run_program({bin_path(program), "--help"}, env);
            EXPECT_EQ(help.status, 0);
            EXPECT_EQ(help.err, "");
            EXPECT_EQ(help.out.rfind("Usage: " + program + " [HOST-OPTION]... ", 0), 0u) << help.out;
            EXPECT_NE(help.out.find("\n  " + own_usage(program)), std::string::npos) << help.out;
            for (const char* needed : {"--image IMAGE", "--drive X:=IMAGE", "--cwd", "--version", "DOS_DRIVE_A",
                                       "DOS_CWD", "DOS_SYNC", "DOS_LFN", "DOS_CODEPAGE", "Example: " })
                EXPECT_NE(help.out.find(needed), std::string::npos) << needed;

            run_result version = run_program({bin_path(program), "--version"}, env);
            EXPECT_EQ(version.status, 0);
            EXPECT_EQ(version.err, "");
            EXPECT_TRUE(std::regex_match(version.out, std::regex(program + " \\(dosdirtools\\) [0-9]+\\.[0-9]+\\.[0-9]+\n")))
                << version.out;
        }
    }
}

TEST(host_options, without_a_drive_the_error_points_at_image_and_help) {
    for (const std::string program : programs) {
        run_result r = run_program({bin_path(program)});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "DOS_DRIVE_A..DOS_DRIVE_Z: no drive is mapped; set DOS_DRIVE_C=IMAGE\n"
                         "Map an image with --image IMAGE or DOS_DRIVE_C=IMAGE; see " + bin_path(program) +
                             " --help.\n");
    }
}

TEST(host_options, image_on_the_command_line_wins_over_the_environment) {
    temp_dir dir;
    std::string image = floppy_with_work(dir, "disk.img");
    std::string other = floppy_with_work(dir, "other.img");
    std::string other_before = file_bytes(other);
    run_result r = run_program({bin_path("relok"), "--image", image, "C:\\WORK\\OLD", "C:\\ARCHIVE\\NEW"},
                               {{"DOS_DRIVE_C", other}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_TRUE(lists(listing(image), "X:/ARCHIVE/NEW/"));
    EXPECT_FALSE(lists(listing(image), "X:/WORK/OLD/"));
    EXPECT_EQ(fsck_check(image).status, 0);
    EXPECT_EQ(file_bytes(other), other_before);

    // --drive and --cwd, in the = form too, against DOS_CWD; the program's own
    // words start at the first word that is not the host's, "--" among them.
    r = run_program({bin_path("sprout"), "--drive=C:=" + image, "--cwd", "C:\\WORK", "--", "-p", "NEW"},
                    {{"DOS_CWD", "C:\\ARCHIVE"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(lists(listing(image), "X:/WORK/-P/")) << "-- ends sprout's options, not the host's";
    EXPECT_TRUE(lists(listing(image), "X:/WORK/NEW/"));
    EXPECT_EQ(fsck_check(image).status, 0);
}

TEST(host_options, a_comma_in_the_file_name_is_doubled) {
    temp_dir dir;
    std::string image = floppy_with_work(dir, "my,disk.img");
    std::string doubled = dir.path("my,,disk.img");
    for (const auto& [words, env] :
         {std::pair{std::vector<std::string>{"--drive", "D:=" + doubled + ",readonly"}, std::map<std::string, std::string>{}},
          std::pair{std::vector<std::string>{}, std::map<std::string, std::string>{{"DOS_DRIVE_D", doubled + ",readonly"}}}}) {
        std::vector<std::string> argv = {bin_path("dosstat")};
        argv.insert(argv.end(), words.begin(), words.end());
        argv.push_back("D:/WORK/OLD");
        run_result r = run_program(argv, env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind("D:/WORK/OLD: dev=3 ", 0), 0u) << r.out;
    }
}

// A current directory named by long names: found by them with the driver
// loaded, kept by its short names as DOS keeps it; without the driver only
// the short names are known.
struct long_cwd_case {
    const char* name;
    const char* lfn;        // DOS_LFN
    const char* directory;  // for --cwd and DOS_CWD alike
    const char* file;       // C:\ path of X.TXT in it, or "" when the directory is refused
};

const long_cwd_case long_cwd_cases[] = {
    {"long_names", "1", "C:\\Long Beta Folder", "C:\\LONGBE~1\\X.TXT"},
    {"long_names_in_other_case", "1", "c:\\LONG beta folder", "C:\\LONGBE~1\\X.TXT"},
    {"long_names_two_deep", "1", "C:\\Long Beta Folder\\Inner Long Dir", "C:\\LONGBE~1\\INNERL~1\\X.TXT"},
    {"short_names", "1", "C:\\LONGBE~1", "C:\\LONGBE~1\\X.TXT"},
    {"beyond_ascii", "1", "C:\\Café Folder", "C:\\CAFÉFO~1\\X.TXT"},
    {"long_names_unknown", "1", "C:\\Long Gamma Folder", ""},
    {"long_names_without_driver", "0", "C:\\Long Beta Folder", ""},
    {"short_names_without_driver", "0", "C:\\LONGBE~1", "C:\\LONGBE~1\\X.TXT"},
};

class long_cwd : public ::testing::TestWithParam<long_cwd_case> {};

TEST_P(long_cwd, is_found_as_the_change_directory_service_finds_it) {
    const long_cwd_case& c = GetParam();
    temp_dir dir;
    std::string image = make_fat_image(dir, "cwd.img", 1440, "");
    std::string text = dir.path("x.txt");
    std::ofstream(text) << "x";
    mtools_ok(image, "mmd 'x:/Long Beta Folder' 'x:/Long Beta Folder/Inner Long Dir' 'x:/Café Folder' && "
                     "mcopy " + shell_quote(text) + " 'x:/Long Beta Folder/X.TXT' && mcopy " + shell_quote(text) +
                     " 'x:/Long Beta Folder/Inner Long Dir/X.TXT' && mcopy " + shell_quote(text) +
                     " 'x:/Café Folder/X.TXT'");
    std::string expected;
    if (*c.file) {
        run_result r = run_program({bin_path("dosstat"), "--image", image, c.file});
        ASSERT_EQ(r.status, 0) << r.err;
        expected = "X.TXT" + r.out.substr(std::strlen(c.file));
    }
    for (bool option : {true, false}) {
        SCOPED_TRACE(option ? "--cwd" : "DOS_CWD");
        std::vector<std::string> argv = {bin_path("dosstat"), "--image", image};
        std::map<std::string, std::string> env = {{"DOS_LFN", c.lfn}};
        if (option)
            argv.insert(argv.end(), {"--cwd", c.directory});
        else
            env["DOS_CWD"] = c.directory;
        argv.push_back("X.TXT");
        run_result r = run_program(argv, env);
        if (*c.file) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, expected);
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, std::string(option ? "--cwd" : "DOS_CWD") + ": " + c.directory + ": no such directory\n");
        }
    }
    if (!*c.file) return;
    // Kept by its short names: relok knows it as the current directory it may
    // not move, whichever names reached it.
    std::string short_form = std::string(c.file).substr(0, std::string(c.file).rfind('\\'));
    run_result r = run_program({bin_path("relok"), "--image", image, "--cwd", c.directory, short_form, "C:\\MOVED"},
                               {{"DOS_LFN", c.lfn}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is an ancestor of `C:/MOVED'"), std::string::npos) << r.err;
    EXPECT_EQ(fsck_check(image).status, 0);
}

INSTANTIATE_TEST_SUITE_P(cases, long_cwd, ::testing::ValuesIn(long_cwd_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct bad_words {
    const char* name;
    std::vector<std::string> words;  // after the program; IMG is a sound image
    const char* message;             // PROG is the program as started, IMG the image
};

const bad_words bad_word_cases[] = {
    {"image_without_a_file", {"--image"}, "PROG: --image needs a value\nSee PROG --help.\n"},
    {"empty_image", {"--image=", "C:/X"}, "PROG: --image needs a value\nSee PROG --help.\n"},
    {"drive_without_letter", {"--drive", "IMG", "C:/X"},
     "PROG: --drive IMG: not of the form X:=IMAGE[,option...]\nSee PROG --help.\n"},
    {"drive_unknown_option", {"--drive", "C:=IMG,fast", "C:/X"},
     "PROG: --drive C: IMG: unknown option `fast'\nSee PROG --help.\n"},
    {"missing_image", {"--image", "IMG.none", "C:/X"}, "--image: IMG.none: cannot open: No such file or directory\n"},
    {"missing_directory", {"--image", "IMG", "--cwd=C:\\NOWHERE", "X"}, "--cwd: C:\\NOWHERE: no such directory\n"},
    {"same_volume_twice", {"--image", "IMG", "--drive", "D:=IMG", "C:/X"},
     "--drive D: IMG: the same file is already mapped as drive C:\n"},
};

class host_words : public ::testing::TestWithParam<bad_words> {};

TEST_P(host_words, are_refused_before_anything_is_touched) {
    temp_dir dir;
    std::string image = make_fat_image(dir, "h.img", 1440, "");
    std::string before = file_bytes(image);
    auto fill = [&](std::string text) {
        for (size_t at; (at = text.find("PROG")) != std::string::npos;) text.replace(at, 4, bin_path("sprout"));
        for (size_t at; (at = text.find("IMG")) != std::string::npos;) text.replace(at, 3, image);
        return text;
    };
    std::vector<std::string> argv = {bin_path("sprout")};
    for (const std::string& word : GetParam().words) argv.push_back(fill(word));
    run_result r = run_program(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, fill(GetParam().message));
    EXPECT_EQ(file_bytes(image), before);
}

INSTANTIATE_TEST_SUITE_P(cases, host_words, ::testing::ValuesIn(bad_word_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Two FAT volumes in one disk file: partition 1 made by the fixture,
// partition 2 by mkfs.fat in place (mtools wants partitions larger than
// their volumes).
std::string two_partition_disk(const temp_dir& dir) {
    std::string disk = dir.path("two.img");
    fixture::volume_image(fixture::floppy_1440k()).write_partitioned(disk, 63, 0, 1, {{2, 0x01, 4096, 3000}}, 3000);
    EXPECT_EQ(run_shell("truncate -s " + std::to_string((4096 + 3000) * 512) + " " + shell_quote(disk) +
                        " && mkfs.fat --offset=4096 " + shell_quote(disk) + " 1440 >/dev/null")
                  .status,
              0);
    mtools_ok(disk, "mmd x:/ONE", 1);
    mtools_ok(disk, "mmd x:/TWO x:/TWO/OLD x:/DEST", 2);
    return disk;
}

void expect_partition_clean(const temp_dir& dir, const std::string& disk, uint32_t first, uint32_t sectors) {
    std::string part = dir.path("part.img");
    ASSERT_EQ(run_shell("dd if=" + shell_quote(disk) + " of=" + shell_quote(part) + " bs=512 skip=" +
                        std::to_string(first) + " count=" + std::to_string(sectors) + " status=none")
                  .status,
              0);
    EXPECT_TRUE(fsck_findings(part).empty());
    EXPECT_EQ(fsck_check(part).status, 0);
}

TEST(drive_map, two_partitions_of_one_file_are_two_drives) {
    temp_dir dir;
    std::string disk = two_partition_disk(dir);
    run_result r = run_program({bin_path("sprout"), "--drive", "C:=" + disk + ",partition=1", "--drive",
                                "D:=" + disk + ",partition=2", "C:/ONE/MADE", "D:/TWO/MADE"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = run_program({bin_path("relok"), "--drive", "C:=" + disk + ",partition=1", "--drive",
                     "D:=" + disk + ",partition=2", "D:/TWO/OLD", "D:/DEST/NEW"});
    EXPECT_EQ(r.status, 0) << r.err;
    // One drive read-only, the other written: the file is opened for writing once.
    r = run_program({bin_path("sprout"), "--drive", "C:=" + disk + ",partition=1,readonly", "--drive",
                     "D:=" + disk + ",partition=2", "D:/LAST", "C:/NOT"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("C:/NOT"), std::string::npos) << r.err;
    std::vector<std::string> one = listing(disk, 1), two = listing(disk, 2);
    EXPECT_TRUE(lists(one, "X:/ONE/MADE/"));
    EXPECT_FALSE(lists(one, "X:/NOT/"));
    EXPECT_TRUE(lists(two, "X:/TWO/MADE/"));
    EXPECT_TRUE(lists(two, "X:/DEST/NEW/"));
    EXPECT_TRUE(lists(two, "X:/LAST/"));
    EXPECT_FALSE(lists(two, "X:/TWO/OLD/"));
    expect_partition_clean(dir, disk, 63, 2880);
    expect_partition_clean(dir, disk, 4096, 2880);
}

// An image the user may not write is read as a write-protected disk: dosstat
// answers, writers fail with their own message and the file stays as it was.
TEST(drive_map, an_image_that_may_not_be_written_is_mapped_read_only) {
    temp_dir dir;
    std::string image = floppy_with_work(dir, "ro.img");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(image.c_str(), 0444), 0);
    std::string before = file_bytes(image);
    // root writes whatever the mode says: run as nobody then.
    std::vector<std::string> as_user;
    if (::geteuid() == 0) as_user = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    auto run = [&](std::vector<std::string> words) {
        words.insert(words.begin(), as_user.begin(), as_user.end());
        return run_program(words);
    };
    run_result r = run({bin_path("dosstat"), "--image", image, "C:/WORK/OLD"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("C:/WORK/OLD: dev=2 ", 0), 0u) << r.out;

    r = run({bin_path("sprout"), "--image", image, "C:/NEW"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("C:/NEW"), std::string::npos) << r.err;
    r = run({bin_path("relok"), "--image", image, "C:/WORK/OLD", "C:/ARCHIVE/NEW"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(file_bytes(image), before);
}

}  // namespace
