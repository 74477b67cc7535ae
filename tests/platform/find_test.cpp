// Find first / find next over directories laid out slot by slot: the order
// of the entries, the attribute mask, the errors, interleaved searches and
// the sector traffic of long walks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixture_image.hpp"
#include "machine_fixture.hpp"
#include "platform/dos_services.hpp"

namespace {

using names = std::vector<std::string>;

// Enough for every fixture here; a search that never ends stops at it.
constexpr size_t walk_limit = 100000;

names walk(const char* pattern, uint16_t mask) {
    dos::find_area area;
    dos::set_transfer_area(&area);
    names out;
    for (dos::status s = dos::find_first(pattern, mask); s && out.size() < walk_limit; s = dos::find_next())
        out.push_back(area.name);
    return out;
}

// Root: label, one entry of each attribute kind, a long-named file.
// SUB: "." "..", then entries in scrambled order over three scattered
// clusters, some deleted, one whose name begins with E5h, and one past the
// end marker.
struct find_fixture {
    names sub_order;  // what a walk of SUB with mask 16h lists

    std::string build(const std::string& path) {
        fixture::volume_layout layout = fixture::floppy_1440k();
        layout.volume_label = "FINDVOL";
        fixture::volume_image v(layout);
        auto add = [&](uint16_t dir, const char* name, uint8_t attr) {
            return v.add_entry(dir, fixture::entry{.name = fixture::fcb(name), .attr = attr});
        };
        add(0, "NORMAL.TXT", fixture::attr_archive);
        add(0, "RDONLY.TXT", fixture::attr_read_only);
        add(0, "PLAIN.TXT", 0);
        add(0, "HIDDEN.TXT", fixture::attr_hidden);
        add(0, "SYSTEM.SYS", fixture::attr_system);
        add(0, "HIDSYS.SYS", fixture::attr_hidden | fixture::attr_system);
        uint16_t sub = v.add_directory(0, "SUB", {30, 12, 50});
        v.add_directory(0, "HIDDIR");
        // Root slot 8: HIDDIR, after the label and seven entries.
        uint8_t* hidden_dir = v.entry_bytes({v.root_start(), 8});
        if (std::memcmp(hidden_dir, "HIDDIR     ", 11) != 0) throw std::logic_error("HIDDIR is not in slot 8");
        hidden_dir[11] = fixture::attr_directory | fixture::attr_hidden;
        v.add_directory(0, "EMPTY");
        v.add_file_with_vfat_name(0, "LONGNA~1.TXT", "A long name.txt", "long");

        sub_order = {".", ".."};
        for (int i = 0; i < 40; ++i) {
            std::string name = "F" + std::to_string(i * 7 % 40);
            if (i == 21) name = "GONE.TXT";
            fixture::location at = add(sub, i == 9 ? "\x05SCAPE  TXT" : name.c_str(), fixture::attr_archive);
            // Slot 2+i: deleted entries on both sides of each cluster boundary.
            bool deleted = i == 13 || i == 14 || i == 21 || i == 29 || i == 30;
            if (deleted)
                v.entry_bytes(at)[0] = 0xE5;
            else
                sub_order.push_back(i == 9 ? "\xE5SCAPE.TXT" : name);
        }
        // Slot 42 is the end marker; an entry past it is never reached.
        uint8_t* after = v.entry_bytes({v.cluster_sector(50), 12});
        std::memcpy(after, "AFTER   TXT", 11);
        after[11] = fixture::attr_archive;
        v.write_to(path);
        return path;
    }
};

class find : public ::testing::Test {
protected:
    temp_dir dir;
    booted_machine machine;
    find_fixture layout;

    void SetUp() override {
        std::string c = layout.build(dir.path("c.img"));
        fixture::volume_image d(fixture::floppy_1440k());
        for (int i = 0; i < 20; ++i) d.add_file(0, "D" + std::to_string(i) + ".TXT", "d");
        d.write_to(dir.path("d.img"));
        dos::drive_config cd{c}, dd{dir.path("d.img")};
        machine.map('C', cd).map('D', dd);
        ASSERT_EQ(machine.boot(), "");
    }
};

TEST_F(find, lists_the_directory_in_its_own_order_skipping_deleted_entries) {
    EXPECT_EQ(walk("C:\\SUB\\*.*", 0x16), layout.sub_order);
    EXPECT_EQ(walk("C:\\SUB\\\xE5SCAPE.TXT", 0), names{"\xE5SCAPE.TXT"});
    EXPECT_EQ(walk("C:\\SUB\\?SCAPE.*", 0), names{"\xE5SCAPE.TXT"});
    // The deleted GONE.TXT reads "\xE5ONE.TXT": no pattern finds it.
    EXPECT_EQ(walk("C:\\SUB\\?ONE.TXT", 0x16), names{});
    EXPECT_EQ(walk("C:\\SUB\\AFTER.TXT", 0x16), names{});
}

TEST_F(find, the_mask_admits_hidden_system_and_directories_only_when_asked) {
    struct row {
        uint16_t mask;
        names expected;
    };
    const names plain{"NORMAL.TXT", "RDONLY.TXT", "PLAIN.TXT", "LONGNA~1.TXT"};
    const row rows[] = {
        {0x00, plain},
        {0x01, plain},
        {0x20, plain},
        {0x02, {"NORMAL.TXT", "RDONLY.TXT", "PLAIN.TXT", "HIDDEN.TXT", "LONGNA~1.TXT"}},
        {0x04, {"NORMAL.TXT", "RDONLY.TXT", "PLAIN.TXT", "SYSTEM.SYS", "LONGNA~1.TXT"}},
        {0x06, {"NORMAL.TXT", "RDONLY.TXT", "PLAIN.TXT", "HIDDEN.TXT", "SYSTEM.SYS", "HIDSYS.SYS", "LONGNA~1.TXT"}},
        {0x10, {"NORMAL.TXT", "RDONLY.TXT", "PLAIN.TXT", "SUB", "EMPTY", "LONGNA~1.TXT"}},
        {0x12, {"NORMAL.TXT", "RDONLY.TXT", "PLAIN.TXT", "HIDDEN.TXT", "SUB", "HIDDIR", "EMPTY", "LONGNA~1.TXT"}},
        {0x16,
         {"NORMAL.TXT", "RDONLY.TXT", "PLAIN.TXT", "HIDDEN.TXT", "SYSTEM.SYS", "HIDSYS.SYS", "SUB", "HIDDIR", "EMPTY",
          "LONGNA~1.TXT"}},
        {0x08, {"FINDVOL"}},
    };
    for (const row& r : rows) EXPECT_EQ(walk("C:\\*.*", r.mask), r.expected) << "mask " << r.mask;
}

TEST_F(find, dot_entries_are_listed_in_subdirectories_only) {
    EXPECT_EQ(walk("C:\\EMPTY\\*.*", 0x16), (names{".", ".."}));
    EXPECT_EQ(walk("C:\\EMPTY\\*", 0x10), (names{".", ".."}));
    EXPECT_EQ(walk("C:\\*", 0x10), (names{"SUB", "EMPTY"}));
}

TEST_F(find, errors) {
    struct row {
        const char* pattern;
        uint16_t mask;
        uint16_t error;
    };
    const row rows[] = {
        {"C:\\NODIR\\*.*", 0x16, dos::error_path_not_found},
        {"C:\\NODIR\\FILE.TXT", 0x16, dos::error_path_not_found},
        {"C:\\NORMAL.TXT\\*.*", 0x16, dos::error_path_not_found},
        {"C:\\SUB\\F1\\X", 0x16, dos::error_path_not_found},
        {"C:\\*.XYZ", 0x16, dos::error_no_more_files},
        {"C:\\EMPTY\\*.*", 0x00, dos::error_no_more_files},
        {"C:\\ABSENT.TXT", 0x16, dos::error_file_not_found},
        {"C:\\HIDDEN.TXT", 0x00, dos::error_file_not_found},
        {"C:\\SUB\\GONE.TXT", 0x16, dos::error_file_not_found},
    };
    dos::find_area area;
    dos::set_transfer_area(&area);
    for (const row& r : rows) EXPECT_EQ(dos::find_first(r.pattern, r.mask).error, r.error) << r.pattern;

    ASSERT_TRUE(dos::find_first("C:\\SUB\\F3?", 0));
    names seen{area.name};
    dos::status s;
    while ((s = dos::find_next())) seen.push_back(area.name);
    EXPECT_EQ(seen, (names{"F35", "F30", "F37", "F32", "F39", "F34", "F36", "F31", "F38", "F33"}));
    EXPECT_EQ(s.error, dos::error_no_more_files);
    EXPECT_EQ(dos::find_next().error, dos::error_no_more_files);
    EXPECT_EQ(dos::find_next().error, dos::error_no_more_files);
}

TEST_F(find, interleaved_searches_through_two_areas_keep_their_own_sequences) {
    struct row {
        const char* what;
        const char* first;
        uint16_t first_mask;
        const char* second;
        uint16_t second_mask;
    };
    const row rows[] = {
        {"same directory and pattern", "C:\\SUB\\*.*", 0x16, "C:\\SUB\\*.*", 0x16},
        {"same directory, other pattern", "C:\\SUB\\*.*", 0x16, "C:\\SUB\\F1?", 0x00},
        {"root and subdirectory", "C:\\*.*", 0x16, "C:\\SUB\\*.*", 0x16},
        {"two drives", "C:\\SUB\\*.*", 0x16, "D:\\*.*", 0x16},
    };
    for (const row& r : rows) {
        names alone_a = walk(r.first, r.first_mask), alone_b = walk(r.second, r.second_mask);
        ASSERT_GT(alone_a.size(), 3u) << r.what;
        dos::find_area a, b;
        names seen_a, seen_b;
        // The second search starts when the first is a few entries in.
        dos::set_transfer_area(&a);
        bool more_a = bool(dos::find_first(r.first, r.first_mask));
        for (int i = 0; i < 3 && more_a; ++i) {
            seen_a.push_back(a.name);
            more_a = bool(dos::find_next());
        }
        dos::set_transfer_area(&b);
        bool more_b = bool(dos::find_first(r.second, r.second_mask));
        while ((more_a || more_b) && seen_a.size() + seen_b.size() < walk_limit) {
            if (more_a) {
                seen_a.push_back(a.name);
                dos::set_transfer_area(&a);
                more_a = bool(dos::find_next());
            }
            if (more_b) {
                seen_b.push_back(b.name);
                dos::set_transfer_area(&b);
                more_b = bool(dos::find_next());
            }
        }
        EXPECT_EQ(seen_a, alone_a) << r.what;
        EXPECT_EQ(seen_b, alone_b) << r.what;
    }
}

// A FAT16 volume with directories of 4000 and 40000 files on scattered
// clusters, and a 1 MiB file on a reversed chain. The larger directory is
// more than the machine's sector cache holds, so a walk that went back over
// what it had listed would have to read it again. Clusters are whole aligned
// blocks of 8 sectors, so reading ahead within one never counts foreign sectors.
class find_traffic : public ::testing::Test {
protected:
    static constexpr uint32_t big_bytes = 1 << 20;
    static constexpr unsigned slots_per_cluster = 8 * 16;
    temp_dir dir;
    booted_machine machine;
    uint32_t sectors_per_fat = 0, root_sectors = 0;
    std::string content;

    static unsigned directory_clusters(unsigned files) {
        return (files + 2 + slots_per_cluster - 1) / slots_per_cluster;
    }

    static void add_big_directory(fixture::volume_image& v, const char* name, unsigned files, uint16_t base) {
        unsigned n = directory_clusters(files);
        std::vector<uint16_t> chain;
        for (unsigned k = 0; k < n; ++k) chain.push_back(uint16_t(base + k * 37 % n));
        v.add_directory(0, name, chain);
        for (unsigned i = 0; i < files; ++i) {
            unsigned slot = i + 2;
            uint32_t sector = v.cluster_sector(chain[slot / slots_per_cluster]) + slot % slots_per_cluster / 16;
            uint8_t* e = v.entry_bytes({sector, int(slot % 16)});
            char text[24];
            std::snprintf(text, sizeof text, "F%05u     ", i);
            std::memcpy(e, text, 11);
            e[11] = fixture::attr_archive;
        }
    }

    void SetUp() override {
        fixture::volume_layout layout;
        layout.total_sectors = 40000;
        layout.sectors_per_cluster = 8;
        layout.reserved_sectors = 8;
        layout.sectors_per_fat = 20;
        fixture::volume_image v(layout);
        ASSERT_EQ(v.data_start() % 8, 0u);
        ASSERT_GT(v.cluster_count(), 4085u);  // FAT16 by its cluster count
        add_big_directory(v, "D4000", 4000, 100);
        add_big_directory(v, "D40000", 40000, 200);
        sectors_per_fat = layout.sectors_per_fat;
        root_sectors = v.root_sectors();

        std::vector<uint16_t> data;
        for (unsigned k = 0; k < big_bytes / v.bytes_per_cluster(); ++k) data.push_back(uint16_t(1255 - k));
        for (uint32_t i = 0; i < big_bytes; ++i) content += char(i * 31 / 7 + i / 4096);
        v.add_file(0, "BIG.DAT", content, fixture::attr_archive, data);
        v.write_to(dir.path("big.img"));
        ASSERT_EQ(machine.boot('C', dir.path("big.img")), "");
    }
};

TEST_F(find_traffic, a_walk_reads_each_directory_sector_once) {
    for (unsigned files : {4000u, 40000u}) {
        std::string pattern = "C:\\D" + std::to_string(files) + "\\*.*";
        dos::reset_counters();
        names listed = walk(pattern.c_str(), 0x16);
        uint64_t read = dos::counters(2).image_sectors_read;
        ASSERT_EQ(listed.size(), files + 2);
        EXPECT_EQ(listed[2], "F00000");
        char last[24];
        std::snprintf(last, sizeof last, "F%05u", files - 1);
        EXPECT_EQ(listed.back(), last);
        uint32_t directory_sectors = directory_clusters(files) * 8;
        EXPECT_LE(read, directory_sectors + sectors_per_fat + root_sectors)
            << files << " files on " << directory_sectors << " directory sectors";
        RecordProperty("image_sectors_read_" + std::to_string(files), std::to_string(read));
    }
}

TEST_F(find_traffic, small_sequential_reads_read_each_file_sector_once) {
    dos::reset_counters();
    dos::result<uint16_t> opened = dos::open_file("C:\\BIG.DAT", 0);
    ASSERT_TRUE(opened);
    std::string got;
    char buffer[32];
    for (;;) {
        dos::result<uint16_t> n = dos::read_file(opened.value, buffer, sizeof buffer);
        ASSERT_TRUE(n);
        if (n.value == 0) break;
        got.append(buffer, n.value);
    }
    ASSERT_TRUE(dos::close_file(opened.value));
    uint64_t read = dos::counters(2).image_sectors_read;
    EXPECT_TRUE(got == content);
    uint32_t file_sectors = big_bytes / 512;
    EXPECT_LE(read, file_sectors + sectors_per_fat + root_sectors);
    RecordProperty("image_sectors_read", std::to_string(read));
}

}  // namespace
