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
        EXPECT_EQ(r.err, bin_path(program) + ": DOS_DRIVE_A..DOS_DRIVE_Z: no drive is mapped; set DOS_DRIVE_C=IMAGE\n"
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
            EXPECT_EQ(r.err, bin_path("dosstat") + ": " + (option ? "--cwd" : "DOS_CWD") + ": " + c.directory +
                                 ": no such directory\n");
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
    {"missing_image", {"--image", "IMG.none", "C:/X"}, "PROG: --image: IMG.none: cannot open: No such file or directory\n"},
    {"missing_directory", {"--image", "IMG", "--cwd=C:\\NOWHERE", "X"}, "PROG: --cwd: C:\\NOWHERE: no such directory\n"},
    {"same_volume_twice", {"--image", "IMG", "--drive", "D:=IMG", "C:/X"},
     "PROG: --drive D: IMG: the same file is already mapped as drive C:\n"},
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

// Each program's ordinary words on floppy_with_work, and whether it writes.
struct program_work {
    const char* program;
    std::vector<std::string> words;
};

const program_work works[] = {
    {"relok", {"C:/WORK/OLD", "C:/ARCHIVE/NEW"}},
    {"sprout", {"C:/WORK/NEW"}},
    {"dosstat", {"C:/WORK"}},
};

std::string filled(std::string text, const std::string& program, const std::string& image) {
    for (size_t at; (at = text.find("PROG")) != std::string::npos;) text.replace(at, 4, program);
    for (size_t at; (at = text.find("IMG")) != std::string::npos;) text.replace(at, 3, image);
    return text;
}

// Configuration a program cannot run with: one line that starts with the
// program's name, exit 1, the image untouched. Words go after the program's
// own, where the host takes them too.
struct refused_configuration {
    const char* name;
    std::vector<std::string> words;
    std::map<std::string, std::string> env;  // DOS_DRIVE_C=IMG unless set
    const char* message;                     // PROG the program as started, IMG the image
};

const refused_configuration refused_configurations[] = {
    {"no_memory", {}, {{"DOS_MEMORY", "0"}}, "PROG: DOS_MEMORY: 0: less than the 32K every program needs to start\n"},
    {"one_byte", {}, {{"DOS_MEMORY", "1"}}, "PROG: DOS_MEMORY: 1: less than the 32K every program needs to start\n"},
    {"a_byte_below_the_floor", {}, {{"DOS_MEMORY", "32767"}},
     "PROG: DOS_MEMORY: 32767: less than the 32K every program needs to start\n"},
    {"too_much_memory", {}, {{"DOS_MEMORY", "1001K"}},
     "PROG: DOS_MEMORY: 1001K: not a byte count up to 1000K, such as 600K or 65536\n"},
    {"partition_twice", {}, {{"DOS_DRIVE_C", "IMG,partition=1,partition=2"}},
     "PROG: DOS_DRIVE_C: IMG: option `partition' given twice\n"},
    {"readonly_twice_in_an_option", {"--drive", "C:=IMG,readonly,readonly"}, {{"DOS_DRIVE_C", ""}},
     "PROG: --drive C: IMG: option `readonly' given twice\nSee PROG --help.\n"},
    {"two_directories_for_a_drive", {}, {{"DOS_CWD", "C:\\WORK;c:\\ARCHIVE"}},
     "PROG: DOS_CWD: c:\\ARCHIVE: a second directory for drive C:\n"},
    {"cwd_twice_for_a_drive", {"--cwd", "C:\\WORK", "--cwd=C:\\ARCHIVE"}, {},
     "PROG: --cwd: C:\\ARCHIVE: a second directory for drive C:\n"},
    {"drive_twice", {"--drive", "D:=IMG", "--drive=d:=IMG"}, {},
     "PROG: --drive D: IMG: drive D: is already mapped by --drive D\nSee PROG --help.\n"},
    {"image_and_drive_c", {"--image", "IMG", "--drive", "C:=IMG"}, {{"DOS_DRIVE_C", ""}},
     "PROG: --drive C: IMG: drive C: is already mapped by --image\nSee PROG --help.\n"},
    {"missing_image", {}, {{"DOS_DRIVE_C", "IMG.none"}},
     "PROG: DOS_DRIVE_C: IMG.none: cannot open: No such file or directory\n"},
    {"bad_version", {}, {{"DOS_VERSION", "six"}}, "PROG: DOS_VERSION: six: not a version MAJOR.MINOR such as 6.22\n"},
    {"no_drive", {}, {{"DOS_DRIVE_C", ""}},
     "PROG: DOS_DRIVE_A..DOS_DRIVE_Z: no drive is mapped; set DOS_DRIVE_C=IMAGE\n"
     "Map an image with --image IMAGE or DOS_DRIVE_C=IMAGE; see PROG --help.\n"},
};

class refused_config : public ::testing::TestWithParam<refused_configuration> {};

TEST_P(refused_config, is_one_line_that_names_the_program) {
    const refused_configuration& c = GetParam();
    temp_dir dir;
    std::string image = floppy_with_work(dir, "c.img");
    std::string before = file_bytes(image);
    for (const program_work& work : works) {
        for (const char* lfn : {"1", "0"}) {
            SCOPED_TRACE(std::string(work.program) + " DOS_LFN=" + lfn);
            std::string program = bin_path(work.program);
            std::vector<std::string> argv = {program};
            argv.insert(argv.end(), work.words.begin(), work.words.end());
            for (const std::string& word : c.words) argv.push_back(filled(word, program, image));
            std::map<std::string, std::string> env = {{"DOS_DRIVE_C", image}, {"DOS_LFN", lfn}};
            for (const auto& [name, value] : c.env) env[name] = filled(value, program, image);
            if (env["DOS_DRIVE_C"].empty()) env.erase("DOS_DRIVE_C");
            run_result r = run_program(argv, env);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, filled(c.message, program, image));
        }
    }
    EXPECT_EQ(file_bytes(image), before);
}

INSTANTIATE_TEST_SUITE_P(cases, refused_config, ::testing::ValuesIn(refused_configurations),
                         [](const auto& info) { return std::string(info.param.name); });

// What is not a repetition: an option over the variable of its drive, --cwd
// for two drives, and the floor of memory itself, with which every program
// does its work, +glob and +list among it.
TEST(drive_map, an_option_beats_its_variable_and_the_floor_of_memory_is_enough) {
    for (const char* lfn : {"1", "0"}) {
        SCOPED_TRACE(std::string("DOS_LFN=") + lfn);
        temp_dir dir;
        std::string image = floppy_with_work(dir, "c.img");
        std::string other = floppy_with_work(dir, "other.img");
        std::map<std::string, std::string> env = {{"DOS_DRIVE_C", other + ",partition=1,readonly"},
                                                  {"DOS_CWD", "C:\\NOWHERE;C:\\ARCHIVE"},
                                                  {"DOS_MEMORY", "32K"},
                                                  {"DOS_LFN", lfn}};
        run_result r = run_program({bin_path("sprout"), "--image", image, "--drive", "D:=" + other, "--cwd",
                                    "C:\\WORK", "--cwd", "D:\\ARCHIVE", "-p", "A/B", "D:/ARCHIVE/C"},
                                   env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(lists(listing(image), "X:/WORK/A/B/"));
        EXPECT_TRUE(lists(listing(other), "X:/ARCHIVE/C/"));
        EXPECT_EQ(fsck_check(other).status, 0);
        r = run_program({bin_path("relok"), "--image", image, "--cwd=C:\\", "C:/WORK/OLD", "C:/ARCHIVE/NEW"}, env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(fsck_check(image).status, 0);
        for (const auto& words :
             {std::vector<std::string>{"+glob", "+attributes=10", "C:/*/*"}, {"+list", "C:/WORK"}, {"+json", "C:/ARCHIVE/NEW"}}) {
            std::vector<std::string> argv = {bin_path("dosstat"), "--image", image, "--cwd=C:\\"};
            argv.insert(argv.end(), words.begin(), words.end());
            r = run_program(argv, env);
            EXPECT_EQ(r.status, 0) << words[0] << ": " << r.err;
            EXPECT_NE(r.out, "") << words[0];
        }
    }
}

// A drive that is not mapped: the reason every missing path gets, and one
// line at the end that names the drive to map.
TEST(drive_map, an_unmapped_drive_gets_one_message_from_every_program) {
    struct row {
        const char* program;
        std::vector<std::string> words;
        std::string first;  // after "PROG: "
    } rows[] = {
        {"dosstat", {"D:/X"}, "D:/X: No such file or directory"},
        {"dosstat", {"+list", "D:/"}, "D:/: No such file or directory"},
        {"sprout", {"D:/X"}, "cannot make directory `D:/X': No such file or directory"},
        {"sprout", {"-p", "D:/X/Y"}, "cannot make directory `D:/X/Y': No such file or directory"},
        {"relok", {"D:/X", "D:/Y"}, "D:/X: No such file or directory"},
    };
    temp_dir dir;
    std::string image = floppy_with_work(dir, "c.img");
    std::string before = file_bytes(image);
    for (const row& each : rows)
        for (const char* lfn : {"1", "0"}) {
            SCOPED_TRACE(std::string(each.program) + " " + each.words.back() + " DOS_LFN=" + lfn);
            std::string program = bin_path(each.program);
            std::vector<std::string> argv = {program, "--image", image};
            argv.insert(argv.end(), each.words.begin(), each.words.end());
            run_result r = run_program(argv, {{"DOS_LFN", lfn}});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, program + ": " + each.first + "\n" + program +
                                 ": drive D: is not mapped; map it with --drive D:=IMAGE or DOS_DRIVE_D=IMAGE\n");
        }
    EXPECT_EQ(file_bytes(image), before);
}

// GNU spellings of the programs' long options, and host options, wherever
// they stand before a "--": each row answers as its "+" form does.
TEST(host_options, gnu_spellings_and_host_options_stand_anywhere_before_a_double_dash) {
    struct row {
        const char* name;
        const char* program;
        std::vector<std::string> words, same;  // IMG the image; `same` without any host option
        std::string input;                     // standard input
    } rows[] = {
        {"json_after_the_operand", "dosstat", {"C:/WORK", "--json"}, {"+json", "C:/WORK"}, ""},
        {"list", "dosstat", {"--list", "C:/WORK"}, {"+list", "C:/WORK"}, ""},
        {"glob_with_attributes", "dosstat", {"--glob", "--attributes=10", "C:/*"}, {"+glob", "+attributes=10", "C:/*"}, ""},
        {"glob_with_flags", "dosstat", {"C:/*", "--flags", "0", "--attributes", "10", "--glob"},
         {"+glob", "+flags=0", "+attributes=10", "C:/*"}, ""},
        {"from_joined", "dosstat", {"--from=-", "--json"}, {"+json", "+from=-"}, "C:/WORK\nC:/ARCHIVE\n"},
        {"from_apart", "dosstat", {"--from", "-"}, {"+from=-"}, "C:/WORK\n"},
        {"image_after_the_operands", "dosstat", {"C:/WORK", "C:/ARCHIVE", "--image", "IMG"}, {"C:/WORK", "C:/ARCHIVE"}, ""},
        {"image_between_operands", "dosstat", {"C:/WORK", "--image=IMG", "C:/ARCHIVE"}, {"C:/WORK", "C:/ARCHIVE"}, ""},
        {"a_double_dash_leaves_the_rest", "dosstat", {"--image", "IMG", "--", "--json"}, {"--", "--json"}, ""},
    };
    for (const char* lfn : {"1", "0"}) {
        temp_dir dir;
        std::string image = floppy_with_work(dir, "g.img");
        for (const row& each : rows) {
            SCOPED_TRACE(std::string(each.name) + " DOS_LFN=" + lfn);
            std::string program = bin_path(each.program);
            std::vector<std::string> argv = {program}, same = {program};
            for (const std::string& word : each.words) argv.push_back(filled(word, program, image));
            same.insert(same.end(), each.same.begin(), each.same.end());
            std::map<std::string, std::string> env = {{"DOS_LFN", lfn}};
            bool maps = std::find(each.words.begin(), each.words.end(), "IMG") != each.words.end() ||
                        std::find(each.words.begin(), each.words.end(), "--image=IMG") != each.words.end();
            if (!maps) env["DOS_DRIVE_C"] = image;
            run_result got = run_program(argv, env, each.input);
            env["DOS_DRIVE_C"] = image;
            run_result expected = run_program(same, env, each.input);
            EXPECT_EQ(got.out, expected.out);
            EXPECT_EQ(got.err, expected.err);
            EXPECT_EQ(got.status, expected.status);
            EXPECT_NE(expected.out + expected.err, "");
        }
        // The writers: sprout's --parents after its operand, relok's image after its operands.
        run_result r = run_program({bin_path("sprout"), "C:/WORK/A/B", "--parents", "--image", image}, {{"DOS_LFN", lfn}});
        EXPECT_EQ(r.status, 0) << r.err;
        r = run_program({bin_path("relok"), "C:/WORK/OLD", "C:/ARCHIVE/NEW", "--image", image}, {{"DOS_LFN", lfn}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(lists(listing(image), "X:/WORK/A/B/"));
        EXPECT_TRUE(lists(listing(image), "X:/ARCHIVE/NEW/"));
        EXPECT_EQ(fsck_check(image).status, 0);
    }
}

// A "--word" that is neither the host's nor a spelling of the program's:
// named, with the program's usage status, before any drive is touched.
TEST(host_options, an_unknown_double_dash_word_points_at_help) {
    struct row {
        const char* program;
        std::vector<std::string> words;
        const char* unknown;
        int status;
    } rows[] = {
        {"dosstat", {"C:/WORK", "--jsn"}, "--jsn", 1},
        {"dosstat", {"--from-file=x", "C:/WORK"}, "--from-file=x", 1},
        {"sprout", {"C:/NEW", "--parent"}, "--parent", 1},
        {"relok", {"--force", "C:/WORK/OLD", "C:/ARCHIVE/NEW"}, "--force", 2},
        {"relok", {"C:/WORK/OLD", "C:/ARCHIVE/NEW", "--json"}, "--json", 2},
    };
    temp_dir dir;
    std::string image = floppy_with_work(dir, "u.img");
    std::string before = file_bytes(image);
    for (const row& each : rows)
        for (const char* lfn : {"1", "0"}) {
            SCOPED_TRACE(std::string(each.program) + " " + each.unknown + " DOS_LFN=" + lfn);
            std::string program = bin_path(each.program);
            std::vector<std::string> argv = {program};
            argv.insert(argv.end(), each.words.begin(), each.words.end());
            run_result r = run_program(argv, {{"DOS_DRIVE_C", image}, {"DOS_LFN", lfn}});
            EXPECT_EQ(r.status, each.status);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, program + ": unknown option `" + each.unknown + "'; see " + program + " --help\n");
        }
    EXPECT_EQ(file_bytes(image), before);
}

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
