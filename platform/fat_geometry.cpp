#include "fat_geometry.hpp"

#include <algorithm>

namespace dos {

fat_geometry derive_geometry(const boot_sector& boot) {
    fat_geometry g;
    g.total_sectors = boot.total_sectors_16 != 0 ? uint32_t(boot.total_sectors_16) : uint32_t(boot.total_sectors_32);
    g.first_fat = boot.reserved_sectors;
    const auto& wide = reinterpret_cast<const fat32_boot_sector&>(boot);
    const bool fat32 = boot.sectors_per_fat == 0 && wide.sectors_per_fat != 0;
    g.fat_size = fat32 ? uint32_t(wide.sectors_per_fat) : uint32_t(boot.sectors_per_fat);
    // 64-bit product: a wild 32-bit FAT size times the copies must not wrap into a small number.
    uint64_t all_fats = uint64_t(boot.fat_count) * g.fat_size;
    g.fat_sectors = all_fats > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(all_fats);
    uint64_t root_start = uint64_t(g.first_fat) + g.fat_sectors;
    // In 32 bits and rounded up: 2,048 root entries and more overflow a 16-bit
    // product (2,048 made a root of no sectors), and a count that is no
    // multiple of 16 would lose the root's last sector and put the data area
    // one sector early.
    g.root_sectors = fat32 ? 0 : (uint32_t(boot.root_entries) * sizeof(dir_entry) + sector_size - 1) / sector_size;
    uint64_t data_start = root_start + g.root_sectors;
    g.root_start = uint32_t(std::min<uint64_t>(root_start, 0xFFFFFFFFu));
    g.data_start = uint32_t(std::min<uint64_t>(data_start, 0xFFFFFFFFu));
    g.data_sectors = g.total_sectors > g.data_start ? g.total_sectors - g.data_start : 0;
    g.cluster_count = boot.sectors_per_cluster != 0 ? g.data_sectors / boot.sectors_per_cluster : 0;
    // The count decides, as fsck.fat, mkfs.fat, mtools and Linux decide it:
    // exactly 4,084 clusters is FAT12, where the older rule (cluster limit
    // above 0FF5h) took it for FAT16 and wrote 16-bit entries into a FAT12 volume.
    g.fat_bits = fat32 ? 32 : g.cluster_count < fat16_min_clusters ? 12 : 16;
    if (fat32) {
        g.root_cluster = wide.root_cluster;
        g.fsinfo_sector = wide.fsinfo_sector;
        g.backup_boot_sector = wide.backup_boot_sector;
        g.mirrored = (wide.ext_flags & ext_flags_single_fat) == 0;
        g.active_fat = g.mirrored ? 0 : unsigned(wide.ext_flags & ext_flags_active_mask);
    }
    return g;
}

}  // namespace dos
