// dosstat +list and +glob with the long-name driver loaded: VFAT long names
// listed and matched, short names in lower case as the streams always read them, on
// images that mkfs.fat made and mtools filled.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "../filestatus/vfat_images.hpp"

namespace {

using namespace vfat_images;
const std::string dosstat = bin_path("dosstat");

// Runs dosstat with the image as drive C and DOS_LFN set to `lfn`. The default "1" loads the
// long-name driver and "0" leaves it out. The image bytes are taken before and after the run, so
// any write to the image fails the calling test. The result is returned for the caller to check.
run_result run_dosstat(const std::string& image, const std::vector<std::string>& args, const std::string& lfn = "1") {
    std::vector<std::string> argv{dosstat};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string before = file_bytes(image);
    run_result r = run_program(argv, {{"DOS_DRIVE_C", image}, {"DOS_LFN", lfn}});
    EXPECT_EQ(file_bytes(image), before) << "dosstat only reads";
    return r;
}

// One expected status record. `mode` is octal with the file type bits, and `attr` is the FAT
// attribute byte. `name` stays empty for an entry with no long name, as readme.txt shows in the
// listings below.
struct entry {
    unsigned mode;
    uint32_t size;
    unsigned attr;
    std::string name = "";  // the status record's: the short name of a long-named entry
};

// Builds one expected output line: `head`, then the fixed dev, ino, links, uid, gid and rdev
// fields, the three times all equal to `stamp`, `attr` as two hex digits, then the name. For
// `directory` this gives "mode=040600 ... size=0 ... attr=0x10 name=".
std::string line(const std::string& head, const entry& e) {
    // Only the fixed fields go through the 200-byte buffer. The name is appended as a std::string
    // afterwards, so hundred_name is never cut short.
    char text[200];
    std::snprintf(text, sizeof text,
                  ": dev=2 ino=0 mode=%06o links=1 uid=0 gid=0 rdev=2 size=%u atime=%u mtime=%u ctime=%u attr=0x%02x "
                  "name=",
                  e.mode, e.size, stamp, stamp, stamp, e.attr);
    return head + text + e.name + "\n";
}

// Attribute 0x10 is the FAT directory bit and 0x20 the archive bit. Both helpers give mode 0600
// permissions under the directory or regular-file type.
const entry directory{040600, 0, 0x10};
entry file(uint32_t size, const std::string& name = "") { return {0100600, size, 0x20, name}; }

// Emits the pairs in the order given, each headed "dir: name". That order must be the order in
// which dosstat walks the directory.
std::string listing(const std::string& dir, const std::vector<std::pair<std::string, entry>>& entries) {
    std::string out;
    for (const auto& [name, e] : entries) out += line(dir + ": " + name, e);
    return out;
}

// The short name "cafÉ" shows that lower-casing leaves the É as it stands. "Longdi~1" and "cafÉ"
// appear only in the name field, since the listing heads use the long names.
TEST(dosstat_list_vfat, lists_long_names_and_short_names_as_other_systems_show_them) {
    tree t;
    run_result got = run_dosstat(t.c, {"+list", "C:/", "C:/Long Directory Name", "c:/café", "c:/indexed"});
    // Attribute 0x22 is hidden plus archive. The entry has no long name, so its name field stays
    // empty.
    entry hidden_index{0100600, 96, 0x22};
    std::string expected =
        listing("C:/", {{"many", directory},
                        {"Long Directory Name", {040600, 0, 0x10, "longdi~1"}},
                        {"Café", {040600, 0, 0x10, "cafÉ"}},
                        {"aliases", directory},
                        {"split", directory},
                        {"indexed", directory},
                        {"cp850", directory},
                        {"data.bin", file(1536)}}) +
        listing("C:/Long Directory Name", {{".", directory},
                                           {"..", directory},
                                           {"readme first.txt", file(6, "readme~1.txt")},
                                           {hundred_name, file(8, "averyl~1.txt")}}) +
        // Short names read in lower case whatever their case bits (18h, 10h, none).
        listing("c:/café", {{".", directory},
                            {"..", directory},
                            {"Naïve.txt", file(6, "naive.txt")},
                            {"readme.txt", file(6)},
                            {"notes.txt", file(11)},
                            {"allup.txt", file(6)}}) +
        // The index names 2.$!$ averylongname.c; the other averylongname.c
        // is a VFAT name.
        listing("c:/indexed", {{".", directory},
                               {"..", directory},
                               {"averylongname.c", file(23, "averyl~1.c")},
                               {"another long name.txt", file(8, "anothe~1.txt")},
                               {"$!$index.$!$", hidden_index},
                               {"averylongname.c", file(20, "2.$!$")}});
    // The output must match byte for byte, with nothing on stderr and exit status 0.
    EXPECT_EQ(got.out, expected);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);
}

TEST(dosstat_list_vfat, reads_runs_of_slots_across_sectors_and_runs_of_sectors) {
    tree t;
    std::vector<std::pair<std::string, entry>> many{{".", directory}, {"..", directory}};
    // Keeps what follows the first five characters of tree::many_name(i). This is the name as it
    // is listed inside c:/many.
    for (int i = 1; i <= 40; ++i) many.push_back({tree::many_name(i).substr(5), file(0, "")});
    for (int i = 1; i <= 40; ++i) {
        char alias[16];
        // The alias base gives up one letter once the number takes two digits. For example, i=9
        // gives "emptyl~9.txt" and i=40 gives "empty~40.txt".
        std::snprintf(alias, sizeof alias, i < 10 ? "emptyl~%d.txt" : "empty~%d.txt", i);
        // The index is i+1 because "." and ".." sit at positions 0 and 1, so i=1 lands on many[2].
        many[size_t(i) + 1].second.name = alias;
    }
    std::vector<std::pair<std::string, entry>> split{{".", directory}, {"..", directory}};
    for (int i = 1; i <= 4; ++i)
        split.push_back({"split long file name number " + std::to_string(i) + ".txt",
                         file(6, "splitl~" + std::to_string(i) + ".txt")});
    // Both directories are listed in one run, and the output follows argument order.
    run_result got = run_dosstat(t.c, {"+list", "c:/many", "c:/split"});
    EXPECT_EQ(got.out, listing("c:/many", many) + listing("c:/split", split));
    EXPECT_EQ(got.err, "");
}

TEST(dosstat_glob_vfat, matches_patterns_against_long_names_in_any_case) {
    tree t;
    // Each row holds the arguments after +glob and the whole expected output. A matched path shows
    // its directory part in short names, such as c:/longdi~1, and its last component as listed.
    struct row {
        std::vector<std::string> args;
        std::string out;
    } rows[] = {
        // The directory part in short names, the last component as listed.
        {{"C:/Long*/*FIRST*"}, line("c:/longdi~1/readme first.txt", file(6, "readme~1.txt"))},
        {{"c:/aliases/report number t*"},
         line("c:/aliases/Report number two.txt", file(4, "report~2.txt")) +
             line("c:/aliases/Report number three.txt", file(6, "report~3.txt"))},
        {{"c:/café/*.TXT"},
         line("c:/cafÉ/Naïve.txt", file(6, "naive.txt")) + line("c:/cafÉ/readme.txt", file(6)) +
             line("c:/cafÉ/notes.txt", file(11)) + line("c:/cafÉ/allup.txt", file(6))},
        {{"c:/*/NAïVE*"}, line("c:/cafÉ/Naïve.txt", file(6, "naive.txt"))},
        {{"c:/many/*4?.txt"}, line("c:/many/empty long file name 40.txt", file(0, "empty~40.txt"))},
        {{"c:/indexed/*.C"},
         line("c:/indexed/averylongname.c", file(23, "averyl~1.c")) +
             line("c:/indexed/averylongname.c", file(20, "2.$!$"))},
        {{"C:/Long*/" + hundred_name.substr(0, 90) + "*"},
         line("c:/longdi~1/" + hundred_name, file(8, "averyl~1.txt"))},
        // "." is entered like any other directory and stays in the path.
        {{"c:/aliases/.*/*ONE*"},
         line("c:/aliases/./Report number one.txt", file(4, "report~1.txt")) +
             line("c:/aliases/Report number one.txt", file(4, "report~1.txt"))},
        // A word without wildcards stays as it is, with its entry's status.
        {{"C:/Long Directory Name/README FIRST.TXT"},
         line("C:/Long Directory Name/README FIRST.TXT", file(6, "readme~1.txt"))},
    };
    // Each row is a separate dosstat run, so one row's output cannot leak into the next. args[0]
    // labels any failure.
    for (const row& r : rows) {
        std::vector<std::string> args{"+glob"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        run_result got = run_dosstat(t.c, args);
        EXPECT_EQ(got.out, r.out) << r.args[0];
        EXPECT_EQ(got.err, "") << r.args[0];
        EXPECT_EQ(got.status, 0) << r.args[0];
    }
}

// Names in the code page come out of +json as UTF-8 that jq reads; a literal
// long name that names nothing is reported, a long directory with a
// trailing separator is not.
TEST(dosstat_json_vfat, names_in_the_code_page_read_as_utf8) {
    tree t;
    // The trailing separator on the directory is kept in the "dir" field and in each "path".
    run_result list = run_dosstat(t.c, {"+json", "+list", "c:/café/"});
    run_result glob =
        run_dosstat(t.c, {"+glob", "+json", "c:/*/NAïVE*", "C:/Café/nothing.txt", "C:/Long Directory Name/"});
    // Pipes a program's output through `jq -c`, which prints one compact JSON value per line for
    // each record.
    auto jq = [](const std::string& filter, const std::string& input) {
        return run_program({"jq", "-c", filter}, {}, input).out;
    };
    // ".", ".." and entries with no long name carry an empty "name".
    EXPECT_EQ(jq("[.dir, .entry, .path, .name]", list.out),
              "[\"c:/café/\",\".\",\"c:/café/.\",\"\"]\n"
              "[\"c:/café/\",\"..\",\"c:/café/..\",\"\"]\n"
              "[\"c:/café/\",\"Naïve.txt\",\"c:/café/Naïve.txt\",\"naive.txt\"]\n"
              "[\"c:/café/\",\"readme.txt\",\"c:/café/readme.txt\",\"\"]\n"
              "[\"c:/café/\",\"notes.txt\",\"c:/café/notes.txt\",\"\"]\n"
              "[\"c:/café/\",\"allup.txt\",\"c:/café/allup.txt\",\"\"]\n");
    EXPECT_EQ(list.err, "");
    // The long directory given with a trailing separator comes back with an empty name and mode 0,
    // and no error is printed for it.
    EXPECT_EQ(jq("[.path, .name, .mode]", glob.out),
              "[\"c:/cafÉ/Naïve.txt\",\"naive.txt\",33152]\n[\"C:/Long Directory Name/\",\"\",0]\n");
    // Only the literal that names nothing is reported, and that report alone makes the exit status
    // 1.
    EXPECT_EQ(glob.err, dosstat + ": C:/Café/nothing.txt: No such file or directory\n");
    EXPECT_EQ(glob.status, 1);
}

TEST(dosstat_list_vfat, orphan_slots_leave_the_short_name) {
    tree t;
    std::string bytes = file_bytes(t.c);
    // "readme first.txt" has 16 characters, and each long-name slot holds 13, so it needs two
    // slots.
    std::vector<size_t> slots = slots_of(bytes, "readme first.txt");
    ASSERT_EQ(slots.size(), 2u);
    // Byte 13 of a VFAT long-name slot holds the checksum of its short name. Flipping the low bit
    // makes the checksum no longer match, so the driver drops the run of slots.
    bytes[slots[0] + 13] = char(bytes[slots[0] + 13] ^ 1);  // a checksum of another short name
    std::string image = t.dir.path("orphan.img");
    // The altered bytes go to a new image, which leaves the tree's own image as it was.
    std::ofstream(image, std::ios::binary) << bytes;
    run_result got = run_dosstat(image, {"+list", "C:/Long Directory Name"});
    EXPECT_EQ(got.out, listing("C:/Long Directory Name", {{".", directory},
                                                          {"..", directory},
                                                          {"readme~1.txt", file(6)},
                                                          {hundred_name, file(8, "averyl~1.txt")}}));
    EXPECT_EQ(got.err, "");
}

TEST(dosstat_list_vfat, without_the_driver_lists_short_names_as_before) {
    tree t;
    // With DOS_LFN=0 the long directory can only be reached by its short name, LONGDI~1.
    run_result list = run_dosstat(t.c, {"+list", "C:/", "C:/LONGDI~1"}, "0");
    EXPECT_EQ(list.out, listing("C:/", {{"many", directory},
                                        {"longdi~1", directory},
                                        {"cafÉ", directory},
                                        {"aliases", directory},
                                        {"split", directory},
                                        {"indexed", directory},
                                        {"cp850", directory},
                                        {"data.bin", file(1536)}}) +
                            listing("C:/LONGDI~1", {{".", directory},
                                                    {"..", directory},
                                                    {"readme~1.txt", file(6)},
                                                    {"averyl~1.txt", file(8)}}));
    EXPECT_EQ(list.err, "");
    // The root is listed after the directories its pattern entered; the
    // name pattern is taken in lower case; DOS does not find café.
    run_result glob = run_dosstat(t.c, {"+glob", "c:/lo*/*", "c:/indexed/*.C", "c:/café/*"}, "0");
    // Without the driver, the VFAT-named file appears as averyl~1.c with an empty name field. The
    // entry the index names still shows its indexed name with 2.$!$ as the record name.
    EXPECT_EQ(glob.out, line("c:/longdi~1/readme~1.txt", file(6)) + line("c:/longdi~1/averyl~1.txt", file(8)) +
                            line("c:/data.bin", file(1536)) + line("c:/indexed/averyl~1.c", file(23)) +
                            line("c:/indexed/averylongname.c", file(20, "2.$!$")));
    EXPECT_EQ(glob.err, "");
    // Without the driver, a literal long name produces no output and the error "File name too
    // long".
    run_result named = run_dosstat(t.c, {"+list", "C:/Long Directory Name"}, "0");
    EXPECT_EQ(named.out, "");
    EXPECT_EQ(named.err, dosstat + ": C:/Long Directory Name: File name too long\n");
}

}  // namespace
