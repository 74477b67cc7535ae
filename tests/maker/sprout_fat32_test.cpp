// sprout on FAT32 volumes: the tree mmd makes, with FSInfo, the FAT copies,
// the backup boot sector and the reserved bits kept as fsck.fat, mtools and
// our own checker expect; directories above cluster 65535; only the active
// FAT written when mirroring is off; and a power cut in any epoch.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>

#include "fat32_volume.hpp"
#include "machine_fixture.hpp"
#include "power_cut.hpp"

namespace {

namespace fs = std::filesystem;
const std::string sprout = bin_path("sprout");
const std::string dosstat = bin_path("dosstat");

// mdir's listing without its dates and times, which differ by the second.
std::string names_of(const std::string& image) {
    std::string listing = mtools_ok(image, "mdir -/ -a x:");
    listing = std::regex_replace(listing, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} +[0-9]+:[0-9]{2}"), "");
    return std::regex_replace(listing, std::regex("Volume Serial Number is .*\n"), "");
}

// mmd's arguments for every directory of `paths` not `existing` already,
// parents first, once each.
std::string mmd_for(const std::vector<std::string>& paths, const std::vector<std::string>& existing = {}) {
    std::vector<std::string> made = existing;
    std::string line = "mmd";
    for (const std::string& path : paths)
        for (size_t slash = 0; slash != std::string::npos;) {
            slash = path.find('/', slash + 1);
            std::string prefix = path.substr(0, slash);
            if (std::find(made.begin(), made.end(), prefix) != made.end()) continue;
            made.push_back(prefix);
            line += " " + shell_quote("x:/" + prefix);
        }
    return line;
}

std::string read_bytes(const std::string& path, uint64_t at, size_t n) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(std::streamoff(at));
    std::string out(n, '\0');
    in.read(out.data(), std::streamsize(n));
    return out;
}
void write_bytes(const std::string& path, uint64_t at, const std::string& bytes) {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(std::streamoff(at));
    f.write(bytes.data(), std::streamsize(bytes.size()));
}
uint32_t u32(const std::string& b, size_t at) {
    return uint8_t(b[at]) | uint8_t(b[at + 1]) << 8 | uint8_t(b[at + 2]) << 16 | uint32_t(uint8_t(b[at + 3])) << 24;
}

// A FAT entry of the first copy, read apart from the checker's own walk.
uint32_t fat_entry(const std::string& image, const fat32::layout& l, uint32_t cluster) {
    return u32(read_bytes(image, l.fat_at(0) + cluster * 4ull, 4), 0) & 0x0FFFFFFF;
}

// The whole first cluster of the root's entry named `name11` (8.3, blank padded).
uint32_t root_entry_cluster(const std::string& image, const std::string& name11) {
    fat32::layout l = fat32::read_layout(image);
    uint64_t data = l.fat_at(l.fat_count);
    uint32_t bytes = l.cluster_sectors * l.sector_bytes;
    for (uint32_t c = l.root_cluster, guard = 0; c >= 2 && c < 0x0FFFFFF8 && guard < 1000; c = fat_entry(image, l, c), ++guard) {
        std::string cluster = read_bytes(image, data + uint64_t(c - 2) * bytes, bytes);
        for (uint32_t at = 0; at < bytes; at += 32)
            if (cluster.compare(at, 11, name11) == 0 && uint8_t(cluster[at + 11]) != 0x0F)
                return uint32_t(uint8_t(cluster[at + 26]) | uint8_t(cluster[at + 27]) << 8) |
                       uint32_t(uint8_t(cluster[at + 20]) | uint8_t(cluster[at + 21]) << 8) << 16;
    }
    return 0;
}

// 33 MiB of 512-byte clusters whose root's first cluster mtools filled:
// the first new root entry grows the root's chain.
std::string full_root_image(const temp_dir& dir, const std::string& name) {
    std::string image = dir.path(name);
    EXPECT_EQ(fat32::make_image(image, 33 * 1024, "-s 1").status, 0);
    std::vector<std::string> full;
    for (int i = 0; i < 16; ++i) full.push_back("R" + std::to_string(i));
    mtools_ok(image, mmd_for(full));
    fat32::layout l = fat32::read_layout(image);
    EXPECT_GE(fat_entry(image, l, l.root_cluster), 0x0FFFFFF8u) << "the root has grown already";
    return image;
}

std::string copy_of(const std::string& image, const std::string& name) {
    std::string copy = fs::path(image).parent_path() / name;
    fs::copy_file(image, copy, fs::copy_options::overwrite_existing);
    return copy;
}

class sprout_fat32 : public ::testing::TestWithParam<bool> {
protected:
    std::map<std::string, std::string> env(const std::string& image) const {
        return {{"DOS_DRIVE_C", image}, {"DOS_LFN", GetParam() ? "1" : "0"}};
    }
    // fsck.fat, the checker and mtools' listing against mmd doing the same.
    void expect_as_mmd(const std::string& ours, const std::string& theirs, const fat32::snapshot& before,
                       const std::vector<std::string>& paths, const std::vector<std::string>& existing = {}) {
        EXPECT_EQ(fsck_findings(ours), std::vector<std::string>{});
        fat32::report r = fat32::check(ours, before);
        EXPECT_TRUE(r.clean()) << r.text();
        mtools_ok(theirs, mmd_for(paths, existing));
        EXPECT_EQ(names_of(ours), names_of(theirs));
    }
};

TEST_P(sprout_fat32, makes_the_tree_mmd_makes) {
    temp_dir dir;
    std::string ours = full_root_image(dir, "ours.img"), theirs = copy_of(ours, "theirs.img");
    fat32::snapshot before = fat32::take_snapshot(ours);
    std::vector<std::string> paths = {"DEEP/L1/L2/L3/L4/L5/L6/L7/L8/L9", "R3/INNER/MOST"};
    for (int i = 0; i < 40; ++i) paths.push_back("WIDE/W" + std::to_string(i));  // three clusters
    if (GetParam()) {
        paths.push_back("A Long Directory Name/Another Long Name Below It");
        paths.push_back("R5/" + std::string(100, 'n'));
    }
    std::vector<std::string> argv{sprout, "-p"};
    for (const std::string& p : paths) argv.push_back("C:/" + p);
    run_result r = run_program(argv, env(ours));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    // Without -p, one level each.
    r = run_program({sprout, "C:/PLAIN", "C:/DEEP/L1/PLAIN"}, env(ours));
    ASSERT_EQ(r.status, 0) << r.err;
    paths.insert(paths.end(), {"PLAIN", "DEEP/L1/PLAIN"});
    fat32::layout l = fat32::read_layout(ours);
    EXPECT_LT(fat_entry(ours, l, l.root_cluster), 0x0FFFFFF8u) << "the root did not grow";
    expect_as_mmd(ours, theirs, before, paths, {"R3", "R5"});  // of the root's first 16

    run_result stat = run_program({dosstat, "C:/DEEP", "C:/WIDE"}, env(ours));
    ASSERT_EQ(stat.status, 0) << stat.err;
    EXPECT_NE(stat.out.find("C:/DEEP: dev=2 ino=" + std::to_string(root_entry_cluster(ours, "DEEP       ")) + " "),
              std::string::npos) << stat.out;
    EXPECT_EQ(std::count(stat.out.begin(), stat.out.end(), '\n'), 2) << stat.out;
    EXPECT_EQ(stat.out.find("fat=16"), std::string::npos) << stat.out;
    EXPECT_NE(stat.out.find(" fat=32 "), std::string::npos) << stat.out;
}

// The data area taken up to cluster 65600: every new directory's first
// cluster has a high word, in its entry, its "." and its children's "..".
TEST_P(sprout_fat32, directories_above_cluster_65535) {
    temp_dir dir;
    std::string ours = dir.path("ours.img");
    ASSERT_EQ(fat32::make_image(ours, 33 * 1024, "-s 1").status, 0);
    run_shell("head -c " + std::to_string(65598 * 512) + " /dev/zero > " + shell_quote(dir.path("fill")));
    mtools_ok(ours, "mcopy " + shell_quote(dir.path("fill")) + " x:/FILL.BIN");
    std::string theirs = copy_of(ours, "theirs.img");
    fat32::snapshot before = fat32::take_snapshot(ours);
    std::vector<std::string> paths = {"HIGH/H2/H3", "HIGH/OTHER"};
    run_result r = run_program({sprout, "-p", "C:/HIGH/H2/H3", "C:/HIGH/OTHER"}, env(ours));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_as_mmd(ours, theirs, before, paths);
    uint32_t high = root_entry_cluster(ours, "HIGH       ");
    EXPECT_GE(high, 65536u);
    run_result stat = run_program({dosstat, "+json", "C:/HIGH"}, env(ours));
    EXPECT_NE(stat.out.find("\"ino\":" + std::to_string(high) + ","), std::string::npos) << stat.out;
    EXPECT_NE(stat.out.find("\"fat\":32,"), std::string::npos) << stat.out;
    // mtools resolves ".." by the path; mcopy -s reads every chain by its entries.
    temp_dir out;
    EXPECT_EQ(mtools(ours, "mcopy -s -n -Q x:/HIGH " + shell_quote(out.path())).status, 0);
    EXPECT_TRUE(fs::is_directory(out.path("HIGH/H2/H3")));
}

// A volume mformat made, not mkfs.fat, is kept as mtools' own mmd keeps it.
TEST_P(sprout_fat32, keeps_an_mformat_volume_as_mmd_does) {
    temp_dir dir;
    std::string ours = dir.path("ours.img");
    run_result made = run_shell("mformat -C -F -i " + shell_quote(ours) + " -T 131072 -h 64 -s 32 ::");
    ASSERT_EQ(made.status, 0) << made.err;
    mtools_ok(ours, "mmd x:/OLD x:/OLD/SUB");
    std::string theirs = copy_of(ours, "theirs.img");
    fat32::snapshot before = fat32::take_snapshot(ours);
    std::vector<std::string> paths = {"OLD/SUB/N1/N2", "NEW"};
    if (GetParam()) paths.push_back("A Long Directory Name/B");
    std::vector<std::string> argv{sprout, "-p"};
    for (const std::string& p : paths) argv.push_back("C:/" + p);
    run_result r = run_program(argv, env(ours));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_as_mmd(ours, theirs, before, paths, {"OLD", "OLD/SUB"});
}

// ExtFlags with mirroring off and the second FAT active (81h, in the boot
// sector and its backup): sprout writes the second copy only, and the
// volume seen through it is the one mmd makes.
TEST_P(sprout_fat32, writes_only_the_active_fat_when_mirroring_is_off) {
    temp_dir dir;
    std::string ours = full_root_image(dir, "ours.img");
    fat32::layout l = fat32::read_layout(ours);
    for (uint64_t sector : {0u, l.backup_sector}) write_bytes(ours, sector * l.sector_bytes + 0x28, "\x81\x00");
    std::string theirs = copy_of(ours, "theirs.img");
    fat32::snapshot before = fat32::take_snapshot(ours);
    const uint64_t fat_bytes = uint64_t(l.fat_sectors) * l.sector_bytes;
    std::string first_fat = read_bytes(ours, l.fat_at(0), fat_bytes), second_fat = read_bytes(ours, l.fat_at(1), fat_bytes);
    std::vector<std::string> paths = {"N1/N2/N3", "N1/N4"};
    run_result r = run_program({sprout, "-p", "C:/N1/N2/N3", "C:/N1/N4"}, env(ours));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_bytes(ours, l.fat_at(0), fat_bytes) == first_fat) << "the inactive FAT was written";
    EXPECT_FALSE(read_bytes(ours, l.fat_at(1), fat_bytes) == second_fat) << "the active FAT was not written";
    fat32::report checked = fat32::check(ours, before);
    EXPECT_TRUE(checked.clean()) << checked.text();
    // fsck.fat reads the first FAT whatever ExtFlags say: it gets the active one there.
    for (const std::string& image : {ours, theirs}) {
        write_bytes(image, l.fat_at(0), read_bytes(image, l.fat_at(1), fat_bytes));
        for (uint64_t sector : {0u, l.backup_sector}) write_bytes(image, sector * l.sector_bytes + 0x28, std::string(2, '\0'));
    }
    expect_as_mmd(ours, theirs, fat32::take_snapshot(ours), paths);
}

INSTANTIATE_TEST_SUITE_P(modes, sprout_fat32, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "with_the_driver" : "plain_dos"; });

// A power cut while any epoch is written out: fsck.fat -n finds at most
// what a cut may leave (a stale FSInfo count, copies or clusters fsck.fat
// repairs), never a lost or doubled directory; the boot sectors and reserved
// bits stay; nothing that was there is lost, before or after the repair.
TEST_P(sprout_fat32, survives_a_power_cut_in_any_epoch) {
    temp_dir dir;
    std::string pristine = full_root_image(dir, "pristine.img");
    std::ofstream(dir.path("a.txt")) << "precious\n";
    mtools_ok(pristine, "mmd x:/OLD && mcopy " + shell_quote(dir.path("a.txt")) + " x:/OLD/A.TXT");
    for (int i = 1; i <= 13; ++i) mtools_ok(pristine, "mmd x:/OLD/E" + std::to_string(i));
    const auto before = tree_of(pristine);
    const fat32::snapshot kept = fat32::take_snapshot(pristine);
    std::vector<std::string> argv{sprout, "-p", "C:/N1/N2/N3/N4", "C:/OLD/N5", "C:/OLD/N6"};
    if (GetParam()) argv.push_back("C:/A Long Directory Name/Another Long Name Below It");
    std::string work = dir.path("work.img");
    auto run = [&](const std::string& plan) {
        fs::copy_file(pristine, work, fs::copy_options::overwrite_existing);
        auto e = env(work);
        e["DOS_STATS"] = "1";
        if (!plan.empty()) e["DOS_TEST"] = plan;
        return run_program(argv, e);
    };
    run_result full = run("");
    ASSERT_EQ(full.status, 0) << full.err;
    std::vector<uint32_t> epochs = epochs_in_stats(full.err);
    ASSERT_FALSE(epochs.empty());
    EXPECT_EQ(fsck_findings(work), std::vector<std::string>{});
    auto expect_kept = [&](const char* when) {
        auto now = tree_of(work);
        for (const auto& [path, content] : before)
            EXPECT_TRUE(now.count(path) && now[path] == content) << path << " is lost " << when;
    };
    std::set<size_t> seen;
    // A 33 MiB volume costs a copy and a disk check a plan: a spread sample.
    for (const std::string& plan : plan_sample(power_cut_plans(epochs), 30 / sweep_stride())) {
        SCOPED_TRACE(plan);
        run_result r = run(plan);
        EXPECT_EQ(r.status, 0) << r.err;
        if (!seen.insert(std::hash<std::string>{}(file_bytes(work))).second) continue;
        fat32::cut_findings found = fat32::sort_fsck_findings(fsck_findings(work));
        EXPECT_TRUE(found.serious.empty()) << found.text();
        for (const std::string& f : fat32::check(work, kept).findings)
            EXPECT_TRUE(f.rfind("FSInfo free count", 0) == 0 || f.rfind("FAT copy", 0) == 0) << f;
        expect_kept("after the cut");
        for (int pass = 0; pass < 3 && !fsck_findings(work).empty(); ++pass) fsck_repair(work);
        EXPECT_EQ(fsck_findings(work), std::vector<std::string>{});
        expect_kept("after the repair");
    }
}

}  // namespace
