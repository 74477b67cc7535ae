// The numbers a FAT boot sector implies, derived in one place for the
// machine's volume driver and the status library, so both find the root, the
// data area and the FAT width where fsck.fat and mtools find them.
#pragma once
#include <cstdint>

#include "fat_format.hpp"

namespace dos {

// A volume with fewer data clusters than this has 12-bit FAT entries.
constexpr uint32_t fat16_min_clusters = 4085;

// Sector numbers are counted in 512-byte sectors from the volume's start.
struct fat_geometry {
    uint32_t total_sectors = 0;  // the word at 13h, or the 32-bit count at 20h when it is 0
    uint32_t first_fat = 0;      // the reserved sectors
    uint32_t fat_sectors = 0;    // of every copy together
    uint32_t fat_size = 0;       // sectors of one copy
    uint32_t root_start = 0;     // FAT32: the data area's start; its root is a chain
    uint32_t root_sectors = 0;  // rounded up: a part-filled last sector is still the root's; 0 on FAT32
    uint32_t data_start = 0;
    uint32_t data_sectors = 0;   // 0 when the data area would begin at or past the end
    uint32_t cluster_count = 0;  // whole data clusters; 0 when sectors per cluster is 0
    int fat_bits = 12;
    // FAT32 only.
    uint32_t root_cluster = 0;
    uint16_t fsinfo_sector = 0;
    uint16_t backup_boot_sector = 0;
    unsigned active_fat = 0;  // the copy read; ExtFlags' choice when mirroring is off
    bool mirrored = true;     // every copy written
    uint32_t cluster_limit() const { return cluster_count + 2; }  // highest cluster + 1
};

// Derives the geometry without judging it: what a reader refuses is its own rule.
// A BPB with no 16-bit FAT size and a 32-bit one is FAT32, whatever the count,
// as fsck.fat, mtools and Linux take it.
fat_geometry derive_geometry(const boot_sector& boot);

}  // namespace dos
