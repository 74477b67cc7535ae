// relok on a FAT32 volume: a row of the move matrix, then a power cut in
// any epoch of it. After a cut fsck.fat may find only what a cut may leave
// (a stale FSInfo count, copies or clusters it repairs, the directory
// reachable by both paths that relok's order allows), and the boot sectors
// and reserved bits of the FAT stay as found.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "fat32_volume.hpp"
#include "relok_support.hpp"

namespace {

using namespace relok_test;

class relok_fat32 : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        pristine.image = dir.path("pristine.img");
        ASSERT_EQ(fat32::make_image(pristine.image, 33 * 1024, "-s 1").status, 0);
        filler f{pristine, dir.path("host")};
        f.dirs({"OLD", "DEST"});
        f.subtree("OLD");
        f.files("DEST", "D", 60);
        before = tree_of(pristine);
        kept = fat32::take_snapshot(pristine.image);
        work = copy_of(pristine, dir.path("work.img"));
    }
    run_result run(const std::string& faults = "") {
        fs::copy_file(pristine.image, work.image, fs::copy_options::overwrite_existing);
        std::string plan = "clock=2024-05-06T07:08:10";
        if (!faults.empty()) plan = faults + "," + plan;
        env_map env{{"DOS_STATS", "1"}, {"DOS_TEST", plan}, {"DOS_LFN", GetParam() ? "1" : "0"}};
        run_result r = relok(work.image, {"C:/OLD", "C:/DEST/NEW"}, env);
        stats = take_stats(r);
        return r;
    }
    temp_dir dir;
    disk pristine, work;
    tree before;
    fat32::snapshot kept;
    dos_stats stats;
};

TEST_P(relok_fat32, moves_as_mmove_does) {
    run_result r = run();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(volume_findings(work), "");
    fat32::report checked = fat32::check(work.image, kept);
    EXPECT_TRUE(checked.clean()) << checked.text();
    EXPECT_TRUE(tree_of(work) == moved(before, "OLD", "DEST/NEW"));
    disk peer = copy_of(pristine, dir.path("peer.img"));
    mt(peer, "mmove x:/OLD x:/DEST/NEW");
    EXPECT_EQ(listing(work), listing(peer));
}

TEST_P(relok_fat32, survives_a_power_cut_in_any_epoch) {
    ASSERT_EQ(run().status, 0);
    std::vector<uint32_t> epochs = stats.epochs;
    ASSERT_FALSE(epochs.empty());
    auto expect_reachable = [&](const char* when) {
        tree now = tree_of(work);
        for (const auto& [path, content] : before) {
            std::string moved_path = path == "OLD" || path.rfind("OLD/", 0) == 0 ? "DEST/NEW" + path.substr(3) : path;
            bool found = (now.count(path) && now[path] == content) ||
                         (now.count(moved_path) && now[moved_path] == content);
            EXPECT_TRUE(found) << path << " is lost " << when;
        }
    };
    std::set<size_t> seen;
    // A 33 MiB volume costs a copy and a disk check a plan: a spread sample.
    for (const std::string& plan : plan_sample(power_cut_plans(epochs), 30 / sweep_stride())) {
        SCOPED_TRACE(plan);
        run_result r = run(plan);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out + r.err, "");
        if (!seen.insert(std::hash<std::string>{}(read_file(work.image))).second) continue;
        fat32::cut_findings found = fat32::sort_fsck_findings(fsck_findings(work.image));
        // The one doubling relok's order allows: OLD and DEST/NEW, one directory
        // by two paths, whose ".." names the new parent once it is written.
        for (const std::string& s : found.serious)
            EXPECT_TRUE(s.rfind("/OLD  and\n/DEST/NEW\n  share clusters.", 0) == 0 ||
                        s.rfind("/OLD\n  Invalid '..' entry", 0) == 0)
                << found.text();
        for (const std::string& f : fat32::check(work.image, kept).findings)
            EXPECT_TRUE(f.rfind("FSInfo free count", 0) == 0 || f.rfind("FAT copy", 0) == 0) << f;
        expect_reachable("after the cut");
        EXPECT_TRUE(repair_volume(work)) << volume_findings(work);
        expect_reachable("after the repair");
    }
}

INSTANTIATE_TEST_SUITE_P(modes, relok_fat32, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "with_the_driver" : "plain_dos"; });

}  // namespace
