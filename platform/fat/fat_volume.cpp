// The volume driver's view of the boot sector and the FAT: geometry, entries
// of every FAT copy, cluster allocation.
#include <algorithm>
#include <cstring>
#include <string>

#include "volume.hpp"

namespace dos::internal {

uint32_t end_of_chain(const volume& v) {
    return v.fat_bits == 32 ? fat32_end : v.fat_bits == 16 ? fat16_end : fat12_end;
}

namespace {
// Where a chain's end marks begin.
uint32_t end_marks_from(const volume& v) { return v.fat_bits == 32 ? 0x0FFFFFF8 : v.fat_bits == 16 ? 0xFFF8 : 0xFF8; }
void load_fsinfo(fat_drive& d, uint16_t sector);
}  // namespace

uint32_t cluster_first_sector(const volume& v, uint32_t cluster) {
    return v.data_start + (cluster - 2) * uint32_t(v.sectors_per_cluster);
}

bool mount_volume(fat_drive& d) {
    volume& v = d.fat;
    v = volume{};
    // A new run: what the tree reached in an earlier one says nothing now.
    forget_cluster_map(d);
    d.unwritten.clear();
    d.loose_writes = false;
    boot_sector boot;
    if (d.device.read(0, 1, &boot) != 0) return false;
    const fat_geometry g = derive_geometry(boot);
    v.sectors_per_cluster = boot.sectors_per_cluster;
    v.reserved_sectors = boot.reserved_sectors;
    v.fat_count = boot.fat_count;
    v.root_entries = boot.root_entries;
    v.total_sectors = g.total_sectors;
    v.sectors_per_fat = g.fat_size;
    v.media = boot.media;
    // Nothing past the volume is ever written, whatever the image holds.
    d.device.limit_writes(v.total_sectors);

    uint8_t spc = v.sectors_per_cluster;
    bool power_of_two = spc != 0 && (spc & (spc - 1)) == 0;
    bool fat32 = g.fat_bits == 32;
    if (boot.bytes_per_sector != sector_size || !power_of_two || v.reserved_sectors == 0 || v.fat_count == 0 ||
        (!fat32 && v.root_entries == 0) || v.sectors_per_fat == 0)
        return false;
    v.first_fat = g.first_fat;
    v.root_start = g.root_start;
    v.root_sectors = g.root_sectors;
    v.data_start = g.data_start;
    if (v.data_start >= v.total_sectors) return false;
    v.fat_bits = g.fat_bits;
    uint64_t fat_bytes = uint64_t(v.sectors_per_fat) * sector_size;
    uint64_t fat_holds = v.fat_bits == 32 ? fat_bytes / 4 : v.fat_bits == 16 ? fat_bytes / 2 : fat_bytes * 2 / 3;
    uint64_t highest_usable = v.fat_bits == 32 ? 0x0FFFFFF6 : v.fat_bits == 16 ? 0xFFF0 : 0xFF0;
    uint64_t limit = std::min<uint64_t>({g.cluster_limit(), fat_holds, highest_usable});
    if (limit <= 2) return false;
    v.cluster_limit = uint32_t(limit);
    if (fat32) {
        v.root_cluster = g.root_cluster;
        v.active_fat = g.active_fat;
        v.mirrored = g.mirrored;
        if (v.root_cluster < 2 || v.root_cluster >= v.cluster_limit || v.active_fat >= v.fat_count) return false;
        load_fsinfo(d, g.fsinfo_sector);
    }
    v.usable = true;
    return true;
}

namespace {
enum : uint8_t { settled = 0, fresh_cluster = 1, freed_cluster = 2 };

// What the driver knows of clusters it allocated or freed holds only until
// the image is written out; then the disk has caught up. Only the clusters
// a run touched are held, whatever the volume's size.
uint8_t unwritten_state(fat_drive& d, uint32_t cluster) {
    if (d.unwritten_as_of != d.device.write_outs()) {
        d.unwritten.clear();
        d.unwritten_as_of = d.device.write_outs();
    }
    auto at = d.unwritten.find(cluster);
    return at == d.unwritten.end() ? uint8_t(settled) : at->second;
}

void set_unwritten(fat_drive& d, uint32_t cluster, uint8_t state) {
    unwritten_state(d, cluster);
    if (cluster >= d.fat.cluster_limit) return;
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

bool is_fresh(fat_drive& d, uint32_t cluster) { return unwritten_state(d, cluster) == fresh_cluster; }

void volume_barrier(fat_drive& d) {
    d.device.barrier();
    d.loose_writes = false;
}

bool sector_is_fresh(fat_drive& d, uint32_t sector, uint32_t count) {
    const volume& v = d.fat;
    if (sector < v.data_start || v.sectors_per_cluster == 0 || count == 0) return false;
    uint32_t cluster = (sector - v.data_start) / v.sectors_per_cluster + 2;
    uint32_t last = (sector + count - 1 - v.data_start) / v.sectors_per_cluster + 2;
    return cluster == last && cluster < v.cluster_limit && is_fresh(d, cluster);
}

uint16_t volume_write(fat_drive& d, uint32_t sector, uint32_t count, const void* buffer, bool raw) {
    return ordered_write(d, sector, count, buffer, !raw && sector_is_fresh(d, sector, count));
}

namespace {
// FSInfo's count and hint are kept only when its signatures say it is one.
void load_fsinfo(fat_drive& d, uint16_t sector) {
    volume& v = d.fat;
    fsinfo_sector info;
    if (sector == 0 || sector >= v.reserved_sectors || d.device.read(sector, 1, &info) != 0) return;
    if (info.lead_signature != fsinfo_lead || info.struct_signature != fsinfo_struct ||
        info.trail_signature != fsinfo_trail)
        return;
    v.fsinfo_sector = sector;
    v.free_count = info.free_count;
    uint32_t hint = info.next_free;
    if (hint >= 2 && hint < v.cluster_limit) v.next_free = hint;
}

// The count and hint go out with whatever the allocation wrote, in any
// order: a cut that leaves them stale leaves what a disk check repairs.
bool store_fsinfo(fat_drive& d, uint32_t last_allocated) {
    volume& v = d.fat;
    if (v.fsinfo_sector == 0) return true;
    fsinfo_sector info;
    if (d.device.read(v.fsinfo_sector, 1, &info) != 0) return false;
    info.free_count = v.free_count;
    if (last_allocated != 0) info.next_free = last_allocated;
    return ordered_write(d, v.fsinfo_sector, 1, &info, true) == 0;
}

void count_free(volume& v, int change) {
    if (v.free_count == fsinfo_unknown) return;
    if (change < 0 && v.free_count == 0) return;
    if (change > 0 && v.free_count >= v.cluster_limit - 2) return;
    v.free_count += uint32_t(change);
}
}  // namespace

namespace {
// Byte offset of a cluster's entry inside one FAT copy.
uint32_t entry_offset(const volume& v, uint32_t cluster) {
    return v.fat_bits == 32 ? cluster * 4 : v.fat_bits == 16 ? cluster * 2 : cluster * 3 / 2;
}
unsigned entry_bytes(const volume& v) { return v.fat_bits == 32 ? 4 : 2; }

// Reads the bytes of an entry, which may straddle two sectors (FAT12).
bool read_entry_bytes(fat_drive& d, uint32_t fat_start, uint32_t offset, uint8_t bytes[4]) {
    uint8_t sector[2 * sector_size];
    uint32_t first = offset / sector_size;
    uint32_t within = offset % sector_size;
    unsigned n = entry_bytes(d.fat);
    uint32_t count = within + n > sector_size ? 2 : 1;
    if (first + count > d.fat.sectors_per_fat) return false;
    if (d.device.read(fat_start + first, count, sector) != 0) return false;
    std::memcpy(bytes, sector + within, n);
    return true;
}

bool write_entry_bytes(fat_drive& d, uint32_t fat_start, uint32_t offset, const uint8_t bytes[4], bool fresh) {
    uint8_t sector[2 * sector_size];
    uint32_t first = offset / sector_size;
    uint32_t within = offset % sector_size;
    unsigned n = entry_bytes(d.fat);
    uint32_t count = within + n > sector_size ? 2 : 1;
    if (first + count > d.fat.sectors_per_fat) return false;
    if (d.device.read(fat_start + first, count, sector) != 0) return false;
    std::memcpy(sector + within, bytes, n);
    return ordered_write(d, fat_start + first, count, sector, fresh) == 0;
}

uint32_t copy_start(const volume& v, unsigned copy) { return v.first_fat + copy * v.sectors_per_fat; }

// The entry of one FAT copy (28 bits on FAT32); false when it cannot be read.
bool copy_entry(fat_drive& d, unsigned copy, uint32_t cluster, uint32_t& value) {
    const volume& v = d.fat;
    uint8_t b[4];
    if (!read_entry_bytes(d, copy_start(v, copy), entry_offset(v, cluster), b)) return false;
    if (v.fat_bits == 32) {
        value = (uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24) & fat32_mask;
        return true;
    }
    uint16_t word = uint16_t(b[0] | b[1] << 8);
    if (v.fat_bits == 12) word = (cluster & 1) ? uint16_t(word >> 4) : uint16_t(word & 0x0FFF);
    value = word;
    return true;
}
}  // namespace

// A copy that cannot be read says nothing; the write to it will fail. With
// mirroring off the other copies are not kept and may hold anything.
bool copies_differ(fat_drive& d, uint32_t cluster, uint32_t value) {
    const volume& v = d.fat;
    if (!v.mirrored) return false;
    for (unsigned copy = 0; copy < v.fat_count; ++copy) {
        uint32_t other;
        if (copy != v.active_fat && copy_entry(d, copy, cluster, other) && other != value) return true;
    }
    return false;
}

bool fat_entry(fat_drive& d, uint32_t cluster, uint32_t& value) { return copy_entry(d, d.fat.active_fat, cluster, value); }

chain fat_get(fat_drive& d, uint32_t cluster, uint32_t& value) {
    const volume& v = d.fat;
    value = 0;
    if (cluster < 2 || cluster >= v.cluster_limit) return chain::broken;
    if (!fat_entry(d, cluster, value)) return chain::broken;
    if (value >= end_marks_from(v)) return chain::end;
    if (value < 2 || value >= v.cluster_limit) return chain::broken;
    return chain::next;
}

bool fat_set(fat_drive& d, uint32_t cluster, uint32_t value) {
    const volume& v = d.fat;
    if (cluster < 2 || cluster >= v.cluster_limit) return false;
    uint32_t offset = entry_offset(v, cluster);
    // A fresh cluster's entry links nothing the disk reaches.
    bool fresh = is_fresh(d, cluster);
    // Every kept copy gets the same entry, so the copies never disagree.
    for (unsigned copy = 0; copy < v.fat_count; ++copy) {
        if (!v.mirrored && copy != v.active_fat) continue;
        uint32_t start = copy_start(v, copy);
        uint8_t b[4];
        if (v.fat_bits == 16) {
            b[0] = uint8_t(value);
            b[1] = uint8_t(value >> 8);
        } else {
            if (!read_entry_bytes(d, start, offset, b)) return false;
            if (v.fat_bits == 32) {
                // The top 4 bits are not the entry's: they stay as found.
                uint32_t old = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
                uint32_t word = (old & ~fat32_mask) | (value & fat32_mask);
                for (int i = 0; i < 4; ++i) b[i] = uint8_t(word >> (8 * i));
            } else {
                uint16_t word = uint16_t(b[0] | b[1] << 8);
                if (cluster & 1)
                    word = uint16_t((word & 0x000F) | (value & 0x0FFF) << 4);
                else
                    word = uint16_t((word & 0xF000) | (value & 0x0FFF));
                b[0] = uint8_t(word);
                b[1] = uint8_t(word >> 8);
            }
        }
        if (!write_entry_bytes(d, start, offset, b, fresh)) return false;
    }
    return true;
}

fault allocate_cluster(fat_drive& d, uint32_t& cluster) {
    volume& v = d.fat;
    // A FAT that calls free what the tree still reaches would have live data
    // handed out and overwritten: the program stops before it writes.
    vet_allocations(d);
    uint32_t span = v.cluster_limit - 2;
    uint32_t start = v.next_free >= 2 && v.next_free < v.cluster_limit ? v.next_free : 2;
    bool passed_freed = false;
    for (uint32_t i = 0; i < span; ++i) {
        uint32_t c = 2 + (start - 2 + i) % span;
        uint32_t value;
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
        v.next_free = c + 1;
        count_free(v, -1);
        if (!store_fsinfo(d, c)) return fault::io_error;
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

fault free_chain(fat_drive& d, uint32_t first) {
    // Whatever unlinked a chain the disk reaches is on the disk before the
    // chain is free there: never an entry that points at free clusters.
    if (first >= 2 && first < d.fat.cluster_limit && !is_fresh(d, first)) volume_barrier(d);
    uint32_t c = first;
    fault outcome = fault::damaged_volume;
    // A looping chain ends after as many steps as there are clusters.
    for (uint32_t steps = 0; steps < d.fat.cluster_limit; ++steps) {
        if (c < 2 || c >= d.fat.cluster_limit) {
            outcome = fault::none;
            break;
        }
        uint32_t next;
        chain link = fat_get(d, c, next);
        if (!fat_set(d, c, 0)) return fault::io_error;
        note_freed(d, c);
        count_free(d.fat, +1);
        if (!is_fresh(d, c)) set_unwritten(d, c, freed_cluster);
        if (c < d.fat.next_free) d.fat.next_free = c;
        if (link != chain::next) {
            outcome = fault::none;
            break;
        }
        c = next;
    }
    if (!store_fsinfo(d, 0)) return fault::io_error;
    return outcome;
}

fault zero_cluster(fat_drive& d, uint32_t cluster) {
    uint32_t first = cluster_first_sector(d.fat, cluster);
    uint32_t count = d.fat.sectors_per_cluster;
    return d.device.zero(first, count, order_for(d, sector_is_fresh(d, first, count))) != 0 ? fault::io_error
                                                                                          : fault::none;
}

}  // namespace dos::internal
