// A FAT volume of any size described by a few bytes: a template geometry,
// then records that set sector bytes, FAT chains and directory entries, and
// the words a target hands to the code under test. Sectors that no record
// sets read as zero, so a 2 GiB volume costs what its records cost.
//
// Input layout:
//   byte 0  template geometry (modulo the table)
//   byte 1  file size: 0 the volume exactly; 1..127 that many sectors more;
//           128..255 shorter, (256 - b) / 128 of the volume
//   byte 2  machine: bits 0-2 DOS version (6.22, 3.30, 4.0, 5.0, 3.0, 7.10,
//           2.11, 3.10), bits 3-4 memory (600K, 128K, 32K, 8K), 20h read-only,
//           40h removable, 80h behind a partition table at sector 63
//   then records, each a tag byte and its fields, little-endian; a record
//   cut short by the end of the input is dropped. Tags D8h-DFh are the
//   wide records (kind = record_kinds + (tag & 7) % wide_kinds); every other
//   tag is kind tag % record_kinds, as before there were wide ones, so the
//   kept inputs mean what they meant.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace fuzz {

constexpr unsigned sector_bytes = 512;
using sector_data = std::array<uint8_t, sector_bytes>;

enum record_kind : uint8_t {
    record_patch,     // u32 sector, u16 offset, u16 length, bytes (may run on into later sectors)
    record_geometry,  // u8 spc, u16 reserved, u8 fats, u16 root entries, u32 total, u16 spf (0: fit), u8 media
    record_chain,     // u16 first, u16 count, u16 last value (0: end of chain): first -> first+1 -> ...
    record_fat,       // u16 cluster, u16 value
    record_entry,     // u16 directory cluster (0 root), u16 index, 11 name bytes, u8 attr, u16 cluster, u32 size
    record_repeat,    // u32 from, u32 to, u16 count: copies of sector `from` as it stands
    record_word,      // u8 length, bytes
    record_param,     // u16
    record_kinds,
    // FAT32: u8 spc, u16 reserved, u8 fats, u32 total, u32 spf (0: fit), u16 ext flags,
    // u32 root cluster, u16 FSInfo sector, u16 backup boot sector, u32 free count, u32 next free, u8 media
    record_geometry32 = record_kinds,
    record_chain32,  // u32 first, u32 count, u32 last value (0: end of chain)
    record_fat32,    // u32 cluster, u32 value as stored (top 4 bits too)
    record_entry32,  // u32 directory cluster (0 root), u16 index, 11 name bytes, u8 attr, u32 cluster, u32 size
    // u8 scheme (partition_scheme), u8 slot, u8 type, u8 partition= passed (0 none), u32 start sector
    record_table,
    record_end
};
constexpr unsigned wide_kinds = record_end - record_kinds;
constexpr uint8_t wide_tag = 0xD8;

// Where the volume lies in the file.
enum partition_scheme : uint8_t {
    scheme_mbr,          // MBR primary `slot` (0-3)
    scheme_gpt,          // protective MBR, GPT header at LBA 1 and its backup at the end; entry `slot`
    scheme_gpt_damaged,  // the same with the primary header's CRC broken
    scheme_logical,      // logical partition `slot` + 1 of an extended chain in primary 1
    scheme_offset,       // no table: the drive is mapped at the volume's byte offset
    scheme_count
};

// What a boot sector of the template says; the model lays its helpers out
// by it, whatever patches later do to the boot sector itself.
struct geometry {
    uint8_t sectors_per_cluster = 1;
    uint16_t reserved_sectors = 1;
    uint8_t fat_count = 2;
    uint16_t root_entries = 512;
    uint32_t total_sectors = 2880;
    uint32_t sectors_per_fat = 0;  // 0: just large enough
    uint8_t media = 0xF8;
    // FAT32: the 32-bit FAT size, no root area, a root chain.
    bool fat32 = false;
    uint16_t ext_flags = 0;  // 80h: one FAT in use, the low bits its number
    uint32_t root_cluster = 2;
    uint16_t fsinfo_sector = 1, backup_boot_sector = 6;
    uint32_t free_count = 0xFFFFFFFF, next_free = 0xFFFFFFFF;  // free_count_counted: the model counts

    uint32_t root_sectors() const {
        return fat32 ? 0 : (uint32_t(root_entries) * 32 + sector_bytes - 1) / sector_bytes;
    }
    uint32_t root_start() const { return reserved_sectors + uint32_t(fat_count) * sectors_per_fat; }
    uint32_t data_start() const { return root_start() + root_sectors(); }
    uint32_t cluster_count() const;
    // The driver's highest cluster + 1: the count, what the FAT holds, the width's limit.
    uint32_t cluster_limit() const;
    int fat_bits() const;  // 32 when fat32, else 16 from 4085 clusters up, as fsck.fat counts
    // First sector of a cluster; clusters 0 and 1 fall before the data area.
    int64_t cluster_sector(uint32_t cluster) const;
};

struct machine_choice {
    uint8_t major = 6, minor = 22;
    uint32_t memory_bytes = 600 * 1024;
    bool read_only = false, removable = false, partitioned = false;
};

// FSInfo free count the model replaces by the active FAT's true count.
constexpr uint32_t free_count_counted = 0xFFFFFFFE;

struct table_choice {
    partition_scheme scheme = scheme_mbr;
    uint8_t slot = 0, type = 0;
    uint8_t passed = 0;  // partition=N given to the drive; 0 none
    uint32_t start = 63;
};

// Volume and file sizes the model allows: 65535 clusters of 64 sectors and
// the FATs and root in front of them (FAT32: half a million clusters of 8 sectors).
constexpr uint32_t max_volume_sectors = 4200000;
constexpr uint32_t partition_start = 63;
constexpr uint32_t max_partition_start = 1u << 20;
constexpr size_t max_words = 8, max_params = 8;
// FAT entries one input may set over all copies: a FAT16 chain through
// every cluster in two copies, not one through 255 copies.
constexpr uint32_t max_fat_entries = 1u << 18;

class sparse_image {
public:
    // False when the input is too short to say anything.
    bool parse(const uint8_t* data, size_t size);
    // Gives back everything the last input took, so that each input's host
    // allocations balance (libFuzzer takes an imbalance for a leak).
    void clear();

    const geometry& layout() const { return geometry_; }
    const machine_choice& machine() const { return machine_; }
    const table_choice& table() const { return table_; }
    // What the drive is mapped with: partition=N, offset=BYTES.
    int partition_passed() const { return machine_.partitioned ? table_.passed : 0; }
    uint64_t offset_passed() const {
        return machine_.partitioned && table_.scheme == scheme_offset ? uint64_t(table_.start) * sector_bytes : 0;
    }
    const std::vector<std::string>& words() const { return words_; }
    uint16_t param(size_t i, uint16_t fallback = 0) const { return i < params_.size() ? params_[i] : fallback; }

    // Where the volume starts in the file, and the file's length, in sectors.
    uint32_t volume_offset() const { return machine_.partitioned ? table_.start : 0; }
    uint32_t file_sectors() const { return file_sectors_; }
    // Declared bytes of a sector of the file (zero where nothing was set).
    const uint8_t* file_sector(uint32_t sector) const;
    const std::map<uint32_t, sector_data>& volume_sectors() const { return sectors_; }

    // Writes the file (sparse) into a memory file; "/proc/self/fd/N", or ""
    // when the host refuses.
    std::string materialise();
    // Sectors of the file whose bytes now differ from what was declared,
    // ascending. Only the file's data pages are read.
    std::vector<uint32_t> changed_sectors() const;
    // The bytes a sector of the file holds now; false past its end.
    bool read_back(uint32_t sector, uint8_t* out) const;

private:
    uint8_t* touch(uint32_t volume_sector);
    void apply_boot_sector();
    void apply_table();
    void count_free();
    bool set_fat_entry(uint32_t copy, uint32_t cluster, uint32_t value);
    // first -> first + 1 -> ... -> last_value (0: the end mark), in every copy.
    void set_chain(uint32_t first, uint32_t count, uint32_t last_value);
    void set_entry(uint32_t directory, uint16_t index, const uint8_t* name, uint8_t attribute, uint32_t cluster,
                   uint32_t size);

    geometry geometry_;
    int fat_bits_ = 12;
    machine_choice machine_;
    table_choice table_;
    uint32_t file_sectors_ = 0;
    std::map<uint32_t, sector_data> sectors_;  // volume sector -> bytes
    std::map<uint32_t, sector_data> outside_;  // file sectors of the partition table
    std::vector<std::string> words_;
    std::vector<uint16_t> params_;
    uint32_t budget_ = 0;
    uint32_t fat_entries_left_ = max_fat_entries;
    uint32_t last_touched_ = UINT32_MAX;
    uint8_t* last_bytes_ = nullptr;
};

// Builds model inputs: the seed maker writes its seeds with this.
class model_writer {
public:
    model_writer(uint8_t template_index, uint8_t size_mode = 0, uint8_t machine_byte = 0);
    model_writer& geometry(const fuzz::geometry& g);
    model_writer& patch(uint32_t sector, uint16_t offset, const uint8_t* bytes, uint16_t length);
    model_writer& chain(uint16_t first, uint16_t count, uint16_t last_value = 0);
    model_writer& fat(uint16_t cluster, uint16_t value);
    model_writer& entry(uint16_t directory_cluster, uint16_t index, const char name11[11], uint8_t attribute,
                        uint16_t cluster, uint32_t size);
    model_writer& repeat(uint32_t from, uint32_t to, uint16_t count);
    model_writer& geometry32(const fuzz::geometry& g);
    model_writer& chain32(uint32_t first, uint32_t count, uint32_t last_value = 0);
    model_writer& fat32(uint32_t cluster, uint32_t value);
    model_writer& entry32(uint32_t directory_cluster, uint16_t index, const char name11[11], uint8_t attribute,
                          uint32_t cluster, uint32_t size);
    model_writer& table(partition_scheme scheme, uint8_t slot, uint8_t type, uint8_t passed, uint32_t start);
    model_writer& word(const std::string& text);
    model_writer& param(uint16_t value);
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    void put16(uint16_t v);
    void put32(uint32_t v);
    std::vector<uint8_t> bytes_;
};

// The template table, so that seeds can name their geometry by index.
const geometry& template_geometry(uint8_t index);
size_t template_count();
// sectors_per_fat resolved as the model resolves 0.
geometry fitted(geometry g);

}  // namespace fuzz
