// FAT32 images as mkfs.fat makes them, disk files that sfdisk partitions
// with FAT volumes in their partitions, and a checker of FAT32's own
// bookkeeping that reads the bytes itself: FSInfo, the FAT copies, the
// backup boot sector and the reserved bits of the entries.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "run_program.hpp"

namespace fat32 {

// mkfs.fat -F 32 -C on a new sparse file of `kibibytes`, serial 12345678;
// `options` go to mkfs.fat as they are (33 MiB, the smallest, needs "-s 1").
run_result make_image(const std::string& path, uint64_t kibibytes, const std::string& options = "");

struct partition {
    // sfdisk's type: an MBR code in hex ("c", "83", "5" for the extended
    // partition) or a GPT type GUID or alias ("U" EFI system, "L" Linux data).
    std::string type;
    uint64_t start = 0, sectors = 0;  // 512-byte sectors
    int fat_bits = 0;                 // 12, 16 or 32: a volume goes there; 0: nothing
};

// The partition types of today's disks.
inline const char* const microsoft_basic_data = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
inline const char* const linux_data = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
inline const char* const efi_system = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";

// A sparse disk file of `sectors` whose table sfdisk writes (`label` "dos"
// or "gpt"), then mkfs.fat's volume in each partition that asks for one, at
// the partition's offset with its hidden sectors. The volume is 32 KiB
// smaller than its partition: mtools refuses one that fills it exactly.
// Logical partitions follow the extended one in the list. Status 0 when
// every tool succeeded; its output otherwise.
run_result make_partitioned_disk(const std::string& path, const std::string& label, uint64_t sectors,
                                 const std::vector<partition>& partitions);
// The volume of a partition as a file of its own, for fsck.fat and mtools.
void copy_volume(const std::string& disk, uint64_t start_sector, uint64_t sectors, const std::string& volume);

// The fields of a FAT32 boot sector the checker needs, read from the bytes.
struct layout {
    uint64_t offset = 0;  // of the boot sector in the file
    uint32_t sector_bytes = 0, cluster_sectors = 0, reserved = 0, fat_count = 0, fat_sectors = 0;
    uint32_t total_sectors = 0, root_cluster = 0, fsinfo_sector = 0, backup_sector = 0, clusters = 0;
    uint16_t ext_flags = 0;
    bool mirrored() const { return !(ext_flags & 0x80); }
    unsigned active_fat() const { return ext_flags & 0x0F; }
    uint64_t fat_at(unsigned copy) const { return offset + (reserved + uint64_t(copy) * fat_sectors) * sector_bytes; }
};
// Throws std::runtime_error when the bytes at `offset` are no FAT32 boot sector.
layout read_layout(const std::string& image, uint64_t offset = 0);

// What must stay as found: taken before a run.
struct snapshot {
    layout before;
    std::string boot, backup_boot;
    // Every entry (copy << 32 | cluster) whose top 4 bits are set, with them;
    // FAT[0] and FAT[1] whole in each copy.
    std::map<uint64_t, uint32_t> reserved_bits;
};
snapshot take_snapshot(const std::string& image, uint64_t offset = 0);

struct report {
    uint32_t free_entries = 0;  // in the active FAT
    uint32_t fsinfo_free = 0, fsinfo_next = 0;
    std::vector<std::string> findings;
    bool clean() const { return findings.empty(); }
    std::string text() const;  // the counts, then a line each finding
};
// FSInfo's signatures, its free count equal to the free entries of the
// active FAT (or FFFFFFFFh), its next-free hint a cluster or FFFFFFFFh, and
// every FAT copy equal to the first when mirroring is on.
report check(const std::string& image, uint64_t offset = 0);
// And against `before`: the boot sector and its backup unchanged, FAT[0]
// and FAT[1] (the dirty flags) unchanged, every entry's top 4 bits unchanged.
report check(const std::string& image, const snapshot& before);

// fsck.fat -n's findings after a power cut, sorted: a stale FSInfo free
// count, FAT copies of which one sector was written and not the other, and
// clusters no entry reaches any more (fsck.fat repairs all three) are what a
// cut may leave; anything else (a lost or doubled directory, a cross-link,
// a broken chain) is serious.
struct cut_findings {
    std::vector<std::string> stale_free_count, copies_differ, unused_clusters, serious;
    std::string text() const;
};
cut_findings sort_fsck_findings(const std::vector<std::string>& findings);

}  // namespace fat32
