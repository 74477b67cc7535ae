// dosstat +glob and +list as programs, on images made by mkfs.fat and filled
// by mtools, the index file written here and copied in: exact lines,
// diagnostics and exit statuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "filestatus/file_status.hpp"
#include "fixture_image.hpp"
#include "machine_fixture.hpp"

namespace {

namespace fs = std::filesystem;
// Resolved once. It is argv[0] for every run and also the prefix of every expected diagnostic, so
// messages are compared as the path, the operand and the message joined by ": ".
const std::string dosstat = bin_path("dosstat");

// Every file and directory the tests copy in carries this time (UTC, so
// mtools writes these very DOS words).
const uint32_t stamp = fixture::mst7_seconds(fixture::dos_time(5, 6, 8), fixture::dos_date(1995, 3, 4));

// Binary mode, with the whole std::string written, keeps embedded NUL bytes, which the index
// padding needs. An existing file is truncated.
void write_host_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Builds the index layout the tests rely on: a 32-byte header whose first byte is the record
// count, then one 32-byte record per name, NUL-padded and cut at 32. Two names give 32 + 2 * 32 =
// 96 bytes, the size expected for the hidden index in C:\TOP. A count above 255 would wrap in that
// single byte.
std::string index_bytes(const std::vector<std::string>& names) {
    std::string bytes(32, '\0');
    bytes[0] = char(names.size());
    for (std::string name : names) {
        name.resize(32, '\0');
        bytes += name;
    }
    return bytes;
}

// A failing ASSERT_EQ in this void helper returns only from the helper, so the caller keeps going.
// The command and both streams go into the failure message.
void run_ok(const std::string& command) {
    run_result r = run_shell(command);
    ASSERT_EQ(r.status, 0) << command << "\n" << r.out << r.err;
}

// C: the example tree: top (., .., a.c, b.h, 2.$!$ = averylongname.c,
// read-only run.exe, hidden hid.c, the hidden index, sub1 with x.c,
// 1.$!$ = averylongdirectory with w.c) and root.c. D: d1.c. E: nothing.
struct glob_images {
    // Owns the scratch directory. It is declared before the image paths, so it is constructed
    // first and destroyed last.
    temp_dir dir;
    // Paths of the image files returned by make_fat_image, mapped to drives C, D and E by run.
    std::string c, d, e;

    glob_images() {
        // Three 1440-size FAT12 images. E stays empty so that an empty root can be listed and
        // globbed.
        c = make_fat_image(dir, "c.img", 1440, "-F 12");
        d = make_fat_image(dir, "d.img", 1440, "-F 12");
        e = make_fat_image(dir, "e.img", 1440, "-F 12");
        std::string src = dir.path("src");
        // SUB1 and 1.$!$ sit beside TOP on the host, not inside it. The later mcopy into x:/TOP/
        // then places them after the files, in the order written there.
        for (const char* sub : {"TOP", "SUB1", "1.$!$"}) fs::create_directories(src + "/" + sub);
        // D1.C lives in the same source directory but is copied only to D. The expectations show
        // 1.$!$ as AVERYLONGDIRECTORY, the first index record, and 2.$!$ as AVERYLONGNAME.C, the
        // second.
        const std::pair<const char*, std::string> files[] = {
            {"ROOT.C", "root\n"}, {"A.C", "int a;\n"}, {"B.H", "b\n"},  {"2.$!$", "long name\n"}, {"RUN.EXE", "MZ"},
            {"HID.C", "hid\n"},   {"SUB1/X.C", "x\n"},  {"1.$!$/W.C", "w\n"}, {"D1.C", "d\n"},
            {"$!$INDEX.$!$", index_bytes({"AVERYLONGDIRECTORY", "AVERYLONGNAME.C"})},
        };
        for (const auto& [name, bytes] : files) write_host_file(src + "/" + name, bytes);
        // Every host file and directory gets the same modification time. mcopy -m, run with
        // TZ=UTC, then stores the DOS time and date that stamp encodes.
        run_ok("find " + shell_quote(src) + " -exec touch -d '1995-03-04 05:06:08 UTC' {} +");
        auto q = [&](const std::string& name) { return shell_quote(src + "/" + name); };
        // One entry after another, so the directory order is the one written here.
        const std::string copy = "TZ=UTC mcopy -s -m ";
        // TOP is copied while still empty and before ROOT.C, which is why listing c:/ yields top
        // and then root.c.
        mtools_ok(c, copy + q("TOP") + " x:/");
        mtools_ok(c, copy + q("ROOT.C") + " x:/");
        mtools_ok(c, copy + q("A.C") + " " + q("B.H") + " " + q("2.$!$") + " " + q("RUN.EXE") + " " + q("HID.C") +
                         " " + q("$!$INDEX.$!$") + " " + q("SUB1") + " " + q("1.$!$") + " x:/TOP/");
        // Sets the read-only bit, which gives attr 0x21 and mode 0100500 in the expected line.
        mtools_ok(c, "mattrib +r x:/TOP/RUN.EXE");
        // Sets the hidden bit (attr 0x22) on both files. The single quotes stop the shell from
        // expanding the $ signs in the index name.
        mtools_ok(c, "mattrib +h x:/TOP/HID.C 'x:/TOP/$!$INDEX.$!$'");
        mtools_ok(d, copy + q("D1.C") + " x:/");
        // EXPECT rather than ASSERT, so every image's fsck result is reported and not just the
        // first bad one.
        for (const std::string& image : {c, d, e}) {
            run_result fsck = fsck_check(image);
            EXPECT_EQ(fsck.status, 0) << image << fsck.out << fsck.err;
        }
    }

    // Each run sees drives C, D and E mapped through the environment and C:\TOP as its current
    // directory, which is why relative words like a.c resolve inside TOP. Only C's image is
    // compared byte for byte before and after the run.
    run_result run(const std::vector<std::string>& args) {
        std::vector<std::string> argv{dosstat};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string before = file_bytes(c);
        run_result r = run_program(argv, {{"DOS_DRIVE_C", c}, {"DOS_DRIVE_D", d}, {"DOS_DRIVE_E", e},
                                          {"DOS_CWD", "C:\\TOP"}});
        EXPECT_EQ(file_bytes(c), before) << "dosstat only reads";
        return r;
    }
};

// Expected fields of one entry. name stays empty for entries found by their short name; for
// entries named through the index it holds the short name on disk.
struct entry {
    unsigned mode;
    uint32_t size;
    unsigned attr;
    const char* name = "";
};

// Renders the exact line dosstat prints: rdev repeats dev, ino, uid and gid are 0, and all three
// times share one value. Mode prints as six octal digits and attr as two hex digits, so 0100500
// prints "100500", 040600 prints "040600" and 0x21 prints "21". The default dev 2 is drive C;
// entries on D pass 3. snprintf cuts the text at 300 bytes if a head is longer.
std::string line(const std::string& head, const entry& e, unsigned dev = 2, unsigned links = 1,
                 uint32_t time = stamp) {
    char text[300];
    std::snprintf(text, sizeof text,
                  "%s: dev=%u ino=0 mode=%06o links=%u uid=0 gid=0 rdev=%u size=%u atime=%u mtime=%u ctime=%u "
                  "attr=0x%02x name=%s\n",
                  head.c_str(), dev, e.mode, links, dev, e.size, time, time, time, e.attr, e.name);
    return text;
}

// Sizes are the byte counts written by the fixture: "int a;\n" is 7, "long name\n" is 10, "root\n"
// is 5 and the two-record index is 96. The attr values are FAT bits: 0x20 archive, 0x10 directory,
// 0x02 hidden and 0x01 read-only. Read-only also clears the owner write bit in mode.
const entry a_c{0100600, 7, 0x20}, b_h{0100600, 2, 0x20}, long_c{0100600, 10, 0x20, "2.$!$"},
    run_exe{0100500, 2, 0x21}, hid_c{0100600, 4, 0x22}, index_file{0100600, 96, 0x22}, x_c{0100600, 2, 0x20},
    w_c{0100600, 2, 0x20}, root_c{0100600, 5, 0x20}, d1_c{0100600, 2, 0x20}, directory{040600, 0, 0x10},
    long_dir{040600, 0, 0x10, "1.$!$"};

TEST(dosstat_glob, prints_each_result_with_its_status) {
    glob_images images;
    struct row {
        std::vector<std::string> args;
        std::string out;
    } rows[] = {
        {{"+glob", "*.c"}, line("c:/top/a.c", a_c) + line("c:/top/averylongname.c", long_c)},
        {{"+glob", "*.C", "b.h"}, line("c:/top/a.c", a_c) + line("c:/top/averylongname.c", long_c) + line("b.h", b_h)},
        {{"+glob", "**/*.c"},
         line("c:/top/sub1/x.c", x_c) + line("c:/top/1.$!$/w.c", w_c) + line("c:/top/a.c", a_c) +
             line("c:/top/averylongname.c", long_c)},
        {{"+glob", "+attributes=10", "*"}, line("c:/top/sub1", directory) + line("c:/top/averylongdirectory", long_dir)},
        {{"+glob", "+attributes=2", "*"}, line("c:/top/hid.c", hid_c) + line("c:/top/$!$index.$!$", index_file)},
        {{"+glob", "+flags=40", "*"}, line("c:/top/run.exe", run_exe)},
        {{"+glob", "sub1\\*.c"}, line("c:/top/sub1/x.c", x_c)},
        {{"+glob", "+flags=4", "sub1\\*.c"}, ""},
        {{"+glob", "?:/*.c"}, line("c:/root.c", root_c) + line("d:/d1.c", d1_c, 3)},
        {{"+glob", "nothing*", "e:/*"}, ""},
        {{"+glob", "--", "c:/.", "a.c"}, line("c:/.", entry{040600, 0, 0}, 2, 0, root_time) + line("a.c", a_c)},
    };
    // shown joins the words for failure messages. All rows share one set of images, which run
    // checks are left unchanged.
    for (const row& r : rows) {
        std::string shown;
        for (const std::string& a : r.args) shown += a + " ";
        run_result got = images.run(r.args);
        EXPECT_EQ(got.out, r.out) << shown;
        EXPECT_EQ(got.err, "") << shown;
        EXPECT_EQ(got.status, 0) << shown;
    }
}

// The expansion gives a literal word it cannot find a record of zeros; so it
// does for words it does not look up, which the status library then judges.
TEST(dosstat_glob, reports_each_literal_word_that_names_nothing_and_goes_on) {
    // Words after -- are taken literally, so -x is looked up as a name. Each failure goes to
    // stderr in operand order while later words are still answered, and the run ends with status
    // 1. The zero records print with dev, links and times 0, and nothing* adds neither output nor
    // an error.
    glob_images images;
    const entry zeros{0, 0, 0};
    auto no_such = [](const std::string& word) { return dosstat + ": " + word + ": No such file or directory\n"; };
    run_result got = images.run({"+glob", "--", "none.c", "a.c", "c:\\top\\nodir\\x.c", "-x", "a.c/", "nothing*",
                                 "c:/", "sub1\\", "b.h"});
    EXPECT_EQ(got.out, line("a.c", a_c) + line("c:/", zeros, 0, 0, 0) + line("sub1/", zeros, 0, 0, 0) +
                           line("b.h", b_h));
    EXPECT_EQ(got.err, no_such("none.c") + no_such("c:\\top\\nodir\\x.c") + no_such("-x") + dosstat +
                           ": a.c/: Not a directory\n");
    EXPECT_EQ(got.status, 1);
}

// The text line rebuilt from each object, and its keys.
const std::string as_text_line = R"jq(
def oct: if . < 8 then tostring else (./8 | floor | oct) + (. % 8 | tostring) end;
def hex: "0123456789abcdef" as $d | if . < 16 then $d[.:.+1] else (./16 | floor | hex) + $d[. % 16:. % 16 + 1] end;
def pad(n): tostring | ("0" * (n - length)) + .;
(keys | join(",")) + "\n" +
"\(if has("dir") then "\(.dir): \(.entry)" else .path end): dev=\(.dev) ino=\(.ino) mode=\(.mode | oct | pad(6)) " +
"links=\(.links) uid=\(.uid) gid=\(.gid) rdev=\(.rdev) size=\(.size) atime=\(.atime) mtime=\(.mtime) " +
"ctime=\(.ctime) attr=0x\(.attr | hex | pad(2)) name=\(.name)")jq";

// -r makes jq print strings raw, and the filter runs once per object in the stream. A non-zero
// exit is recorded as a failure, but the output is still returned.
std::string jq(const std::string& filter, const std::string& input) {
    run_result got = run_program({"jq", "-r", filter}, {}, input);
    EXPECT_EQ(got.status, 0) << got.err << "\n" << input;
    return got.out;
}

// Each row runs once as text and once with +json in front. The jq filter prints an object's sorted
// key list, then its fields rebuilt in the form of a text line, so every object must match its
// text line field by field. +list objects add dir and entry, and the filter forms their head as
// "dir: entry".
TEST(dosstat_json, glob_and_list_objects_hold_the_text_lines_fields) {
    glob_images images;
    const std::string glob_keys = "atime,attr,ctime,dev,gid,ino,links,mode,mtime,name,path,rdev,size,uid\n";
    const std::string list_keys = "atime,attr,ctime,dev,dir,entry,gid,ino,links,mode,mtime,name,path,rdev,size,uid\n";
    struct row {
        std::vector<std::string> args;
        const std::string& keys;
        std::string paths;  // of the objects, one a line
    } rows[] = {
        {{"+glob", "*.c", "?:/*.c", "c:\\top\\b.h", "c:/."}, glob_keys,
         "c:/top/a.c\nc:/top/averylongname.c\nc:/root.c\nd:/d1.c\nc:/top/b.h\nc:/.\n"},
        {{"+list", "c:/top/averylongdirectory", "C:\\TOP\\SUB1", "c:/", "d:"}, list_keys,
         "c:/top/averylongdirectory/.\nc:/top/averylongdirectory/..\nc:/top/averylongdirectory/w.c\n"
         "C:\\TOP\\SUB1\\.\nC:\\TOP\\SUB1\\..\nC:\\TOP\\SUB1\\x.c\nc:/top\nc:/root.c\nd:d1.c\n"},
    };
    for (const row& r : rows) {
        // args[1] is the first operand, since args[0] is +glob or +list.
        SCOPED_TRACE(r.args[1]);
        std::vector<std::string> json_args = r.args;
        json_args.insert(json_args.begin(), "+json");
        run_result text = images.run(r.args), json = images.run(json_args);
        EXPECT_EQ(json.err, "");
        EXPECT_EQ(json.status, 0);
        std::string expected;
        std::istringstream lines(text.out);
        // Prefixes each text line with the key list, mirroring the two lines jq prints for each
        // object.
        for (std::string l; std::getline(lines, l);) expected += r.keys + l + "\n";
        EXPECT_EQ(jq(as_text_line, json.out), expected);
        // path joins dir and entry with the operand's own separator. C:\TOP\SUB1 and . give
        // C:\TOP\SUB1\., c:/ and top give c:/top, and d: with d1.c gives d:d1.c with nothing added
        // between them.
        EXPECT_EQ(jq(".path", json.out), r.paths);
    }
}

// Heads keep the operand as typed (C:/TOP), while entries print as lowercase long names. The
// listing of c:/ has no . or .. lines.
TEST(dosstat_list, lists_directories_under_long_names) {
    glob_images images;
    run_result got = images.run({"+list", "C:/TOP", "c:/top/averylongdirectory", "c:/"});
    std::string top;
    const std::pair<const char*, entry> top_entries[] = {
        {".", directory},  {"..", directory},   {"a.c", a_c},         {"b.h", b_h},
        {"averylongname.c", long_c}, {"run.exe", run_exe}, {"hid.c", hid_c}, {"$!$index.$!$", index_file},
        {"sub1", directory},         {"averylongdirectory", long_dir},
    };
    // top_entries follows the order in which the constructor copied the entries into TOP.
    for (const auto& [name, e] : top_entries) top += line(std::string("C:/TOP: ") + name, e);
    EXPECT_EQ(got.out, top + line("c:/top/averylongdirectory: .", directory) +
                           line("c:/top/averylongdirectory: ..", directory) +
                           line("c:/top/averylongdirectory: w.c", w_c) + line("c:/: top", directory) +
                           line("c:/: root.c", root_c));
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);
}

// Each bad operand is followed by a good one, so the output must still hold the good listing while
// the status becomes 1.
TEST(dosstat_list, reports_each_directory_it_cannot_list_and_goes_on) {
    glob_images images;
    auto listing_a = [](const std::string& dir) {
        return line(dir + ": .", directory) + line(dir + ": ..", directory) + line(dir + ": w.c", w_c);
    };
    const std::string top_a = listing_a("c:/top/averylongdirectory");
    struct row {
        std::string path, message;
    } rows[] = {
        {"C:/TOP/NODIR", "No such file or directory"},
        {"C:/TOP/A.C", "Not a directory"},
        {"C:/TOP/A.C/", "Not a directory"},
        {"C:/TOP/UNLISTED.LONG.NAME", "File name too long"},  // a long name no index lists
        {"F:/", "No such file or directory"},                 // no such drive
    };
    // A run that failed on a drive that is not mapped says how to map it, last.
    const std::string unmapped_f = dosstat + ": drive F: is not mapped; map it with --drive F:=IMAGE or DOS_DRIVE_F=IMAGE\n";
    for (const row& r : rows) {
        run_result got = images.run({"+list", r.path, "c:/top/averylongdirectory"});
        EXPECT_EQ(got.out, top_a) << r.path;
        // Only the unmapped drive adds the mapping hint, after its own error line.
        EXPECT_EQ(got.err, dosstat + ": " + r.path + ": " + r.message + "\n" + (r.path == "F:/" ? unmapped_f : ""));
        EXPECT_EQ(got.status, 1) << r.path;
    }
    // A trailing separator is the directory's own; lines show the operand as given.
    run_result slash = images.run({"+list", "c:/top/averylongdirectory/", "C:\\TOP\\SUB1\\"});
    EXPECT_EQ(slash.out, listing_a("c:/top/averylongdirectory/") + line("C:\\TOP\\SUB1\\: .", directory) +
                             line("C:\\TOP\\SUB1\\: ..", directory) + line("C:\\TOP\\SUB1\\: x.c", x_c));
    EXPECT_EQ(slash.err, "");
    EXPECT_EQ(slash.status, 0);
    // An empty root opens (the platform finds "no more files") and lists nothing.
    run_result empty = images.run({"+list", "E:/"});
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.err, "");
    EXPECT_EQ(empty.status, 0);
}

// C: A.TXT, WORK/B.TXT, WORK/OLD/C.TXT, OLD/D.TXT, made with mmd and mcopy.
// D: IDX with a hidden index of one record (A LONG NAME.TXT), 1.$!$ and
// 5.$!$, which points past the index.
struct work_images {
    temp_dir dir;
    std::string c, d;

    // Every file holds "text\n" and gets no fixed time, which is why the test compares only heads
    // and names. The single index record names 1.$!$, while 5.$!$ points past it and keeps its
    // short name. Each mtools_ok call chains its steps with &&, so the first failing step stops
    // the rest.
    work_images() {
        c = make_fat_image(dir, "c.img", 1440, "-F 12");
        d = make_fat_image(dir, "d.img", 1440, "-F 12");
        std::string src = dir.path("src");
        fs::create_directories(src);
        for (const char* name : {"A.TXT", "B.TXT", "C.TXT", "D.TXT", "1.$!$", "5.$!$"})
            write_host_file(src + "/" + name, "text\n");
        write_host_file(src + "/$!$INDEX.$!$", index_bytes({"A LONG NAME.TXT"}));
        auto q = [&](const std::string& name) { return shell_quote(src + "/" + name); };
        mtools_ok(c, "mmd x:/WORK x:/WORK/OLD x:/OLD");
        mtools_ok(c, "mcopy " + q("A.TXT") + " x:/ && mcopy " + q("B.TXT") + " x:/WORK/ && mcopy " + q("C.TXT") +
                         " x:/WORK/OLD/ && mcopy " + q("D.TXT") + " x:/OLD/");
        mtools_ok(d, "mmd x:/IDX");
        mtools_ok(d, "mcopy " + q("$!$INDEX.$!$") + " " + q("1.$!$") + " " + q("5.$!$") + " x:/IDX/");
        mtools_ok(d, "mattrib +h 'x:/IDX/$!$INDEX.$!$'");
        for (const std::string& image : {c, d}) {
            run_result fsck = fsck_check(image);
            EXPECT_EQ(fsck.status, 0) << image << fsck.out << fsck.err;
        }
    }

    // The current directory comes from --cwd C:\WORK, and no E drive is mapped. long_names sets
    // DOS_LFN to 1 or 0. Both images must come out byte for byte unchanged.
    run_result run(const std::vector<std::string>& args, bool long_names) {
        std::vector<std::string> argv{dosstat, "--cwd", "C:\\WORK"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string before_c = file_bytes(c), before_d = file_bytes(d);
        run_result r = run_program(argv, {{"DOS_DRIVE_C", c}, {"DOS_DRIVE_D", d}, {"DOS_LFN", long_names ? "1" : "0"}});
        EXPECT_EQ(file_bytes(c), before_c) << "dosstat only reads";
        EXPECT_EQ(file_bytes(d), before_d) << "dosstat only reads";
        return r;
    }
};

// Each line's path (or directory and entry) and status name: what tells
// which entry a line stands for.
std::string heads_and_names(const std::string& out) {
    std::string kept;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) {
        // Keeps the head before ": dev=" and the tail from the last " name=", dropping the sizes
        // and times. For example, "c:/a.txt: dev=2 ... name=" becomes "c:/a.txt name=". A line
        // lacking either marker is kept whole.
        size_t fields = l.find(": dev="), name = l.rfind(" name=");
        kept += fields == std::string::npos || name == std::string::npos ? l : l.substr(0, fields) + l.substr(name);
        kept += "\n";
    }
    return kept;
}

// The current directory is C:\WORK in every row.
TEST(dosstat_paths, reads_roots_and_reports_missing_directories_alike_in_either_mode) {
    work_images images;
    const std::string whole_c = "c:/work/old/c.txt name=\nc:/work/b.txt name=\nc:/old/d.txt name=\nc:/a.txt name=\n";
    const std::string idx_listing = "D:/IDX: . name=\nD:/IDX: .. name=\nD:/IDX: $!$index.$!$ name=\n"
                                    "D:/IDX: a long name.txt name=1.$!$\nD:/IDX: 5.$!$ name=5.$!$\n";
    auto error = [](const std::string& operand, const std::string& message) {
        return dosstat + ": " + operand + ": " + message + "\n";
    };
    struct row {
        std::vector<std::string> args;
        std::string out, err;
        std::string err_without_driver;  // when it differs
        int status;
    } rows[] = {
        // A drive-qualified absolute pattern reads the whole volume.
        {{"+glob", "C:/**/*"}, whole_c, "", "", 0},
        {{"+glob", "c:\\**\\*", "C:*"}, whole_c + "c:/work/b.txt name=\n", "", "", 0},
        {{"+glob", "/*", "c:/."}, "c:/a.txt name=\nc:/. name=\n", "", "", 0},
        // A leading separator is the drive's root; without one, the current directory.
        {{"+list", "\\OLD", "/OLD", "OLD"},
         "\\OLD: . name=\n\\OLD: .. name=\n\\OLD: d.txt name=\n/OLD: . name=\n/OLD: .. name=\n/OLD: d.txt name=\n"
         "OLD: . name=\nOLD: .. name=\nOLD: c.txt name=\n",
         "", "", 0},
        // What is missing is missing; what is there but no directory is none.
        {{"+list", "C:\\NOPE"}, "", error("C:\\NOPE", "No such file or directory"), "", 1},
        {{"+list", "C:\\NOPE\\DEEPER"}, "", error("C:\\NOPE\\DEEPER", "No such file or directory"), "", 1},
        {{"+list", "\\A.TXT\\X"}, "", error("\\A.TXT\\X", "Not a directory"), "", 1},
        {{"+list", "E:/"},
         "",
         error("E:/", "No such file or directory") +
             dosstat + ": drive E: is not mapped; map it with --drive E:=IMAGE or DOS_DRIVE_E=IMAGE\n",
         "",
         1},
        // Without the driver a long name no index lists is too long for DOS.
        {{"+list", "D:/IDX/Missing Long Name"},
         "",
         error("D:/IDX/Missing Long Name", "No such file or directory"),
         error("D:/IDX/Missing Long Name", "File name too long"),
         1},
        // An index-named entry carries its short name, also where its
        // record lies past the index's end.
        {{"+list", "D:/IDX"}, idx_listing, "", "", 0},
        {{"+glob", "d:/idx/*"}, "d:/idx/a long name.txt name=1.$!$\nd:/idx/5.$!$ name=5.$!$\n", "", "", 0},
    };
    // Every row runs with DOS_LFN=1 and then with DOS_LFN=0. err_without_driver replaces err only
    // when DOS_LFN is 0 and the field is set, so all other output must be the same in both modes.
    for (bool long_names : {true, false}) {
        for (const row& r : rows) {
            std::string shown = long_names ? "" : "DOS_LFN=0 ";
            for (const std::string& a : r.args) shown += a + " ";
            run_result got = images.run(r.args, long_names);
            EXPECT_EQ(heads_and_names(got.out), r.out) << shown;
            EXPECT_EQ(got.err, long_names || r.err_without_driver.empty() ? r.err : r.err_without_driver) << shown;
            EXPECT_EQ(got.status, r.status) << shown;
        }
    }
}

// Missing words, or +attributes and +flags outside +glob, print the usage on stdout. A value that
// is not hexadecimal or exceeds FFFF, the empty value included, is named on stderr. Every row ends
// with status 1.
TEST(dosstat_glob, refuses_bad_options_with_usage_or_a_message) {
    glob_images images;
    const std::string usage =
        "Usage: dosstat [+json] {PATH... | +from=FILE | +glob [+attributes=HEX] [+flags=HEX] WORD... | +list DIR...}\n";
    struct row {
        std::vector<std::string> args;
        std::string out, err;
    } rows[] = {
        {{"+glob"}, usage, ""},
        {{"+list"}, usage, ""},
        {{"+attributes=10", "+list", "c:/"}, usage, ""},
        {{"+flags=4", "c:/top"}, usage, ""},
        {{"+glob", "+attributes=zz", "*"}, "", dosstat + ": `zz' is not a hexadecimal number up to FFFF\n"},
        {{"+glob", "+attributes=10000", "*"}, "", dosstat + ": `10000' is not a hexadecimal number up to FFFF\n"},
        {{"+glob", "+flags=", "*"}, "", dosstat + ": `' is not a hexadecimal number up to FFFF\n"},
    };
    for (const row& r : rows) {
        std::string shown;
        for (const std::string& a : r.args) shown += a + " ";
        run_result got = images.run(r.args);
        EXPECT_EQ(got.out, r.out) << shown;
        EXPECT_EQ(got.err, r.err) << shown;
        EXPECT_EQ(got.status, 1) << shown;
    }
}

}  // namespace
