// The writers on volumes whose FAT or tree is damaged: sprout and relok stop
// with "needs a disk check" before they write a byte, rather than hand out a
// cluster the tree still uses or write into one that two entries share; on
// healthy volumes they work as before.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "fixture_image.hpp"
#include "machine_fixture.hpp"
#include "platform/dos_services.hpp"

namespace {

const std::string sprout = bin_path("sprout");
const std::string relok = bin_path("relok");

// A 1.44 MB floppy (one sector a cluster) with every cluster placed:
//   DIRA 10: SUB 11: DATA.TXT 12-13, DEEP 14
//   DIRB 20: X 21
//   FILE.TXT 30
//   FULL 40: its one cluster full, so an entry more makes it grow
// The allocator's first pick is cluster 2.
constexpr uint16_t dira = 10, sub = 11, data_txt = 12, deep = 14, dirb = 20, x_dir = 21, file_txt = 30, full = 40;
const std::string data_content = std::string(700, 'd');

fixture::volume_image base_volume() {
    fixture::volume_image v(fixture::floppy_1440k());
    v.add_directory(0, "DIRA", {dira});
    v.add_directory(dira, "SUB", {sub});
    v.add_file(sub, "DATA.TXT", data_content, fixture::attr_archive, {data_txt, data_txt + 1});
    v.add_directory(sub, "DEEP", {deep});
    v.add_directory(0, "DIRB", {dirb});
    v.add_directory(dirb, "X", {x_dir});
    v.add_file(0, "FILE.TXT", "file\r\n", fixture::attr_archive, {file_txt});
    v.add_directory(0, "FULL", {full});
    for (int i = 0; i < 14; ++i) v.add_file(full, "F" + std::to_string(i), "");
    return v;
}

// The root entry of `name`, to point it elsewhere.
uint8_t* root_entry(fixture::volume_image& v, const char* name) {
    auto wanted = fixture::fcb(name);
    for (uint32_t s = v.root_start(); s < v.root_start() + v.root_sectors(); ++s)
        for (int i = 0; i < 16; ++i)
            if (std::memcmp(v.entry_bytes({s, i}), wanted.data(), 11) == 0) return v.entry_bytes({s, i});
    throw std::runtime_error(std::string("no root entry ") + name);
}

using damage = std::function<void(fixture::volume_image&)>;

const damage directory_cluster_free = [](fixture::volume_image& v) { v.set_fat(sub, 0); };
const damage file_cluster_free = [](fixture::volume_image& v) { v.set_fat(data_txt + 1, 0); };
const damage directory_shares_a_file_cluster = [](fixture::volume_image& v) {
    dos::store_le16(root_entry(v, "FILE.TXT") + 26, x_dir);
};
// What the damage above becomes once FILE.TXT is written: its bytes over X's.
const damage file_written_over_a_directory = [](fixture::volume_image& v) {
    directory_shares_a_file_cluster(v);
    uint8_t* cluster = v.sector(v.cluster_sector(x_dir));
    std::memset(cluster, 0, 512);
    std::memcpy(cluster, "file\r\n", 6);
};
const damage copies_disagree_on_the_first_pick = [](fixture::volume_image& v) { v.set_fat_copy(1, 2, 0xFFF); };
const damage copies_disagree_on_a_parent = [](fixture::volume_image& v) { v.set_fat_copy(1, dira, 0); };
const damage dot_names_another_cluster = [](fixture::volume_image& v) {
    dos::store_le16(v.sector(v.cluster_sector(x_dir)) + 26, deep);
};
const damage dotdot_names_another_parent = [](fixture::volume_image& v) {
    dos::store_le16(v.sector(v.cluster_sector(x_dir)) + 32 + 26, dira);
};
const damage tree_cycle = [](fixture::volume_image& v) {
    v.add_entry(deep, fixture::entry{.name = fixture::fcb("LOOP"), .attr = fixture::attr_directory,
                                     .first_cluster = dira});
};

struct refusal {
    const char* name;
    damage harm;
    std::vector<std::string> argv;
    std::string finding;  // after "PROGRAM: drive C: needs a disk check: "
};

const std::string sub_free = "cluster 11 of C:\\DIRA\\SUB is marked free in the FAT";
const std::string x_shared = "cluster 21 of C:\\FILE.TXT is also reached by C:\\DIRB\\X";
const std::string dira_shared = "cluster 10 of C:\\DIRA is also reached by C:\\DIRA\\SUB\\DEEP\\LOOP";
const std::string copies = "the FAT copies disagree on cluster 2";
const std::string dira_copies = "the FAT copies disagree on cluster 10";

const refusal refusals[] = {
    // The first allocation of the run maps the tree: wherever the new
    // directory goes, a FAT that calls a used cluster free stops it.
    {"sprout_p_under_a_directory_marked_free", directory_cluster_free, {sprout, "-p", "C:/DIRA/SUB/NEW/DEEPER"}, sub_free},
    {"sprout_under_a_directory_marked_free", directory_cluster_free, {sprout, "C:/DIRA/SUB/NEW"}, sub_free},
    {"sprout_elsewhere_on_a_volume_with_a_directory_marked_free", directory_cluster_free, {sprout, "C:/DIRB/NEW"},
     sub_free},
    {"sprout_with_a_file_cluster_marked_free", file_cluster_free, {sprout, "C:/NEW"},
     "cluster 13 of C:\\DIRA\\SUB\\DATA.TXT is marked free in the FAT"},
    // relok's own directories are sound; the placeholder makes FULL grow.
    {"relok_whose_placeholder_grows_its_parent", directory_cluster_free, {relok, "C:/DIRB/X", "C:/FULL/NEW"}, sub_free},
    // relok vets the directories it edits before its first write.
    {"relok_of_a_directory_marked_free", directory_cluster_free, {relok, "C:/DIRA/SUB", "C:/DIRB/NEW"}, sub_free},
    {"relok_into_a_directory_marked_free", directory_cluster_free, {relok, "C:/DIRB/X", "C:/DIRA/SUB/NEW"}, sub_free},
    // A run that allocates nothing reads only the chains it edits and their
    // first sectors: a directory whose cluster a file's data took, whose
    // "." or ".." is wrong, or whose FAT copies disagree.
    {"relok_of_a_directory_cross_linked_with_a_file", file_written_over_a_directory,
     {relok, "C:/DIRB/X", "C:/DIRA/NEW"}, x_shared},
    {"relok_into_a_directory_cross_linked_with_a_file", file_written_over_a_directory,
     {relok, "C:/DIRA/SUB", "C:/DIRB/X/NEW"}, x_shared},
    {"relok_of_a_directory_whose_dot_names_another", dot_names_another_cluster, {relok, "C:/DIRB/X", "C:/DIRA/NEW"},
     "the \".\" entry of C:\\DIRB\\X does not name cluster 21"},
    {"relok_of_a_directory_whose_dotdot_names_another", dotdot_names_another_parent,
     {relok, "C:/DIRB/X", "C:/DIRA/NEW"}, "the \"..\" entry of C:\\DIRB\\X does not name its parent"},
    {"relok_into_a_parent_whose_fat_copies_disagree", copies_disagree_on_a_parent, {relok, "C:/DIRB/X", "C:/DIRA/NEW"},
     dira_copies},
    {"relok_out_of_a_parent_whose_fat_copies_disagree", copies_disagree_on_a_parent,
     {relok, "C:/DIRA/SUB", "C:/DIRB/NEW"}, dira_copies},
    // A cluster that another entry reaches while the directory's own bytes
    // are intact shows only in the map: a run that must grow a parent maps
    // the tree before its first allocation.
    {"relok_of_a_directory_a_file_also_reaches_into_a_parent_that_grows", directory_shares_a_file_cluster,
     {relok, "C:/DIRB/X", "C:/FULL/NEW"}, x_shared},
    {"sprout_into_a_directory_cross_linked_with_a_file", directory_shares_a_file_cluster, {sprout, "C:/DIRB/X/NEW"},
     x_shared},
    {"sprout_when_the_fat_copies_disagree_on_its_pick", copies_disagree_on_the_first_pick, {sprout, "C:/NEW"}, copies},
    {"relok_growing_when_the_fat_copies_disagree_on_its_pick", copies_disagree_on_the_first_pick,
     {relok, "C:/DIRB/X", "C:/FULL/NEW"}, copies},
    {"relok_of_a_directory_in_a_tree_cycle", tree_cycle, {relok, "C:/DIRA/SUB/DEEP/LOOP", "C:/NEW"}, dira_shared},
    {"relok_of_the_ancestor_in_a_tree_cycle_into_a_parent_that_grows", tree_cycle, {relok, "C:/DIRA", "C:/FULL/NEW"},
     dira_shared},
    {"sprout_p_through_a_tree_cycle", tree_cycle, {sprout, "-p", "C:/DIRA/SUB/DEEP/LOOP/NEW"}, dira_shared},
};

void PrintTo(const refusal& r, std::ostream* os) { *os << r.name; }

class damaged : public ::testing::TestWithParam<refusal> {};

TEST_P(damaged, stops_with_one_line_and_leaves_the_image_as_it_was) {
    const refusal& row = GetParam();
    for (const char* lfn : {"0", "1"}) {
        SCOPED_TRACE(std::string("DOS_LFN=") + lfn);
        temp_dir dir;
        fixture::volume_image v = base_volume();
        row.harm(v);
        std::string image = dir.path("c.img");
        v.write_to(image);
        run_result r = run_program(row.argv, {{"DOS_DRIVE_C", image}, {"DOS_LFN", lfn}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, row.argv[0] + ": drive C: needs a disk check: " + row.finding + "\n");
        EXPECT_TRUE(file_bytes(image) == std::string(v.bytes().begin(), v.bytes().end())) << "the image changed";
    }
}

INSTANTIATE_TEST_SUITE_P(rows, damaged, ::testing::ValuesIn(refusals),
                         [](const auto& info) { return std::string(info.param.name); });

// The same volume undamaged: every run of the table works and fsck.fat finds
// nothing, so the refusals come from the damage alone.
TEST(sound_fixture, takes_every_write_of_the_table) {
    for (const refusal& row : refusals) {
        SCOPED_TRACE(row.name);
        temp_dir dir;
        std::string image = dir.path("c.img");
        base_volume().write_to(image);
        ASSERT_EQ(fsck_check(image).status, 0);
        bool through_the_cycle = false;
        for (const std::string& word : row.argv) through_the_cycle |= word.find("LOOP") != std::string::npos;
        if (through_the_cycle) continue;  // the path exists only with the damage
        run_result r = run_program(row.argv, {{"DOS_DRIVE_C", image}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        run_result fsck = fsck_check(image);
        EXPECT_EQ(fsck.status, 0) << fsck.out;
    }
}

// Volumes that mkfs.fat made and mtools filled, with what a used volume
// holds: long names, deleted entries whose clusters are free again, a
// label, fragmented chains. Runs that allocate again and again, and free and
// allocate again, all work, and fsck.fat stays content.
TEST(healthy_volume, writers_work_and_fsck_stays_clean) {
    struct medium {
        const char* name;
        unsigned kilobytes;
        const char* options;
    };
    for (const medium& m : {medium{"floppy", 1440, "-F 12 -n LABEL"}, medium{"disk", 8192, "-F 16 -s 1 -n LABEL"}}) {
        SCOPED_TRACE(m.name);
        temp_dir dir;
        std::string image = make_fat_image(dir, "c.img", m.kilobytes, m.options);
        std::string host = dir.path("host");
        std::filesystem::create_directory(host);
        for (int i = 0; i < 40; ++i)
            std::ofstream(host + "/F" + std::to_string(i), std::ios::binary) << std::string(size_t(i) * 300, char('a' + i % 26));
        mtools_ok(image, "mmd x:/WORK x:/WORK/OLD 'x:/Long Directory Name' x:/FULL");
        mtools_ok(image, "mcopy -Q " + shell_quote(host) + "/F* x:/WORK/");
        mtools_ok(image, "mcopy -Q " + shell_quote(host) + "/F1* x:/WORK/OLD/");
        // Deleted entries that still name their old, now free, clusters,
        // between files whose chains the deletions left fragmented.
        mtools_ok(image, "mdel x:/WORK/F1 x:/WORK/F3 x:/WORK/F5 x:/WORK/F2*");
        mtools_ok(image, "mcopy -Q " + shell_quote(host) + "/F39 x:/WORK/AFTER");
        // FULL's one cluster of 16 entries is full.
        std::string fill = "mcopy -Q";
        for (int i = 0; i < 14; ++i) fill += " " + shell_quote(host + "/F" + std::to_string(i));
        mtools_ok(image, fill + " x:/FULL/");
        ASSERT_EQ(fsck_check(image).status, 0);

        std::vector<std::string> many{sprout};
        for (int i = 0; i < 40; ++i) many.push_back("C:/FULL/MOVED/M" + std::to_string(i));
        const std::vector<std::vector<std::string>> runs = {
            {sprout, "-p", "C:/A/B/C/D/E", "C:/WORK/OLD/NEW/DEEP", "C:/LONGDI~1/IN"},
            {relok, "C:/WORK/OLD", "C:/FULL/MOVED"},
            many,  // MOVED grows by several clusters in one run
        };
        for (const auto& argv : runs) {
            SCOPED_TRACE(argv[1]);
            run_result r = run_program(argv, {{"DOS_DRIVE_C", image}});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            run_result fsck = fsck_check(image);
            EXPECT_EQ(fsck.status, 0) << fsck.out;
        }
        std::string listing = mtools_ok(image, "mdir -/ -b x:");
        for (const char* path : {"X:/A/B/C/D/E/", "X:/FULL/MOVED/NEW/DEEP/", "X:/FULL/MOVED/M39/", "X:/FULL/MOVED/F10",
                                 "X:/Long Directory Name/IN/"})
            EXPECT_NE(listing.find(path), std::string::npos) << path << " in\n" << listing;
    }
}

// What the chain check answers, asked directly: the verdicts relok acts on.
TEST(chain_check, answers_for_sound_damaged_and_new_chains) {
    temp_dir dir;
    fixture::volume_image v = base_volume();
    // SUB's chain goes on to 50, which loops back to 51 and 50; 60 is used in
    // the FAT but no entry reaches it.
    v.add_directory(0, "LOOPS", {50, 51});
    v.set_fat(51, 50);
    v.set_fat(60, v.end_of_chain());
    dos::store_le16(root_entry(v, "FILE.TXT") + 26, x_dir);
    std::string image = dir.path("c.img");
    v.write_to(image);
    booted_machine machine;
    ASSERT_EQ(machine.boot('C', image), "");

    struct answer {
        uint16_t cluster;
        bool safe;
        std::string finding;
    };
    const answer answers[] = {
        {0, true, ""},
        {1, true, ""},
        {dira, true, ""},
        {sub, true, ""},
        {x_dir, false, x_shared},
        {data_txt, true, ""},  // a file's sound chain is one entry's too
        {50, false, "the chain of C:\\LOOPS loops at cluster 50"},
        {60, false, "cluster 60 is reached by no entry of the tree"},
        {2, false, "cluster 2 is marked free in the FAT"},
        {60000, false, "cluster 60000 lies past the end of the volume"},
    };
    for (const answer& a : answers) {
        SCOPED_TRACE(a.cluster);
        char finding[200];
        dos::result<bool> got = dos::check_directory_chain(2, a.cluster, finding, sizeof finding);
        ASSERT_TRUE(got);
        EXPECT_EQ(got.value, a.safe);
        EXPECT_EQ(finding, a.finding);
    }
    // Too small a buffer gets what fits.
    char small[8];
    EXPECT_FALSE(dos::check_directory_chain(2, 60, small, sizeof small).value);
    EXPECT_STREQ(small, "cluster");
    EXPECT_EQ(dos::check_directory_chain(3, dira, small, sizeof small).error, dos::error_invalid_drive);
    dos::shut_down();

    // A new run maps afresh; what the machine allocates in it belongs to the
    // chains it grew or began.
    std::string sound = dir.path("sound.img");
    base_volume().write_to(sound);
    ASSERT_EQ(machine.boot('C', sound), "");
    ASSERT_TRUE(dos::make_directory("C:\\FULL\\NEW"));  // NEW takes cluster 2, FULL grows by 3
    for (uint16_t cluster : {full, uint16_t(2)}) {
        char finding[200];
        dos::result<bool> got = dos::check_directory_chain(2, cluster, finding, sizeof finding);
        EXPECT_TRUE(got.value) << cluster << ": " << finding;
    }
}

}  // namespace
