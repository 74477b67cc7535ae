// dosstat +glob prints its results as the walk finds them: the same lines,
// in the same order, as the stored expansion gives the same words (run
// here in-process on the same image), and a tree far past the stored
// expansion's limits lists whole in the default DOS memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../filestatus/vfat_images.hpp"
#include "longname/argument_expansion.hpp"
#include "longname_fixture.hpp"
#include "platform/code_page.hpp"

namespace {

using namespace vfat_images;
const std::string dosstat = bin_path("dosstat");
const char* const modes[] = {"1", "0"};

// The example VFAT tree, and on C: besides:
//   Zeta/                  HIDDEN.TXT (hidden), SYS.TXT (system), RO.TXT
//                          (read-only), tool.exe, .profile, 日本語.txt (no
//                          code-page spelling), deep/deeper/bottom.txt, and
//                          an empty directory
//   Zulu Long Dir/         z.txt, a hidden directory .hid with in.txt
struct glob_tree : tree {
    glob_tree() {
        std::string src = dir.path("more");
        auto put = [&](const std::string& name, const std::string& bytes) {
            fs::create_directories(fs::path(src + "/" + name).parent_path());
            std::ofstream(src + "/" + name, std::ios::binary) << bytes;
        };
        for (const char* name : {"HIDDEN.TXT", "SYS.TXT", "RO.TXT", "tool.exe", ".profile", "日本語.txt",
                                 "deep/deeper/bottom.txt"})
            put(std::string("Zeta/") + name, name);
        put("Zulu Long Dir/z.txt", "z\n");
        put("Zulu Long Dir/.hid/in.txt", "in\n");
        fs::create_directories(src + "/Zeta/empty");
        run_result touched = run_shell("find " + shell_quote(src) + " -exec touch -d '1995-03-04 05:06:08 UTC' {} +");
        EXPECT_EQ(touched.status, 0) << touched.err;
        auto q = [&](const std::string& name) { return shell_quote(src + "/" + name); };
        mtools_done(c, "mcopy -s -m " + q("Zeta") + " " + q("Zulu Long Dir") + " x:/ && mattrib +h x:/Zeta/HIDDEN.TXT "
                       "&& mattrib +s x:/Zeta/SYS.TXT && mattrib +r x:/Zeta/RO.TXT && mattrib +h 'x:/Zulu Long Dir/.hid'");
        std::string report;
        EXPECT_TRUE(fsck_clean(c, report)) << report;
    }
};

// The words of a +glob command line: its options, then the words.
struct glob_words {
    uint16_t flags = 0, attributes = 0;
    std::vector<std::string> words;

    explicit glob_words(const std::vector<std::string>& args) {
        for (const std::string& a : args) {
            if (a.rfind("+attributes=", 0) == 0)
                attributes = uint16_t(std::strtoul(a.c_str() + 12, nullptr, 16));
            else if (a.rfind("+flags=", 0) == 0)
                flags = uint16_t(std::strtoul(a.c_str() + 7, nullptr, 16));
            else if (a != "--")
                words.push_back(a);
        }
    }
};

std::string utf8(const char* bytes, uint16_t page) {
    std::string out;
    dos::code_page::to_utf8(bytes, page, out);
    return out;
}

// dosstat's text line for a result, from the expansion's own record.
std::string status_line(const std::string& path, const entry_status& s, uint16_t page) {
    char name[sizeof s.name + 1] = {};
    std::memcpy(name, s.name, sizeof s.name);
    char fields[300];
    std::snprintf(fields, sizeof fields,
                  ": dev=%u ino=%u mode=%06o links=%u uid=%u gid=%u rdev=%u size=%u atime=%u mtime=%u ctime=%u "
                  "attr=0x%02x name=",
                  unsigned(s.device), unsigned(s.inode), unsigned(s.mode), unsigned(s.links), unsigned(s.user),
                  unsigned(s.group), unsigned(s.rdev), uint32_t(s.size), uint32_t(s.access_time),
                  uint32_t(s.modification_time), uint32_t(s.change_time), unsigned(s.attribute));
    return utf8(path.c_str(), page) + fields + utf8(name, page) + "\n";
}

// What the stored expansion gives each word, one expansion a word as dosstat
// asked for them before it streamed, in dosstat's lines.
std::string stored_expansion(const std::string& image, const std::string& cwd, bool long_names,
                             const glob_words& args) {
    reset_status_library();
    std::string lines;
    {
        booted_machine machine;
        machine.config.long_names = long_names;
        EXPECT_EQ(machine.boot('C', image, cwd), "");
        uint16_t page = dos_code_page();
        for (const std::string& word : args.words) {
            std::string text;
            dos::code_page::from_utf8_lossy(word, page, text);
            char* argv[] = {text.data()};
            int16_t count = 1;
            char** names = argv;
            entry_status** statuses = nullptr;
            EXPECT_EQ(expand_arguments(&count, &names, &statuses, args.flags, args.attributes), 0);
            for (int16_t i = 0; i < count; ++i) lines += status_line(names[i], *statuses[i], page);
            free_expansion(&count, &names, &statuses);
        }
    }
    reset_status_library();
    return lines;
}

TEST(dosstat_glob_stream, prints_what_the_stored_expansion_gives_in_its_order) {
    glob_tree t;
    const std::vector<std::string> rows[] = {
        {"*"},
        {"**/*"},
        {"C:/*/*.txt"},
        {"C:/Z*/*"},
        {"C:/Z*/**/*.TXT", "C:/*/*/*"},
        {"C:/Zeta/.*", "*/.*", "C:/Zeta/.*/*"},
        {"+attributes=10", ".*", "C:/*/.*"},
        {"+attributes=2", "C:/**/*"},
        {"+attributes=6", "C:/Z*/*"},
        {"+attributes=40", "C:/**/*"},
        {"+attributes=10", "C:/**/*"},
        {"+flags=4000", "*"},
        {"+flags=40", "C:/**/*"},
        {"+flags=40", "+attributes=1", "**/*"},
        {"C:/long*/*", "C:/long*/*first*", "c:/caf*/*", "C:/indexed/*.C"},
        {"C:/many/*1?.txt", "C:/split/*4.TXT", "C:/[a-m]*/*"},
        {"C:/Zeta/deep/*", "C:/**/deeper/*", "C:/*/deep/*/*"},
        {"C:/Zeta/tool.exe", "C:/data.bin", "c:/.", "C:/Zeta/RO.TXT", "C:/Zeta/", "C:/Zeta/*/"},
        {"?:/*", "C:/nothing*"},
    };
    for (const char* lfn : modes) {
        for (const std::vector<std::string>& args : rows) {
            std::string shown = std::string("DOS_LFN=") + lfn + " +glob";
            for (const std::string& a : args) shown += " " + a;
            std::vector<std::string> argv{dosstat, "+glob"};
            argv.insert(argv.end(), args.begin(), args.end());
            run_result got = run_program(argv, {{"DOS_DRIVE_C", t.c}, {"DOS_LFN", lfn}, {"DOS_CWD", "C:\\"}});
            std::string expected = stored_expansion(t.c, "C:\\", lfn[0] == '1', glob_words(args));
            EXPECT_NE(expected, "") << shown;
            EXPECT_EQ(got.out, expected) << shown;
            EXPECT_EQ(got.err, "") << shown;
            EXPECT_EQ(got.status, 0) << shown;
        }
    }
}

// 20,000 files in 200 directories of 100, copied in by one mcopy: more
// results than the stored expansion's vectors hold, and more than DOS
// memory holds of their texts and records.
TEST(dosstat_glob_stream, lists_a_tree_of_twenty_thousand_files_in_default_memory) {
    temp_dir dir;
    std::string image = make_fat_image(dir, "big.img", 65536, "-F 16");
    std::string src = dir.path("TREE");
    std::set<std::string> expected;
    for (int d = 0; d < 200; ++d) {
        std::string sub = "D" + std::to_string(d);
        fs::create_directories(src + "/" + sub);
        for (int f = 0; f < 100; ++f) {
            std::string name = "F" + std::to_string(f) + ".TXT";
            std::ofstream(src + "/" + sub + "/" + name);
            expected.insert("c:/tree/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt");
        }
    }
    mtools_done(image, "mcopy -s -Q " + shell_quote(src) + " x:/");
    for (const char* lfn : modes) {
        run_result got = run_program({dosstat, "+glob", "C:/**/*"}, {{"DOS_DRIVE_C", image}, {"DOS_LFN", lfn}});
        EXPECT_EQ(got.err, "") << lfn;
        EXPECT_EQ(got.status, 0) << lfn;
        std::set<std::string> listed;
        size_t lines = 0;
        std::istringstream out(got.out);
        for (std::string l; std::getline(out, l); ++lines) listed.insert(l.substr(0, l.find(": dev=")));
        EXPECT_EQ(lines, expected.size()) << lfn;
        EXPECT_TRUE(listed == expected) << lfn << ": " << listed.size() << " distinct paths listed";
    }
}

}  // namespace
