// The file-status library: status records for DOS paths, built from the boot
// sector, the FAT and directory sectors that the library reads itself.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/le.hpp"

using dos::le16;
using dos::le32;

// A run of consecutive sectors, in the numbering of sector_read.
struct extent {
    le16 sector_count;
    le32 first_sector;
};
static_assert(sizeof(extent) == 6);

// The status record. The fixed part is 56 bytes; a record with n extents
// needs 56 + 6n bytes, and the 62-byte form holds exactly one.
struct file_status {
    le16 device;  // drive, 0 = A:
    le16 inode;   // first cluster (its low word on FAT32); 1 for a root
    le16 mode;
    le16 links;
    le16 user;
    le16 group;  // FAT32: the first cluster's high word; 0 elsewhere
    le16 rdev;
    le32 size;
    le32 access_time;
    le32 modification_time;
    le32 change_time;
    le16 attribute;
    char name[14];  // short name of a long last component, else empty
    le16 fat_width;
    le16 block_size;
    le32 sectors;
    le16 extent_count;
    extent extents[1];  // really extent_count of them, up to the block's capacity
};
static_assert(offsetof(file_status, size) == 14);
static_assert(offsetof(file_status, attribute) == 30);
static_assert(offsetof(file_status, name) == 32);
static_assert(offsetof(file_status, fat_width) == 46);
static_assert(offsetof(file_status, extent_count) == 54);
static_assert(offsetof(file_status, extents) == 56);
static_assert(sizeof(file_status) == 62);

// The whole first cluster of a record, the identity to compare. A caller that
// reads only the inode sees the low word, which two FAT32 clusters may share.
inline uint32_t record_cluster(const file_status& r) { return uint32_t(r.inode) | uint32_t(r.group) << 16; }

constexpr size_t file_status_fixed_size = offsetof(file_status, extents);

// Extent i of a record whose block holds more than the one declared.
inline extent& extent_at(file_status& record, size_t i) {
    return reinterpret_cast<extent*>(reinterpret_cast<unsigned char*>(&record) + file_status_fixed_size)[i];
}
inline const extent& extent_at(const file_status& record, size_t i) {
    return reinterpret_cast<const extent*>(reinterpret_cast<const unsigned char*>(&record) + file_status_fixed_size)[i];
}
constexpr size_t file_status_short_size = sizeof(file_status);
constexpr size_t entry_status_size = offsetof(file_status, fat_width);  // 46

// Unix type and permission bits of the mode.
constexpr uint16_t mode_directory = 0x4000;
constexpr uint16_t mode_regular = 0x8000;
constexpr uint16_t mode_character_device = 0x2000;
constexpr uint16_t mode_type_mask = 0xF000;
constexpr uint16_t mode_owner_read = 0x0100;
constexpr uint16_t mode_owner_write = 0x0080;
constexpr uint16_t mode_owner_execute = 0x0040;
constexpr uint16_t root_mode = mode_directory | mode_owner_read | mode_owner_write;  // 040600

// 1980-01-01 08:00:00 in seconds since 1970: the time a root directory reports.
constexpr uint32_t root_time = 315561600;

// Status of a path, the first 62 bytes into `status`; 0, or -1 with errno
// 22 (null argument) or 2 (no status).
int16_t path_status(const char* path, file_status* status);
// A new record with every extent, owned by the caller (dos_block_free); null
// with errno 22 or 2.
file_status* path_status_record(const char* path);

// Whether DOS runs with a long-name driver, asked once a run on the drive
// `letter` names (function 71A0h; error 7100h: not loaded), and DOS's code page.
bool long_name_driver_loaded(char letter);
uint16_t dos_code_page();

// For readers of directory sectors: the status record of `path` as
// path_status_record gives it, and in `short_path` (`size` bytes) its
// canonical form with every component the walk resolved through a long name
// replaced by the short name stored on disk. `walked` tells whether the
// library could walk the drive at all (not so for remote drives, drives the
// resident service answers, or drives it cannot read); null with errno 2 when
// there is no record, or when the path does not fit in `short_path`.
file_status* walked_status_record(const char* path, char* short_path, uint16_t size, bool& walked);

// The walk remembers for the run which directories hold an index file;
// whatever may have made or removed one (a rename, other media in a drive)
// makes it forget, for one drive (0 = A:) or, with -1, for all.
void forget_index_knowledge(int drive = -1);

// A program that changes nothing on its drives while it asks (no DOS service
// that writes, no sector_write) may let the walk keep the directory and FAT
// sectors it reads, on fixed drives, for the questions that follow: each
// question then answers as it would, without reading them again. Turning it
// on or off forgets what was kept; so does whatever forgets index knowledge,
// and every sector_write, for its drive.
void keep_walk_sectors(bool on);
void forget_kept_sectors(int drive = -1);

// Memory blocks from DOS, in paragraphs.
void* dos_block_alloc(uint32_t bytes);
void dos_block_free(void* block);

// Absolute sector access, drive 0 = A:; 0 or the DOS error word.
uint16_t sector_read(uint16_t drive, uint32_t first_sector, uint16_t count, void* buffer);
uint16_t sector_write(uint16_t drive, uint32_t first_sector, uint16_t count, const void* buffer);

// DOS date and time words to seconds since 1970 (DOS time read as local time
// in the zone DOS's clock runs in).
uint32_t dos_time_to_unix(uint16_t time, uint16_t date);

// N in upper-case hexadecimal without leading zeros, and a terminator: the
// short name of index record N is this followed by ".$!$".
void format_index_number(uint16_t n, char* destination);

// The 11-byte blank-filled upper-case form of a component that ends at a
// terminator or '/'.
void to_fcb_name(uint8_t destination[11], const char* component);
