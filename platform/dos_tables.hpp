// DOS's own tables as they lie in conventional memory: the PSP with its job
// file table, the List of Lists and the system-file-table blocks.
#pragma once
#include <cstddef>
#include <cstdint>

#include "le.hpp"

namespace dos {

constexpr unsigned job_file_table_size = 20;
constexpr uint8_t jft_free = 0xFF;

struct program_segment_prefix {
    uint8_t int20[2];
    le16 memory_top;
    uint8_t unused1[0x14];
    uint8_t job_file_table[job_file_table_size];  // 18h
    le16 environment;                          // 2Ch
    far_ptr stack;                             // 2Eh
    le16 jft_size;                             // 32h
    far_ptr jft;                               // 34h
    far_ptr previous_psp;                      // 38h
    uint8_t unused2[0x44];
    uint8_t command_tail[0x80];  // 80h: also the default transfer area
};
static_assert(sizeof(program_segment_prefix) == 256);
static_assert(offsetof(program_segment_prefix, job_file_table) == 0x18);
static_assert(offsetof(program_segment_prefix, jft_size) == 0x32);
static_assert(offsetof(program_segment_prefix, jft) == 0x34);
static_assert(offsetof(program_segment_prefix, command_tail) == 0x80);

struct list_of_lists {
    far_ptr first_dpb;          // 00h
    far_ptr first_sft;          // 04h
    far_ptr clock_device;       // 08h
    far_ptr console_device;     // 0Ch
    le16 max_sector_bytes;      // 10h
    far_ptr disk_buffers;       // 12h
    far_ptr current_directories;  // 16h
    far_ptr fcb_tables;         // 1Ah
    le16 protected_fcbs;        // 1Eh
    uint8_t block_devices;      // 20h
    uint8_t last_drive;         // 21h
    uint8_t rest[0x1E];
};
static_assert(sizeof(list_of_lists) == 0x40);
static_assert(offsetof(list_of_lists, first_sft) == 0x04);
static_assert(offsetof(list_of_lists, block_devices) == 0x20);

struct sft_block_header {
    far_ptr next;  // offset FFFFh in the last block
    le16 count;
};
static_assert(sizeof(sft_block_header) == 6);
constexpr uint16_t sft_chain_end = 0xFFFF;

// The part of a system-file-table entry that both layouts share.
struct sft_entry_head {
    le16 handle_count;     // 00h: 0 when free
    le16 open_mode;        // 02h
    uint8_t attribute;     // 04h
    le16 device_info;      // 05h: bit 7 character device, else bits 0-5 drive
    far_ptr device;        // 07h
    le16 first_cluster;    // 0Bh
    le16 time;             // 0Dh
    le16 date;             // 0Fh
    le32 size;             // 11h
    le32 position;         // 15h
    le16 relative_cluster;  // 19h
    uint8_t directory_location[5];  // 1Bh: entry's sector and index, per layout
    uint8_t name[11];       // 20h: fcb form
};
static_assert(sizeof(sft_entry_head) == 0x2B);
static_assert(offsetof(sft_entry_head, device_info) == 0x05);
static_assert(offsetof(sft_entry_head, first_cluster) == 0x0B);
static_assert(offsetof(sft_entry_head, size) == 0x11);
static_assert(offsetof(sft_entry_head, name) == 0x20);

constexpr unsigned sft_entry_size_dos3 = 53;  // major versions below 4
constexpr unsigned sft_entry_size_dos4 = 59;
// Owner PSP segment: 31h in both layouts.
constexpr unsigned sft_owner_psp_offset = 0x31;

constexpr uint16_t device_info_character = 0x0080;
constexpr uint16_t device_info_drive_mask = 0x003F;

constexpr unsigned sft_first_block_entries = 5;
constexpr unsigned sft_second_block_entries = 20;

}  // namespace dos
