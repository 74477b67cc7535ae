// Directories of the volume driver: the root region or a cluster chain, read
// slot by slot; entries found, added (growing a subdirectory) and removed.
#include <cstring>
#include <vector>

#include "machine.hpp"

namespace dos::internal {

namespace {
constexpr uint32_t max_directory_entries = 65536;

bool is_live(const dir_entry& e) {
    return e.name[0] != entry_free && e.name[0] != entry_deleted && e.attribute != attr_long_name;
}
}  // namespace

namespace {
const directory_chain& chain_of(drive& d, uint16_t first) {
    directory_chain* oldest = &d.chains[0];
    for (directory_chain& c : d.chains) {
        if (c.first == first && c.generation == d.device.write_generation()) {
            c.used = ++d.chain_clock;
            return c;
        }
        if (c.used < oldest->used) oldest = &c;
    }
    directory_chain& c = *oldest;
    c.first = first;
    c.generation = d.device.write_generation();
    c.used = ++d.chain_clock;
    c.clusters.clear();
    c.sound = false;
    std::vector<bool> seen(d.fat.cluster_limit);
    uint16_t cluster = first;
    for (;;) {
        if (cluster < 2 || cluster >= d.fat.cluster_limit || seen[cluster]) return c;
        seen[cluster] = true;
        c.clusters.push_back(cluster);
        uint16_t next;
        chain link = fat_get(d, cluster, next);
        if (link == chain::end) break;
        if (link == chain::broken) return c;
        cluster = next;
    }
    c.sound = true;
    return c;
}
}  // namespace

scan_end scan_directory(drive& d, uint16_t first_cluster, slot from, const slot_visitor& visit) {
    const volume& v = d.fat;
    uint8_t sector[sector_size];
    auto visit_sector = [&](uint32_t sector_number, uint32_t first_number, unsigned from_index,
                            uint16_t cluster, scan_end& outcome) {
        if (d.device.read(sector_number, 1, sector) != 0) {
            outcome = scan_end::broken;
            return true;
        }
        for (unsigned i = from_index; i < entries_per_sector; ++i) {
            const dir_entry& e = reinterpret_cast<const dir_entry*>(sector)[i];
            slot here{sector_number, uint8_t(i), first_number + i, cluster};
            if (visit(e, here)) {
                outcome = scan_end::stopped;
                return true;
            }
            if (e.name[0] == entry_free) {
                outcome = scan_end::end_marker;
                return true;
            }
        }
        return false;
    };
    scan_end outcome = scan_end::exhausted;
    if (first_cluster == 0) {
        for (uint32_t n = from.number; n < v.root_entries; n = (n / entries_per_sector + 1) * entries_per_sector) {
            uint32_t base = n - n % entries_per_sector;
            if (visit_sector(v.root_start + n / entries_per_sector, base, n % entries_per_sector, 0, outcome))
                return outcome;
        }
        return scan_end::exhausted;
    }
    // The chain is taken whole, so a loop ends the scan (and a resumed one)
    // instead of listing the same entries again and again.
    uint32_t per_cluster = uint32_t(v.sectors_per_cluster) * entries_per_sector;
    const directory_chain chain = chain_of(d, first_cluster);  // a copy: a visitor may scan too
    uint32_t n = from.number;
    for (size_t at = n / per_cluster; at < chain.clusters.size(); ++at) {
        uint16_t cluster = chain.clusters[at];
        uint32_t first_sector = cluster_first_sector(v, cluster);
        uint32_t cluster_base = uint32_t(at) * per_cluster;
        for (uint32_t s = (n % per_cluster) / entries_per_sector; s < v.sectors_per_cluster; ++s) {
            uint32_t sector_base = cluster_base + s * entries_per_sector;
            unsigned from_index = n > sector_base ? unsigned(n - sector_base) : 0;
            if (visit_sector(first_sector + s, sector_base, from_index, cluster, outcome)) return outcome;
        }
        n = cluster_base + per_cluster;
    }
    return chain.sound ? scan_end::exhausted : scan_end::broken;
}

fault find_entry(drive& d, uint16_t dir_cluster, const uint8_t name[11], found_entry& out) {
    scan_end end = scan_directory(d, dir_cluster, slot{}, [&](const dir_entry& e, const slot& where) {
        if (!is_live(e) || (e.attribute & attr_volume)) return false;
        if (!names_match(name, e.name)) return false;
        out.entry = e;
        out.where = where;
        return true;
    });
    if (end == scan_end::stopped) return fault::none;
    if (end == scan_end::broken) return fault::damaged_volume;
    return fault::not_found;
}

fault write_entry(drive& d, const slot& where, const dir_entry& entry) {
    uint8_t sector[sector_size];
    if (d.device.read(where.sector, 1, sector) != 0) return fault::io_error;
    std::memcpy(sector + where.index * sizeof(dir_entry), &entry, sizeof entry);
    if (d.device.write(where.sector, 1, sector) != 0) return fault::io_error;
    return fault::none;
}

fault add_entry(drive& d, uint16_t dir_cluster, const dir_entry& entry, slot& where) {
    slot last{};
    bool found = false;
    scan_end end = scan_directory(d, dir_cluster, slot{}, [&](const dir_entry& e, const slot& here) {
        last = here;
        if (e.name[0] == entry_free || e.name[0] == entry_deleted) {
            where = here;
            found = true;
            return true;
        }
        return false;
    });
    if (end == scan_end::broken) return fault::damaged_volume;
    if (!found) {
        if (dir_cluster == 0) return fault::directory_full;
        uint32_t per_cluster = uint32_t(d.fat.sectors_per_cluster) * entries_per_sector;
        if (last.number + 1 + per_cluster > max_directory_entries) return fault::directory_full;
        // A new cluster is zeroed before the chain reaches it.
        uint16_t added;
        fault why = allocate_cluster(d, added);
        if (why == fault::disk_full) return fault::disk_full;
        if (why != fault::none) return why;
        if ((why = zero_cluster(d, added)) != fault::none) {
            free_chain(d, added);  // the chain never reached it: leave no lost cluster
            return why;
        }
        if (!fat_set(d, last.cluster, added)) return fault::io_error;
        where = slot{cluster_first_sector(d.fat, added), 0, last.number + 1, added};
    }
    return write_entry(d, where, entry);
}

fault delete_entry(drive& d, uint16_t dir_cluster, const slot& where) {
    // The long-name slots that belong to the entry go with it, so no orphan
    // slots are left for a disk checker to find. The short entry is written
    // first: it is the commit point.
    uint8_t short_name[11];
    std::vector<slot> run, owned;
    bool have_name = false;
    scan_end end = scan_directory(d, dir_cluster, slot{}, [&](const dir_entry& e, const slot& here) {
        if (here.number == where.number) {
            std::memcpy(short_name, e.name, 11);
            have_name = true;
            owned = run;
            return true;
        }
        if (e.attribute == attr_long_name && e.name[0] != entry_deleted && e.name[0] != entry_free)
            run.push_back(here);
        else
            run.clear();
        return false;
    });
    if (end != scan_end::stopped || !have_name) return fault::damaged_volume;
    uint8_t checksum = short_name_checksum(short_name);

    std::vector<uint32_t> order{where.sector};
    std::vector<std::pair<uint32_t, uint8_t>> marks{{where.sector, where.index}};
    for (const slot& s : owned) {
        uint8_t sector[sector_size];
        if (d.device.read(s.sector, 1, sector) != 0) return fault::io_error;
        const auto& lfn = reinterpret_cast<const long_name_slot*>(sector)[s.index];
        if (lfn.checksum != checksum) continue;
        marks.push_back({s.sector, s.index});
        bool seen = false;
        for (uint32_t o : order) seen |= o == s.sector;
        if (!seen) order.push_back(s.sector);
    }
    for (uint32_t sector_number : order) {
        uint8_t sector[sector_size];
        if (d.device.read(sector_number, 1, sector) != 0) return fault::io_error;
        for (auto [s, index] : marks)
            if (s == sector_number) sector[index * sizeof(dir_entry)] = entry_deleted;
        if (d.device.write(sector_number, 1, sector) != 0) return fault::io_error;
    }
    return fault::none;
}

bool directory_is_empty(drive& d, uint16_t cluster, fault& why) {
    bool empty = true;
    scan_end end = scan_directory(d, cluster, slot{}, [&](const dir_entry& e, const slot&) {
        if (!is_live(e) || (e.attribute & attr_volume)) return false;
        if (e.name[0] == '.') return false;  // "." and ".."
        empty = false;
        return true;
    });
    why = end == scan_end::broken ? fault::damaged_volume : fault::none;
    return empty && end != scan_end::broken;
}

}  // namespace dos::internal
