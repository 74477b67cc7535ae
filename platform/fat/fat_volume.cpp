// The volume driver's view of the boot sector and the FAT: geometry, entries
// of every FAT copy, cluster allocation.
#include <cstring>
#include <string>

#include "volume.hpp"

namespace dos::internal {

uint16_t end_of_chain(const volume& v) { return v.fat_bits == 16 ? fat16_end : fat12_end; }

uint32_t cluster_first_sector(const volume& v, uint16_t cluster) {
    return v.data_start + uint32_t(cluster - 2) * v.sectors_per_cluster;
}

bool mount_volume(fat_drive& d) {
    volume& v = d.fat;
    v = volume{};
    // A new run: what the tree reached in an earlier one says nothing now.
    forget_cluster_map(d);
    d.unwritten.clear();
    d.unwritten_list.clear();
    d.loose_writes = false;
    boot_sector boot;
    if (d.device.read(0, 1, &boot) != 0) return false;
    const fat_geometry g = derive_geometry(boot);
    v.sectors_per_cluster = boot.sectors_per_cluster;
    v.reserved_sectors = boot.reserved_sectors;
    v.fat_count = boot.fat_count;
    v.root_entries = boot.root_entries;
    v.total_sectors = g.total_sectors;
    v.sectors_per_fat = boot.sectors_per_fat;
    v.media = boot.media;
    // Nothing past the volume is ever written, whatever the image holds.
    d.device.limit_writes(v.total_sectors);

    uint8_t spc = v.sectors_per_cluster;
    bool power_of_two = spc != 0 && (spc & (spc - 1)) == 0;
    if (boot.bytes_per_sector != sector_size || !power_of_two || v.reserved_sectors == 0 ||
        v.fat_count == 0 || v.root_entries == 0 || v.sectors_per_fat == 0)
        return false;
    v.first_fat = g.first_fat;
    v.root_start = g.root_start;
    v.root_sectors = g.root_sectors;
    v.data_start = g.data_start;
    if (v.data_start >= v.total_sectors) return false;
    v.fat_bits = g.fat_bits;
    uint32_t limit = g.cluster_limit();
    uint32_t fat_holds = v.fat_bits == 16 ? uint32_t(v.sectors_per_fat) * sector_size / 2
                                          : uint32_t(v.sectors_per_fat) * sector_size * 2 / 3;
    uint32_t highest_usable = v.fat_bits == 16 ? 0xFFF0 : 0xFF0;
    if (limit > fat_holds) limit = fat_holds;
    if (limit > highest_usable) limit = highest_usable;
    if (limit <= 2) return false;
    v.cluster_limit = limit;
    v.usable = true;
    return true;
}

namespace {
enum : uint8_t { settled = 0, fresh_cluster = 1, freed_cluster = 2 };

// What the driver knows of clusters it allocated or freed holds only until
// the image is written out; then the disk has caught up.
uint8_t unwritten_state(fat_drive& d, uint16_t cluster) {
    if (d.unwritten_as_of != d.device.write_outs()) {
        for (uint16_t c : d.unwritten_list) d.unwritten[c] = settled;
        d.unwritten_list.clear();
        d.unwritten_as_of = d.device.write_outs();
    }
    return cluster < d.unwritten.size() ? d.unwritten[cluster] : uint8_t(settled);
}

void set_unwritten(fat_drive& d, uint16_t cluster, uint8_t state) {
    unwritten_state(d, cluster);
    if (d.unwritten.size() < d.fat.cluster_limit) d.unwritten.resize(d.fat.cluster_limit, settled);
    if (cluster >= d.unwritten.size()) return;
    if (d.unwritten[cluster] == settled) d.unwritten_list.push_back(cluster);
    d.unwritten[cluster] = state;
}

image_device::order order_for(fat_drive& d, bool fresh) {
    if (fresh) {
        d.loose_writes = true;
        return image_device::order::any_time;
    }
    // Whatever this write makes reachable is on the disk before it; other
    // ordered writes before it need not be.
    if (d.loose_writes) {
        d.device.barrier_after_any_time();
        d.loose_writes = false;
    }
    return image_device::order::after_barrier;
}

uint16_t ordered_write(fat_drive& d, uint32_t sector, uint32_t count, const void* buffer, bool fresh) {
    return d.device.write(sector, count, buffer, order_for(d, fresh));
}
}  // namespace

bool is_fresh(fat_drive& d, uint16_t cluster) { return unwritten_state(d, cluster) == fresh_cluster; }

void volume_barrier(fat_drive& d) {
    d.device.barrier();
    d.loose_writes = false;
}

bool sector_is_fresh(fat_drive& d, uint32_t sector, uint32_t count) {
    const volume& v = d.fat;
    if (sector < v.data_start || v.sectors_per_cluster == 0 || count == 0) return false;
    uint32_t cluster = (sector - v.data_start) / v.sectors_per_cluster + 2;
    uint32_t last = (sector + count - 1 - v.data_start) / v.sectors_per_cluster + 2;
    return cluster == last && cluster < v.cluster_limit && is_fresh(d, uint16_t(cluster));
}

uint16_t volume_write(fat_drive& d, uint32_t sector, uint32_t count, const void* buffer, bool raw) {
    return ordered_write(d, sector, count, buffer, !raw && sector_is_fresh(d, sector, count));
}

namespace {
// Byte offset of a cluster's entry inside one FAT copy.
uint32_t entry_offset(const volume& v, uint16_t cluster) {
    return v.fat_bits == 16 ? uint32_t(cluster) * 2 : uint32_t(cluster) * 3 / 2;
}

// Reads the two bytes of an entry, which may straddle two sectors (FAT12).
bool read_pair(fat_drive& d, uint32_t fat_start, uint32_t offset, uint8_t pair[2]) {
    uint8_t sector[2 * sector_size];
    uint32_t first = offset / sector_size;
    uint32_t within = offset % sector_size;
    uint32_t count = within == sector_size - 1 ? 2 : 1;
    if (first + count > d.fat.sectors_per_fat) return false;
    if (d.device.read(fat_start + first, count, sector) != 0) return false;
    pair[0] = sector[within];
    pair[1] = sector[within + 1];
    return true;
}

bool write_pair(fat_drive& d, uint32_t fat_start, uint32_t offset, const uint8_t pair[2], bool fresh) {
    uint8_t sector[2 * sector_size];
    uint32_t first = offset / sector_size;
    uint32_t within = offset % sector_size;
    uint32_t count = within == sector_size - 1 ? 2 : 1;
    if (first + count > d.fat.sectors_per_fat) return false;
    if (d.device.read(fat_start + first, count, sector) != 0) return false;
    sector[within] = pair[0];
    sector[within + 1] = pair[1];
    return ordered_write(d, fat_start + first, count, sector, fresh) == 0;
}
}  // namespace

namespace {
// The raw entry of one FAT copy; false when it cannot be read.
bool copy_entry(fat_drive& d, unsigned copy, uint16_t cluster, uint16_t& value) {
    const volume& v = d.fat;
    uint8_t pair[2];
    if (!read_pair(d, v.first_fat + copy * uint32_t(v.sectors_per_fat), entry_offset(v, cluster), pair)) return false;
    uint16_t word = uint16_t(pair[0] | pair[1] << 8);
    if (v.fat_bits == 12) word = (cluster & 1) ? uint16_t(word >> 4) : uint16_t(word & 0x0FFF);
    value = word;
    return true;
}
}  // namespace

// A copy that cannot be read says nothing; the write to it will fail.
bool copies_differ(fat_drive& d, uint16_t cluster, uint16_t value) {
    for (unsigned copy = 1; copy < d.fat.fat_count; ++copy) {
        uint16_t other;
        if (copy_entry(d, copy, cluster, other) && other != value) return true;
    }
    return false;
}

bool fat_entry(fat_drive& d, uint16_t cluster, uint16_t& value) { return copy_entry(d, 0, cluster, value); }

chain fat_get(fat_drive& d, uint16_t cluster, uint16_t& value) {
    const volume& v = d.fat;
    value = 0;
    if (cluster < 2 || cluster >= v.cluster_limit) return chain::broken;
    if (!fat_entry(d, cluster, value)) return chain::broken;
    uint16_t word = value;
    uint16_t end_from = v.fat_bits == 16 ? 0xFFF8 : 0xFF8;
    if (word >= end_from) return chain::end;
    if (word < 2 || word >= v.cluster_limit) return chain::broken;
    return chain::next;
}

bool fat_set(fat_drive& d, uint16_t cluster, uint16_t value) {
    const volume& v = d.fat;
    if (cluster < 2 || cluster >= v.cluster_limit) return false;
    uint32_t offset = entry_offset(v, cluster);
    // A fresh cluster's entry links nothing the disk reaches.
    bool fresh = is_fresh(d, cluster);
    // Every copy gets the same entry, so the copies never disagree.
    for (unsigned copy = 0; copy < v.fat_count; ++copy) {
        uint32_t start = v.first_fat + copy * uint32_t(v.sectors_per_fat);
        uint8_t pair[2];
        if (v.fat_bits == 16) {
            pair[0] = uint8_t(value);
            pair[1] = uint8_t(value >> 8);
        } else {
            if (!read_pair(d, start, offset, pair)) return false;
            uint16_t word = uint16_t(pair[0] | pair[1] << 8);
            if (cluster & 1)
                word = uint16_t((word & 0x000F) | (value & 0x0FFF) << 4);
            else
                word = uint16_t((word & 0xF000) | (value & 0x0FFF));
            pair[0] = uint8_t(word);
            pair[1] = uint8_t(word >> 8);
        }
        if (!write_pair(d, start, offset, pair, fresh)) return false;
    }
    return true;
}

fault allocate_cluster(fat_drive& d, uint16_t& cluster) {
    volume& v = d.fat;
    // A FAT that calls free what the tree still reaches would have live data
    // handed out and overwritten: the program stops before it writes.
    vet_allocations(d);
    uint32_t span = v.cluster_limit - 2;
    uint32_t start = v.next_free >= 2 && v.next_free < v.cluster_limit ? v.next_free : 2;
    bool passed_freed = false;
    for (uint32_t i = 0; i < span; ++i) {
        uint16_t c = uint16_t(2 + (start - 2 + i) % span);
        uint16_t value;
        if (!fat_entry(d, c, value)) return fault::io_error;
        if (value != 0) continue;
        // Freed by this run but still reached on the disk: its old owner's
        // entry may not be gone there yet.
        if (unwritten_state(d, c) == freed_cluster) {
            passed_freed = true;
            continue;
        }
        vet_candidate(d, c);
        if (copies_differ(d, c, value)) stop_for_disk_check(d, "the FAT copies disagree on cluster " + std::to_string(c));
        set_unwritten(d, c, fresh_cluster);
        if (!fat_set(d, c, end_of_chain(v))) return fault::io_error;
        note_allocated(d, c);
        cluster = c;
        v.next_free = uint16_t(c + 1);
        return fault::none;
    }
    // Only clusters freed by this run are left: once the disk has caught up
    // they are free there too.
    if (passed_freed) {
        if (d.device.flush() != 0) return fault::io_error;
        return allocate_cluster(d, cluster);
    }
    return fault::disk_full;
}

fault free_chain(fat_drive& d, uint16_t first) {
    // Whatever unlinked a chain the disk reaches is on the disk before the
    // chain is free there: never an entry that points at free clusters.
    if (first >= 2 && first < d.fat.cluster_limit && !is_fresh(d, first)) volume_barrier(d);
    uint16_t c = first;
    // A looping chain ends after as many steps as there are clusters.
    for (uint32_t steps = 0; steps < d.fat.cluster_limit; ++steps) {
        if (c < 2 || c >= d.fat.cluster_limit) return fault::none;
        uint16_t next;
        chain link = fat_get(d, c, next);
        if (!fat_set(d, c, 0)) return fault::io_error;
        note_freed(d, c);
        if (!is_fresh(d, c)) set_unwritten(d, c, freed_cluster);
        if (c < d.fat.next_free) d.fat.next_free = c;
        if (link != chain::next) return fault::none;
        c = next;
    }
    return fault::damaged_volume;
}

fault zero_cluster(fat_drive& d, uint16_t cluster) {
    uint32_t first = cluster_first_sector(d.fat, cluster);
    uint32_t count = d.fat.sectors_per_cluster;
    return d.device.zero(first, count, order_for(d, sector_is_fresh(d, first, count))) != 0 ? fault::io_error
                                                                                          : fault::none;
}

}  // namespace dos::internal
