// Every DOS service that the library and the programs call. Each returns what
// DOS returns: a value with carry clear, or carry set with the DOS error code.
// Far addresses handed to a service are host pointers; far pointers inside
// DOS's own tables are segment:offset into the machine's conventional memory.
#pragma once
#include <cstddef>
#include <cstdint>

#include "le.hpp"

namespace dos {

// DOS error codes (carry set, AX).
enum error_code : uint16_t {
    error_invalid_function = 0x01,
    error_file_not_found = 0x02,
    error_path_not_found = 0x03,
    error_too_many_open_files = 0x04,
    error_access_denied = 0x05,
    error_invalid_handle = 0x06,
    error_insufficient_memory = 0x08,
    error_invalid_block = 0x09,
    error_invalid_access = 0x0C,
    error_invalid_drive = 0x0F,
    error_remove_current_directory = 0x10,
    error_not_same_device = 0x11,
    error_no_more_files = 0x12,
    error_not_ready = 0x15,
    error_bad_length = 0x18,
    error_general_failure = 0x1F,
};

// Error words of absolute disk access (INT 25h/26h): high byte device status,
// low byte driver error.
enum disk_error_word : uint16_t {
    disk_error_write_protect = 0x0300,
    disk_error_unknown_media = 0x0207,
    disk_error_sector_not_found = 0x0408,
    disk_error_unknown_unit = 0x0201,
    disk_error_general = 0x020C,
    disk_error_write_fault = 0x200A,  // the image could not be written
};

// Why the last service failed, finer than the DOS code; the C runtime picks
// its error number from it.
enum class fault : uint8_t {
    none,
    not_found,
    path_not_found,
    not_a_directory,
    exists,
    read_only_entry,
    read_only_drive,
    directory_full,
    disk_full,
    invalid_name,
    invalid_drive,
    not_same_device,
    too_many_open_files,
    invalid_handle,
    directory_not_empty,
    current_directory,
    damaged_volume,
    path_too_long,  // past DOS's limit on a path's full form
    io_error,
    no_memory,
    not_supported,
    access_denied,
};

template <typename T>
struct result {
    uint16_t error = 0;  // 0: carry clear
    T value{};
    explicit operator bool() const { return error == 0; }
};
struct nothing {};
using status = result<nothing>;

struct far_address {
    uint16_t segment = 0;
    uint16_t offset = 0;
};

struct clock_time {
    uint8_t hour, minute, second, hundredths;
};
struct clock_date {
    uint16_t year;
    uint8_t month, day, weekday;
};
struct version_word {
    uint8_t major, minor;
};

// The 43-byte find area. DOS keeps the search state in its first 21 bytes;
// this machine keeps: the drive, the template, the mask, the index of the next
// entry, the directory's first cluster and the cluster holding that entry
// (on FAT32: 0, the chain being found from the index; FFFFh ends a search on
// every width).
struct find_area {
    uint8_t drive;  // 1 = A:, 0: no search in progress
    uint8_t search_name[11];
    uint8_t search_attributes;  // 0Ch
    le16 next_entry;            // 0Dh
    le16 directory_cluster;     // 0Fh: 0 for the root
    le16 entry_cluster;         // 11h: cluster holding next_entry
    le16 directory_cluster_high;  // 13h: FAT32 only
    uint8_t attribute;          // 15h
    le16 time;                  // 16h
    le16 date;                  // 18h
    le32 size;                  // 1Ah
    char name[13];              // 1Eh: NAME.EXT and NUL
};
static_assert(sizeof(find_area) == 43);
static_assert(offsetof(find_area, attribute) == 0x15);
static_assert(offsetof(find_area, name) == 0x1E);

// Packet of absolute disk access from DOS 4.0 (CX = FFFFh). The buffer is a
// host pointer here, where DOS keeps offset and segment.
struct disk_packet {
    uint32_t first_sector;
    uint16_t count;
    void* buffer;
};
constexpr uint16_t disk_packet_form = 0xFFFF;

void disk_reset();                                   // 0Dh
uint8_t current_drive();                             // 19h, 0 = A:
void set_transfer_area(void* area);                  // 1Ah
void* get_transfer_area();                           // 2Fh
clock_date get_date();                               // 2Ah
clock_time get_time();                               // 2Ch
version_word get_version();                          // 30h
status make_directory(const char* path);             // 39h
status remove_directory(const char* path);           // 3Ah
status change_directory(const char* path);           // 3Bh
result<uint16_t> create_file(const char* path, uint16_t attributes);  // 3Ch
result<uint16_t> open_file(const char* path, uint8_t access);         // 3Dh
status close_file(uint16_t handle);                  // 3Eh
// A file of the host opened for reading as the console reads (its UTF-8 in
// the code page): how a program takes a list the user keeps on the host.
// The machine's own service; no DOS has it.
result<uint16_t> open_host_file(const char* path);
result<uint16_t> read_file(uint16_t handle, void* buffer, uint16_t count);         // 3Fh
result<uint16_t> write_file(uint16_t handle, const void* buffer, uint16_t count);  // 40h
status delete_file(const char* path);                // 41h
result<uint32_t> seek_file(uint16_t handle, uint8_t method, int32_t offset);  // 42h
result<uint16_t> get_attributes(const char* path);   // 4300h
status set_attributes(const char* path, uint16_t attributes);  // 4301h
result<uint16_t> ioctl_removable(uint8_t drive);     // 4408h, 1 = A:; AX 0 removable, 1 fixed
result<uint16_t> ioctl_remote(uint8_t drive);        // 4409h, 1 = A:; DX device attribute word
result<void*> resident_status(const char* path);     // 44FEh: ES:DX record, when a service is resident
status get_current_directory(uint8_t drive, char* buffer64);  // 47h, 0 = current, 1 = A:
// 36h: AX sectors per cluster, BX free clusters, CX bytes per sector, DX
// clusters in all; drive 0 = current, 1 = A:. On FAT32 the counts are scaled
// to fit their words, as DOS 7.10 does (at most 2 GiB - 32 KiB).
struct disk_space {
    uint16_t sectors_per_cluster = 0, free_clusters = 0, bytes_per_sector = 0, total_clusters = 0;
};
result<disk_space> get_disk_free_space(uint8_t drive);
// 60h: the path's full form "D:\\DIR\\NAME" ("D:/NAME" for a device) in 128 bytes,
// by text alone; error 3 for a name DOS refuses or a path past its limit.
status true_name(const char* path, char* buffer128);
result<uint16_t> allocate_memory(uint16_t paragraphs);  // 48h: segment, or on refusal the largest block
status free_memory(uint16_t segment);                // 49h
result<uint16_t> resize_memory(uint16_t segment, uint16_t paragraphs);  // 4Ah: on refusal the largest size
[[noreturn]] void terminate(uint8_t return_code);    // 4Ch
status find_first(const char* path, uint16_t attributes);  // 4Eh, into the transfer area
status find_next();                                  // 4Fh, from the transfer area
far_address get_list_of_lists();                     // 52h: ES:BX
status rename_file(const char* old_path, const char* new_path);  // 56h
uint16_t get_current_psp();                          // 62h: BX

// The long-name driver's services (INT 21h function 71h) over the VFAT slots of
// a volume. Paths may name each component by its long name (compared without
// regard to case) or its short name. With the driver not loaded every one of
// them fails with error_lfn_not_loaded, as DOS without the driver answers.
constexpr uint16_t error_lfn_not_loaded = 0x7100;
constexpr unsigned long_path_size = 261;  // a full long path and its NUL

// The find-data record of 714Eh/714Fh.
struct long_find_data {
    le32 attributes;         // 00h
    le32 creation_time[2];   // 04h: DOS date and time in the low dword with SI = 1
    le32 access_time[2];     // 0Ch
    le32 write_time[2];      // 14h
    le32 size_high;          // 1Ch
    le32 size_low;           // 20h
    uint8_t reserved[8];     // 24h
    char long_name[260];     // 2Ch: the long name, or the short one when it has none
    char short_name[14];     // 130h: the short name when a long one exists, else empty
};
static_assert(sizeof(long_find_data) == 318);
static_assert(offsetof(long_find_data, long_name) == 0x2C);
static_assert(offsetof(long_find_data, short_name) == 0x130);

// 716Ch action bits (DX) and what was done (CX).
constexpr uint16_t action_open = 0x01, action_truncate = 0x02, action_create = 0x10;
enum class action_taken : uint16_t { opened = 1, created = 2, replaced = 3 };
struct opened_file {
    uint16_t handle;
    action_taken action;
};
// 7160h forms (CL).
enum class path_form : uint8_t { full = 0, short_form = 1, long_form = 2 };
// 71A0h.
constexpr uint16_t fs_case_preserved = 0x0002, fs_unicode_on_disk = 0x0004, fs_long_name_services = 0x4000;
struct volume_information {
    uint16_t flags;          // BX
    uint16_t longest_name;   // CX: 255
    uint16_t longest_path;   // DX: 260
};

status long_make_directory(const char* path);                       // 7139h
status long_remove_directory(const char* path);                     // 713Ah
status long_change_directory(const char* path);                     // 713Bh
status long_delete_file(const char* path);                          // 7141h, SI = 0: no wildcards
result<uint16_t> long_get_attributes(const char* path);             // 7143h, BL = 0
status long_set_attributes(const char* path, uint16_t attributes);  // 7143h, BL = 1
// 7147h: the current directory of the drive (0 = current, 1 = A:) in its long
// form, without drive or leading backslash, in long_path_size bytes.
status long_get_current_directory(uint8_t drive, char* buffer);
// 714Eh: CL allowed attributes, CH required ones; SI = 1 (DOS times) or 0
// (64-bit file times). Result: the search handle.
result<uint16_t> long_find_first(const char* pattern, uint8_t allowed, uint8_t required, uint16_t time_format,
                                 long_find_data* out);
status long_find_next(uint16_t handle, uint16_t time_format, long_find_data* out);  // 714Fh
status long_find_close(uint16_t handle);                                             // 71A1h
status long_rename(const char* old_path, const char* new_path);                     // 7156h
// 7160h: the full path in long_path_size bytes: full = the short-form
// directory with the rest as typed, upper case; short_form and long_form need
// the path to exist.
status long_true_name(const char* path, path_form form, char* buffer);
// 716Ch: BX access mode, CX attributes, DX action bits.
result<opened_file> long_create_open(const char* path, uint16_t mode, uint16_t attributes, uint16_t action);
// 71A0h: for a root "C:"; the file-system name ("FAT") in `name`.
result<volume_information> long_volume_information(const char* root, char* name, uint16_t name_size);

// 6601h: the active code page (BX).
uint16_t get_code_page();

// INT 25h / INT 26h: AL drive (0 = A:); CX count and DX first sector, or CX
// FFFFh and ds_bx pointing to a disk_packet. Result: carry with the error word.
status absolute_read(uint8_t drive, uint16_t cx, uint16_t dx, void* ds_bx);
status absolute_write(uint8_t drive, uint16_t cx, uint16_t dx, void* ds_bx);
// On a FAT32 drive both fail with this word, as DOS 7.10's do: such drives
// are reached through 7305h.
constexpr uint16_t error_fat32_absolute = 0x0207;

// INT 21h 7305h (from DOS 7.10): absolute read or write on any FAT width. DL
// drive (0 = current, 1 = A:), CX FFFFh, DS:BX the packet, SI bit 0 set to
// write (bits 13-15 the kind of data written, a hint). Result: carry with the
// error word. Below DOS 7.10 it fails with error 1 (no such function).
constexpr uint16_t extended_access_write = 0x0001;
status extended_absolute_access(uint8_t drive, disk_packet& packet, uint16_t si);

// The extended drive parameter block of 7302h: the DOS 4-6 block, then the
// FAT32 fields. Word fields a FAT32 volume cannot fit hold 0 (sectors per
// FAT, root entries and sector) or FFFFh (the others); the dword fields are
// whole. The free count is counted from the FAT.
struct extended_dpb {
    uint8_t drive;               // 00h: 0 = A:
    uint8_t unit;                // 01h
    le16 bytes_per_sector;       // 02h
    uint8_t cluster_mask;        // 04h: sectors per cluster - 1
    uint8_t cluster_shift;       // 05h
    le16 first_fat;              // 06h: the reserved sectors
    uint8_t fat_count;           // 08h
    le16 root_entries;           // 09h
    le16 first_data_sector;      // 0Bh
    le16 highest_cluster;        // 0Dh: clusters + 1
    le16 sectors_per_fat;        // 0Fh: 0 on FAT32
    le16 root_sector;            // 11h
    far_ptr device;              // 13h: no driver header here: 0
    uint8_t media;               // 17h
    uint8_t flags;               // 18h
    far_ptr next;                // 19h: 0, as without SI = F1A6h
    le16 next_free;              // 1Dh
    le16 free_count;             // 1Fh: low word
    le16 free_count_high;        // 21h
    le16 ext_flags;              // 23h: active FAT and mirroring, as in the BPB
    le16 fsinfo_sector;          // 25h: FFFFh for none
    le16 backup_boot_sector;     // 27h: FFFFh for none
    le32 first_data_sector32;    // 29h
    le32 highest_cluster32;      // 2Dh
    le32 sectors_per_fat32;      // 31h
    le32 root_cluster;           // 35h: 0 on FAT12/16
    le32 next_free32;            // 39h
};
static_assert(sizeof(extended_dpb) == 0x3D);
static_assert(offsetof(extended_dpb, device) == 0x13);
static_assert(offsetof(extended_dpb, next_free) == 0x1D);
static_assert(offsetof(extended_dpb, ext_flags) == 0x23);
static_assert(offsetof(extended_dpb, first_data_sector32) == 0x29);
static_assert(offsetof(extended_dpb, root_cluster) == 0x35);
static_assert(offsetof(extended_dpb, next_free32) == 0x39);
// What 7302h writes at ES:DI: the block's size, then the block.
struct extended_dpb_buffer {
    le16 size;  // 003Dh
    extended_dpb dpb;
};
static_assert(sizeof(extended_dpb_buffer) == 0x3F);

// 7302h (from DOS 7.10): DL drive (0 = current, 1 = A:), ES:DI a buffer of CX
// bytes, at least an extended_dpb_buffer (else error_bad_length); on FAT12,
// FAT16 and FAT32 drives.
status get_extended_dpb(uint8_t drive, extended_dpb_buffer* buffer, uint16_t length);

// The record of 7303h.
struct extended_free_space {
    le16 size;                     // 00h: 002Ch
    le16 level;                    // 02h: 0 in and out
    le32 sectors_per_cluster;      // 04h
    le32 bytes_per_sector;         // 08h
    le32 available_clusters;       // 0Ch
    le32 total_clusters;           // 10h
    le32 available_sectors;        // 14h
    le32 total_sectors;            // 18h: of the clusters, not the volume
    le32 available_units;          // 1Ch
    le32 total_units;              // 20h
    uint8_t reserved[8];           // 24h
};
static_assert(sizeof(extended_free_space) == 0x2C);
static_assert(offsetof(extended_free_space, available_clusters) == 0x0C);
static_assert(offsetof(extended_free_space, available_units) == 0x1C);

// 7303h (from DOS 7.10): DS:DX the drive's root ("C:\"), ES:DI a record of
// CX bytes (at least the record, else error_bad_length). As in DOS 7.x, a
// root without its drive letter fails with error_not_ready.
status get_extended_free_space(const char* root, extended_free_space* out, uint16_t length);

// Ours, offered as a disk cache offers its commit: what every drive is written
// after this reaches the disk only once everything written before it is
// there. The cache writes in any order between barriers, and all of it, made
// durable, when the program ends.
void disk_barrier();

// Ours, as a resident clock driver might offer it: wall-clock seconds since
// 1970 in the zone DOS's clock runs in (the one new entries are stamped in) to
// seconds since 1970 UTC, in 32 bits.
uint32_t local_to_unix(uint32_t local_seconds);

// Ours, offered like an IOCTL: whether the cluster chain from `cluster` on the
// drive (0 = A:) may be edited as one directory: each of its clusters reached
// by exactly one entry of the tree, none marked free in the FAT, no loop; a
// root (cluster 0 or 1) always may. Carry clear: the answer, and when it is
// false `finding` holds what was found ("cluster 37 of C:\DIRA is marked free
// in the FAT"). Carry set: no such drive, or no volume it can serve.
result<bool> check_directory_chain(uint8_t drive, uint32_t cluster, char* finding, size_t finding_size);

// Ours, the same question for a run that edits the directory and allocates
// nothing, answered from the chain's own FAT entries (every copy) and its
// first sector, without mapping the tree: no cluster past the end or marked
// free, no loop, the copies agreeing, "." naming the directory and a ".."
// beside it naming `parent` (0 or 1: a root; any_parent: not asked). A cluster shared
// with an entry elsewhere whose data did not overwrite it is not seen. Carry
// set also when the first sector cannot be read.
constexpr uint32_t any_parent = 0xFFFFFFFF;
result<bool> check_edited_directory(uint8_t drive, uint32_t cluster, uint32_t parent, char* finding,
                                    size_t finding_size);

// The reason behind the last failed service.
fault last_fault();

// Conventional memory: host address of segment:offset, null outside memory.
uint8_t* linear_address(far_address address);
inline uint8_t* linear_address(uint16_t segment, uint16_t offset) {
    return linear_address(far_address{segment, offset});
}
inline uint8_t* linear_address(const far_ptr& p) {
    return linear_address(far_address{p.segment, p.offset});
}
// Segment of a host address inside conventional memory (offset 0 assumed), or 0.
uint16_t segment_of(const void* address);
// The segment of the allocated memory block that holds a host address, or 0:
// what the segment half of a far pointer into a block tells on DOS.
uint16_t block_segment_of(const void* address);

}  // namespace dos
