// The walk below the root: names, FAT chains and extents, times, modes and
// long names through the index, on fixture images made to show each rule.
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/dos_services.hpp"
#include "platform/test_interface.hpp"
#include "status_fixture.hpp"

namespace {

std::string fcb_text(const char* component) {
    uint8_t name[11];
    to_fcb_name(name, component);
    return std::string(reinterpret_cast<char*>(name), 11);
}

TEST(to_fcb_name, builds_blank_filled_upper_case_names) {
    struct row {
        const char* component;
        const char* fcb;
    } rows[] = {
        {"a.c", "A       C  "},         {".", ".          "},          {"..", "..         "},
        {"verylongname.text", "VERYLONGTEX"}, {"noext", "NOEXT      "}, {"a.b.c", "A       B  "},
        {"dir/rest", "DIR        "},     {"", "           "},          {"1a.$!$", "1A      $!$"},
        {"..x", "           "},
    };
    for (const row& r : rows) EXPECT_EQ(fcb_text(r.component), r.fcb) << r.component;
}

TEST(dos_time_to_unix, reads_dos_words_as_local_time_in_the_zone_of_dos) {
    struct row {
        const char* zone;
        uint16_t date, time;
        uint32_t seconds;
    } rows[] = {
        // MST7, the fixed rule 7 hours behind UTC, to the last bit.
        {"MST7", 0x0021, 0x0000, 315558000},   // 1980-01-01 00:00:00
        {"MST7", 0x14CF, 0x63C5, 645478210},   // 1990-06-15 12:30:10
        {"MST7", 0x085D, 0xBF7D, 446972398},   // 1984-02-29 23:59:58
        {"MST7", 0x01A1, 0x0000, 315558000},   // month 13 counts like month 0: day 1 of 1980
        {"MST7", 0x0001, 0x0000, 315558000},   // month 0
        {"MST7", 0x0020, 0x0000, 1682814704},  // day 0 wraps in 16 bits, as the days always did
        {"MST7", 0xFF9F, 0xBF7D, 59963502},    // 2107-12-31 23:59:58 wraps in 32 bits
        {"JST-9", 0x14CF, 0x63C5, 645420610},
        {"UTC0", 0x0021, 0x0000, 315532800},
        {"<+0530>-5:30", 0x2821, 0x0000, 946665000},  // 2000-01-01 00:00:00
        // Summer time by rule: in, out, the skipped hour (read as standard
        // time), the repeated hour (its first showing), either side of a change.
        {"CET-1CEST,M3.5.0,M10.5.0/3", 0x14CF, 0x63C5, 645445810},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 0x085D, 0xBF7D, 446943598},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 0x527C, 0x0F40, 1616893080},  // 2021-03-28 01:58:00
        {"CET-1CEST,M3.5.0,M10.5.0/3", 0x527C, 0x13C0, 1616895000},  // 02:30:00, skipped
        {"CET-1CEST,M3.5.0,M10.5.0/3", 0x527C, 0x1800, 1616893200},  // 03:00:00
        {"CET-1CEST,M3.5.0,M10.5.0/3", 0x535F, 0x13C0, 1635640200},  // 2021-10-31 02:30:00, twice
        {"CET-1CEST,M3.5.0,M10.5.0/3", 0x535F, 0x1800, 1635645600},  // 03:00:00
        // Southern summer spans the new year; no dates: the US rule.
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", 0x142F, 0x6000, 632365200},  // 1990-01-15 12:00:00
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", 0x14EF, 0x6000, 648007200},  // 1990-07-15 12:00:00
        {"EST5EDT", 0x546C, 0x6000, 1647104400},                      // 2022-03-12 12:00:00
        {"EST5EDT", 0x546D, 0x1800, 1647154800},                      // 2022-03-13 03:00:00
    };
    for (const row& r : rows) {
        ASSERT_TRUE(dos::set_time_zone(r.zone)) << r.zone;
        EXPECT_EQ(dos_time_to_unix(r.time, r.date), r.seconds) << r.zone << " " << std::hex << r.date;
    }
    // Texts that are no POSIX rule change nothing.
    ASSERT_TRUE(dos::set_time_zone("MST7"));
    for (const char* text : {"Asia/Tokyo", ":UTC", "M", "MS7", "MST", "MST25", "MST7MDT,M3.2.0",
                             "MST7MDT,M13.1.0,M11.1.0", "MST7MDT,J366,J1", "<M>7", "MST7 "})
        EXPECT_FALSE(dos::set_time_zone(text)) << text;
    EXPECT_EQ(dos_time_to_unix(0, 0x0021), 315558000u);
}

struct walked {
    file_status* record = nullptr;
    ~walked() { dos_block_free(record); }
};

file_status* status_of(const char* path) { return path_status_record(path); }

TEST(walk, builds_extents_from_fragmented_and_marked_chains) {
    status_machine m;
    fixture::volume_layout layout = fixture::floppy_1440k();
    fixture::volume_image v(layout);
    v.add_file(0, "FRAG.DAT", std::string(2048, 'f'), fixture::attr_archive, {5, 6, 9, 10});
    uint16_t dir = v.add_directory(0, "DIR", {2, 3, 4});  // FAT12 bytes 03 40 00 at offsets 3 to 5
    v.add_file(dir, "BAD.END", "x", fixture::attr_archive, {12});
    v.set_fat(12, 0xFF7);  // a bad-cluster mark ends a chain like the end mark
    v.add_file(0, "EMPTY.TXT", "");
    m.add('A', v);
    m.boot();

    walked frag{status_of("A:/FRAG.DAT")};
    ASSERT_NE(frag.record, nullptr);
    uint32_t data = v.data_start();
    EXPECT_EQ(frag.record->extent_count, 2);
    EXPECT_EQ(extent_at(*frag.record, 0).first_sector, data + 3);
    EXPECT_EQ(extent_at(*frag.record, 0).sector_count, 2);
    EXPECT_EQ(extent_at(*frag.record, 1).first_sector, data + 7);
    EXPECT_EQ(extent_at(*frag.record, 1).sector_count, 2);
    EXPECT_EQ(frag.record->sectors, 4u);

    walked d{status_of("A:/DIR")};
    ASSERT_NE(d.record, nullptr);
    EXPECT_EQ(d.record->extent_count, 1);
    EXPECT_EQ(extent_at(*d.record, 0).sector_count, 3);
    walked bad{status_of("A:/DIR/BAD.END")};
    ASSERT_NE(bad.record, nullptr);
    EXPECT_EQ(bad.record->extent_count, 1);

    walked empty{status_of("A:/EMPTY.TXT")};
    ASSERT_NE(empty.record, nullptr);
    EXPECT_EQ(empty.record->extent_count, 0);
    EXPECT_EQ(empty.record->sectors, 0u);
    EXPECT_EQ(status_of("A:/EMPTY.TXT/X"), nullptr);
    EXPECT_EQ(errno, 2);
}

TEST(walk, splits_an_extent_before_its_sector_count_passes_65535) {
    status_machine m;
    // FAT12 with large clusters keeps the image small: 1100 clusters of 64 sectors.
    fixture::volume_layout layout = fixture::disk_fat16(90000);
    layout.fat_bits = 12;
    layout.sectors_per_cluster = 64;
    fixture::volume_image v(layout);
    std::vector<uint16_t> run;
    for (uint16_t c = 2; c < 2 + 1100; ++c) run.push_back(c);
    v.link_chain(run);
    v.add_entry(0, fixture::entry{.name = fixture::fcb("HUGE.BIN"), .first_cluster = 2, .size = 1100u * 64 * 512});
    m.add('C', v);
    m.boot();
    walked huge{status_of("C:/HUGE.BIN")};
    ASSERT_NE(huge.record, nullptr);
    ASSERT_EQ(huge.record->extent_count, 2);
    EXPECT_EQ(extent_at(*huge.record, 0).sector_count, 1023 * 64);
    EXPECT_EQ(extent_at(*huge.record, 1).sector_count, 77 * 64);
    EXPECT_EQ(extent_at(*huge.record, 1).first_sector, v.cluster_sector(2 + 1023));
    EXPECT_EQ(huge.record->sectors, 1100u * 64);
}

TEST(walk, finds_entries_by_name_as_dos_stores_them) {
    status_machine m;
    fixture::volume_layout layout = fixture::floppy_1440k();
    fixture::volume_image v(layout);
    v.add_entry(0, fixture::entry{.name = fixture::fcb("MYLABEL"), .attr = fixture::attr_label});
    v.add_directory(0, "DOS");
    v.add_file(0, "PROGRAM.EXE", "x");
    v.add_file(0, "SETUP.BAT", "x");
    v.add_directory(0, "X.COM");
    v.add_file(0, "README", "x", fixture::attr_read_only);
    uint8_t e5[32] = {0x05, 'E', 'X', 'T', ' ', ' ', ' ', ' ', ' ', ' ', ' ', fixture::attr_archive};
    v.add_raw_entry(0, e5);
    uint8_t deleted[32] = {0xE5, 'O', 'N', 'E', ' ', ' ', ' ', ' ', ' ', ' ', ' ', fixture::attr_archive};
    v.add_raw_entry(0, deleted);
    m.add('A', v);
    m.boot();
    struct row {
        const char* path;
        uint16_t mode;  // 0: no status
        uint16_t attribute;
    } rows[] = {
        {"A:/MYLABEL", 0100600, 0x08},    {"A:/d?s", 040600, 0x10},       {"A:/program.exe", 0100700, 0x20},
        {"A:/setup.batch", 0100700, 0x20}, {"A:/x.com", 040700, 0x10},    {"A:/readme", 0100400, 0x01},
        {"A:/\xE5" "EXT", 0100600, 0x20},       {"A:/\xE5ONE", 0, 0},          {"A:/README/", 0, 0},
        {"A:/DOS/../README", 0100400, 0x01}, {"A:/nothere", 0, 0},
    };
    for (const row& r : rows) {
        walked w{status_of(r.path)};
        if (r.mode == 0) {
            EXPECT_EQ(w.record, nullptr) << r.path;
            continue;
        }
        ASSERT_NE(w.record, nullptr) << r.path;
        EXPECT_EQ(w.record->mode, r.mode) << r.path;
        EXPECT_EQ(w.record->attribute, r.attribute) << r.path;
    }
    std::string long_component = "A:/" + std::string(33, 'A');
    EXPECT_EQ(status_of(long_component.c_str()), nullptr);
}

TEST(walk, ends_in_a_full_directory_without_an_end_marker) {
    status_machine m;
    fixture::volume_image v(fixture::floppy_1440k());
    uint16_t dir = v.add_directory(0, "FULL");
    for (int i = 0; i < 14; ++i) v.add_file(dir, "F" + std::to_string(i), "");  // 16 slots, one sector
    m.add('A', v);
    m.boot();
    walked last{status_of("A:/FULL/F13")};
    EXPECT_NE(last.record, nullptr);
    EXPECT_EQ(status_of("A:/FULL/NOTHERE"), nullptr);
    EXPECT_EQ(status_of("A:/FULL/NOTHERE/X"), nullptr);
}

std::vector<std::string> index_names(size_t count, size_t at, const std::string& name) {
    std::vector<std::string> names;
    for (size_t i = 1; i <= count; ++i) names.push_back(i == at ? name : "FILLER" + std::to_string(i) + ".LONGNAME");
    return names;
}

TEST(long_names, are_translated_through_the_index_and_rewrite_the_path) {
    status_machine m;
    fixture::volume_image v(fixture::floppy_1440k());
    uint16_t dir = v.add_directory(0, "DIR");
    v.add_index_file(dir, index_names(26, 26, "LONGFILENAME.TXT"));
    uint16_t long_dir = v.add_directory(dir, "1A.$!$");
    v.add_file(long_dir, "X", "inside");
    uint16_t other = v.add_directory(0, "OTHER");
    std::vector<std::string> names = index_names(16, 16, "A.B.C");
    names[0] = "lowercase.long";
    names[1] = std::string(32, 'T');
    v.add_index_file(other, names);
    uint16_t grown = v.add_directory(other, "10.$!$");
    v.add_file(grown, "Y", "");
    v.add_file(other, "2.$!$", "thirty-two");
    v.add_file(other, "1.$!$", "never");
    v.add_file(other, "ABCDEFGH", "cut");
    uint16_t zero = v.add_directory(0, "ZERO");
    v.add_index_file(zero, {"LISTEDBUTZERO.TXT"}, 0);
    v.add_file(zero, "1.$!$", "");
    m.add('A', v);
    m.boot();

    walked x{status_of("A:/DIR/longfilename.txt/X")};
    ASSERT_NE(x.record, nullptr);
    EXPECT_STREQ(path_buffer, "A:/DIR/1A.$!$/X");
    EXPECT_STREQ(x.record->name, "");
    EXPECT_EQ(x.record->size, 6u);

    walked last{status_of("A:/DIR/LongFileName.txt")};
    ASSERT_NE(last.record, nullptr);
    EXPECT_STREQ(last.record->name, "1A.$!$");
    EXPECT_EQ(last.record->mode & mode_type_mask, mode_directory);

    walked y{status_of("A:/OTHER/a.b.c/Y")};  // the short name is longer: the rest moves right
    ASSERT_NE(y.record, nullptr);
    EXPECT_STREQ(path_buffer, "A:/OTHER/10.$!$/Y");

    std::string exact = "A:/OTHER/" + std::string(32, 't');
    walked t{status_of(exact.c_str())};
    ASSERT_NE(t.record, nullptr);
    EXPECT_STREQ(t.record->name, "2.$!$");

    EXPECT_EQ(status_of("A:/OTHER/lowercase.long"), nullptr);  // records hold upper case only
    walked cut{status_of("A:/OTHER/abcdefghij")};  // not listed: its 8.3 cut is looked for
    ASSERT_NE(cut.record, nullptr);
    EXPECT_STREQ(cut.record->name, "");
    EXPECT_EQ(status_of("A:/ZERO/listedbutzero.txt"), nullptr);
}

TEST(long_names, cost_no_index_read_when_the_path_has_none) {
    status_machine m;
    fixture::volume_image v(fixture::floppy_1440k());
    uint16_t dir = v.add_directory(0, "DIR");
    v.add_index_file(dir, {"SOMELONGNAME.TEXT"});
    v.add_file(dir, "SHORT.TXT", "s");
    m.add('A', v);
    m.boot();
    dos::reset_counters();
    walked s{status_of("A:/DIR/SHORT.TXT")};
    ASSERT_NE(s.record, nullptr);
    EXPECT_EQ(dos::service_calls(0x3D), 0u);
}

}  // namespace
