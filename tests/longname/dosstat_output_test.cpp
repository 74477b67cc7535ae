// What dosstat prints, and what it does not keep quiet about: listings that
// go on past a directory they cannot read or a name the code page cannot
// spell, names that find their entry again, escaped control characters,
// lists from the host, and output that cannot be written. On images made by
// mkfs.fat and filled by mtools, in both modes.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "../filestatus/vfat_images.hpp"

namespace {

using namespace vfat_images;
const std::string dosstat = bin_path("dosstat");
const char* const modes[] = {"0", "1"};

// C: A, Приветики (alias ______~1), 中文 (alias __) and B, each holding
// f.txt; AB; W with 日本.txt (2 bytes, alias __.txt) and 中国.txt (3 bytes,
// alias __~1.txt); LIST.TXT naming C:/AB.
struct names_image {
    temp_dir dir;
    std::string c = make_fat_image(dir, "c.img", 1440, "-F 12");
    names_image() {
        std::string src = dir.path("src");
        fs::create_directories(src);
        std::ofstream(src + "/f.txt") << "f\n";
        std::ofstream(src + "/two") << "2\n";
        std::ofstream(src + "/three") << "33\n";
        std::ofstream(src + "/list") << "C:/AB\n";
        std::string f = shell_quote(src + "/f.txt");
        std::string commands;
        for (const char* d : {"A", "Приветики", "中文", "B"})
            commands += "mmd 'x:/" + std::string(d) + "' && mcopy " + f + " 'x:/" + d + "/f.txt' && ";
        commands += "mmd x:/AB x:/W && mcopy " + shell_quote(src + "/two") + " 'x:/W/日本.txt' && mcopy " +
                    shell_quote(src + "/three") + " 'x:/W/中国.txt' && mcopy " + shell_quote(src + "/list") +
                    " x:/LIST.TXT";
        mtools_done(c, commands);
        std::string report;
        EXPECT_TRUE(fsck_clean(c, report)) << report;
    }
};

run_result run_dosstat(const std::string& image, const std::vector<std::string>& args, const std::string& lfn,
                       const std::string& input = "") {
    std::vector<std::string> argv{dosstat};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, {{"DOS_DRIVE_C", image}, {"DOS_LFN", lfn}}, input);
}

// The path of each line, without its status.
std::string heads(const std::string& out) {
    std::string got;
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\n', at);
        std::string one = out.substr(at, end - at);
        got += one.substr(0, one.find(": dev=")) + "\n";
        at = end == std::string::npos ? out.size() : end + 1;
    }
    return got;
}

std::string says(const std::string& what) { return dosstat + ": " + what + "\n"; }

TEST(dosstat_output, a_name_the_code_page_lacks_ends_no_listing_and_finds_its_entry_again) {
    names_image image;
    const std::string four = "c:/a/f.txt\nc:/______~1/f.txt\nc:/__/f.txt\nc:/b/f.txt\n";
    struct row {
        std::vector<std::string> args;
        std::string heads;
    } rows[] = {
        {{"+glob", "**/f.txt"}, four},
        {{"+glob", "C:/*/f.txt"}, four},
        // Two names that a lossy spelling would both show as "__.txt".
        {{"+glob", "C:/W/*"}, "c:/w/__.txt\nc:/w/__~1.txt\n"},
        {{"+list", "C:/W"}, "C:/W: .\nC:/W: ..\nC:/W: __.txt\nC:/W: __~1.txt\n"},
    };
    for (const char* lfn : modes) {
        for (const row& r : rows) {
            std::string shown = std::string("DOS_LFN=") + lfn + " " + r.args[0] + " " + r.args[1];
            run_result got = run_dosstat(image.c, r.args, lfn);
            EXPECT_EQ(heads(got.out), r.heads) << shown;
            EXPECT_EQ(got.err, "") << shown;
            EXPECT_EQ(got.status, 0) << shown;
        }
        // Each printed name, given back, answers for its own file.
        run_result back = run_dosstat(image.c, {"+from=-"}, lfn, "c:/w/__.txt\nc:/w/__~1.txt\n");
        EXPECT_NE(back.out.find("c:/w/__.txt: dev=2 ino=") , std::string::npos) << back.out;
        EXPECT_NE(back.out.find(" size=2 "), std::string::npos) << back.out;
        EXPECT_NE(back.out.find(" size=3 "), std::string::npos) << back.out;
        EXPECT_EQ(back.status, 0) << lfn << back.err;
    }
}

TEST(dosstat_output, lists_come_from_the_host_the_image_or_standard_input) {
    names_image image;
    std::string host_list = image.dir.path("paths.txt");
    std::ofstream(host_list) << "C:/B\n";
    std::string missing = image.dir.path("none.txt");
    struct row {
        std::string from, input, heads, err;
        int status;
    } rows[] = {
        {host_list, "", "C:/B\n", "", 0},
        {"C:/LIST.TXT", "", "C:/AB\n", "", 0},
        {"-", "C:/A\n", "C:/A\n", "", 0},
        {missing, "", "", says(missing + ": No such file or directory"), 1},
        {"C:/NONE.TXT", "", "", says("C:/NONE.TXT: No such file or directory"), 1},
        // A character without a code-page form is refused, never read as a
        // wildcard ("C:/??" would find AB).
        {"-", "C:/中文\nC:/AB\n", "C:/AB\n", says("-: line 1 holds a character code page 437 does not have"), 1},
    };
    for (const char* lfn : modes) {
        for (const row& r : rows) {
            std::string shown = std::string("DOS_LFN=") + lfn + " +from=" + r.from + " <<< " + r.input;
            run_result got = run_dosstat(image.c, {"+from=" + r.from}, lfn, r.input);
            EXPECT_EQ(heads(got.out), r.heads) << shown;
            EXPECT_EQ(got.err, r.err) << shown;
            EXPECT_EQ(got.status, r.status) << shown;
        }
        // A name without a drive letter is the host's, relative to its directory.
        run_result relative = run_shell("cd " + shell_quote(image.dir.path("")) + " && " + shell_quote(dosstat) +
                                            " +from=paths.txt",
                                        {{"DOS_DRIVE_C", image.c}, {"DOS_LFN", lfn}});
        EXPECT_EQ(heads(relative.out), "C:/B\n") << lfn << relative.err;
        EXPECT_EQ(relative.status, 0) << lfn;
    }
}

// C: A/f.txt, C/f.txt and D/f.txt in that order, C's directory cluster past
// the end of a truncated image.
TEST(dosstat_output, a_directory_that_cannot_be_read_is_reported_and_the_walk_goes_on) {
    temp_dir dir;
    std::string c = make_fat_image(dir, "c.img", 1440, "-F 12");
    std::string src = dir.path("src");
    fs::create_directories(src);
    std::ofstream(src + "/f.txt") << "f\n";
    std::ofstream(src + "/small") << std::string(2048, 's');
    std::ofstream(src + "/big") << std::string(700000, 'b');
    auto q = [&](const char* name) { return shell_quote(src + "/" + name); };
    // The small file keeps a low cluster free for D, made after C.
    mtools_done(c, "mmd x:/A && mcopy " + q("f.txt") + " x:/A/ && mcopy " + q("small") + " x:/S && mcopy " +
                       q("big") + " x:/BIG && mmd x:/C && mcopy " + q("f.txt") + " x:/C/ && mdel x:/S && mmd x:/D && mcopy " +
                       q("f.txt") + " x:/D/");
    run_result where = run_dosstat(c, {"C:/C", "C:/D"}, "0");
    ASSERT_EQ(where.status, 0) << where.err;
    size_t c_at = where.out.find("extents=1 "), d_at = where.out.find("extents=1 ", c_at + 1);
    uint64_t c_sector = std::stoull(where.out.substr(c_at + 10)), d_sector = std::stoull(where.out.substr(d_at + 10));
    ASSERT_LT(d_sector, c_sector) << where.out;
    fs::resize_file(c, c_sector * 512);
    const std::string unreadable = says("c:/c: Input/output error");
    struct row {
        std::vector<std::string> args;
        std::string heads, err;
    } rows[] = {
        {{"+glob", "**/f.txt"}, "c:/a/f.txt\nc:/d/f.txt\n", unreadable},
        {{"+glob", "C:/*/f.txt"}, "c:/a/f.txt\nc:/d/f.txt\n", unreadable},
        {{"+glob", "C:/C/*"}, "", unreadable},
        {{"+list", "C:/C"}, "", says("C:/C: Input/output error")},
    };
    for (const char* lfn : modes) {
        for (const row& r : rows) {
            std::string shown = std::string("DOS_LFN=") + lfn + " " + r.args[0] + " " + r.args[1];
            run_result got = run_dosstat(c, r.args, lfn);
            EXPECT_EQ(heads(got.out), r.heads) << shown;
            EXPECT_EQ(got.err, r.err) << shown;
            EXPECT_EQ(got.status, 1) << shown;
        }
    }
}

TEST(dosstat_output, control_characters_reach_no_terminal_raw) {
    temp_dir dir;
    std::string c = make_fat_image(dir, "c.img", 1440, "-F 12");
    std::string src = dir.path("f");
    std::ofstream(src) << "f\n";
    mtools_done(c, "mcopy " + shell_quote(src) + " x:/AQB.TXT");
    // A damaged short name: ESC where the Q was.
    std::string bytes = file_bytes(c);
    size_t at = bytes.find("AQB     TXT");
    ASSERT_NE(at, std::string::npos);
    bytes[at + 1] = '\x1b';
    std::ofstream(c, std::ios::binary) << bytes;
    struct row {
        std::vector<std::string> args;
        std::string heads, err;
        int status;
    } rows[] = {
        {{"+list", "C:/"}, "C:/: a\\u001bb.txt\n", "", 0},
        {{"+glob", "C:/*.txt"}, "c:/a\\u001bb.txt\n", "", 0},
        {{"C:/X\x1b[2J"}, "", says("C:/X\\u001b[2J: No such file or directory"), 1},
    };
    for (const char* lfn : modes) {
        for (const row& r : rows) {
            std::string shown = std::string("DOS_LFN=") + lfn + " " + r.args[0];
            run_result got = run_dosstat(c, r.args, lfn);
            EXPECT_EQ(heads(got.out), r.heads) << shown;
            EXPECT_EQ(got.err, r.err) << shown;
            EXPECT_EQ(got.status, r.status) << shown;
            EXPECT_EQ((got.out + got.err).find('\x1b'), std::string::npos) << shown;
        }
    }
}

TEST(dosstat_output, output_that_cannot_be_written_fails_the_run) {
    names_image image;
    const std::string full = says("write error: No space left on device");
    struct row {
        std::string operands, err;
    } rows[] = {
        {"C:/AB > /dev/full", full},
        {"+glob 'C:/*/f.txt' > /dev/full", full},
        {"+list C:/W > /dev/full", full},
        {"+json +from=C:/LIST.TXT > /dev/full", full},
        {"C:/NONE 2> /dev/full", ""},
        {"C:/AB C:/NONE 2> /dev/full > /dev/null", ""},
    };
    for (const char* lfn : modes) {
        for (const row& r : rows) {
            std::string command = shell_quote(dosstat) + " " + r.operands;
            run_result got = run_shell(command, {{"DOS_DRIVE_C", image.c}, {"DOS_LFN", lfn}});
            std::string shown = std::string("DOS_LFN=") + lfn + " " + command;
            EXPECT_EQ(got.status, 1) << shown;
            EXPECT_EQ(got.err, r.err) << shown;
        }
    }
}

}  // namespace
