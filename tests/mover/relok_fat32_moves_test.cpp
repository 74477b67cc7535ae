// relok on FAT32, with and without the long-name driver: moves within and
// across parents, into and out of the root, between directories whose first
// clusters share their low word (one below cluster 65536, one above), and a
// kept long name that makes the root chain grow. Each is checked with
// fsck.fat, FAT32's own bookkeeping, against mmove, and on the disk for the
// whole cluster in "..".
#include <gtest/gtest.h>

#include "fat32_volume.hpp"
#include "relok_support.hpp"

namespace {

using namespace relok_test;

// Until the machine serves FAT32 (DOS 7.10), these runs are refused whole.
bool fat32_refused(const run_result& r) { return r.err.find("holds FAT32, not a FAT12") != std::string::npos; }

// Low directories first, then a file that takes every cluster up to the
// first low directory's plus 65536, then the high ones: HIGHDIR shares its
// low word with LOWDIR, HIGHP with LOWP, HIGHDIR/SUB with LOWP/CHILD.
class shared_low_words : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new temp_dir;
        image = new disk;
        image->image = dir->path("c.img");
        ASSERT_EQ(fat32::make_image(image->image, 64 * 1024, "-s 1").status, 0);
        filler f{*image, dir->path("host")};
        f.dirs({"LOWDIR", "LOWP", "LOWP/CHILD"});
        volume_reader v(*image);
        uint32_t low = v.cluster_of("LOWDIR"), next_free = v.cluster_of("LOWP/CHILD") + 1;
        f.file("", "BIG.BIN", std::string(size_t(low + 65536 - next_free) * 512, 'b'));
        f.dirs({"HIGHDIR", "HIGHP", "HIGHDIR/SUB"});
    }
    static void TearDownTestSuite() {
        delete image;
        delete dir;
    }
    static temp_dir* dir;
    static disk* image;
};
temp_dir* shared_low_words::dir;
disk* shared_low_words::image;

TEST_F(shared_low_words, is_what_the_moves_need) {
    volume_reader v(*image);
    EXPECT_EQ(v.fat_bits, 32);
    const std::pair<std::string, std::string> twins[] = {
        {"LOWDIR", "HIGHDIR"}, {"LOWP", "HIGHP"}, {"LOWP/CHILD", "HIGHDIR/SUB"}};
    for (const auto& [low, high] : twins) {
        EXPECT_LT(v.cluster_of(low), 65536u) << low;
        EXPECT_EQ(v.cluster_of(high), v.cluster_of(low) + 65536) << high;
    }
    EXPECT_EQ(volume_findings(*image), "");
}

struct fat32_move {
    const char* name;
    std::string from, to;  // 8.3 paths from the root
};
void PrintTo(const fat32_move& c, std::ostream* os) { *os << c.name; }

const fat32_move fat32_moves[] = {
    // The root's last entry: mmove renames in place, relok takes the next.
    {"rename_in_the_root", "HIGHP", "RENAMED"},
    {"rename_in_a_high_parent", "HIGHDIR/SUB", "HIGHDIR/SUB2"},
    // A low-word comparison takes the two parents for one, and ".." would
    // name LOWP.
    {"from_a_low_parent_to_its_high_twin", "LOWP/CHILD", "HIGHP/CHILD"},
    {"from_a_high_parent_to_its_low_twin", "HIGHDIR/SUB", "LOWP/SUB"},
    // A low-word comparison takes the target's parent for the source.
    {"high_into_its_low_twin", "HIGHDIR", "LOWDIR/HIGHDIR"},
    {"low_into_its_high_twin", "LOWDIR", "HIGHDIR/LOWDIR"},
    {"high_into_the_root", "HIGHDIR/SUB", "SUB"},
    {"low_into_the_root", "LOWP/CHILD", "CHILD"},
};

class fat32_moved : public shared_low_words, public ::testing::WithParamInterface<std::tuple<fat32_move, bool>> {};

TEST_P(fat32_moved, lands_where_mmove_puts_it_with_the_whole_cluster_in_dot_dot) {
    const auto& [c, driver] = GetParam();
    temp_dir here;
    disk work = copy_of(*image, here.path("work.img"));
    fat32::snapshot kept = fat32::take_snapshot(work.image);
    uint32_t source_cluster = volume_reader(work).cluster_of(c.from);
    run_result r = relok(work.image, {"C:/" + c.from, "C:/" + c.to}, {{"DOS_LFN", driver ? "1" : "0"}});
    if (fat32_refused(r)) GTEST_SKIP() << "the machine serves no FAT32 yet";
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(volume_findings(work), "");
    fat32::report checked = fat32::check(work.image, kept);
    EXPECT_TRUE(checked.clean()) << checked.text();

    volume_reader v(work);
    EXPECT_FALSE(v.find(c.from)) << "the old entry is still there";
    EXPECT_EQ(v.cluster_of(c.to), source_cluster);
    EXPECT_EQ(v.cluster_of(c.to + "/."), source_cluster);
    // 0 for the root, as for every child of a FAT32 root.
    EXPECT_EQ(v.cluster_of(c.to + "/.."), v.cluster_of(parent_path(c.to)));

    disk peer = copy_of(*image, here.path("peer.img"));
    mt(peer, "mmove " + shell_quote("x:/" + c.from) + " " + shell_quote("x:/" + c.to));
    EXPECT_EQ(listing(work), listing(peer));
}

INSTANTIATE_TEST_SUITE_P(all, fat32_moved, ::testing::Combine(::testing::ValuesIn(fat32_moves), ::testing::Bool()),
                         case_and_mode_name());

struct fat32_refusal {
    const char* name;
    std::string from, to;
};
void PrintTo(const fat32_refusal& c, std::ostream* os) { *os << c.name; }

const fat32_refusal fat32_refusals[] = {
    {"high_into_itself", "HIGHDIR", "HIGHDIR/SUB/X"},
    {"low_into_itself", "LOWP", "LOWP/CHILD/X"},
};

class fat32_refused_ancestor : public shared_low_words,
                               public ::testing::WithParamInterface<std::tuple<fat32_refusal, bool>> {};

TEST_P(fat32_refused_ancestor, names_the_ancestor_and_changes_nothing) {
    const auto& [c, driver] = GetParam();
    temp_dir here;
    disk work = copy_of(*image, here.path("work.img"));
    std::string from = "C:/" + c.from, to = "C:/" + c.to;
    run_result r = relok(work.image, {from, to}, {{"DOS_LFN", driver ? "1" : "0"}});
    if (fat32_refused(r)) GTEST_SKIP() << "the machine serves no FAT32 yet";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, said("`" + from + "' is an ancestor of `" + to + "'"));
    EXPECT_TRUE(same_bytes(work.image, image->image)) << "the image changed";
}

INSTANTIATE_TEST_SUITE_P(all, fat32_refused_ancestor,
                         ::testing::Combine(::testing::ValuesIn(fat32_refusals), ::testing::Bool()),
                         case_and_mode_name());

// The root's one cluster (16 entries) has two free at its end: the kept
// long name's two slots and entry need a cluster more, which a FAT32 root,
// a chain like any directory, can get.
TEST(fat32_root, grows_for_a_kept_long_name) {
    const std::string name = "Long Directory Name";
    for (bool driver : {false, true}) {
        SCOPED_TRACE(driver ? "with the driver" : "without the driver");
        temp_dir dir;
        disk d;
        d.image = dir.path("c.img");
        ASSERT_EQ(fat32::make_image(d.image, 33 * 1024, "-s 1").status, 0);
        filler f{d, dir.path("host")};
        f.dirs({"WORK", "WORK/" + name, "WORK/" + name + "/INNER"});
        f.files("", "R", 13);
        volume_reader before(d);
        ASSERT_EQ(before.slots(0).size(), 16u);
        uint32_t source_cluster = before.cluster_of("WORK/LONGDI~1");
        std::string old_entry = before.bytes.substr(*before.find("WORK/LONGDI~1"), 32);
        disk peer = copy_of(d, dir.path("peer.img"));
        fat32::snapshot kept = fat32::take_snapshot(d.image);

        run_result r = relok(d.image, {"C:/WORK/LONGDI~1", "C:/LONGDI~1"}, {{"DOS_LFN", driver ? "1" : "0"}});
        if (fat32_refused(r)) GTEST_SKIP() << "the machine serves no FAT32 yet";
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out + r.err, "");
        EXPECT_EQ(volume_findings(d), "");
        fat32::report checked = fat32::check(d.image, kept);
        EXPECT_TRUE(checked.clean()) << checked.text();
        volume_reader v(d);
        EXPECT_EQ(v.slots(0).size(), 32u) << "the root did not grow by one cluster";
        auto at = v.find("LONGDI~1");
        ASSERT_TRUE(at);
        EXPECT_EQ(v.bytes.substr(*at + 11, 21), old_entry.substr(11));
        EXPECT_EQ(v.cluster_of("LONGDI~1/.."), 0u);
        EXPECT_EQ(v.cluster_of("LONGDI~1/INNER/.."), source_cluster);
        mt(peer, "mmove " + shell_quote("x:/WORK/" + name) + " x:/");
        EXPECT_EQ(listing(d), listing(peer));
    }
}

}  // namespace
