#include "fat_geometry.hpp"

namespace dos {

fat_geometry derive_geometry(const boot_sector& boot) {
    fat_geometry g;
    g.total_sectors = boot.total_sectors_16 != 0 ? uint32_t(boot.total_sectors_16) : uint32_t(boot.total_sectors_32);
    g.first_fat = boot.reserved_sectors;
    g.fat_sectors = uint32_t(boot.fat_count) * boot.sectors_per_fat;
    g.root_start = g.first_fat + g.fat_sectors;
    // In 32 bits and rounded up: 2,048 root entries and more overflow a 16-bit
    // product (2,048 made a root of no sectors), and a count that is no
    // multiple of 16 would lose the root's last sector and put the data area
    // one sector early.
    g.root_sectors = (uint32_t(boot.root_entries) * sizeof(dir_entry) + sector_size - 1) / sector_size;
    g.data_start = g.root_start + g.root_sectors;
    g.data_sectors = g.total_sectors > g.data_start ? g.total_sectors - g.data_start : 0;
    g.cluster_count = boot.sectors_per_cluster != 0 ? g.data_sectors / boot.sectors_per_cluster : 0;
    // The count decides, as fsck.fat, mkfs.fat, mtools and Linux decide it:
    // exactly 4,084 clusters is FAT12, where the older rule (cluster limit
    // above 0FF5h) took it for FAT16 and wrote 16-bit entries into a FAT12 volume.
    g.fat_bits = g.cluster_count < fat16_min_clusters ? 12 : 16;
    return g;
}

}  // namespace dos
