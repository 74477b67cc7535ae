// dosstat as a program: its lines, diagnostics and exit status, agreement
// with mtools on images mtools filled, and bounded answers to hostile paths
// and damaged images.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <sys/time.h>

#include "fixture_image.hpp"
#include "platform/code_page.hpp"
#include "machine_fixture.hpp"

namespace {

// Diagnostics begin with this full path, because it is the argument zero that dosstat receives.
const std::string dosstat = bin_path("dosstat");
using env_map = std::map<std::string, std::string>;
using extent_list = std::vector<std::pair<uint32_t, uint32_t>>;  // first sector, count

constexpr uint32_t dos_epoch = 315558000;  // 1980-01-01 00:00 local, 7 hours behind UTC
// Ceiling on the extent count of any status line, checked for every answer to a damaged image or
// hostile path.
constexpr unsigned max_extents = 10913;

// Each builder returns one whole stderr line with its newline, in the form "program: path:
// reason", so it can be compared with what a run wrote.
std::string missing(const std::string& path) { return dosstat + ": " + path + ": No such file or directory\n"; }
std::string unreadable(const std::string& path) { return dosstat + ": " + path + ": Input/output error\n"; }
std::string not_directory(const std::string& path) { return dosstat + ": " + path + ": Not a directory\n"; }
// The tables expect this line on standard output with standard error empty and exit status 1,
// whenever the operands are refused.
const std::string usage =
    "Usage: dosstat [+json] {PATH... | +from=FILE | +glob [+attributes=HEX] [+flags=HEX] WORD... | +list DIR...}\n";

// The paths become separate argv words after the program. An empty image leaves DOS_DRIVE_C to
// whatever the caller's env holds.
run_result run_dosstat(const std::string& image, const std::vector<std::string>& paths, env_map env = {}) {
    std::vector<std::string> argv{dosstat};
    argv.insert(argv.end(), paths.begin(), paths.end());
    if (!image.empty()) env["DOS_DRIVE_C"] = image;
    return run_program(argv, env);
}

// One time value stands for atime, mtime and ctime alike; extents are (first sector, count) pairs.
struct expected_status {
    unsigned ino, mode;
    uint32_t size, time;
    unsigned attr;
    std::string name;
    unsigned fat;
    extent_list extents;
};

// Builds the exact text line dosstat must print. dev, links, uid, gid, rdev and blksize are fixed.
// sectors is the sum of the extent counts, and each extent follows as "first+count": {{19, 14}}
// gives "sectors=14 extents=1 19+14". mode prints as six octal digits, so 040600 stays "040600".
std::string status_line(const std::string& path, const expected_status& e) {
    uint32_t sectors = 0;
    for (const auto& x : e.extents) sectors += x.second;
    char head[400];
    std::snprintf(head, sizeof head,
                  "%s: dev=2 ino=%u mode=%06o links=1 uid=0 gid=0 rdev=2 size=%u atime=%u mtime=%u ctime=%u "
                  "attr=0x%02x name=%s fat=%u blksize=512 sectors=%u extents=%zu",
                  path.c_str(), e.ino, e.mode, e.size, e.time, e.time, e.time, e.attr, e.name.c_str(), e.fat, sectors,
                  e.extents.size());
    std::string line = head;
    for (const auto& x : e.extents) line += " " + std::to_string(x.first) + "+" + std::to_string(x.second);
    return line + "\n";
}

// A dosstat line taken apart; path empty when the line is not one.
struct parsed_status {
    // Stays empty unless parse_status accepted the whole line, so callers test it to tell a status
    // line from anything else.
    std::string path;
    std::map<std::string, std::string> field;
    extent_list extents;
    // A missing key gives ~0u, which no real field equals. mode is read in base 8. Every other key
    // is read in base 0, so "attr=0x21" parses as hex 33 and decimal fields as decimal.
    unsigned number(const std::string& key) const {
        auto it = field.find(key);
        return it == field.end() ? ~0u : unsigned(std::stoul(it->second, nullptr, key == "mode" ? 8 : 0));
    }
};

// Splits the text after ": " into words. "key=value" words go to field and "a+b" words to extents;
// any other word abandons the line. '=' is tested first, so a name such as "name=A+B" stays a
// field. Only the first ": dev=" splits path from fields.
parsed_status parse_status(const std::string& line) {
    parsed_status p;
    size_t at = line.find(": dev=");
    if (at == std::string::npos) return p;
    std::istringstream words(line.substr(at + 2));
    std::string word;
    while (words >> word) {
        size_t eq = word.find('=');
        size_t plus = word.find('+');
        if (eq != std::string::npos) {
            p.field[word.substr(0, eq)] = word.substr(eq + 1);
        } else if (plus != std::string::npos) {
            p.extents.emplace_back(std::stoul(word.substr(0, plus)), std::stoul(word.substr(plus + 1)));
        } else {
            return p;
        }
    }
    static const char* keys[] = {"dev",   "ino",   "mode", "links", "uid",     "gid",     "rdev", "size",
                                 "atime", "mtime", "ctime", "attr", "name",    "fat",     "blksize", "sectors",
                                 "extents"};
    // A repeated key overwrites, so an exact count of 17 plus the presence check rejects lines
    // with unknown or missing fields.
    if (p.field.size() != std::size(keys)) return p;
    for (const char* k : keys)
        if (!p.field.count(k)) return p;
    // The extents field must agree with the number of "first+count" words that followed it.
    if (p.number("extents") != p.extents.size()) return p;
    p.path = line.substr(0, at);
    return p;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string repeat(const std::string& text, int times) {
    std::string out;
    while (times-- > 0) out += text;
    return out;
}

// Builds count names numbered from 1. Position `at` holds the given name and the rest are
// "FILLER<i>.LONGNAME". With 26 and 26, the target comes last after 25 fillers.
std::vector<std::string> index_names(size_t count, size_t at, const std::string& name) {
    std::vector<std::string> names;
    for (size_t i = 1; i <= count; ++i) names.push_back(i == at ? name : "FILLER" + std::to_string(i) + ".LONGNAME");
    return names;
}

TEST(dosstat, prints_each_path_or_its_diagnostic) {
    temp_dir dir;
    // Layout used by the expectations: DIR holds a long-name index whose 26th name maps
    // LONGFILENAME.TXT to the file 1A.$!$. PROG.EXE sits at clusters 40, 41 and 45 and is
    // read-only and archive.
    fixture::volume_image v(fixture::floppy_1440k());
    uint16_t sub = v.add_directory(0, "DIR");
    v.add_index_file(sub, index_names(26, 26, "LONGFILENAME.TXT"));
    uint16_t target = v.add_file(sub, "1A.$!$", "long name target");
    v.add_file(0, "PROG.EXE", std::string(1500, 'p'), fixture::attr_read_only | fixture::attr_archive, {40, 41, 45});
    std::string image = dir.path("c.img");
    v.write_to(image);

    constexpr uint32_t fixture_time = 645478210;  // 1990-06-15 12:30:10
    auto root = [](const std::string& p) {
        // The root's inode is 1 with no attributes, and its time is dos_epoch plus 3600 seconds.
        // Its one extent is the fixed root directory area.
        return status_line(p, {1, 040600, 0, 315561600, 0x00, "", 12, {{19, 14}}});
    };
    auto prog = [&](const std::string& p) {
        // The inode is the first cluster. Mode 0100500 is a regular file with no write bit because
        // it is read-only, and an exec bit for .EXE. Clusters 40 and 41 merge into one two-sector
        // extent; 45 stands alone.
        return status_line(p, {40, 0100500, 1500, fixture_time, 0x21, "", 12,
                               {{v.cluster_sector(40), 2}, {v.cluster_sector(45), 1}}});
    };
    auto directory = [&](const std::string& p) {
        // A directory's inode is its first cluster, attr 0x10, with one extent for its single
        // cluster.
        return status_line(p, {sub, 040600, 0, fixture_time, 0x10, "", 12, {{v.cluster_sector(sub), 1}}});
    };
    // The line keeps the path as typed while name= carries the short name on disk. size 16 is the
    // length of "long name target".
    std::string long_name = status_line("C:/DIR/LONGFILENAME.TXT",
                                        {target, 0100600, 16, fixture_time, 0x20, "1A.$!$", 12,
                                         {{v.cluster_sector(target), 1}}});
    const std::string out_of_memory = "\r\nINODA: Out of memory, exiting.\r\n";

    // Row rules worth noting: a missing path still lets the others print and sets status 1. The
    // unmapped-drive hint comes once, after the per-path diagnostics. An empty operand is answered
    // as DOS_CWD and printed as an empty path. When the status record cannot be allocated, only
    // the stop text appears, not PROG.EXE's line.
    struct row {
        const char* name;
        std::vector<std::string> args;
        env_map env;
        std::string out, err;
        int status;
    } rows[] = {
        {"roots", {"C:/", "C:\\"}, {}, root("C:/") + root("C:\\"), "", 0},
        {"file", {"C:/PROG.EXE"}, {}, prog("C:/PROG.EXE"), "", 0},
        {"directory", {"c:\\dir"}, {}, directory("c:\\dir"), "", 0},
        {"missing among good",
         {"C:/PROG.EXE", "C:/NONE.TXT", "C:/DIR/NONE/X", "C:/"},
         {},
         prog("C:/PROG.EXE") + root("C:/"),
         missing("C:/NONE.TXT") + missing("C:/DIR/NONE/X"),
         1},
        {"no operand", {}, {}, usage, "", 1},
        {"+json alone", {"+json"}, {}, usage, "", 1},
        {"empty operand is the current directory", {""}, {{"DOS_CWD", "C:\\DIR"}}, directory(""), "", 0},
        {"unmapped drive",
         {"D:/x", "D:/", "C:/"},
         {},
         root("C:/"),
         missing("D:/x") + missing("D:/") + dosstat +
             ": drive D: is not mapped; map it with --drive D:=IMAGE or DOS_DRIVE_D=IMAGE\n",
         1},
        {"long name", {"C:/DIR/LONGFILENAME.TXT"}, {}, long_name, "", 0},
        // A trailing separator asks for a directory; a root keeps its slash.
        {"trailing separators",
         {"c:\\dir\\", "C:/DIR//", "C:/DIR\\/", "C://"},
         {{"DOS_CWD", "C:\\DIR"}},
         directory("c:\\dir\\") + directory("C:/DIR//") + directory("C:/DIR\\/") + root("C://"),
         "",
         0},
        {"trailing separator after a file or nothing",
         {"C:/PROG.EXE/", "C:/DIR/LONGFILENAME.TXT\\", "C:/NONE/", "C:/DIR/"},
         {},
         directory("C:/DIR/"),
         not_directory("C:/PROG.EXE/") + not_directory("C:/DIR/LONGFILENAME.TXT\\") + missing("C:/NONE/"),
         1},
        {"no memory for a status record", {"C:/PROG.EXE", "C:/"}, {{"DOS_TEST", "block=1"}}, out_of_memory, "", 32},
    };
    // Each row is a separate process, so one row's environment never reaches the next.
    for (const row& r : rows) {
        run_result got = run_dosstat(image, r.args, r.env);
        EXPECT_EQ(got.out, r.out) << r.name;
        EXPECT_EQ(got.err, r.err) << r.name;
        EXPECT_EQ(got.status, r.status) << r.name;
    }
}

// ---- +json ----

// Of each object, the text line's fields in its order, as jq reads them.
const std::string text_fields_filter =
    R"([.path, .dev, .ino, .mode, .links, .uid, .gid, .rdev, .size, .atime, .mtime, .ctime, .attr, .name, .fat, )"
    R"jq(.blksize, .sectors, (.extents | length), (.extents[] | "\(.[0])+\(.[1])")] | map(tostring) | join(" "))jq";

// Rebuilds a parsed line in the jq filter's field order. Numbers go through number(), so
// "attr=0x21" becomes "33" as jq prints the JSON number; name stays as text.
std::string text_fields(const parsed_status& p) {
    std::string out = p.path;
    for (const char* key :
         {"dev", "ino", "mode", "links", "uid", "gid", "rdev", "size", "atime", "mtime", "ctime", "attr"})
        out += " " + std::to_string(p.number(key));
    out += " " + p.field.at("name");
    for (const char* key : {"fat", "blksize", "sectors", "extents"}) out += " " + std::to_string(p.number(key));
    for (const auto& [first, count] : p.extents) out += " " + std::to_string(first) + "+" + std::to_string(count);
    return out;
}

// Feeds the JSON on standard input to jq -r. A nonzero jq status fails the test and shows the
// input that jq could not read.
std::vector<std::string> jq_lines(const std::string& filter, const std::string& input) {
    run_result got = run_program({"jq", "-r", filter}, {}, input);
    EXPECT_EQ(got.status, 0) << got.err << "\n" << input;
    return lines_of(got.out);
}

// Every text line's field in the object, with the same value, and the
// times again in UTC; diagnostics and exit status as without +json.
TEST(dosstat_json, each_status_is_an_object_with_the_text_lines_fields) {
    temp_dir dir;
    fixture::volume_image v(fixture::floppy_1440k());
    v.add_directory(0, "DIR");
    v.add_file(0, "PROG.EXE", std::string(1500, 'p'), fixture::attr_read_only | fixture::attr_archive, {40, 41, 45});
    // DOS stamps are local time, 7 hours behind UTC.
    const std::pair<const char*, std::pair<uint16_t, uint16_t>> stamped[] = {
        {"LEAP.TXT", {fixture::dos_date(2000, 2, 29), fixture::dos_time(23, 59, 58)}},
        {"Y2K.TXT", {fixture::dos_date(1999, 12, 31), fixture::dos_time(17, 0, 0)}},
        {"C2100.TXT", {fixture::dos_date(2100, 2, 28), fixture::dos_time(20, 0, 0)}},  // 2100 has no Feb 29
    };
    // Raw entries with only a name, time and date: no cluster and size 0. Their stamps test the
    // local-to-UTC conversion.
    for (const auto& [name, stamp] : stamped)
        v.add_entry(0, fixture::entry{.name = fixture::fcb(name), .time = stamp.second, .date = stamp.first});
    std::string image = dir.path("c.img");
    v.write_to(image);

    // Two paths fail: NONE.TXT is missing and "PROG.EXE/" asks for a directory. The tab-and-quote
    // path and "c:\dir\..\" both fold to the root, as their root-time mtime_utc below shows.
    const std::vector<std::string> paths = {"C:/",         "C:\\DIR",      "C:/PROG.EXE",  "C:/LEAP.TXT",
                                            "C:/Y2K.TXT",  "C:/C2100.TXT",  "C:/DIR/",      "C:/a\"b\tc\\..",
                                            "C:/NONE.TXT", "C:/PROG.EXE/", "c:\\dir\\..\\"};
    std::vector<std::string> json_args{"+json"};
    json_args.insert(json_args.end(), paths.begin(), paths.end());
    run_result text = run_dosstat(image, paths), json = run_dosstat(image, json_args);
    EXPECT_EQ(json.err, missing("C:/NONE.TXT") + not_directory("C:/PROG.EXE/"));
    EXPECT_EQ(json.err, text.err);
    EXPECT_EQ(json.status, 1);
    EXPECT_NE(json.out.find(R"({"path":"C:/a\"b\u0009c\\..",)"), std::string::npos) << json.out;

    // The text line spells the tab as the object does, and jq -r reads it back.
    EXPECT_NE(text.out.find("\nC:/a\"b\\u0009c\\..: dev="), std::string::npos) << text.out;
    std::vector<std::string> from_text;
    for (const std::string& line : lines_of(text.out)) {
        std::string fields = text_fields(parse_status(line));
        if (size_t tab = fields.find("\\u0009"); tab != std::string::npos) fields.replace(tab, 6, "\t");
        from_text.push_back(fields);
    }
    // 11 paths minus the two diagnostics leave 9 objects.
    EXPECT_EQ(from_text.size(), paths.size() - 2);
    EXPECT_EQ(jq_lines(text_fields_filter, json.out), from_text);
    const std::string keys =
        R"(["atime","atime_utc","attr","blksize","ctime","ctime_utc","dev","extents","fat","gid","ino","links",)"
        R"("mode","mtime","mtime_utc","name","path","rdev","sectors","size","uid"])";
    // jq sorts keys, so every object must hold exactly these 21: the 17 text fields, path, and the
    // three _utc times.
    EXPECT_EQ(jq_lines("keys | tojson", json.out), std::vector<std::string>(from_text.size(), keys));
    // Each _utc string must equal todate of its number. Local stamps are shifted by 7 hours:
    // 2000-02-29 23:59:58 becomes 2000-03-01 06:59:58Z across the leap day, and 2100-02-28 20:00
    // becomes 2100-03-01 03:00Z because 2100 is not a leap year.
    EXPECT_EQ(jq_lines(R"([.path, .mtime_utc, .atime_utc == (.atime | todate) and .ctime_utc == (.ctime | todate) )"
                       R"(and .mtime_utc == (.mtime | todate)] | tojson)",
                       json.out),
              (std::vector<std::string>{
                  R"(["C:/","1980-01-01T08:00:00Z",true])",
                  R"(["C:\\DIR","1990-06-15T19:30:10Z",true])",
                  R"(["C:/PROG.EXE","1990-06-15T19:30:10Z",true])",
                  R"(["C:/LEAP.TXT","2000-03-01T06:59:58Z",true])",
                  R"(["C:/Y2K.TXT","2000-01-01T00:00:00Z",true])",
                  R"(["C:/C2100.TXT","2100-03-01T03:00:00Z",true])",
                  R"(["C:/DIR/","1990-06-15T19:30:10Z",true])",
                  R"(["C:/a\"b\tc\\..","1980-01-01T08:00:00Z",true])",
                  R"(["c:\\dir\\..\\","1980-01-01T08:00:00Z",true])",
              }));

    // A list answers as the words do.
    std::string list;
    // CR LF line ends on standard input must give the same bytes as the operands.
    for (const std::string& path : paths) list += path + "\r\n";
    run_result from = run_program({dosstat, "+from=-", "+json"}, {{"DOS_DRIVE_C", image}}, list);
    EXPECT_EQ(from.out, json.out);
    EXPECT_EQ(from.err, json.err);
    EXPECT_EQ(from.status, 1);
}

// ---- agreement with mtools ----

int64_t days_from_civil(int y, unsigned m, unsigned d) {
    // For January and February the year is moved back by one, so the shifted year runs March to
    // February and a leap day falls at its end.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    // Day of the shifted year, counting March as month 0; (153 * month + 2) / 5 gives each month's
    // first day. For 1 March it gives 0.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day count from 0000-03-01 to 1970-01-01, so the result is days since 1970:
    // (1970,1,1) gives 0 and (1980,1,1) gives 3652.
    return era * 146097 + int64_t(doe) - 719468;
}

struct mdir_entry {
    bool directory;
    uint32_t size;
    uint32_t minute_time;  // the DOS stamp to the minute, as dosstat counts seconds
};

// `mdir -/ -a x:`: headers "Directory for X:/D" then "NAME     EXT  size|<DIR> date time".
std::map<std::string, mdir_entry> parse_mdir(const std::string& listing) {
    std::map<std::string, mdir_entry> entries;
    std::string dir;
    std::regex line_form(R"(^(\S+) *(\S*) +(<DIR>|\d+) +(\d{4})-(\d\d)-(\d\d) +(\d+):(\d\d) *$)");
    for (const std::string& line : lines_of(listing)) {
        if (line.rfind("Directory for ", 0) == 0) {
            // "Directory for X:/D" becomes the prefix "X:/D/"; the root's "X:/" already ends in a
            // slash.
            dir = line.substr(14);
            if (dir.back() != '/') dir += '/';
            continue;
        }
        std::smatch m;
        // Short lines, lines of other forms such as headers or totals, and the "." and ".."
        // entries are skipped.
        if (line.size() < 12 || !std::regex_match(line, m, line_form) || m[1] == "." || m[1] == "..") continue;
        // Name and extension are joined with a dot only when the extension column is not empty.
        std::string path = dir + m[1].str() + (m[2].length() ? "." + m[2].str() : "");
        int64_t days = days_from_civil(std::stoi(m[4]), unsigned(std::stoi(m[5])), unsigned(std::stoi(m[6]))) -
                       days_from_civil(1980, 1, 1);
        // mdir shows minutes only, so seconds are 0. Adding dos_epoch puts the value on dosstat's
        // scale: 1980-01-02 00:01 gives 86400 + 60 + dos_epoch.
        uint32_t t = uint32_t(days * 86400 + std::stoi(m[7]) * 3600 + std::stoi(m[8]) * 60) + dos_epoch;
        entries[path] = {m[3] == "<DIR>", m[3] == "<DIR>" ? 0u : uint32_t(std::stoul(m[3])), t};
    }
    return entries;
}

// `mattrib -/ x:`: the letters A, S, H, R before each path.
std::map<std::string, unsigned> parse_mattrib(const std::string& listing) {
    // Keys are the text from "X:/" on, and the letters before it set the DOS attribute bits.
    // Directories get no 0x10 here.
    std::map<std::string, unsigned> attrs;
    for (const std::string& line : lines_of(listing)) {
        size_t at = line.find("X:/");
        if (at == std::string::npos) continue;
        unsigned bits = 0;
        for (char c : line.substr(0, at))
            bits |= c == 'A' ? 0x20 : c == 'S' ? 0x04 : c == 'H' ? 0x02 : c == 'R' ? 0x01 : 0;
        attrs[line.substr(at)] = bits;
    }
    return attrs;
}

// `mshowfat x:P ...`: "X:/P <2-5> <9>" or "X:/P Root directory or empty file".
std::map<std::string, std::vector<uint32_t>> parse_mshowfat(const std::string& listing) {
    // Each "<a-b>" run expands to every cluster from a to b, and "<n>" to one cluster: "<2-5> <9>"
    // gives 2, 3, 4, 5, 9. A line with no run still creates an empty chain through chains[path].
    std::map<std::string, std::vector<uint32_t>> chains;
    std::regex run(R"(<(\d+)(?:-(\d+))?>)");
    for (const std::string& line : lines_of(listing)) {
        if (line.rfind("X:/", 0) != 0) continue;
        std::string path = line.substr(0, line.find(' '));
        std::vector<uint32_t>& clusters = chains[path];
        for (std::sregex_iterator it(line.begin(), line.end(), run), end; it != end; ++it) {
            uint32_t first = uint32_t(std::stoul((*it)[1])), last = (*it)[2].matched ? uint32_t(std::stoul((*it)[2])) : first;
            for (uint32_t c = first; c <= last; ++c) clusters.push_back(c);
        }
    }
    return chains;
}

struct boot_geometry {
    uint32_t sectors_per_cluster, root_start, root_sectors, data_start;
};

// Reads the boot sector fields at their FAT offsets. For example, 1 reserved sector, 2 FATs of 9
// sectors and 224 root entries give root_start 19 and root_sectors 14, which is rounded up from
// 7168 bytes.
boot_geometry read_geometry(const std::string& image) {
    std::string boot = file_bytes(image).substr(0, 512);
    auto u8 = [&](size_t at) { return uint32_t(uint8_t(boot[at])); };
    auto u16 = [&](size_t at) { return u8(at) | u8(at + 1) << 8; };
    boot_geometry g;
    g.sectors_per_cluster = u8(0x0D);
    g.root_start = u16(0x0E) + u8(0x10) * u16(0x16);
    g.root_sectors = (u16(0x11) * 32 + 511) / 512;
    g.data_start = g.root_start + g.root_sectors;
    return g;
}

// Cluster c starts at data_start + (c - 2) * sectors_per_cluster. Adjacent clusters merge into one
// extent: with data_start 33 and one sector a cluster, 40, 41, 45 give 71+2 and 76+1.
extent_list cluster_extents(const std::vector<uint32_t>& clusters, const boot_geometry& g) {
    extent_list out;
    for (uint32_t c : clusters) {
        uint32_t first = g.data_start + (c - 2) * g.sectors_per_cluster;
        if (!out.empty() && out.back().first + out.back().second == first) out.back().second += g.sectors_per_cluster;
        else out.emplace_back(first, g.sectors_per_cluster);
    }
    return out;
}

void write_local_file(const std::string& path, size_t size, std::mt19937& random, time_t mtime) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = char(random());
    std::ofstream(path, std::ios::binary) << bytes;
    // Access and modification times are both set to mtime, so mcopy -m carries the chosen stamp
    // onto the image.
    timeval times[2] = {{mtime, 0}, {mtime, 0}};
    utimes(path.c_str(), times);
}

// Each path is prefixed, shell-quoted and preceded by a space, ready to append to a command.
std::string joined(const std::vector<std::string>& paths, const std::string& prefix = "") {
    std::string out;
    for (const auto& p : paths) out += " " + shell_quote(prefix + p);
    return out;
}

struct peer_image {
    const char* name;
    unsigned kilobytes;
    const char* mkfs_options;
    unsigned fat;
    int top_dirs, files_per_dir, growth_files;
    size_t max_size;
};

TEST(dosstat, agrees_with_mtools_on_images_mtools_filled) {
    const peer_image images[] = {
        {"FAT16", 16384, "-F 16 -s 1 -n PEERDISK", 16, 6, 10, 70, 40000},
        {"FAT12 floppy", 720, "-F 12 -n FLOPPY", 12, 4, 8, 40, 9000},
    };
    for (const peer_image& p : images) {
        SCOPED_TRACE(p.name);
        temp_dir dir;
        std::string image = make_fat_image(dir, "peer.img", p.kilobytes, p.mkfs_options);
        boot_geometry g = read_geometry(image);
        size_t cluster_bytes = g.sectors_per_cluster * 512;
        // A fixed seed makes every run build the same tree, so a failure can be reproduced.
        std::mt19937 random(20240611);
        // k runs over 12 values. The first 9 pick edge sizes around the sector and cluster bounds,
        // so three picks in four are edges and the rest are random below max_size.
        auto pick_size = [&] {
            const size_t edges[] = {0, 1, 511, 512, 513, cluster_bytes - 1, cluster_bytes, cluster_bytes + 1,
                                    3 * cluster_bytes + 7};
            size_t k = random() % 12;
            return k < std::size(edges) ? edges[k] : random() % p.max_size;
        };
        auto pick_time = [&] { return time_t(347155200 + random() % 1500000000u); };  // 1981 to 2028

        // The tree, in local files first, copied by one recursive mcopy.
        const char* extensions[] = {"DAT", "EXE", "COM", "BAT", "TXT", "", "OUT", "CMD", "BIN"};
        std::string src = dir.path("src");
        std::vector<std::string> files;  // relative to the root, '/' separated
        // Names are stem, index and a random extension, which may be none. Every file is recorded
        // relative to the root so it can be deleted or flagged later.
        auto make_files = [&](const std::string& rel, int count, const std::string& stem) {
            for (int k = 0; k < count; ++k) {
                std::string ext = extensions[random() % std::size(extensions)];
                std::string name = stem + std::to_string(k) + (ext.empty() ? "" : "." + ext);
                write_local_file(src + "/" + rel + name, pick_size(), random, pick_time());
                files.push_back(rel + name);
            }
        };
        std::filesystem::create_directories(src);
        make_files("", 3, "R");
        for (int t = 0; t < p.top_dirs; ++t) {
            // The fourth top directory is named D3.EXE, so the mode check below must give a
            // directory an exec bit from its extension too.
            std::string top = t == 3 ? "D3.EXE/" : "D" + std::to_string(t) + "/";
            std::filesystem::create_directories(src + "/" + top);
            make_files(top, p.files_per_dir, "F");
            for (int s = 0; s < 3; ++s) {
                std::string sub = top + "S" + std::to_string(s) + "/";
                std::filesystem::create_directories(src + "/" + sub + "T");
                make_files(sub, p.files_per_dir - 2, "G");
                make_files(sub + "T/", p.files_per_dir / 2, "H");
            }
        }
        mtools_ok(image, "cd " + shell_quote(src) + " && mcopy -s -m -Q * x:");

        // Holes by deleting, then new files that fill them in pieces, and a
        // directory grown through the holes.
        std::vector<std::string> deleted, kept;
        // Every third file, with i % 3 == 1, is deleted, leaving free runs between the kept files'
        // clusters.
        for (size_t i = 0; i < files.size(); ++i) (i % 3 == 1 ? deleted : kept).push_back(files[i]);
        mtools_ok(image, "mdel" + joined(deleted, "x:/"));
        std::string more = dir.path("more");
        std::filesystem::create_directories(more);
        std::vector<std::string> big;
        // Each BIG file takes between max_size and twice max_size bytes, too much for most holes,
        // so its chain is split across them.
        for (int k = 0; k < 8; ++k) {
            std::string name = "BIG" + std::to_string(k) + ".DAT";
            write_local_file(more + "/" + name, p.max_size + random() % p.max_size, random, pick_time());
            big.push_back(name);
        }
        mtools_ok(image, "cd " + shell_quote(more) + " && mcopy -m -Q" + joined(big) + " x:/D1/S0/");
        for (const auto& b : big) kept.push_back("D1/S0/" + b);
        std::filesystem::remove_all(more);
        std::filesystem::create_directories(more);
        std::vector<std::string> growth;
        // Enough small files to push D0/S1 past its first cluster, so the directory's own chain
        // has to continue through freed clusters.
        for (int k = 0; k < p.growth_files; ++k) {
            std::string name = "N" + std::to_string(k) + ".TXT";
            write_local_file(more + "/" + name, random() % 300, random, pick_time());
            growth.push_back(name);
        }
        mtools_ok(image, "cd " + shell_quote(more) + " && mcopy -m -Q" + joined(growth) + " x:/D0/S1/");

        // Every 5th, 7th and 11th kept file gets R, H or S. One directory of each kind is added so
        // directory attributes are compared too, including a read-only directory.
        std::vector<std::string> read_only, hidden, system;
        for (size_t i = 0; i < kept.size(); ++i) {
            if (i % 5 == 0) read_only.push_back(kept[i]);
            if (i % 7 == 0) hidden.push_back(kept[i]);
            if (i % 11 == 0) system.push_back(kept[i]);
        }
        hidden.push_back("D2");
        system.push_back("D1/S2");
        read_only.push_back("D0/S2/T");
        mtools_ok(image, "mattrib +r" + joined(read_only, "x:/"));
        mtools_ok(image, "mattrib +h" + joined(hidden, "x:/"));
        mtools_ok(image, "mattrib +s" + joined(system, "x:/"));
        // The image must pass fsck, so any later disagreement is dosstat's and not a broken fill.
        EXPECT_EQ(fsck_check(image).status, 0) << fsck_check(image).out;

        std::vector<std::string> paths;  // "X:/..." without a trailing slash
        // The bare listing gives one path a line, with a trailing slash on directories that is
        // dropped here.
        for (std::string line : lines_of(mtools_ok(image, "mdir -/ -a -b x:"))) {
            if (line.empty()) continue;
            if (line.back() == '/') line.pop_back();
            paths.push_back(line);
        }
        // Guards against a listing that lost most entries; the tree puts far more than 40 under
        // each top directory.
        EXPECT_GT(paths.size(), size_t(p.top_dirs) * 40);
        auto listing = parse_mdir(mtools_ok(image, "mdir -/ -a x:"));
        auto attrs = parse_mattrib(mtools_ok(image, "mattrib -/ x:"));
        // One mshowfat call takes every path, giving each chain keyed by the same "X:/..." text.
        auto chains = parse_mshowfat(mtools_ok(image, "mshowfat" + joined(paths)));

        std::vector<std::string> dos_paths{"C:/"};
        // "X:/..." becomes "C:/..." for dosstat; "C:/" is added first for the root.
        for (const auto& x : paths) dos_paths.push_back("C:" + x.substr(2));
        std::string before = file_bytes(image);
        run_result got = run_dosstat(image, dos_paths);
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(got.err, "");
        // Answering must leave every byte of the image as it was.
        EXPECT_EQ(file_bytes(image), before);
        std::map<std::string, parsed_status> status;
        for (const std::string& line : lines_of(got.out)) {
            parsed_status s = parse_status(line);
            EXPECT_FALSE(s.path.empty()) << line;
            status[s.path] = s;
        }
        // Lines are keyed by path, so a lost or repeated line shows as a size mismatch.
        ASSERT_EQ(status.size(), dos_paths.size());

        const parsed_status& root = status["C:/"];
        // The root has no chain, only the fixed area after the FATs, as one extent.
        EXPECT_EQ(root.extents, (extent_list{{g.root_start, g.root_sectors}}));
        EXPECT_EQ(root.number("fat"), p.fat);

        int fragmented_files = 0, fragmented_dirs = 0;
        uint32_t highest_cluster = 0;
        int window_crossings = 0;  // chains that go on in another 2304-entry FAT16 window
        for (const std::string& path : paths) {
            SCOPED_TRACE(path);
            const parsed_status& s = status["C:" + path.substr(2)];
            ASSERT_TRUE(listing.count(path));
            ASSERT_TRUE(attrs.count(path));
            ASSERT_TRUE(chains.count(path));
            const mdir_entry& m = listing[path];
            // mattrib lists no directory letter, so 0x10 is added from mdir's <DIR>.
            unsigned attr = attrs[path] | (m.directory ? 0x10 : 0);
            std::string last = path.substr(path.rfind('/') + 1);
            std::string ext = last.find('.') == std::string::npos ? "" : last.substr(last.find('.') + 1);
            bool executable = ext == "EXE" || ext == "COM" || ext == "CMD" || ext == "BAT" || ext == "OUT";
            // Type bits, then 0400 always, 0200 unless the R bit is set, and 0100 for EXE, COM,
            // CMD, BAT or OUT, directories included.
            unsigned mode = (m.directory ? 040000 : 0100000) | 0400 | (attr & 1 ? 0 : 0200) | (executable ? 0100 : 0);
            EXPECT_EQ(s.number("attr"), attr);
            EXPECT_EQ(s.number("mode"), mode);
            EXPECT_EQ(s.number("size"), m.size);
            // The subtraction is unsigned: a dosstat time earlier than the minute wraps to a huge
            // value, so the check holds only for the same minute up to 59 seconds later.
            EXPECT_LT(s.number("mtime") - m.minute_time, 60u);
            EXPECT_EQ(s.number("fat"), p.fat);
            const std::vector<uint32_t>& chain = chains[path];
            // The inode is the first cluster of the chain, and 0 for an empty file that has none.
            EXPECT_EQ(s.number("ino"), chain.empty() ? 0 : chain.front());
            extent_list expected = cluster_extents(chain, g);
            EXPECT_EQ(s.extents, expected);
            EXPECT_EQ(s.number("sectors"), chain.size() * g.sectors_per_cluster);
            (m.directory ? fragmented_dirs : fragmented_files) += expected.size() > 1;
            for (size_t i = 0; i < chain.size(); ++i) {
                highest_cluster = std::max(highest_cluster, chain[i]);
                window_crossings += i > 0 && chain[i] / 2304 != chain[i - 1] / 2304;
            }
        }
        // The test means nothing unless the fills above left fragmented chains,
        // and chains that go from one FAT window to the next (FAT16) or past
        // the FAT12 entry that straddles the first FAT sector.
        EXPECT_GT(fragmented_files, 3);
        EXPECT_GE(fragmented_dirs, 1);
        if (p.fat == 16) {
            EXPECT_GE(window_crossings, 1);
        } else {
            // FAT12 entry k starts at byte k * 3 / 2, so entry 341 spans bytes 511 and 512 across
            // the first sector's end; a cluster above 342 shows a chain read past it.
            EXPECT_GT(highest_cluster, 342u);
        }
    }
}

// ---- hostile input ----

// One line a path, in order: a parsable status or the diagnostic; nothing else.
void expect_defined_answers(const run_result& got, const std::vector<std::string>& paths,
                            const std::vector<int>& found_expected /* 1 found, 0 missing, -1 either, 2 damaged */) {
    // Walks standard output and standard error side by side. Each path must be the next status
    // line or the next diagnostic, nothing may be left over, and the status is 1 exactly when any
    // path failed.
    std::vector<std::string> out = lines_of(got.out), err = lines_of(got.err);
    size_t o = 0, e = 0;
    bool any_missing = false;
    for (size_t i = 0; i < paths.size(); ++i) {
        // Paths come back in the terminal's UTF-8.
        std::string path;
        // Paths are given in code page bytes but printed in UTF-8, so the expected prefix is
        // converted first.
        dos::code_page::to_utf8(paths[i], dos::code_page::us, path);
        if (o < out.size() && out[o].rfind(path + ": dev=", 0) == 0) {
            parsed_status s = parse_status(out[o++]);
            EXPECT_EQ(s.path, path) << "unparsable status line";
            // Even on damaged images the extent list stays under the ceiling and its counts add up
            // to sectors.
            EXPECT_LE(s.extents.size(), max_extents) << path;
            uint32_t sectors = 0;
            for (const auto& x : s.extents) sectors += x.second;
            EXPECT_EQ(s.number("sectors"), sectors) << path;
            EXPECT_NE(found_expected[i], 0) << path << ": a status where none was expected";
        } else if (e < err.size() && err[e] + "\n" == missing(path)) {
            ++e;
            any_missing = true;
            EXPECT_TRUE(found_expected[i] == 0 || found_expected[i] == -1) << path << ": missing";
        } else if (e < err.size() && err[e] + "\n" == unreadable(path)) {
            ++e;
            any_missing = true;
            EXPECT_EQ(found_expected[i], 2) << path << ": an input/output error";
        } else {
            // Matching stops at the first path with no answer, since the remaining lines can no
            // longer be paired.
            ADD_FAILURE() << path << ": neither a status nor the diagnostic\nout: " << got.out << "\nerr: " << got.err;
            return;
        }
    }
    EXPECT_EQ(o, out.size()) << got.out;
    EXPECT_EQ(e, err.size()) << got.err;
    EXPECT_EQ(got.status, any_missing ? 1 : 0);
}

TEST(dosstat, climbs_one_directory_for_each_dot_dot) {
    temp_dir dir;
    fixture::volume_image v(fixture::floppy_1440k());
    // N holds E.TXT and a chain of three more N directories below it; R.TXT sits in the root.
    uint16_t n = v.add_directory(0, "N");
    v.add_directory(v.add_directory(v.add_directory(n, "N"), "N"), "N");
    v.add_file(n, "E.TXT", "e");
    v.add_file(0, "R.TXT", "r");
    std::string image = dir.path("c.img");
    v.write_to(image);
    // The fold leaves some ".." to the walk, which then takes the ".." entry;
    // that of a first-level directory holds cluster 0, the root.
    struct row {
        const char* path;
        const char* same_as;
    } rows[] = {
        {"C:/N/..", "C:/"},
        {"C:/N/N/N/../../E.TXT", "C:/N/E.TXT"},
        {"C:/N/N/./../E.TXT", "C:/N/E.TXT"},
        {"C:/N/N/../..", "C:/"},
        {"C:/N/N/N/../../..", "C:/"},
        {"C:/N/N/N/N/../../../E.TXT", "C:/N/E.TXT"},
        {"C:/N/./..", "C:/"},
        {"C:/N/./../R.TXT", "C:/R.TXT"},
    };
    for (const row& r : rows) {
        // Both paths in one run; the second is the plain form that the first must answer the same
        // as.
        run_result got = run_dosstat(image, {r.path, r.same_as});
        std::vector<std::string> out = lines_of(got.out);
        if (out.size() != 2) {
            ADD_FAILURE() << r.path << ": " << got.err;
            continue;
        }
        // Everything after the path text must match: inode, times, extents and all other fields.
        EXPECT_EQ(out[0].substr(std::strlen(r.path)), out[1].substr(std::strlen(r.same_as))) << r.path;
    }
}

TEST(dosstat, answers_hostile_paths) {
    temp_dir dir;
    fixture::volume_image v(fixture::disk_fat16(8000));
    std::vector<uint16_t> levels;  // C:/N, C:/N/N, ...
    // levels[0] is C:/N and each next entry one level deeper, 39 in all.
    for (int level = 0; level < 39; ++level) levels.push_back(v.add_directory(level ? levels.back() : 0, "N"));
    uint16_t end_file = v.add_file(levels.back(), "END.TXT", "the end");
    // The name is given in its 11-byte directory form, with an 8-byte base padded by spaces and a
    // 3-byte extension.
    uint16_t high = v.add_file(0, std::string("\x80\x9A\xB0\xDB    \xC9\xE1\xFE", 11), "high");
    std::string image = dir.path("c.img");
    v.write_to(image);

    std::string every_high_byte;
    // 128 bytes in one component, far longer than any DOS name.
    for (int b = 0x80; b <= 0xFF; ++b) every_high_byte += char(b);
    // Two characters, then five per "/N/..", until at least 590: 118 repeats give 592, and the
    // final "/N" gives 594. Only that last N remains after folding.
    std::string folded_long = "C:";
    while (folded_long.size() < 590) folded_long += "/N/..";
    folded_long += "/N";

    struct row {
        const char* name;
        std::string path;
        int ino;  // -1: no status; -2: either
    } rows[] = {
        {"600-character component", "C:/" + std::string(597, 'A'), -1},
        {"600 characters of components", "C:" + repeat("/x", 299), -1},
        {"600-character relative path", std::string(600, 'x'), -1},
        {"600 characters that fold to one directory", folded_long, -2},
        {"40 components down to a file", "C:" + repeat("/N", 39) + "/END.TXT", end_file},
        {"40 components that do not exist", "C:" + repeat("/Q", 40), -1},
        {"41 components down and up", "C:/" + repeat("N/", 21) + repeat("../", 19) + "N", levels[2]},
        {"bytes 80h-FFh naming a file", "C:/\x80\x9A\xB0\xDB.\xC9\xE1\xFE", high},
        {"a component of every byte 80h-FFh", "C:/" + every_high_byte, -1},
        {"high bytes not on the disk", "C:/\xF0\xF1\xF2\xF3\xF4\xF5\xF6\xF7", -1},
        {"high bytes as a directory", "C:/\x80\x9A\xB0\xDB.\xC9\xE1\xFE/X", -1},
        {"high byte as the drive", "\xC3:/x", -1},
        {"drive alone", "C:", levels[0]},
        {"lower-case drive", "c:/", 1},
        {"digit as the drive", "1:/x", -1},
        {"'@' as the drive", "@:/x", -1},
        {"'[' as the drive", "[:/x", -1},
        {"'`' as the drive", "`:/x", -1},
        {"'{' as the drive", "{:/x", -1},
        {"':' as the drive", "::/x", -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // DOS_CWD makes the relative path and the drive-only "C:" resolve inside C:\N.
        run_result got = run_dosstat(image, {r.path}, {{"DOS_CWD", "C:\\N"}});
        // -2 becomes -1 (either), any inode becomes 1 (found), and -1 becomes 0 (missing).
        expect_defined_answers(got, {r.path}, {r.ino == -2 ? -1 : r.ino >= 0});
        // When a status was printed, it must name the expected inode. "41 components down and up"
        // goes 21 levels down and 19 up, then into one more N, ending at levels[2].
        if (r.ino >= 0 && got.status == 0) {
            EXPECT_EQ(parse_status(got.out).number("ino"), unsigned(r.ino));
        }
    }
}

// Base image for the damage table: a two-cluster directory D holding IN.TXT in
// its first cluster and a six-cluster file F.TXT, at known clusters.
constexpr uint16_t d_first = 10, d_second = 11, f_first = 20, f_last = 25;

// D's chain is 10 then 11, with IN.TXT in its first cluster; F.TXT occupies 20 to 25, so the
// damage rows can rewrite these exact FAT entries.
fixture::volume_image damage_base(int fat_bits) {
    fixture::volume_image v(fat_bits == 12 ? fixture::floppy_1440k() : fixture::disk_fat16(8000));
    uint16_t d = v.add_directory(0, "D", {d_first, d_second});
    v.add_file(d, "IN.TXT", "inside");
    v.add_file(0, "F.TXT", std::string(3000, 'f'), fixture::attr_archive, {20, 21, 22, 23, 24, 25});
    return v;
}

// Stores the value low byte first inside the given sector of the image.
void set_word(fixture::volume_image& v, uint32_t sector, size_t offset, uint16_t value) {
    v.sector(sector)[offset] = uint8_t(value);
    v.sector(sector)[offset + 1] = uint8_t(value >> 8);
}

// Makes directory L with an index naming LONGFILENAME.TXT for 1.$!$, then overwrites the index's
// first word with count.
void index_with_count(fixture::volume_image& v, uint16_t count) {
    uint16_t l = v.add_directory(0, "L");
    uint16_t index = v.add_index_file(l, {"LONGFILENAME.TXT"});
    v.add_file(l, "1.$!$", "x");
    set_word(v, v.cluster_sector(index), 0, count);
}

TEST(dosstat, answers_damaged_images_in_bounded_time) {
    // The values match the codes expect_defined_answers takes.
    enum { none = 0, found = 1, either = -1, damaged = 2 };
    using P = std::vector<std::pair<std::string, int>>;
    // A damaged chain may still give D itself a status or not, so D is "either". F.TXT lies
    // outside the damage and must always be found.
    const P dir_paths = {{"C:/D/IN.TXT", found}, {"C:/D/NONE", none}, {"C:/D/NONE/X", none}, {"C:/D", either},
                         {"C:/F.TXT", found}};
    // Walking into a directory needs its whole chain first; a chain that
    // loops has no status, and nor has anything reached through it.
    const P loop_paths = {{"C:/D/IN.TXT", damaged}, {"C:/D/NONE", damaged}, {"C:/D/NONE/X", damaged},
                          {"C:/D", damaged}, {"C:/F.TXT", found}};
    // A bad count may or may not still find the one real name, but never finds a name the index
    // does not hold; the plain file is unaffected.
    const P index_paths = {{"C:/L/LONGFILENAME.TXT", either}, {"C:/L/OTHERLONGNAME.TXT", none},
                           {"C:/L/1.$!$", found}};
    struct row {
        const char* name;
        int fat_bits;
        std::function<void(fixture::volume_image&)> damage;
        uint32_t (*cut)(const fixture::volume_image&);  // sectors to keep; null: all
        P paths;
    };
    const row rows[] = {
        {"directory chain loops back", 16, [](auto& v) { v.set_fat(d_second, d_first); }, nullptr, loop_paths},
        {"directory chain loops on itself", 16, [](auto& v) { v.set_fat(d_first, d_first); }, nullptr, loop_paths},
        {"FAT12 directory chain loops back", 12, [](auto& v) { v.set_fat(d_second, d_first); }, nullptr, loop_paths},
        {"file chain loops", 16, [](auto& v) { v.set_fat(f_last, f_first); }, nullptr,
         {{"C:/F.TXT", damaged}, {"C:/D/IN.TXT", found}}},
        {"chain points past the last cluster", 16,
         [](auto& v) { v.set_fat(d_second, uint16_t(v.cluster_count() + 2)); }, nullptr, dir_paths},
        {"chain points far past the last cluster", 16, [](auto& v) { v.set_fat(d_second, 0xFFEF); }, nullptr, dir_paths},
        // Past the FAT's last entry it reads 0, a free mark: the chain ends there.
        {"FAT12 chain points past the last cluster", 12, [](auto& v) { v.set_fat(d_second, 0xFEF); }, nullptr,
         dir_paths},
        {"directory chain through a free cluster", 16, [](auto& v) { v.set_fat(d_second, 0); }, nullptr, dir_paths},
        {"directory chain into a free cluster", 16, [](auto& v) { v.set_fat(d_first, 30); }, nullptr, dir_paths},
        {"directory chain through a bad cluster", 16, [](auto& v) { v.set_fat(d_second, 0xFFF7); }, nullptr,
         {{"C:/D/IN.TXT", found}, {"C:/D/NONE", none}, {"C:/D", found}}},
        {"directory chain into a bad cluster", 16,
         [](auto& v) { v.set_fat(d_first, 30), v.set_fat(30, 0xFFF7); }, nullptr, dir_paths},
        {"FAT12 directory chain through a bad cluster", 12, [](auto& v) { v.set_fat(d_second, 0xFF7); }, nullptr,
         {{"C:/D/IN.TXT", found}, {"C:/D/NONE", none}, {"C:/D", found}}},
        // No cluster at all: every chain is longer than the volume.
        {"sectors per cluster 0", 16, [](auto& v) { v.bytes()[0x0D] = 0; }, nullptr,
         {{"C:/", either}, {"C:/D/IN.TXT", damaged}, {"C:/F.TXT", damaged}, {"C:/D/NONE", damaged}}},
        {"sectors per cluster 255", 16, [](auto& v) { v.bytes()[0x0D] = 255; }, nullptr,
         {{"C:/", either}, {"C:/D/IN.TXT", either}, {"C:/F.TXT", either}, {"C:/D/NONE", none}}},
        {"total sectors past the end of the file", 16,
         [](auto& v) {
             // The boot sector now claims 16000 sectors, more than the file holds.
             set_word(v, 0, 0x13, 16000);
             // A directory entry whose cluster lies beyond the file's end: FAR's own entry may
             // answer, but reading inside it is an input/output error.
             v.add_entry(0, fixture::entry{.name = fixture::fcb("FAR"), .attr = fixture::attr_directory,
                                           .first_cluster = 9000});
         },
         nullptr,
         {{"C:/", found}, {"C:/D/IN.TXT", found}, {"C:/F.TXT", found}, {"C:/FAR", either}, {"C:/FAR/X", damaged}}},
        // Sectors that cannot be read may hold the name: an input/output
        // error, never a name not found, nor the extents read so far.
        {"image cut inside the FAT", 16, [](auto&) {}, [](const fixture::volume_image& v) { return v.first_fat_sector() + 10; },
         {{"C:/", either}, {"C:/D/IN.TXT", damaged}, {"C:/F.TXT", damaged}}},
        {"image cut inside the root directory", 16, [](auto&) {},
         [](const fixture::volume_image& v) { return v.root_start() + 4; },
         {{"C:/", either}, {"C:/D/IN.TXT", damaged}, {"C:/F.TXT", damaged}}},
        {"image cut after the directory's first cluster", 16, [](auto&) {},
         [](const fixture::volume_image& v) { return v.cluster_sector(d_second); },
         {{"C:/D/IN.TXT", damaged}, {"C:/D/NONE", damaged}, {"C:/D", found}, {"C:/F.TXT", found}}},
        {"index count negative", 16, [](auto& v) { index_with_count(v, 0x8000); }, nullptr, index_paths},
        {"index count 7FFFh on a short file", 16, [](auto& v) { index_with_count(v, 0x7FFF); }, nullptr,
         {{"C:/L/LONGFILENAME.TXT", found}, {"C:/L/OTHERLONGNAME.TXT", none}, {"C:/L/1.$!$", found}}},
        {"index count FFFFh", 16, [](auto& v) { index_with_count(v, 0xFFFF); }, nullptr, index_paths},
        {"index shorter than its header", 16,
         [](auto& v) {
             // An index of 5 bytes, shorter than its header, must simply yield no long name rather
             // than an error.
             uint16_t l = v.add_directory(0, "L");
             v.add_file(l, "$!$INDEX.$!$", std::string("\x05\x00\x41\x42\x43", 5),
                        fixture::attr_hidden | fixture::attr_archive);
             v.add_file(l, "1.$!$", "x");
         },
         nullptr, {{"C:/L/LONGFILENAME.TXT", none}, {"C:/L/1.$!$", found}}},
    };
    // The longest run is recorded so slow cases show in the test report even when under the limit.
    double slowest = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        temp_dir dir;
        fixture::volume_image v = damage_base(r.fat_bits);
        r.damage(v);
        std::string image = dir.path("c.img");
        v.write_to(image);
        // The image keeps only the given number of 512-byte sectors.
        if (r.cut) std::filesystem::resize_file(image, r.cut(v) * 512ull);
        std::vector<std::string> paths;
        std::vector<int> expected;
        for (const auto& [path, outcome] : r.paths) paths.push_back(path), expected.push_back(outcome);
        std::string before = file_bytes(image);
        auto start = std::chrono::steady_clock::now();
        run_result got = run_dosstat(image, paths);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        slowest = std::max(slowest, seconds);
        // Each damaged image must be answered within 3 seconds, so a looping chain cannot make
        // dosstat spin.
        EXPECT_LT(seconds, 3.0);
        expect_defined_answers(got, paths, expected);
        // Answering must not write to the image, damaged or not.
        EXPECT_EQ(file_bytes(image), before);
    }
    RecordProperty("slowest_seconds", std::to_string(slowest));
}

// ---- paths from a list (+from) ----

run_result run_from(const std::string& image, const std::string& from, const std::string& input, env_map env = {}) {
    // With "-" as the list, the input string arrives on standard input.
    env["DOS_DRIVE_C"] = image;
    return run_program({dosstat, "+from=" + from}, env, input);
}

// Every line gets the given end, including the last; callers trim it off to test a final line
// without one.
std::string lines_ended(const std::vector<std::string>& lines, const std::string& end) {
    std::string text;
    for (const std::string& line : lines) text += line + end;
    return text;
}

// A list answers byte for byte as its paths given as words: from a DOS file
// with CR LF ends and from standard input with LF ends, each with empty lines
// and a last line without its end, with and without the long-name driver.
TEST(dosstat_from, answers_as_the_same_words) {
    temp_dir dir;
    std::string image = make_fat_image(dir, "c.img", 1440, "-F 12");
    std::string src = dir.path("src");
    std::filesystem::create_directories(src + "/A/B");
    std::filesystem::create_directories(src + "/My Documents");
    std::ofstream(src + "/A/F1.TXT") << "one";
    std::ofstream(src + "/A/B/RUN.EXE") << "run";
    std::ofstream(src + "/My Documents/Letter.txt") << "dear";
    // The paths cover a missing file, a file used as a directory, an unmapped drive, the list file
    // itself, and trailing separators on a directory and on a file.
    const std::vector<std::string> paths = {
        "C:/", "C:/A", "c:\\a\\f1.txt", "C:/A/B/RUN.EXE", "C:/A/B/../F1.TXT", "A/B", "C:/A/NONE.TXT",
        "C:/My Documents/Letter.txt", "C:/A/F1.TXT/X", "D:/X", "C:/LISTS/PATHS.TXT", "C:/A/B/", "C:/My Documents\\",
        "C:/A/F1.TXT/",
    };
    std::vector<std::string> listed = paths;
    // Two empty lines are placed among the paths; they must be skipped and answer nothing.
    listed.insert(listed.begin() + 3, "");
    listed.insert(listed.begin() + 6, "");
    std::string file_text = lines_ended(listed, "\r\n");
    // The final CR LF is removed so the last path ends the file without a line end.
    file_text.resize(file_text.size() - 2);
    std::ofstream(dir.path("PATHS.TXT"), std::ios::binary) << file_text;
    mtools_ok(image, "cd " + shell_quote(src) + " && mcopy -s -Q * x: && mmd x:/LISTS && mcopy -Q " +
                         shell_quote(dir.path("PATHS.TXT")) + " x:/LISTS/");
    std::string stdin_text = lines_ended(listed, "\n");
    // The final LF is removed, as above.
    stdin_text.pop_back();
    std::string before = file_bytes(image);

    for (const char* lfn : {"0", "1"}) {
        SCOPED_TRACE(std::string("DOS_LFN=") + lfn);
        run_result words = run_dosstat(image, paths, {{"DOS_LFN", lfn}});
        EXPECT_EQ(words.status, 1);
        // A line a path, and one at the end that names the unmapped drive D:.
        EXPECT_EQ(lines_of(words.out).size() + lines_of(words.err).size(), paths.size() + 1);
        // The list is read first from the file on the image with no input, then from standard
        // input.
        for (const auto& [from, input] : {std::pair<std::string, std::string>{"C:\\LISTS\\PATHS.TXT", ""},
                                          {"-", stdin_text}}) {
            SCOPED_TRACE(from);
            run_result got = run_from(image, from, input, {{"DOS_LFN", lfn}});
            EXPECT_EQ(got.out, words.out);
            EXPECT_EQ(got.err, words.err);
            EXPECT_EQ(got.status, words.status);
        }
    }
    EXPECT_EQ(file_bytes(image), before);
}

// Lines that name no path, lines too long for one, lists that cannot be
// read, and +from where it does not belong.
TEST(dosstat_from, skips_empty_lines_and_refuses_what_names_no_path) {
    temp_dir dir;
    fixture::volume_image v(fixture::floppy_1440k());
    uint16_t a = v.add_directory(0, "A");
    v.add_file(a, "F.TXT", "x");
    std::string image = dir.path("c.img");
    v.write_to(image);
    // A refused line is reported as "program: list: line N: reason".
    auto refused = [&](const std::string& from, int line, const std::string& why) {
        return dosstat + ": " + from + ": line " + std::to_string(line) + ": " + why + "\n";
    };
    // The longest path the library takes is 511 characters; one more is refused.
    const std::string longest = "C:/A/" + std::string(506, 'L'), too_long = longest + "M";
    const std::string huge(100000, 'H');  // spans several reads of the list

    struct row {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        std::vector<std::string> same_as;  // the words whose answers come out
        std::string extra_err;             // before their diagnostics
        int status;
    } rows[] = {
        {"empty lines, also CR LF ones, are skipped", {"+from=-"}, "\n\r\nC:/A\n\n\r\nC:/A/F.TXT\n\n",
         {"C:/A", "C:/A/F.TXT"}, "", 0},
        {"CR LF ends, the last line without one", {"+from=-"}, "C:/A\r\nC:/A/F.TXT", {"C:/A", "C:/A/F.TXT"}, "", 0},
        {"an empty list answers nothing", {"+from=-"}, "", {}, "", 0},
        {"the longest path is answered, longer lines are refused", {"+from=-"},
         "C:/A\n" + too_long + "\r\n" + huge + "\n" + longest + "\r\nC:/A/F.TXT",
         {"C:/A", longest, "C:/A/F.TXT"},
         refused("-", 2, "File name too long") + refused("-", 3, "File name too long"), 1},
        {"a NUL byte would cut the path", {"+from=-"}, std::string("C:/A\0/F.TXT\nC:/A\n", 17), {"C:/A"},
         refused("-", 1, "Invalid argument"), 1},
        {"a missing list", {"+from=C:/NONE.TXT"}, "", {}, missing("C:/NONE.TXT"), 1},
        {"a directory for a list", {"+from=C:\\A"}, "", {}, dosstat + ": C:\\A: Permission denied\n", 1},
        {"operands besides the list", {"+from=-", "C:/A"}, "C:/A\n", {}, "", 1},
        {"two lists", {"+from=-", "+from=-"}, "C:/A\n", {}, "", 1},
        {"with +glob", {"+glob", "+from=-"}, "C:/A\n", {}, "", 1},
        {"with +list", {"+list", "+from=-"}, "C:/A\n", {}, "", 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::string> argv{dosstat};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        run_result got = run_program(argv, {{"DOS_DRIVE_C", image}}, r.input);
        // A failure with neither answers nor diagnostics is the usage line's.
        bool refused_by_usage = r.same_as.empty() && r.extra_err.empty() && r.status == 1;
        if (refused_by_usage) {
            EXPECT_EQ(got.out, usage);
            EXPECT_EQ(got.err, "");
        } else {
            // With no words to compare, the answers are empty and the status is 0, so only
            // extra_err is expected.
            run_result words = r.same_as.empty() ? run_result{"", "", 0} : run_dosstat(image, r.same_as);
            EXPECT_EQ(got.out, words.out);
            // Diagnostics about the list come before those of the paths it names.
            EXPECT_EQ(got.err, r.extra_err + words.err);
        }
        EXPECT_EQ(got.status, r.status);
    }
}

}  // namespace
