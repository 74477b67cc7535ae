// The FAT32 support checked against the peers: the checker passes what
// mkfs.fat and mtools make and flags hand-made damage; the disk maker's
// partitions hold volumes fsck.fat and mtools accept; fsck.fat's findings
// after a cut sort as they should; big sparse volumes stay quick.
#include "fat32_volume.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>

namespace {

void poke32(const std::string& image, uint64_t at, uint32_t value) {
    std::fstream f(image, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(std::streamoff(at));
    char bytes[4] = {char(value), char(value >> 8), char(value >> 16), char(value >> 24)};
    f.write(bytes, 4);
}

std::string mtools_on(const std::string& image, const std::string& commands) {
    run_result r = mtools(image, commands);
    EXPECT_EQ(r.status, 0) << commands << ": " << r.err;
    return r.out;
}

// 33 MiB, 512-byte clusters; a tree mtools made, its root over two clusters.
std::string filled_image(const temp_dir& dir) {
    std::string image = dir.path("f32.img");
    EXPECT_EQ(fat32::make_image(image, 33 * 1024, "-s 1").status, 0);
    std::ofstream(dir.path("a.txt")) << std::string(3000, 'a');
    std::string mmd = "mmd";
    for (int i = 0; i < 20; ++i) mmd += " x:/D" + std::to_string(i);
    mtools_on(image, mmd + " x:/D0/A x:/D0/A/B x:/'A Long Directory Name' && mcopy " + shell_quote(dir.path("a.txt")) +
                         " x:/D0/A/B/A.TXT");
    return image;
}

TEST(fat32_checker, passes_what_mkfs_and_mtools_make) {
    temp_dir dir;
    std::string image = dir.path("empty.img");
    ASSERT_EQ(fat32::make_image(image, 33 * 1024, "-s 1").status, 0);
    fat32::layout l = fat32::read_layout(image);
    EXPECT_EQ(l.cluster_sectors, 1u);
    EXPECT_GE(l.clusters, 65525u);
    EXPECT_TRUE(l.mirrored());
    fat32::snapshot before = fat32::take_snapshot(image);
    fat32::report empty = fat32::check(image, before);
    EXPECT_TRUE(empty.clean()) << empty.text();
    EXPECT_EQ(empty.free_entries, l.clusters - 1);

    std::string filled = filled_image(dir);
    fat32::snapshot pristine = fat32::take_snapshot(filled);
    mtools_on(filled, "mmd x:/LATER x:/LATER/DEEP && mdel x:/D0/A/B/A.TXT");
    fat32::report r = fat32::check(filled, pristine);
    EXPECT_TRUE(r.clean()) << r.text();
    EXPECT_NE(r.fsinfo_free, 0xFFFFFFFFu);
    EXPECT_EQ(r.free_entries, r.fsinfo_free);
}

struct damage {
    const char* name;
    std::function<void(const std::string& image, const fat32::layout& l)> make;
    const char* finding;  // the start of the first finding it must give
    size_t count = 1;     // findings: one a FAT copy where both are damaged
};

uint64_t fsinfo(const fat32::layout& l) { return uint64_t(l.fsinfo_sector) * l.sector_bytes; }
uint64_t entry(const fat32::layout& l, unsigned copy, uint32_t cluster) { return l.fat_at(copy) + cluster * 4ull; }

const damage damages[] = {
    {"free_count", [](auto& i, auto& l) { poke32(i, fsinfo(l) + 488, 5); }, "FSInfo free count 5, the FAT has "},
    {"next_free_past_the_end", [](auto& i, auto& l) { poke32(i, fsinfo(l) + 492, l.clusters + 2); },
     "FSInfo next-free hint "},
    {"fsinfo_signature", [](auto& i, auto& l) { poke32(i, fsinfo(l), 0); }, "FSInfo sector 1 lacks its signatures"},
    {"copies_differ", [](auto& i, auto& l) { poke32(i, entry(l, 1, 9000), 0x0FFFFFFF); },
     "FAT copy 2 differs from the first at entry 9000"},
    {"backup_boot_sector", [](auto& i, auto& l) { poke32(i, uint64_t(l.backup_sector) * 512 + 0x43, 1); },
     "the backup boot sector (sector 6) changed"},
    {"dirty_flags", [](auto& i, auto& l) {
         for (unsigned c = 0; c < 2; ++c) poke32(i, entry(l, c, 1), 0x07FFFFFF);
     }, "FAT[1] (the dirty flags) in copy 1: 0FFFFFFFh before, 07FFFFFFh now", 2},
    {"top_bits_cleared", [](auto& i, auto& l) {
         for (unsigned c = 0; c < 2; ++c) poke32(i, entry(l, c, 60001), 0);
     }, "the top 4 bits of entry 60001 in copy 1: F0000000h before, 00000000h now", 2},
};

TEST(fat32_checker, flags_damage_by_hand) {
    temp_dir dir;
    std::string pristine = filled_image(dir);
    fat32::layout l = fat32::read_layout(pristine);
    // A free entry's top bits set on the pristine image, as another system may keep them.
    for (unsigned c = 0; c < 2; ++c) poke32(pristine, entry(l, c, 60001), 0xF0000000);
    fat32::snapshot before = fat32::take_snapshot(pristine);
    ASSERT_TRUE(fat32::check(pristine, before).clean()) << fat32::check(pristine, before).text();
    for (const damage& d : damages) {
        SCOPED_TRACE(d.name);
        std::string image = dir.path(std::string(d.name) + ".img");
        ASSERT_EQ(run_shell("cp --sparse=always " + shell_quote(pristine) + " " + shell_quote(image)).status, 0);
        d.make(image, l);
        fat32::report r = fat32::check(image, before);
        ASSERT_EQ(r.findings.size(), d.count) << r.text();
        EXPECT_EQ(r.findings[0].rfind(d.finding, 0), 0u) << r.text();
    }
    // Unequal copies are no finding when mirroring is off.
    std::string unmirrored = dir.path("unmirrored.img");
    run_shell("cp " + shell_quote(pristine) + " " + shell_quote(unmirrored));
    poke32(unmirrored, 0x28, 0x80);
    poke32(unmirrored, entry(l, 1, 9000), 0x0FFFFFFF);
    fat32::report r = fat32::check(unmirrored);
    EXPECT_TRUE(r.clean()) << r.text();
}

// mkfs.fat's sparse images of the largest size with 4 KiB and 16 KiB
// clusters (8 and 2 million clusters): made, checked and snapshotted in
// seconds, and mtools and fsck.fat agree with the checker.
TEST(fat32_checker, big_sparse_volumes_stay_quick) {
    for (const char* options : {"-s 8", ""}) {
        SCOPED_TRACE(options);
        temp_dir dir;
        std::string image = dir.path("big.img");
        auto started = std::chrono::steady_clock::now();
        auto seconds = [&] {
            double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            started = std::chrono::steady_clock::now();
            return s;
        };
        ASSERT_EQ(fat32::make_image(image, 32ull << 20, options).status, 0);
        double made = seconds();
        fat32::snapshot before = fat32::take_snapshot(image);
        double snapped = seconds();
        mtools_on(image, "mmd x:/A x:/A/B");
        fat32::report r = fat32::check(image, before);
        double checked = seconds();
        EXPECT_TRUE(r.clean()) << r.text();
        EXPECT_EQ(fsck_findings(image), std::vector<std::string>{});
        double fsck = seconds();
        std::printf("32 GiB %s: %u clusters; mkfs.fat %.2f s, snapshot %.2f s, check %.2f s, fsck.fat -n %.2f s\n",
                    options, fat32::read_layout(image).clusters, made, snapped, checked, fsck);
        EXPECT_LT(made + snapped + checked, 20.0);
    }
}

// Every partition kind the finder must reach holds a volume fsck.fat and
// mtools accept, and the checker reads FAT32 ones in place.
TEST(fat32_disks, partitions_hold_volumes_the_peers_accept) {
    using fat32::partition;
    struct disk_case {
        const char* name;
        const char* label;
        std::vector<partition> parts;
    };
    const disk_case disks[] = {
        {"mbr", "dos",
         {{"c", 2048, 71680, 32}, {"6", 73728, 8192, 16}, {"1", 81920, 4096, 12}, {"ef", 86016, 71680, 32}}},
        {"extended_chain", "dos",
         {{"83", 2048, 4096, 0}, {"5", 8192, 163840, 0}, {"b", 10240, 71680, 32}, {"e", 83968, 8192, 16},
          {"83", 94208, 71680, 32}}},
        {"gpt", "gpt",
         {{fat32::microsoft_basic_data, 2048, 71680, 32}, {fat32::linux_data, 73728, 8192, 16},
          {fat32::efi_system, 83968, 71680, 32}}},
    };
    for (const disk_case& d : disks) {
        SCOPED_TRACE(d.name);
        temp_dir dir;
        std::string disk = dir.path("disk.img");
        run_result made = fat32::make_partitioned_disk(disk, d.label, 180224, d.parts);
        ASSERT_EQ(made.status, 0) << made.out << made.err;
        for (const partition& p : d.parts) {
            if (!p.fat_bits) continue;
            SCOPED_TRACE(p.start);
            std::string volume = dir.path("volume.img");
            fat32::copy_volume(disk, p.start, p.sectors, volume);
            EXPECT_EQ(fsck_findings(volume), std::vector<std::string>{});
            EXPECT_NE(mtools_on(volume, "minfo x:").find("FAT" + std::to_string(p.fat_bits)), std::string::npos);
            if (p.fat_bits == 32) {
                fat32::report r = fat32::check(disk, p.start * 512);
                EXPECT_TRUE(r.clean()) << r.text();
                EXPECT_EQ(fat32::read_layout(disk, p.start * 512).offset, p.start * 512);
            }
        }
    }
}

// fsck.fat's own words on three damages, sorted.
TEST(fat32_cut_findings, sorts_what_fsck_reports) {
    temp_dir dir;
    std::string pristine = filled_image(dir);
    fat32::layout l = fat32::read_layout(pristine);
    uint64_t root = l.fat_at(l.fat_count) + uint64_t(l.root_cluster - 2) * l.cluster_sectors * 512;
    auto damaged = [&](const std::string& name, const std::function<void(const std::string&)>& make) {
        std::string image = dir.path(name);
        run_shell("cp " + shell_quote(pristine) + " " + shell_quote(image));
        make(image);
        return fat32::sort_fsck_findings(fsck_findings(image));
    };
    auto stale = damaged("stale.img", [&](auto& i) { poke32(i, l.sector_bytes * l.fsinfo_sector + 488, 7); });
    EXPECT_EQ(stale.stale_free_count.size(), 1u) << stale.text();
    EXPECT_TRUE(stale.unused_clusters.empty() && stale.serious.empty()) << stale.text();

    auto orphan = damaged("orphan.img", [&](auto& i) {
        for (unsigned c = 0; c < 2; ++c) poke32(i, entry(l, c, 60000), 0x0FFFFFFF);
    });
    EXPECT_EQ(orphan.unused_clusters.size(), 1u) << orphan.text();
    EXPECT_TRUE(orphan.serious.empty()) << orphan.text();

    auto differ = damaged("differ.img", [&](auto& i) { poke32(i, entry(l, 1, 60000), 0x0FFFFFFF); });
    EXPECT_EQ(differ.copies_differ.size(), 1u) << differ.text();
    EXPECT_TRUE(differ.serious.empty()) << differ.text();

    // D1 (the root's second entry) given D0's first cluster: one directory reached twice.
    auto twice = damaged("twice.img", [&](auto& i) {
        std::ifstream in(i, std::ios::binary);
        in.seekg(std::streamoff(root + 26));
        char low[2];
        in.read(low, 2);
        in.close();
        std::fstream out(i, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(std::streamoff(root + 32 + 26));
        out.write(low, 2);
    });
    ASSERT_EQ(twice.serious.size(), 1u) << twice.text();
    EXPECT_NE(twice.serious[0].find("share clusters"), std::string::npos) << twice.text();
}

}  // namespace
