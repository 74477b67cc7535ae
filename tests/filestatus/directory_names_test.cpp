// dosstat's searches of the directories it keeps, which read each directory
// once, against the pass over the directory that a removable drive (whose
// sectors are never kept) still makes: the same answers for every path.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "vfat_images.hpp"

namespace {

using namespace vfat_images;
const std::string dosstat = bin_path("dosstat");
using env_map = std::map<std::string, std::string>;

run_result dosstat_on(const std::string& drive, const std::vector<std::string>& paths, const char* lfn,
                      env_map env = {}) {
    std::vector<std::string> argv{dosstat};
    argv.insert(argv.end(), paths.begin(), paths.end());
    env["DOS_DRIVE_C"] = drive;
    env["DOS_LFN"] = lfn;
    return run_program(argv, env);
}

uint16_t word_at(const std::string& b, size_t at) { return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); }

// Names that only a byte edit makes: mtools refuses them.
void patch(std::string& bytes, size_t at, char value) { bytes[at] = value; }

// C: (FAT12, one sector a cluster), each directory filled in the order given:
//   Twins/         "a twin name.txt", then "b twin name.txt" edited into
//                  "A twin name.txt": two names that differ only in case
//   Clash/         "Report number one.txt" (REPORT~1.TXT), then "Qeport
//                  1.txt" edited into the long name "report~1.txt"
//   Clash Two/     the same two the other way round
//   Gone/          "deleted long name.txt" deleted, "orphan long name.txt"
//                  whose slots' checksum no longer matches, "kept long
//                  name.txt"
//   Cut Directory/ four long names in its first cluster, four in its second,
//                  which lies past the end of the cut image
struct names_tree {
    temp_dir dir;
    std::string c;

    names_tree() {
        c = make_fat_image(dir, "c.img", 1440, "-F 12");
        std::string src = dir.path("src");
        fs::create_directories(src);
        // Empty files take no cluster: the directories' clusters are the
        // ones used last.
        auto file = [&](const std::string& name) {
            std::ofstream(src + "/" + name) << (name == "data.bin" ? std::string(512, 'd') : "");
            return shell_quote(src + "/" + name);
        };
        auto copy = [&](const std::vector<std::string>& names, const std::string& to) {
            std::string command;
            for (const std::string& n : names) command += (command.empty() ? "" : " && ") + ("mcopy " + file(n) + " " + shell_quote(to));
            return command;
        };
        std::string cut_first = copy({"cut file number 1.txt", "cut file number 2.txt", "cut file number 3.txt",
                                      "cut file number 4.txt"},
                                     "x:/Cut Directory/");
        std::string cut_second = copy({"cut file number 5.txt", "cut file number 6.txt", "cut file number 7.txt",
                                       "cut file number 8.txt"},
                                      "x:/Cut Directory/");
        mtools_done(c, "mmd x:/Twins x:/Clash 'x:/Clash Two' x:/Gone && " +
                           copy({"a twin name.txt", "b twin name.txt"}, "x:/Twins/") + " && " +
                           copy({"Report number one.txt", "Qeport 1.txt"}, "x:/Clash/") + " && " +
                           copy({"Qeport 1.txt", "Report number one.txt"}, "x:/Clash Two/") + " && " +
                           copy({"deleted long name.txt", "orphan long name.txt", "kept long name.txt"}, "x:/Gone/") +
                           " && mdel 'x:/Gone/deleted long name.txt' && mmd 'x:/Cut Directory' && " + cut_first +
                           " && " + copy({"data.bin"}, "x:/") + " && " + cut_second);
        std::string bytes = file_bytes(c);
        std::vector<size_t> b = slots_of(bytes, "b twin name.txt");
        if (b.size() != 2) {
            ADD_FAILURE() << "b twin name.txt: " << b.size() << " slots";
            return;
        }
        patch(bytes, b[0] + 1, 'A');
        // Its one slot, in both directories.
        const std::string q_slot("\x41Q\0e\0p\0o\0r\0", 11);
        for (int copy = 0; copy < 2; ++copy) {
            size_t q = bytes.find(q_slot);
            if (q == std::string::npos || q % 32 != 0) {
                ADD_FAILURE() << "no slot of Qeport 1.txt";
                return;
            }
            patch(bytes, q + 1, 'r');
            patch(bytes, q + 16, '~');  // the seventh unit
        }
        std::vector<size_t> orphan = slots_of(bytes, "orphan long name.txt");
        if (orphan.size() != 2) {
            ADD_FAILURE() << "orphan long name.txt: " << orphan.size() << " slots";
            return;
        }
        patch(bytes, orphan[0] + 13, char(bytes[orphan[0] + 13] ^ 0x55));
        patch(bytes, orphan[1] + 13, char(bytes[orphan[1] + 13] ^ 0x55));
        // The image ends where the directory's second cluster, the last
        // one used, begins.
        uint16_t reserved = word_at(bytes, 14), sectors_per_fat = word_at(bytes, 22), root_entries = word_at(bytes, 17);
        size_t data_start = reserved + uint8_t(bytes[16]) * sectors_per_fat + root_entries * 32 / 512;
        uint16_t last = 0;
        for (uint16_t k = 2; k < 2848; ++k) {
            uint16_t w = word_at(bytes, reserved * 512u + k * 3u / 2);
            if ((k & 1 ? w >> 4 : w & 0x0FFF) != 0) last = k;
        }
        bytes.resize((data_start + last - 2) * 512);
        std::ofstream(c, std::ios::binary | std::ios::trunc) << bytes;
    }
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The name field of a status line, "-" for a missing path, "EIO" for an
// input/output error.
std::vector<std::string> answers(const run_result& r, const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    std::vector<std::string> lines = lines_of(r.out), errors = lines_of(r.err);
    size_t line = 0, error = 0;
    for (const std::string& p : paths) {
        if (line < lines.size() && lines[line].rfind(p + ": ", 0) == 0) {
            std::smatch m;
            std::regex_search(lines[line++], m, std::regex(" name=([^ ]*) "));
            out.push_back(m.str(1));
        } else if (error < errors.size() && errors[error] == dosstat + ": " + p + ": Input/output error") {
            out.push_back("EIO"), ++error;
        } else if (error < errors.size() && errors[error] == dosstat + ": " + p + ": No such file or directory") {
            out.push_back("-"), ++error;
        } else {
            out.push_back("(no answer)");
        }
    }
    return out;
}

TEST(directory_names, answer_as_a_pass_over_the_directory_does) {
    names_tree t;
    struct row {
        std::string path;
        std::string with_driver;  // the name field, "-" missing, "EIO"
    } rows[] = {
        {"C:/Twins/a twin name.txt", "ATWINN~1.TXT"},
        {"C:/Twins/A TWIN NAME.TXT", "ATWINN~1.TXT"},  // the first of the two
        {"C:/Twins/b twin name.txt", "-"},
        {"C:/Twins/BTWINN~1.TXT", ""},
        {"C:/Twins/ATWINN~1.TXT", ""},
        {"C:/Clash/report~1.txt", ""},                 // the short name comes first
        {"C:/Clash/Report number one.txt", "REPORT~1.TXT"},
        {"C:/Clash/QEPORT~1.TXT", ""},
        {"C:/Clash Two/report~1.txt", "QEPORT~1.TXT"},  // the long name comes first
        {"C:/Clash Two/Report Number One.txt", "REPORT~1.TXT"},
        {"C:/Gone/deleted long name.txt", "-"},
        {"C:/Gone/orphan long name.txt", "-"},
        {"C:/Gone/ORPHAN~1.TXT", ""},
        {"C:/Gone/Kept Long Name.txt", "KEPTLO~1.TXT"},
        {"C:/Gone/kept long name.txt/x", "-"},
        {"C:/Cut Directory", "CUTDIR~1"},
        {"C:/Cut Directory/cut file number 1.txt", "CUTFIL~1.TXT"},
        {"C:/Cut Directory/CUTFIL~4.TXT", ""},
        {"C:/Cut Directory/cut file number 5.txt", "EIO"},
        {"C:/Cut Directory/no such name.txt", "EIO"},
        {"C:/Cut Directory/NOSUCH.TXT", "EIO"},
        {"C:/CUTDIR~1/cut file number 2.txt", "CUTFIL~2.TXT"},
        {"C:/Nowhere/cut file number 2.txt", "-"},
    };
    std::vector<std::string> paths;
    for (const row& r : rows) paths.push_back(r.path);
    for (const char* lfn : {"1", "0"}) {
        SCOPED_TRACE(std::string("DOS_LFN=") + lfn);
        run_result kept = dosstat_on(t.c, paths, lfn);
        run_result passed = dosstat_on(t.c + ",removable", paths, lfn);
        EXPECT_EQ(kept.out, passed.out);
        EXPECT_EQ(kept.err, passed.err);
        EXPECT_EQ(kept.status, passed.status);
        if (std::string(lfn) == "1") {
            std::vector<std::string> got = answers(kept, paths);
            for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(got[i], rows[i].with_driver) << paths[i];
        }
    }
}

// Searches of a directory that an earlier search read to its end read no
// sector more, and none reads further than a pass over the directory would;
// without the driver each search reads up to its entry, as it always has.
TEST(directory_names, a_second_search_reads_nothing) {
    temp_dir dir;
    std::string c = make_fat_image(dir, "c.img", 1440, "-F 12");
    std::string src = dir.path("Many Names");
    fs::create_directories(src);
    // 60 names of three entries: two chunks of the walk.
    for (int i = 1; i <= 60; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "/many long name number %02d.txt", i);
        std::ofstream(src + name).flush();  // empty: the directory's clusters follow each other
    }
    mtools_done(c, "mcopy -s " + shell_quote(src) + " x:/");
    auto sectors = [&](const std::vector<std::string>& paths, const char* lfn) {
        run_result r = dosstat_on(c, paths, lfn, {{"DOS_STATS", "1"}});
        EXPECT_EQ(lines_of(r.out).size(), paths.size()) << r.err;
        std::smatch m;
        EXPECT_TRUE(std::regex_search(r.err, m, std::regex("INT 25h [0-9]+ calls, ([0-9]+) sectors"))) << r.err;
        return m.empty() ? 0ul : std::stoul(m.str(1));
    };
    const std::string first = "C:/Many Names/MANYLO~1.TXT", last = "C:/Many Names/Many Long Name Number 60.txt";
    unsigned long whole = sectors({last}, "1");
    EXPECT_EQ(sectors({last, first, "C:/Many Names/many long name number 30.txt", "C:/MANYNA~1/MANYL~60.TXT",
                       "C:/Many Names/many long name number 59.txt"},
                      "1"),
              whole);
    // By its short name the first entry is found in the first chunk.
    EXPECT_LT(sectors({first}, "1"), whole);
    EXPECT_EQ(sectors({first, last}, "1"), whole);

    const std::string first_alias = "C:/MANYNA~1/MANYLO~1.TXT", last_alias = "C:/MANYNA~1/MANYL~60.TXT";
    EXPECT_GT(sectors({first_alias, last_alias}, "0"), sectors({first_alias}, "0"));
}

}  // namespace
