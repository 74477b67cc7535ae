// A small reader of FAT12/FAT16/FAT32 volumes of its own, for the fuzz targets'
// property checks: which sectors hold which directory, by both walks that
// read the volume (the volume driver's and the status library's), so that a
// write can be judged without asking the code under test.
#pragma once
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sparse_image.hpp"

namespace fuzz {

// Volume sectors as they stood before a run, or stand after it.
class sector_source {
public:
    virtual ~sector_source() = default;
    // Null past the end of the file.
    virtual const uint8_t* sector(uint32_t volume_sector) = 0;
    // The first sector from `from` on that may hold anything but zeros.
    virtual uint32_t next_nonzero(uint32_t from) { return from; }
};

// What the model declared.
class model_source : public sector_source {
public:
    explicit model_source(const sparse_image& image) : image_(image) {}
    const uint8_t* sector(uint32_t volume_sector) override;
    uint32_t next_nonzero(uint32_t from) override;

private:
    const sparse_image& image_;
    uint32_t last_sector_ = UINT32_MAX;
    const uint8_t* last_bytes_ = nullptr;
};

// What the file holds now.
class file_source : public sector_source {
public:
    explicit file_source(const sparse_image& image) : image_(image) {}
    const uint8_t* sector(uint32_t volume_sector) override;

private:
    const sparse_image& image_;
    std::unordered_map<uint32_t, sector_data> cache_;
};

struct volume_view {
    bool usable = false;       // the volume driver would serve it
    bool unambiguous = false;  // and the status library lays it out the same way
    uint32_t total = 0, reserved = 0, fat_count = 0, sectors_per_fat = 0, root_entries = 0;
    uint32_t root_start = 0, root_sectors = 0, data_start = 0, sectors_per_cluster = 0;
    uint32_t cluster_limit = 0;  // the driver's highest cluster + 1
    int fat_bits = 12;
    uint32_t readable = 0;  // volume sectors the file holds
    // FAT32.
    uint32_t root_cluster = 0, fsinfo_sector = 0, backup_boot_sector = 0, active_fat = 0;
    bool mirrored = true;
    // The copy the walks read.
    uint32_t read_fat() const { return fat_bits == 32 ? active_fat : 0; }
    uint32_t fat_start(uint32_t copy) const { return reserved + copy * sectors_per_fat; }
    int64_t cluster_sector(int64_t cluster) const { return int64_t(data_start) + (cluster - 2) * sectors_per_cluster; }
};
volume_view view_volume(const uint8_t* boot_sector, uint32_t readable);

// Runs of sectors.
class sector_set {
public:
    void add(int64_t first, uint32_t count);
    bool contains(uint32_t sector) const;
    const std::vector<std::pair<uint32_t, uint32_t>>& runs() const { return runs_; }

private:
    std::vector<std::pair<uint32_t, uint32_t>> runs_;  // first, count; merged on demand
    mutable bool sorted_ = true;
    mutable std::vector<std::pair<uint32_t, uint32_t>> merged_;
};

constexpr uint32_t root_cluster = 0;  // stands for the root directory in cluster lists

class volume_reader {
public:
    volume_reader(const volume_view& view, sector_source& source) : view_(view), source_(source) {}

    // An entry of a FAT copy, at its place on the disk; false past the FAT or
    // the file. FAT32 entries without their top 4 bits unless `raw`.
    bool fat_entry(uint32_t copy, uint32_t cluster, uint32_t& value, bool raw = false);
    // Adds the sectors of the directory at `cluster` (root_cluster: the root).
    // False when the walk ran past its budget: the answer is then unknown.
    bool add_directory(uint32_t cluster, sector_set& out);
    // First clusters of the directory entries named `name` (11 bytes) in
    // those sectors, with their high words on FAT32; entries with cluster 0
    // or 1 count as the root.
    bool find_directories(const sector_set& sectors, const uint8_t name[11], std::vector<uint32_t>& clusters);
    // Every directory the tree reaches from the root.
    bool add_tree(sector_set& out);

private:
    bool library_entry(uint32_t cluster, uint32_t& value);
    bool spend(uint64_t steps);

    const volume_view& view_;
    sector_source& source_;
    uint64_t budget_ = 4u << 20;
    uint32_t readable_window_ = UINT32_MAX;
};

// The 11-byte directory form of a plain 8.3 component, or false when the
// component is not one that every reader takes the same way.
// An entry's whole first cluster: the high word at 14h on FAT32.
uint32_t entry_cluster(const volume_view& v, const uint8_t* entry);

bool plain_component(const char* begin, const char* end, uint8_t name[11]);

}  // namespace fuzz
