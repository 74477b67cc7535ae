// dosstat with the long-name driver loaded: path components resolved by
// their VFAT long names, on images that mkfs.fat made and mtools filled.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "vfat_images.hpp"

namespace {

using namespace vfat_images;
const std::string dosstat = bin_path("dosstat");
using env_map = std::map<std::string, std::string>;

run_result run_dosstat(const std::string& image, const std::vector<std::string>& paths, env_map env = {}) {
    std::vector<std::string> argv{dosstat};
    argv.insert(argv.end(), paths.begin(), paths.end());
    env["DOS_DRIVE_C"] = image;
    if (!env.count("DOS_LFN")) env["DOS_LFN"] = "1";
    std::string before = file_bytes(image);
    run_result r = run_program(argv, env);
    EXPECT_EQ(file_bytes(image), before) << "dosstat only reads";
    return r;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string missing(const std::string& path) { return dosstat + ": " + path + ": No such file or directory\n"; }

// What the alias path's line says, told of the long path and its name field.
std::string as_named(const std::string& alias_line, const std::string& alias, const std::string& path,
                     const std::string& name) {
    std::string line = path + alias_line.substr(alias.size());
    size_t at = line.find(" name= ");
    return at == std::string::npos ? "(no empty name field in " + alias_line + ")"
                                   : line.replace(at, 7, " name=" + name + " ");
}

struct named_path {
    std::string path, alias, name;  // name: the status record's name field
};

const std::vector<named_path> named_paths = {
    {"C:/Long Directory Name", "C:/LONGDI~1", "LONGDI~1"},
    {"C:/Long Directory Name/readme first.txt", "C:/LONGDI~1/README~1.TXT", "README~1.TXT"},
    {"C:/LONG DIRECTORY NAME/README FIRST.TXT", "C:/LONGDI~1/README~1.TXT", "README~1.TXT"},
    // VFAT takes trailing dots and blanks off a name.
    {"c:/long directory name/readme first.txt.", "C:/LONGDI~1/README~1.TXT", "README~1.TXT"},
    {"C:/Long Directory Name/" + hundred_name, "C:/LONGDI~1/AVERYL~1.TXT", "AVERYL~1.TXT"},
    {"C:/Café/Naïve.txt", "C:/CAFÉ/NAIVE.TXT", "NAIVE.TXT"},
    {"c:/CAFÉ/naïve.TXT", "C:/CAFÉ/NAIVE.TXT", "NAIVE.TXT"},
    // An 8.3 name that its short name does not find: é is not upper case
    // in the name DOS keeps.
    {"c:/café", "C:/CAFÉ", "CAFÉ"},
    {"C:/Long Directory Name/../café/readme.txt", "C:/CAFÉ/README.TXT", ""},
    {"c:/aliases/Report number one.txt", "c:/aliases/REPORT~1.TXT", "REPORT~1.TXT"},
    {"c:/aliases/report number two.txt", "c:/aliases/REPORT~2.TXT", "REPORT~2.TXT"},
    {"c:/aliases/Report Number Three.txt", "c:/aliases/REPORT~3.TXT", "REPORT~3.TXT"},
    {"c:/aliases/Report number four.txt", "c:/aliases/REPORT~4.TXT", "REPORT~4.TXT"},
    {"c:/aliases/Report number five.txt", "c:/aliases/REPORT~5.TXT", "REPORT~5.TXT"},
    {"c:/many/empty long file name 01.txt", "c:/many/EMPTYL~1.TXT", "EMPTYL~1.TXT"},
    {"c:/many/empty long file name 04.txt", "c:/many/EMPTYL~4.TXT", "EMPTYL~4.TXT"},
    {"c:/many/empty long file name 32.txt", "c:/many/EMPTY~32.TXT", "EMPTY~32.TXT"},
    {"c:/many/empty long file name 40.txt", "c:/many/EMPTY~40.TXT", "EMPTY~40.TXT"},
    {"c:/split/split long file name number 4.txt", "c:/split/SPLITL~4.TXT", "SPLITL~4.TXT"},
    {"c:/indexed/another long name.txt", "c:/indexed/ANOTHE~1.TXT", "ANOTHE~1.TXT"},
    // The directory's index names the entry first.
    {"c:/indexed/averylongname.c", "c:/indexed/2.$!$", "2.$!$"},
    {"c:/indexed/AveryLongName.C", "c:/indexed/2.$!$", "2.$!$"},
};

TEST(dosstat_vfat, long_names_lead_to_the_entries_of_their_short_names) {
    tree t;
    std::vector<std::string> paths, aliases;
    for (const named_path& p : named_paths) {
        paths.push_back(p.path);
        aliases.push_back(p.alias);
    }
    run_result by_alias = run_dosstat(t.c, aliases);
    run_result by_name = run_dosstat(t.c, paths);
    ASSERT_EQ(by_alias.err, "");
    ASSERT_EQ(by_name.err, "");
    EXPECT_EQ(by_name.status, 0);
    std::vector<std::string> alias_lines = lines_of(by_alias.out), name_lines = lines_of(by_name.out);
    ASSERT_EQ(alias_lines.size(), named_paths.size());
    ASSERT_EQ(name_lines.size(), named_paths.size());
    for (size_t i = 0; i < named_paths.size(); ++i) {
        const named_path& p = named_paths[i];
        EXPECT_EQ(name_lines[i], as_named(alias_lines[i], p.alias, p.path, p.name)) << p.path;
    }

    // The premises of the boundary rows: many/ is one run of 11 sectors,
    // split/ two runs of one.
    std::vector<std::string> layout = lines_of(run_dosstat(t.c, {"c:/many", "c:/split"}).out);
    ASSERT_EQ(layout.size(), 2u);
    EXPECT_NE(layout[0].find(" sectors=11 extents=1 "), std::string::npos) << layout[0];
    EXPECT_NE(layout[1].find(" sectors=2 extents=2 "), std::string::npos) << layout[1];
}

TEST(dosstat_vfat, names_that_no_entry_holds_are_missing) {
    tree t;
    const std::string paths[] = {
        "C:/Long Directory Name/readme",             // the beginning of a long name
        "C:/Long Directory Name/readme first",       // without its extension
        "C:/Long Directory Name/readme  first.txt",  // a blank more
        "C:/Long Directory/readme first.txt",
        "C:/Long Directory Name/readme first.txt/x",  // a file is no directory
        "c:/aliases/Report number six.txt",
        "C:/Long Directory Name/" + hundred_name + "x",
        "C:/" + std::string(256, 'x'),  // longer than any name
        // Written in code page 850: its short name has no ï in code page 437.
        "c:/cp850/naïve.txt",
    };
    std::string expected;
    for (const std::string& p : paths) {
        run_result r = run_dosstat(t.c, {p});
        EXPECT_EQ(r.out, "") << p;
        EXPECT_EQ(r.err, missing(p));
        EXPECT_EQ(r.status, 1) << p;
    }
}

TEST(dosstat_vfat, short_names_compare_in_the_code_page_of_dos) {
    tree t;
    // In code page 850 the short name NA\xD8VE.TXT is NAÏVE.TXT, the upper
    // case of naïve.txt.
    env_map cp850{{"DOS_CODEPAGE", "850"}};
    run_result alias = run_dosstat(t.c, {"c:/cp850/NAÏVE.TXT"}, cp850);
    run_result named = run_dosstat(t.c, {"c:/cp850/naïve.txt"}, cp850);
    ASSERT_EQ(alias.err, "");
    ASSERT_EQ(named.err, "");
    EXPECT_EQ(named.out, as_named(alias.out, "c:/cp850/NAÏVE.TXT", "c:/cp850/naïve.txt", "NAÏVE.TXT"));
}

// Slots that no short entry takes whole are left alone: the entry is found
// by its short name only.
TEST(dosstat_vfat, orphan_slots_name_nothing) {
    tree t;
    const std::string bytes = file_bytes(t.c);
    std::vector<size_t> slots = slots_of(bytes, "readme first.txt");
    ASSERT_EQ(slots.size(), 2u);  // the first slot, then the last
    struct damage {
        const char* what;
        size_t at;
        char value;
    } damages[] = {
        {"a checksum that is not the short name's", slots[0] + 13, '\x55'},
        {"the last slot deleted", slots[1], '\xE5'},
        {"the last slot without its flag", slots[1], '\x02'},
        {"the slots' order broken", slots[0], '\x03'},
    };
    const std::string path = "C:/Long Directory Name/readme first.txt", alias = "C:/LONGDI~1/README~1.TXT";
    std::string alias_line = run_dosstat(t.c, {alias}).out;
    ASSERT_NE(alias_line, "");
    for (const damage& d : damages) {
        std::string damaged = bytes;
        damaged[d.at] = d.value;
        std::string image = t.dir.path("damaged.img");
        std::ofstream(image, std::ios::binary) << damaged;
        run_result r = run_dosstat(image, {path, alias, "C:/Long Directory Name/" + hundred_name});
        EXPECT_EQ(r.err, missing(path)) << d.what;
        std::vector<std::string> lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), 2u) << d.what;
        EXPECT_EQ(lines[0] + "\n", alias_line) << d.what;
        EXPECT_NE(lines[1].find(" name=AVERYL~1.TXT "), std::string::npos) << d.what << ": " << lines[1];
    }
}

TEST(dosstat_vfat, without_the_driver_answers_as_before) {
    tree t;
    std::vector<std::string> aliases;
    for (const named_path& p : named_paths) aliases.push_back(p.alias);
    run_result with = run_dosstat(t.c, aliases);
    run_result without = run_dosstat(t.c, aliases, {{"DOS_LFN", "0"}});
    EXPECT_EQ(without.out, with.out);
    EXPECT_EQ(without.err, "");
    for (const std::string& p : {std::string("C:/Long Directory Name"), std::string("c:/café"),
                                 std::string("c:/aliases/Report number one.txt")}) {
        run_result r = run_dosstat(t.c, {p}, {{"DOS_LFN", "0"}});
        EXPECT_EQ(r.out, "") << p;
        EXPECT_EQ(r.err, missing(p));
    }
    // An index name is found as it always was.
    run_result indexed = run_dosstat(t.c, {"c:/indexed/averylongname.c"}, {{"DOS_LFN", "0"}});
    EXPECT_NE(indexed.out.find(" name=2.$!$ "), std::string::npos) << indexed.out << indexed.err;
}

// What a long name costs in DOS calls: no index file looked for where none
// is, and the sectors its short name reads, but for one whole reading of
// each directory (to learn that it has no index).
TEST(dosstat_vfat, long_names_read_what_short_names_read) {
    tree t;
    std::vector<std::string> paths, aliases;
    for (int round = 0; round < 5; ++round)
        for (const named_path& p : named_paths)
            if (p.path.rfind("c:/aliases/", 0) == 0 || p.path.rfind("c:/many/", 0) == 0) {
                paths.push_back(p.path);
                aliases.push_back(p.alias);
            }
    auto stats = [&](const std::vector<std::string>& list, unsigned long& sectors) {
        run_result r = run_dosstat(t.c, list, {{"DOS_STATS", "1"}});
        EXPECT_EQ(lines_of(r.out).size(), list.size()) << r.err;
        size_t at = r.err.find("INT 25h ");
        EXPECT_NE(at, std::string::npos) << r.err;
        size_t calls = r.err.find(" calls, ", at);
        sectors = calls == std::string::npos ? 0 : std::stoul(r.err.substr(calls + 8));
        return r.err;
    };
    unsigned long by_alias = 0, by_name = 0;
    stats(aliases, by_alias);
    std::string report = stats(paths, by_name);
    EXPECT_EQ(report.find(" 3Dh="), std::string::npos) << report;
    EXPECT_GE(by_name, by_alias);
    EXPECT_LE(by_name, by_alias + 11 + 1) << report;  // many/ and aliases/ once each
}

}  // namespace
