// relok and long names, with and without the long-name driver: the entry
// bytes that DOS 6 leaves alone go with the directory, a directory that keeps
// its name keeps its long name (checked against mmove and on the disk), and
// the moves refused for a long name change nothing.
#include <gtest/gtest.h>

#include <functional>

#include "relok_support.hpp"

namespace {

using namespace relok_test;

// The entry of an 8.3 path, 32 bytes.
std::string entry_of(const disk& d, const std::string& short_path) {
    volume_reader v(d);
    auto at = v.find(short_path);
    return at ? v.bytes.substr(*at, 32) : "";
}

void poke(const disk& d, const std::string& short_path, unsigned offset, const std::string& bytes) {
    volume_reader v(d);
    auto at = v.find(short_path);
    ASSERT_TRUE(at) << short_path;
    std::fstream f(d.image, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(std::streamoff(d.volume_offset + *at + offset));
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

std::string le16_bytes(uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; }

// Creation tenths, time and date, and access date, all unlike the entry's
// time and date.
const std::string created_and_accessed = std::string(1, char(0x5A)) + le16_bytes(fixture::dos_time(9, 41, 12)) +
                                         le16_bytes(fixture::dos_date(2001, 2, 3)) +
                                         le16_bytes(fixture::dos_date(2002, 4, 5));

const std::string long_name = "Long Directory Name";
// No unit of it has a form in code page 437: only the slots can keep it.
const std::string japanese = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";

// WORK holds OLD, shown as "old" (its case bit), and two long-named
// directories; every one has creation and access stamps of its own.
disk long_named_layout(const temp_dir& dir, medium m = medium::floppy12) {
    disk d = make_disk(dir, m, "c.img");
    filler f{d, dir.path("host")};
    f.dirs({"WORK", "DEST", "WORK/OLD", "WORK/" + long_name, "WORK/" + japanese});
    f.file("WORK/OLD", "F.TXT", "old's file\r\n");
    f.file("WORK/" + long_name, "G.TXT", "long's file\r\n");
    f.dirs({"WORK/" + long_name + "/SUB"});
    poke(d, "WORK/OLD", 12, std::string(1, char(0x08)) + created_and_accessed);
    poke(d, "WORK/LONGDI~1", 13, created_and_accessed);
    poke(d, "WORK/___", 13, created_and_accessed);
    return d;
}

// ---------------------------------------------------------------- moves

struct long_move {
    const char* name;
    std::string source, target;
    bool driver;
    std::string old_short, new_short;  // 8.3 paths before and after
    uint8_t case_byte;                 // byte 12 of the new entry
    std::string peer_source, peer_target;  // mmove's arguments for the same move
};

const long_move long_moves[] = {
    // The last component names the source: the whole entry goes along,
    // case bits too.
    {"same_name", "C:/WORK/OLD", "C:/DEST/OLD", false, "WORK/OLD", "DEST/OLD", 0x08, "x:/WORK/OLD", "x:/DEST/"},
    {"same_name_typed_in_another_case", "C:/WORK/old", "C:/DEST/Old", false, "WORK/OLD", "DEST/OLD", 0x08,
     "x:/WORK/OLD", "x:/DEST/"},
    {"same_name_with_the_driver", "C:/WORK/OLD", "C:/DEST/OLD", true, "WORK/OLD", "DEST/OLD", 0x08, "x:/WORK/OLD",
     "x:/DEST/"},
    // A new name brings its own case bits: none from DOS, lower case from
    // the driver.
    {"new_name", "C:/WORK/OLD", "C:/DEST/NEW", false, "WORK/OLD", "DEST/NEW", 0x00, "x:/WORK/OLD", "x:/DEST/NEW"},
    {"new_lower_case_name", "C:/WORK/OLD", "C:/DEST/newname", false, "WORK/OLD", "DEST/NEWNAME", 0x00,
     "x:/WORK/OLD", "x:/DEST/NEWNAME"},
    {"new_lower_case_name_with_the_driver", "C:/WORK/OLD", "C:/DEST/newname", true, "WORK/OLD", "DEST/NEWNAME",
     0x08, "x:/WORK/OLD", "x:/DEST/newname"},
    {"new_long_name_with_the_driver", "C:/WORK/OLD", "C:/DEST/My Work Folder", true, "WORK/OLD", "DEST/MYWORK~1",
     0x00, "x:/WORK/OLD", "x:/DEST/My Work Folder"},
    // A long name is kept as stored, whichever form the target was typed in.
    {"long_name_kept_typed_short", "C:/WORK/LONGDI~1", "C:/DEST/LONGDI~1", false, "WORK/LONGDI~1", "DEST/LONGDI~1",
     0x00, "x:/WORK/" + long_name, "x:/DEST/"},
    {"long_name_kept_typed_in_another_case", "C:/WORK/LONGDI~1", "C:/DEST/long DIRECTORY name", false,
     "WORK/LONGDI~1", "DEST/LONGDI~1", 0x00, "x:/WORK/" + long_name, "x:/DEST/"},
    {"long_name_kept_with_the_driver", "C:/WORK/LONGDI~1", "C:/DEST/" + long_name, true, "WORK/LONGDI~1",
     "DEST/LONGDI~1", 0x00, "x:/WORK/" + long_name, "x:/DEST/"},
    {"long_name_kept_from_its_long_form", "C:/WORK/" + long_name, "C:/DEST/" + long_name, true, "WORK/LONGDI~1",
     "DEST/LONGDI~1", 0x00, "x:/WORK/" + long_name, "x:/DEST/"},
    {"long_name_without_a_code_page_form_kept", "C:/WORK/___", "C:/DEST/___", false, "WORK/___", "DEST/___", 0x00,
     "x:/WORK/" + japanese, "x:/DEST/"},
    {"long_name_without_a_code_page_form_kept_with_the_driver", "C:/WORK/___", "C:/DEST/___", true, "WORK/___",
     "DEST/___", 0x00, "x:/WORK/" + japanese, "x:/DEST/"},
    // A new 8.3 name drops the long name.
    {"long_name_dropped", "C:/WORK/LONGDI~1", "C:/DEST/NEWDIR", false, "WORK/LONGDI~1", "DEST/NEWDIR", 0x00,
     "x:/WORK/LONGDI~1", "x:/DEST/NEWDIR"},
    {"long_name_dropped_with_the_driver", "C:/WORK/LONGDI~1", "C:/DEST/NEWDIR", true, "WORK/LONGDI~1",
     "DEST/NEWDIR", 0x00, "x:/WORK/LONGDI~1", "x:/DEST/NEWDIR"},
};

void PrintTo(const long_move& c, std::ostream* os) { *os << c.name; }

class moved_with_long_names : public ::testing::TestWithParam<long_move> {};

TEST_P(moved_with_long_names, keeps_the_entry_and_names_as_mmove_does) {
    const long_move& c = GetParam();
    temp_dir dir;
    disk d = long_named_layout(dir);
    disk peer = copy_of(d, dir.path("peer.img"));
    std::string old_entry = entry_of(d, c.old_short);
    ASSERT_EQ(old_entry.size(), 32u);

    env_map env;
    if (c.driver) env["DOS_LFN"] = "1";
    run_result r = relok(d.image, {c.source, c.target}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(volume_findings(d), "");
    EXPECT_EQ(entry_of(d, c.old_short), "") << "the old entry is still there";
    std::string now = entry_of(d, c.new_short);
    ASSERT_EQ(now.size(), 32u) << c.new_short << " is not there";
    EXPECT_EQ(unsigned(uint8_t(now[12])), c.case_byte);
    EXPECT_EQ(now.substr(11, 1) + now.substr(13), old_entry.substr(11, 1) + old_entry.substr(13));

    // mmove carries the old case bits over to a new name too; here the new
    // name's own are expected.
    mt(peer, "mmove " + shell_quote(c.peer_source) + " " + shell_quote(c.peer_target));
    poke(peer, c.new_short, 12, std::string(1, char(c.case_byte)));
    EXPECT_EQ(listing(d), listing(peer));
}

INSTANTIATE_TEST_SUITE_P(all, moved_with_long_names, ::testing::ValuesIn(long_moves),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- refusals

struct long_refusal {
    const char* name;
    std::function<void(filler&)> build;
    std::string source, target;
    std::string err;  // after "relok: "
};

const long_refusal long_refusals[] = {
    // DEST holds the long name under another alias: typed by its alias the
    // target is free, but the name it would keep is not.
    {"long_name_taken_in_the_target_parent",
     [](filler& f) {
         f.dirs({"WORK", "DEST", "WORK/" + long_name, "DEST/Long Directory One", "DEST/" + long_name});
         mt(f.d, "mrd x:/DEST/LONGDI~1");
     },
     "C:/WORK/LONGDI~1", "C:/DEST/LONGDI~1", "target `C:/DEST/" + long_name + "' exists"},
    // One free entry in the root, which cannot grow: no room for the slots.
    {"root_without_room_for_the_slots",
     [](filler& f) {
         f.dirs({"WORK", "WORK/" + long_name});
         f.files("", "R", 224 - 2);
     },
     "C:/WORK/LONGDI~1", "C:/LONGDI~1", "no room in `C:/' for the long name of `C:/WORK/LONGDI~1'"},
};

void PrintTo(const long_refusal& c, std::ostream* os) { *os << c.name; }

class refused_for_a_long_name : public ::testing::TestWithParam<std::tuple<long_refusal, bool>> {};

TEST_P(refused_for_a_long_name, before_anything_is_written) {
    const auto& [c, driver] = GetParam();
    temp_dir dir;
    disk d = make_disk(dir, medium::floppy12, "c.img");
    filler f{d, dir.path("host")};
    c.build(f);
    std::string before = read_file(d.image);
    env_map env{{"DOS_STATS", "1"}};
    if (driver) env["DOS_LFN"] = "1";
    run_result r = relok(d.image, {c.source, c.target}, env);
    dos_stats s = take_stats(r);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, said(c.err));
    EXPECT_EQ(s.sectors_written, 0u);
    EXPECT_TRUE(read_file(d.image) == before) << "the image changed";
}

INSTANTIATE_TEST_SUITE_P(all, refused_for_a_long_name,
                         ::testing::Combine(::testing::ValuesIn(long_refusals), ::testing::Bool()),
                         case_and_mode_name());

// ---------------------------------------------------------------- growth

// Twenty entries where clusters hold sixteen and DEST has one free entry:
// DEST grows twice, and the slots run over three clusters.
TEST(long_name_of_nineteen_slots, grows_the_parent_twice) {
    for (bool driver : {false, true}) {
        SCOPED_TRACE(driver ? "with the driver" : "without the driver");
        temp_dir dir;
        disk d = make_disk(dir, medium::floppy12, "c.img");
        filler f{d, dir.path("host")};
        f.dirs({"WORK", "DEST", "WORK/" + nineteen_slots});
        f.files("DEST", "D", int(d.entries_per_cluster) - 3);
        poke(d, "WORK/ANNUAL~1", 13, created_and_accessed);
        std::string old_entry = entry_of(d, "WORK/ANNUAL~1");
        disk peer = copy_of(d, dir.path("peer.img"));

        env_map env;
        if (driver) env["DOS_LFN"] = "1";
        run_result r = relok(d.image, {"C:/WORK/ANNUAL~1", "C:/DEST/ANNUAL~1"}, env);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out + r.err, "");
        EXPECT_EQ(volume_findings(d), "");
        volume_reader v(d);
        EXPECT_EQ(v.slots(v.cluster_of("DEST")).size(), 3 * d.entries_per_cluster);
        std::string now = entry_of(d, "DEST/ANNUAL~1");
        ASSERT_EQ(now.size(), 32u);
        EXPECT_EQ(now.substr(11), old_entry.substr(11));
        mt(peer, grow_dest);
        mt(peer, "mmove " + shell_quote("x:/WORK/" + nineteen_slots) + " x:/DEST/");
        EXPECT_EQ(listing(d), listing(peer));
    }
}

// DEST must grow for the slots, but the disk is full: the placeholder and
// the fillers that were to grow DEST are deleted again, and the tree is as
// it was.
TEST(long_name_on_a_full_disk, fails_and_takes_back_what_it_made) {
    for (bool driver : {false, true}) {
        SCOPED_TRACE(driver ? "with the driver" : "without the driver");
        temp_dir dir;
        disk d = make_disk(dir, medium::floppy12, "c.img");
        filler f{d, dir.path("host")};
        f.dirs({"WORK", "DEST", "WORK/" + long_name});
        f.files("DEST", "D", int(d.entries_per_cluster) - 3);
        volume_reader v(d);
        uint64_t free_bytes = 0;
        for (unsigned c = 2; c < (v.total - v.data_start) / v.spc + 2; ++c)
            if (v.next(c) == 0) free_bytes += v.spc * 512;
        f.file("", "FILL.BIN", std::string(free_bytes, 'f'));
        tree before = tree_of(d);
        std::string before_listing = listing(d);

        env_map env;
        if (driver) env["DOS_LFN"] = "1";
        run_result r = relok(d.image, {"C:/WORK/LONGDI~1", "C:/DEST/LONGDI~1"}, env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, said("no room in `C:/DEST' for the long name of `C:/WORK/LONGDI~1'"));
        EXPECT_EQ(volume_findings(d), "");
        EXPECT_TRUE(tree_of(d) == before) << "the tree changed";
        EXPECT_EQ(listing(d), before_listing);
    }
}

}  // namespace
