// Directory and FAT sectors that the walk keeps from one question to the
// next, and the entries its searches found, for programs that change
// nothing on their drives while they ask.
#include <cstring>

#include "filestatus/status_core.hpp"
#include "platform/fat_format.hpp"

namespace {
// Runs of sectors as the walk reads them: a directory chunk or a FAT window,
// each known by its drive, first sector and count. Four ways a set, the
// least recently used run replaced, so the run a question has just read
// outlives the next read of that question.
constexpr unsigned kept_sets = 32, kept_ways = 4;
constexpr unsigned longest_run = max_window_sectors > chunk_sectors ? max_window_sectors : chunk_sectors;

struct kept_run {
    uint32_t first_sector = 0;
    uint16_t drive = 0;
    uint16_t count = 0;  // 0: empty
    uint64_t used = 0;
};
kept_run runs[kept_sets * kept_ways];
uint8_t kept_data[kept_sets * kept_ways][longest_run * dos::sector_size];
uint64_t use_clock;
bool keeping;

// A search of a directory for an 11-byte name finds the same entry as long
// as the directory's sectors stay the same. A directory is known by its
// drive and extents: its first sector, extent count and sectors tell one
// chain from another (a root of no sectors from the cluster after it).
// Direct-mapped and small, so that the directories a list of paths passes
// through again and again stay in the processor's cache.
struct kept_entry {
    uint32_t first_sector = 0;
    uint32_t sectors = 0;
    uint16_t drive = 0;
    uint16_t extent_count = 0;  // 0: empty
    uint8_t name[11] = {};
    dos::dir_entry entry;
};
constexpr unsigned kept_entry_count = 256;
kept_entry entries[kept_entry_count];

bool kept_drive(const drive_info& d) { return keeping && !(d.flags & DI_REMOVABLE); }

kept_entry& entry_slot(const file_status& directory, const uint8_t name[11]) {
    uint64_t head;
    uint32_t tail;
    std::memcpy(&head, name, sizeof head);
    std::memcpy(&tail, name + 7, sizeof tail);
    uint64_t key = head ^ (uint64_t(tail) << 29) ^ (uint64_t(extent_at(directory, 0).first_sector) << 8) ^
                   current_drive_info->drive;
    return entries[(key * 0x9E3779B97F4A7C15u) >> 56];
}
static_assert(kept_entry_count == 256, "entry_slot keeps the top 8 bits of the hash");

bool same_search(const kept_entry& kept, const file_status& directory, const uint8_t name[11]) {
    return kept.extent_count == directory.extent_count && kept.drive == current_drive_info->drive &&
           kept.first_sector == extent_at(directory, 0).first_sector &&
           kept.sectors == directory.sectors && std::memcmp(kept.name, name, sizeof kept.name) == 0;
}

unsigned set_of(uint16_t drive, uint32_t first_sector) {
    return ((first_sector ^ uint32_t(drive) << 27) * 2654435761u) >> 27;
}
static_assert(kept_sets == 32, "set_of keeps the top 5 bits of the hash");
}  // namespace

void keep_walk_sectors(bool on) {
    keeping = on;
    forget_kept_sectors();
}

void forget_kept_sectors(int drive) {
    for (kept_run& run : runs)
        if (drive < 0 || run.drive == drive) run = {};
    for (kept_entry& kept : entries)
        if (drive < 0 || kept.drive == drive) kept = {};
    forget_directory_names(drive);
}

bool walk_keeps_sectors() { return kept_drive(*current_drive_info); }

const dos::dir_entry* kept_search(const file_status& directory, const uint8_t name[11]) {
    if (!kept_drive(*current_drive_info) || directory.extent_count == 0) return nullptr;
    const kept_entry& kept = entry_slot(directory, name);
    return same_search(kept, directory, name) ? &kept.entry : nullptr;
}

void keep_search(const file_status& directory, const uint8_t name[11], const dos::dir_entry& found) {
    if (!kept_drive(*current_drive_info) || directory.extent_count == 0) return;
    kept_entry& kept = entry_slot(directory, name);
    kept.first_sector = extent_at(directory, 0).first_sector;
    kept.sectors = directory.sectors;
    kept.drive = current_drive_info->drive;
    kept.extent_count = directory.extent_count;
    std::memcpy(kept.name, name, sizeof kept.name);
    kept.entry = found;
}

const uint8_t* walk_read(uint32_t first_sector, uint16_t count, uint8_t* buffer) {
    const drive_info& d = *current_drive_info;
    // Other media may be in a removable drive at any question; only a fixed
    // drive is sure to hold what was read from it.
    if (!kept_drive(d) || count > longest_run)
        return sector_read(d.drive, first_sector, count, buffer) == 0 ? buffer : nullptr;
    kept_run* set = &runs[set_of(d.drive, first_sector) * kept_ways];
    kept_run* oldest = set;
    for (unsigned way = 0; way < kept_ways; ++way) {
        kept_run& run = set[way];
        if (run.count == count && run.first_sector == first_sector && run.drive == d.drive) {
            run.used = ++use_clock;
            return kept_data[&run - runs];
        }
        if (run.used < oldest->used) oldest = &run;
    }
    uint8_t* data = kept_data[oldest - runs];
    // A failed read is not kept: the next question asks the drive again.
    oldest->count = 0;
    if (sector_read(d.drive, first_sector, count, data) != 0) return nullptr;
    *oldest = {first_sector, d.drive, count, ++use_clock};
    return data;
}
