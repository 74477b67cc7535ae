// Damaged volumes and names no system may store: a chain that loops or a
// sector that cannot be read is an input/output error, never a status or a
// name not found; a long name holding a character VFAT forbids reads as a
// damaged run; DEL never goes into a new name. Through the status library,
// and through dosstat and sprout with and without the long-name driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/dos_services.hpp"
#include "status_fixture.hpp"

namespace {

namespace fs = std::filesystem;
const std::string dosstat = bin_path("dosstat"), sprout = bin_path("sprout");
const char* const modes[] = {"1", "0"};  // DOS_LFN: the driver loaded, then not

std::string unreadable(const std::string& path) { return dosstat + ": " + path + ": Input/output error\n"; }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

run_result run_on(const std::string& image, const char* lfn, std::vector<std::string> argv) {
    return run_program(argv, {{"DOS_DRIVE_C", image}, {"DOS_LFN", lfn}});
}

// ---- through the library ----

struct owned {
    file_status* record = nullptr;
    ~owned() { dos_block_free(record); }
};

// Every status entry point answers errno 5 for a damaged path.
void expect_input_output_error(const char* path) {
    SCOPED_TRACE(path);
    file_status status{};
    errno = 0;
    EXPECT_EQ(path_status(path, &status), -1);
    EXPECT_EQ(errno, 5);
    {
        errno = 0;
        owned record{path_status_record(path)};
        EXPECT_EQ(record.record, nullptr);
        EXPECT_EQ(errno, 5);
    }
    char short_path[512];
    bool walked = false;
    errno = 0;
    owned walked_record{walked_status_record(path, short_path, sizeof short_path, walked)};
    EXPECT_EQ(walked_record.record, nullptr);
    EXPECT_EQ(errno, 5);
}

TEST(damaged_status, loops_and_unreadable_sectors_are_input_output_errors) {
    struct row {
        const char* name;
        unsigned memory;  // bytes for the machine's DOS memory; 0: the default
        std::function<void(fixture::volume_image&)> damage;
        uint32_t (*cut)(const fixture::volume_image&);  // sectors the image keeps; null: all
        const char* path;
    } rows[] = {
        {"a file's chain comes back to its second cluster", 0, [](auto& v) { v.set_fat(10, 6); }, nullptr,
         "A:/FRAG.DAT"},
        {"a file's first cluster is followed by itself", 0, [](auto& v) { v.set_fat(5, 5); }, nullptr, "A:/FRAG.DAT"},
        // One extent fills the record: the chain is followed on all the same.
        {"a loop past a full extent list", 64 + 64, [](auto& v) { v.set_fat(10, 6); }, nullptr, "A:/FRAG.DAT"},
        {"a directory's chain loops", 0, [](auto& v) { v.set_fat(31, 30); }, nullptr, "A:/DIR/IN.TXT"},
        {"a directory's sector past the image's end", 0, [](auto&) {},
         [](const fixture::volume_image& v) { return v.cluster_sector(30); }, "A:/DIR/IN.TXT"},
        {"a directory's sector past the image's end, by a long name", 0, [](auto&) {},
         [](const fixture::volume_image& v) { return v.cluster_sector(30); }, "A:/DIR/a long name.txt"},
        {"a root sector past the image's end", 0, [](auto&) {},
         [](const fixture::volume_image& v) { return v.root_start() + 1; }, "A:/NONE.TXT"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        for (bool long_names : {true, false}) {
            status_machine m;
            fixture::volume_image v(fixture::floppy_1440k());
            v.add_file(0, "FRAG.DAT", std::string(2048, 'f'), fixture::attr_archive, {5, 6, 9, 10});
            uint16_t dir = v.add_directory(0, "DIR", {30, 31});
            v.add_file(dir, "IN.TXT", "x");
            r.damage(v);
            std::string image = m.add('A', v);
            if (r.cut) fs::resize_file(image, r.cut(v) * 512ull);
            m.machine.config.long_names = long_names;
            if (r.memory) m.machine.config.memory_bytes = r.memory;
            m.boot();
            expect_input_output_error(r.path);
        }
    }
}

// The edge cases a loop must not be taken for: a list that fills on a chain
// that ends, and a chain that ends in a bad-cluster mark.
TEST(damaged_status, chains_that_end_are_no_loops) {
    status_machine m;
    fixture::volume_image v(fixture::floppy_1440k());
    v.add_file(0, "FRAG.DAT", std::string(2048, 'f'), fixture::attr_archive, {5, 6, 9, 10});
    v.add_file(0, "BAD.END", std::string(1024, 'b'), fixture::attr_archive, {12, 13});
    v.set_fat(13, 0xFF7);
    m.add('A', v);
    m.machine.config.memory_bytes = 64 + 64;
    m.boot();
    owned full{path_status_record("A:/FRAG.DAT")};
    ASSERT_NE(full.record, nullptr);
    EXPECT_EQ(full.record->extent_count, 1);
    EXPECT_EQ(full.record->sectors, 2u);
    dos_block_free(full.record);
    full.record = nullptr;
    owned bad{path_status_record("A:/BAD.END")};
    ASSERT_NE(bad.record, nullptr);
    EXPECT_EQ(bad.record->extent_count, 1);
    EXPECT_EQ(bad.record->sectors, 2u);
}

// The machine's driver reads names as the library does: a run holding a
// character VFAT forbids gives its entry no long name.
TEST(damaged_status, the_driver_reads_forbidden_long_names_under_short_names) {
    status_machine m;
    fixture::volume_image v(fixture::floppy_1440k());
    v.add_file_with_vfat_name(0, "STAR.TXT", "a*b long.txt", "x");
    v.add_file_with_vfat_name(0, "ESC.TXT", "a\x1b" "b long.txt", "x");
    v.add_file_with_vfat_name(0, "GOOD.TXT", "a good long.txt", "x");
    m.add('A', v);
    m.machine.config.long_names = true;
    m.boot();
    std::vector<std::string> names;
    dos::long_find_data data;
    dos::result<uint16_t> first = dos::long_find_first("A:/*", 0x16, 0, 1, &data);
    ASSERT_TRUE(first);
    do names.push_back(std::string(data.long_name) + "|" + data.short_name);
    while (dos::long_find_next(first.value, 1, &data));
    dos::long_find_close(first.value);
    EXPECT_EQ(names, (std::vector<std::string>{"STAR.TXT|", "ESC.TXT|", "a good long.txt|GOOD.TXT"}));
    for (const char* path : {"A:/a\x1b" "b long.txt", "A:/a*b long.txt"}) {
        EXPECT_FALSE(dos::long_get_attributes(path)) << path;
        owned record{path_status_record(path)};
        EXPECT_EQ(record.record, nullptr) << path;
        EXPECT_EQ(errno, 2);
    }
    EXPECT_TRUE(dos::long_get_attributes("A:/ESC.TXT"));
}

// ---- through the programs, on images mkfs.fat made and mtools filled ----

// mkfs.fat's 1.44 MB floppy: FAT12, one sector a cluster.
struct floppy {
    temp_dir dir;
    std::string image;
    uint32_t first_fat = 0, sectors_per_fat = 0, fat_count = 0, root_start = 0, data_start = 0;

    explicit floppy(const std::string& mtools_commands) {
        image = make_fat_image(dir, "c.img", 1440, "-F 12");
        std::ofstream(dir.path("in.txt")) << "in\n";
        std::ofstream(dir.path("file.bin"), std::ios::binary) << std::string(1500, 'f');
        run_result r = run_shell("cd " + shell_quote(dir.path()) + " && " + mtools_commands,
                                 {{"MTOOLSRC", write_rc()}, {"MTOOLS_SKIP_CHECK", "1"}});
        EXPECT_EQ(r.status, 0) << mtools_commands << "\n" << r.err;
        std::string b = file_bytes(image);
        first_fat = word(b, 14);
        fat_count = uint8_t(b[16]);
        sectors_per_fat = word(b, 22);
        root_start = first_fat + fat_count * sectors_per_fat;
        data_start = root_start + (word(b, 17) * 32 + 511) / 512;
    }
    std::string write_rc() const {
        std::string rc = dir.path("mtoolsrc");
        std::ofstream(rc) << "drive x: file=\"" << image << "\"\n";
        return rc;
    }
    static uint16_t word(const std::string& b, size_t at) { return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); }

    // The first cluster of a root entry, by its 11-byte name.
    uint16_t first_cluster(const std::string& fcb) const {
        std::string b = file_bytes(image);
        for (size_t at = root_start * 512u; at < data_start * 512u; at += 32)
            if (b.compare(at, 11, fcb) == 0) return word(b, at + 26);
        ADD_FAILURE() << fcb << " is not in the root";
        return 0;
    }
    uint16_t fat(uint16_t cluster) const {
        uint16_t w = word(file_bytes(image), first_fat * 512u + cluster * 3u / 2);
        return cluster & 1 ? w >> 4 : w & 0x0FFF;
    }
    // In every FAT copy, as a damaged FAT has it on the disk.
    void set_fat(uint16_t cluster, uint16_t value) {
        std::string b = file_bytes(image);
        for (uint32_t copy = 0; copy < fat_count; ++copy) {
            size_t at = (first_fat + copy * sectors_per_fat) * 512u + cluster * 3u / 2;
            uint16_t w = word(b, at);
            w = cluster & 1 ? uint16_t((w & 0x000F) | value << 4) : uint16_t((w & 0xF000) | value);
            b[at] = char(w);
            b[at + 1] = char(w >> 8);
        }
        std::ofstream(image, std::ios::binary) << b;
    }
};

// dosstat's answer for each path in order: a status line, or the input/output
// error (damaged), or "No such file or directory".
enum class answer { status, damaged, missing };

void expect_answers(const run_result& got, const std::vector<std::pair<std::string, answer>>& paths) {
    std::string out, err;
    int status = 0;
    for (const auto& [path, a] : paths) {
        if (a == answer::status) continue;
        err += a == answer::damaged ? unreadable(path) : dosstat + ": " + path + ": No such file or directory\n";
        status = 1;
    }
    EXPECT_EQ(got.err, err);
    EXPECT_EQ(got.status, status);
    std::vector<std::string> lines = lines_of(got.out);
    size_t line = 0;
    for (const auto& [path, a] : paths)
        if (a == answer::status) {
            ASSERT_LT(line, lines.size()) << got.out;
            EXPECT_EQ(lines[line++].rfind(path + ": dev=2 ", 0), 0u) << path;
        }
    EXPECT_EQ(line, lines.size()) << got.out;
}

// As dosfstools' check-circular_chain has it: a file of 1,500 bytes whose
// chain comes back to a cluster it passed, and here a directory and a file
// of one cluster looping the same way.
TEST(dosstat_damaged, chains_that_loop_have_no_status) {
    std::string names;
    for (int i = 1; i <= 20; ++i) names += " && echo " + std::to_string(i) + " > f" + std::to_string(i) + ".txt";
    floppy f("mcopy file.bin x:/LOOP.BIN && mcopy file.bin x:/SELF.BIN && mcopy in.txt x:/OK.TXT && mmd x:/LOOPDIR" +
             names + " && mcopy f*.txt x:/LOOPDIR/");
    uint16_t loop = f.first_cluster("LOOP    BIN"), self = f.first_cluster("SELF    BIN");
    uint16_t dir = f.first_cluster("LOOPDIR    "), dir_second = f.fat(dir);
    uint16_t loop_second = f.fat(loop), loop_third = f.fat(loop_second);
    ASSERT_EQ(f.fat(loop_third), 0xFFF);
    ASSERT_EQ(f.fat(dir_second), 0xFFF);  // 22 entries: two sectors
    f.set_fat(loop_third, loop_second);
    f.set_fat(self, self);
    f.set_fat(dir_second, dir);
    std::vector<std::string> findings = fsck_findings(f.image);
    EXPECT_EQ(std::count_if(findings.begin(), findings.end(),
                            [](const std::string& l) { return l.find("Circular cluster chain") != std::string::npos; }),
              3)
        << ::testing::PrintToString(findings);
    const std::vector<std::pair<std::string, answer>> paths = {
        {"C:/LOOP.BIN", answer::damaged},      {"C:/SELF.BIN", answer::damaged},
        {"C:/LOOPDIR", answer::damaged},       {"C:/LOOPDIR/F1.TXT", answer::damaged},
        {"C:/LOOPDIR/NONE", answer::damaged},  {"C:/OK.TXT", answer::status},
    };
    std::vector<std::string> argv{dosstat};
    for (const auto& p : paths) argv.push_back(p.first);
    for (const char* lfn : modes) {
        SCOPED_TRACE(std::string("DOS_LFN=") + lfn);
        expect_answers(run_on(f.image, lfn, argv), paths);
    }
}

// A directory whose cluster lies past the end of a cut image.
TEST(dosstat_damaged, unreadable_directories_are_input_output_errors) {
    floppy f("mcopy file.bin x:/FILE.BIN && mmd x:/DIRB && mcopy in.txt x:/DIRB/IN.TXT");
    uint16_t dirb = f.first_cluster("DIRB       ");
    fs::resize_file(f.image, (f.data_start + dirb - 2) * 512ull);
    const std::vector<std::pair<std::string, answer>> paths = {
        {"C:/DIRB/IN.TXT", answer::damaged},   {"C:/DIRB/NONE", answer::damaged},
        {"C:/DIRB/IN.TXT/X", answer::damaged}, {"C:/DIRB/a long name.txt", answer::damaged},
        {"C:/DIRB", answer::status},           {"C:/FILE.BIN", answer::status},
    };
    std::vector<std::string> argv{dosstat};
    for (const auto& p : paths) argv.push_back(p.first);
    std::string before = file_bytes(f.image);
    for (const char* lfn : modes) {
        SCOPED_TRACE(std::string("DOS_LFN=") + lfn);
        expect_answers(run_on(f.image, lfn, argv), paths);
        // DOS's own services say the same of the directory.
        for (std::vector<std::string> words :
             {std::vector<std::string>{sprout, "C:/DIRB/NEW"}, std::vector<std::string>{sprout, "-p", "C:/DIRB/NEW/SUB"}}) {
            run_result made = run_on(f.image, lfn, words);
            EXPECT_EQ(made.err, sprout + ": cannot make directory `C:/DIRB/NEW': Input/output error\n");
            EXPECT_EQ(made.status, 1);
        }
        EXPECT_EQ(file_bytes(f.image), before);
    }
}

// mtools's long names, each then given a character VFAT forbids where the
// '#' was: the entries read under their short names, and the long texts
// name nothing.
TEST(dosstat_damaged, long_names_with_forbidden_characters_read_as_short_names) {
    const std::string forbidden[] = {"/", "\\", ":", "*", "\x1b", "?", std::string(1, '\0')};
    const size_t count = sizeof forbidden / sizeof forbidden[0];
    std::string copy = "mmd x:/DIRB && echo k > keep.txt";
    for (size_t i = 1; i <= count; ++i)
        copy += " && echo " + std::to_string(i) + " > '" + std::to_string(i) + "#x long name.txt'";
    floppy f(copy + " && mcopy *#x*.txt keep.txt x:/DIRB/");
    std::string b = file_bytes(f.image);
    for (size_t i = 1; i <= count; ++i) {
        // The first slot holds the name's first 13 units; '#' is unit 1, at byte 3.
        std::string first_slot = std::string("\x01", 1) + char('0' + i) + std::string("\0#\0x\0", 5);
        size_t at = b.find(first_slot);
        while (at != std::string::npos && (at % 32 != 0 || b[at + 11] != '\x0F')) at = b.find(first_slot, at + 1);
        ASSERT_NE(at, std::string::npos) << i;
        b[at + 3] = forbidden[i - 1][0];
    }
    std::ofstream(f.image, std::ios::binary) << b;

    std::vector<std::string> shown = {".", ".."};
    for (size_t i = 1; i <= count; ++i) shown.push_back(std::to_string(i) + "#XLON~1.TXT");
    shown.push_back("KEEP.TXT");
    auto upper = [](std::string s) {
        for (char& c : s) c = char(std::toupper(uint8_t(c)));
        return s;
    };
    for (const char* lfn : modes) {
        SCOPED_TRACE(std::string("DOS_LFN=") + lfn);
        run_result text = run_on(f.image, lfn, {dosstat, "+list", "C:/DIRB"});
        run_result json = run_on(f.image, lfn, {dosstat, "+json", "+list", "C:/DIRB"});
        EXPECT_EQ(text.err + json.err, "");
        std::vector<std::string> text_names, json_names;
        for (const std::string& line : lines_of(text.out))
            text_names.push_back(upper(line.substr(9, line.find(": dev=") - 9)));  // after "C:/DIRB: "
        for (const std::string& line : lines_of(json.out)) {
            size_t at = line.find("\"entry\":\"") + 9;
            json_names.push_back(upper(line.substr(at, line.find('"', at) - at)));
        }
        EXPECT_EQ(text_names, shown);
        EXPECT_EQ(json_names, shown);

        std::vector<std::string> argv{dosstat};
        for (size_t i = 1; i <= count; ++i)
            if (!forbidden[i - 1].empty() && forbidden[i - 1][0] != '\0')
                argv.push_back("C:/DIRB/" + std::to_string(i) + forbidden[i - 1] + "x long name.txt");
        run_result named = run_on(f.image, lfn, argv);
        EXPECT_EQ(named.out, "");
        EXPECT_EQ(named.status, 1);
        std::vector<std::string> errors = lines_of(named.err);
        EXPECT_EQ(errors.size(), argv.size() - 1) << named.err;
        for (const std::string& line : errors)
            EXPECT_NE(line.find(": No such file or directory"), std::string::npos) << line;
    }
}

// DEL is no character of a new name: a short name holding it is what
// fsck.fat calls bad, and a long one would give it to the alias too.
TEST(sprout_damaged, refuses_del_in_new_names) {
    floppy f("mmd x:/DIRB");
    const std::vector<std::vector<std::string>> words = {
        {"C:/DIRB/x\x7fy"},
        {"C:/DIRB/long\x7fname.text"},
        {"C:/\x7f"},
        {"-p", "C:/DIRB/a\x7f" "b/sub"},
    };
    std::string before = file_bytes(f.image);
    for (const char* lfn : modes)
        for (const std::vector<std::string>& w : words) {
            SCOPED_TRACE(std::string("DOS_LFN=") + lfn + " " + w.back());
            std::vector<std::string> argv{sprout};
            argv.insert(argv.end(), w.begin(), w.end());
            run_result r = run_on(f.image, lfn, argv);
            std::string head = sprout + ": cannot make directory `", tail = "': Invalid argument\n";
            EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
            EXPECT_TRUE(r.err.size() > tail.size() && r.err.compare(r.err.size() - tail.size(), tail.size(), tail) == 0)
                << r.err;
            EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(file_bytes(f.image), before);
        }
    std::vector<std::string> findings = fsck_findings(f.image);
    EXPECT_TRUE(findings.empty()) << ::testing::PrintToString(findings);
}

}  // namespace
