// On-disk records of FAT12/16/32 volumes and PC partition tables, declared once
// for the machine and the library.
#pragma once
#include <cstddef>
#include <cstdint>

#include "le.hpp"

namespace dos {

constexpr unsigned sector_size = 512;
// DOS serves clusters of up to 64 sectors.
constexpr unsigned max_cluster_bytes = 32768;

// Boot sector with the BIOS Parameter Block and the extended BPB of FAT12/16.
struct boot_sector {
    uint8_t jump[3];
    uint8_t oem_name[8];
    le16 bytes_per_sector;      // 0Bh
    uint8_t sectors_per_cluster;  // 0Dh
    le16 reserved_sectors;      // 0Eh
    uint8_t fat_count;          // 10h
    le16 root_entries;          // 11h
    le16 total_sectors_16;      // 13h
    uint8_t media;              // 15h
    le16 sectors_per_fat;       // 16h
    le16 sectors_per_track;     // 18h
    le16 heads;                 // 1Ah
    le32 hidden_sectors;        // 1Ch
    le32 total_sectors_32;      // 20h
    uint8_t physical_drive;     // 24h
    uint8_t reserved1;
    uint8_t extended_signature;  // 26h: 29h when the next three fields are valid
    le32 serial;
    uint8_t label[11];
    uint8_t fs_type[8];  // 36h: "FAT12   ", "FAT16   "
    uint8_t code[448];
    le16 signature;  // 1FEh
};
static_assert(sizeof(boot_sector) == sector_size);
static_assert(offsetof(boot_sector, bytes_per_sector) == 0x0B);
static_assert(offsetof(boot_sector, total_sectors_32) == 0x20);
static_assert(offsetof(boot_sector, physical_drive) == 0x24);
static_assert(offsetof(boot_sector, fs_type) == 0x36);
static_assert(offsetof(boot_sector, signature) == 0x1FE);

constexpr uint16_t boot_signature = 0xAA55;
// FAT32 keeps its own file-system type string further on.
constexpr size_t fat32_fs_type_offset = 0x52;
constexpr size_t fat32_sectors_per_fat_offset = 0x24;

// The same sector of a FAT32 volume: the BPB goes on where FAT12/16 keep
// their extended BPB.
struct fat32_boot_sector {
    uint8_t bpb[0x24];           // as boot_sector up to 24h; sectors_per_fat and root_entries are 0
    le32 sectors_per_fat;        // 24h
    le16 ext_flags;              // 28h: bits 0-3 the active FAT, bit 7 set: only that one is kept
    le16 fs_version;             // 2Ah
    le32 root_cluster;           // 2Ch
    le16 fsinfo_sector;          // 30h
    le16 backup_boot_sector;     // 32h
    uint8_t reserved[12];        // 34h
    uint8_t physical_drive;      // 40h
    uint8_t reserved1;
    uint8_t extended_signature;  // 42h
    le32 serial;
    uint8_t label[11];
    uint8_t fs_type[8];          // 52h: "FAT32   "
    uint8_t code[420];
    le16 signature;              // 1FEh
};
static_assert(sizeof(fat32_boot_sector) == sector_size);
static_assert(offsetof(fat32_boot_sector, ext_flags) == 0x28);
static_assert(offsetof(fat32_boot_sector, root_cluster) == 0x2C);
static_assert(offsetof(fat32_boot_sector, backup_boot_sector) == 0x32);
static_assert(offsetof(fat32_boot_sector, fs_type) == fat32_fs_type_offset);
static_assert(offsetof(fat32_boot_sector, signature) == 0x1FE);
constexpr uint16_t ext_flags_active_mask = 0x000F;
constexpr uint16_t ext_flags_single_fat = 0x0080;

// FAT32's FSInfo sector: the free-cluster count and where the last
// allocation ended, both FFFFFFFFh when unknown.
struct fsinfo_sector {
    le32 lead_signature;  // 000h: 41615252h
    uint8_t reserved[480];
    le32 struct_signature;  // 1E4h: 61417272h
    le32 free_count;        // 1E8h
    le32 next_free;         // 1ECh
    uint8_t reserved2[12];
    le32 trail_signature;  // 1FCh: AA550000h
};
static_assert(sizeof(fsinfo_sector) == sector_size);
static_assert(offsetof(fsinfo_sector, free_count) == 0x1E8);
static_assert(offsetof(fsinfo_sector, trail_signature) == 0x1FC);
constexpr uint32_t fsinfo_lead = 0x41615252, fsinfo_struct = 0x61417272, fsinfo_trail = 0xAA550000;
constexpr uint32_t fsinfo_unknown = 0xFFFFFFFF;

// The 32-byte directory entry.
struct dir_entry {
    uint8_t name[8];
    uint8_t extension[3];
    uint8_t attribute;     // 0Bh
    uint8_t reserved[8];   // 0Ch
    le16 first_cluster_high;  // 14h: FAT32 only, 0 elsewhere
    le16 time;             // 16h
    le16 date;             // 18h
    le16 first_cluster;    // 1Ah
    le32 size;             // 1Ch
};
static_assert(sizeof(dir_entry) == 32);
static_assert(offsetof(dir_entry, attribute) == 11);
static_assert(offsetof(dir_entry, first_cluster_high) == 20);
static_assert(offsetof(dir_entry, time) == 22);
static_assert(offsetof(dir_entry, date) == 24);
static_assert(offsetof(dir_entry, first_cluster) == 26);
static_assert(offsetof(dir_entry, size) == 28);

constexpr unsigned entries_per_sector = sector_size / sizeof(dir_entry);

// First name byte of an entry.
constexpr uint8_t entry_free = 0x00;     // this and every later entry are free
constexpr uint8_t entry_deleted = 0xE5;  // deleted entry
constexpr uint8_t entry_e5_escape = 0x05;  // the name really begins with E5h

// Attribute bits.
constexpr uint8_t attr_read_only = 0x01;
constexpr uint8_t attr_hidden = 0x02;
constexpr uint8_t attr_system = 0x04;
constexpr uint8_t attr_volume = 0x08;
constexpr uint8_t attr_directory = 0x10;
constexpr uint8_t attr_archive = 0x20;
constexpr uint8_t attr_long_name = 0x0F;  // VFAT long-name slot

// VFAT long-name slot: only what a short-name-only driver needs to recognise
// the slots that belong to a short entry.
struct long_name_slot {
    uint8_t sequence;  // low 5 bits: position; 40h marks the last slot
    uint8_t name1[10];
    uint8_t attribute;  // attr_long_name
    uint8_t type;
    uint8_t checksum;  // of the 11-byte short name
    uint8_t name2[12];
    le16 first_cluster;
    uint8_t name3[4];
};
static_assert(sizeof(long_name_slot) == 32);
static_assert(offsetof(long_name_slot, checksum) == 13);

inline uint8_t short_name_checksum(const uint8_t name[11]) {
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i) sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + name[i]);
    return sum;
}

// MBR partition table.
struct partition_entry {
    uint8_t status;
    uint8_t chs_first[3];
    uint8_t type;
    uint8_t chs_last[3];
    le32 first_sector;
    le32 sector_count;
};
static_assert(sizeof(partition_entry) == 16);
constexpr size_t partition_table_offset = 0x1BE;

// FAT entry values, by width.
constexpr uint16_t fat12_bad = 0xFF7, fat12_end = 0xFFF;
constexpr uint16_t fat16_bad = 0xFFF7, fat16_end = 0xFFFF;
// FAT32 entries hold 28 bits; the top 4 are kept as found.
constexpr uint32_t fat32_mask = 0x0FFFFFFF, fat32_bad = 0x0FFFFFF7, fat32_end = 0x0FFFFFFF;

// The whole first cluster of an entry: the high word counts only on FAT32.
inline uint32_t entry_cluster(const dir_entry& e, int fat_bits) {
    return fat_bits == 32 ? uint32_t(e.first_cluster) | uint32_t(e.first_cluster_high) << 16
                          : uint32_t(e.first_cluster);
}
inline void set_entry_cluster(dir_entry& e, uint32_t cluster, int fat_bits) {
    e.first_cluster = uint16_t(cluster);
    if (fat_bits == 32) e.first_cluster_high = uint16_t(cluster >> 16);
}

}  // namespace dos
