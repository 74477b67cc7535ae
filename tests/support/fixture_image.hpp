// In-memory FAT12/FAT16 volumes laid out cluster by cluster, so a test can
// build exactly the directory tree, chains and damage it needs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fixture {

struct volume_layout {
    int fat_bits = 16;
    uint8_t sectors_per_cluster = 4;
    uint16_t reserved_sectors = 1;
    uint8_t fat_count = 2;
    uint16_t root_entries = 512;
    uint32_t total_sectors = 65536;
    uint16_t sectors_per_fat = 0;  // 0: just large enough to map every cluster
    uint8_t media = 0xF8;
    uint32_t hidden_sectors = 0;
    std::string volume_label = "";  // as given, blank padded; also a root label entry
    uint32_t serial = 0x12345678;
    uint16_t sectors_per_track = 63;
    uint16_t heads = 255;
};

volume_layout floppy_1440k();
// Picks the smallest cluster size that keeps the count within FAT16 limits;
// needs at least about 4200 sectors to stay FAT16.
volume_layout disk_fat16(uint32_t total_sectors);

uint16_t dos_date(int year, int month, int day);
uint16_t dos_time(int hour, int minute, int second);
// Seconds since 1970 of a DOS date and time read 7 hours behind UTC (DOS_TZ=MST7,
// as the tests run), worked out apart from the code under test.
uint32_t mst7_seconds(uint16_t time, uint16_t date);
inline constexpr uint16_t default_date = ((1990 - 1980) << 9) | (6 << 5) | 15;
inline constexpr uint16_t default_time = (12 << 11) | (30 << 5) | (10 / 2);

inline constexpr uint8_t attr_read_only = 0x01;
inline constexpr uint8_t attr_hidden = 0x02;
inline constexpr uint8_t attr_system = 0x04;
inline constexpr uint8_t attr_label = 0x08;
inline constexpr uint8_t attr_directory = 0x10;
inline constexpr uint8_t attr_archive = 0x20;
inline constexpr uint8_t attr_long_name = 0x0F;

// Directory-entry form of a name:
//  - "." and ".." give the dot entries;
//  - exactly 11 characters without a '.' are taken verbatim (no case change),
//    so a test can write lower case, embedded blanks or a leading 05h;
//  - otherwise "BASE.EXT": split at the first '.', ASCII letters upper-cased,
//    base at most 8 and extension at most 3 characters, blank padded.
// Anything else throws std::invalid_argument.
std::array<uint8_t, 11> fcb(std::string_view name);

// "1.$!$", "1A.$!$": the short name the long-name index gives entry n.
std::string short_index_name(unsigned n);

struct entry {
    std::array<uint8_t, 11> name{};
    uint8_t attr = attr_archive;
    uint16_t time = default_time;
    uint16_t date = default_date;
    uint16_t first_cluster = 0;
    uint32_t size = 0;
};

struct location {
    uint32_t sector;  // absolute sector within the volume
    int index;        // 0..15 within that sector
};

// A partition table slot with nothing behind it but its table entry.
struct extra_partition {
    int slot;  // 1..4
    uint8_t type;
    uint32_t start_lba;
    uint32_t sectors;
};

class volume_image {
public:
    explicit volume_image(const volume_layout& layout);

    std::vector<uint8_t>& bytes() { return image_; }
    const std::vector<uint8_t>& bytes() const { return image_; }
    const volume_layout& layout() const { return layout_; }

    uint32_t first_fat_sector() const { return layout_.reserved_sectors; }
    uint32_t root_start() const { return first_fat_sector() + layout_.fat_count * layout_.sectors_per_fat; }
    uint32_t root_sectors() const { return (layout_.root_entries * 32u + 511) / 512; }
    uint32_t data_start() const { return root_start() + root_sectors(); }
    uint32_t cluster_sector(uint16_t cluster) const;
    uint32_t cluster_count() const { return cluster_count_; }
    uint32_t bytes_per_cluster() const { return layout_.sectors_per_cluster * 512u; }
    uint8_t* sector(uint32_t s);

    void set_fat(uint16_t cluster, uint16_t value);  // every FAT copy
    void set_fat_copy(int copy, uint16_t cluster, uint16_t value);
    uint16_t get_fat(uint16_t cluster, int copy = 0) const;
    uint16_t end_of_chain() const { return layout_.fat_bits == 12 ? 0xFFF : 0xFFFF; }
    bool is_end_of_chain(uint16_t value) const;
    void link_chain(const std::vector<uint16_t>& clusters);

    // Lowest clusters neither handed out nor given a FAT value, ascending.
    std::vector<uint16_t> allocate(size_t count);

    // First free (00h or E5h) slot; a full subdirectory grows by one cluster,
    // a full root throws std::runtime_error.
    location add_entry(uint16_t dir_cluster, const entry& e);
    location add_raw_entry(uint16_t dir_cluster, const uint8_t raw[32]);
    uint8_t* entry_bytes(location at);

    uint16_t add_directory(uint16_t parent, std::string_view name, std::vector<uint16_t> clusters = {});
    // No clusters for empty content unless given; given clusters must hold it.
    uint16_t add_file(uint16_t parent, std::string_view name, std::string_view content,
                      uint8_t attr = attr_archive, std::vector<uint16_t> clusters = {});
    // ASCII long name; its slots sit directly before the short entry.
    uint16_t add_file_with_vfat_name(uint16_t parent, std::string_view short_name,
                                     std::string_view long_name, std::string_view content);
    // "$!$INDEX.$!$": a 32-byte header holding the count, then one 32-byte
    // zero-padded record per name (stored as given).
    uint16_t add_index_file(uint16_t dir, const std::vector<std::string>& long_names,
                            int16_t header_count_override = -1);

    void write_to(const std::string& path) const;
    // partition_type 0: 01h for FAT12, 04h below 65536 sectors, else 06h.
    // partition_sectors 0: exactly the volume. mtools 4.0.32 refuses a volume
    // that fills its partition exactly, so tests reading it through mtools
    // give the partition some slack.
    void write_partitioned(const std::string& path, uint32_t start_lba = 63, uint8_t partition_type = 0,
                           int slot = 1, std::vector<extra_partition> others = {},
                           uint32_t partition_sectors = 0) const;

private:
    std::vector<uint16_t> chain_of(uint16_t first) const;
    std::vector<location> directory_slots(uint16_t dir_cluster) const;
    std::vector<location> free_run(uint16_t dir_cluster, size_t count);
    void write_content(const std::vector<uint16_t>& clusters, std::string_view content);
    void claim(const std::vector<uint16_t>& clusters);
    void check_cluster(uint16_t cluster) const;

    volume_layout layout_;
    uint32_t cluster_count_ = 0;
    std::vector<uint8_t> image_;
    std::vector<bool> claimed_;
};

}  // namespace fixture
