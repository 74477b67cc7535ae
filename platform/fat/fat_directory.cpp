// Directories of the volume driver: the root region or a cluster chain, read
// slot by slot; entries found, added (growing a subdirectory) and removed;
// for the long-name driver, found by either name and added with their slots.
#include <algorithm>
#include <cstring>
#include <set>
#include <unordered_set>
#include <string>
#include <vector>

#include "platform/code_page.hpp"
#include "volume.hpp"

namespace dos::internal {

namespace {
constexpr uint32_t max_directory_entries = 65536;

bool is_live(const dir_entry& e) {
    return e.name[0] != entry_free && e.name[0] != entry_deleted && e.attribute != attr_long_name;
}
}  // namespace

namespace {
const directory_chain& chain_of(fat_drive& d, uint32_t first) {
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
    // A directory's chain is short; what it passed is held by cluster, not
    // as a bit for every cluster of the volume.
    std::unordered_set<uint32_t> seen;
    uint32_t cluster = first;
    for (;;) {
        if (cluster < 2 || cluster >= d.fat.cluster_limit || !seen.insert(cluster).second) return c;
        c.clusters.push_back(cluster);
        uint32_t next;
        chain link = fat_get(d, cluster, next);
        if (link == chain::end) break;
        if (link == chain::broken) return c;
        cluster = next;
    }
    c.sound = true;
    return c;
}
}  // namespace

scan_end scan_directory(fat_drive& d, uint32_t first_cluster, slot from, const slot_visitor& visit) {
    first_cluster = directory_chain_start(d.fat, first_cluster);
    const volume& v = d.fat;
    uint8_t sector[sector_size];
    auto visit_sector = [&](uint32_t sector_number, uint32_t first_number, unsigned from_index,
                            uint32_t cluster, scan_end& outcome) {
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
        uint32_t cluster = chain.clusters[at];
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

fault find_entry(fat_drive& d, uint32_t dir_cluster, const uint8_t name[11], found_entry& out) {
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

fault write_entry(fat_drive& d, const slot& where, const dir_entry& entry) {
    uint8_t sector[sector_size];
    if (d.device.read(where.sector, 1, sector) != 0) return fault::io_error;
    std::memcpy(sector + where.index * sizeof(dir_entry), &entry, sizeof entry);
    if (volume_write(d, where.sector, 1, sector) != 0) return fault::io_error;
    return fault::none;
}

namespace {
bool is_live_slot(const dir_entry& e) {
    return e.attribute == attr_long_name && e.name[0] != entry_deleted && e.name[0] != entry_free;
}

// Marks entries deleted, one write a sector, from the last entry in the
// directory back to the first: a short entry goes before its slots, and a
// run of slots loses its end first, so that a power cut never leaves slots
// without the first of their run, which a disk checker will not repair.
fault mark_deleted(fat_drive& d, std::vector<slot> entries) {
    std::sort(entries.begin(), entries.end(), [](const slot& a, const slot& b) { return a.number > b.number; });
    bool first = true;
    for (size_t i = 0; i < entries.size(); ++i) {
        uint32_t number = entries[i].sector;
        bool done = false;
        for (size_t k = 0; k < i && !done; ++k) done = entries[k].sector == number;
        if (done) continue;
        uint8_t sector[sector_size];
        if (d.device.read(number, 1, sector) != 0) return fault::io_error;
        for (const slot& e : entries)
            if (e.sector == number) sector[e.index * sizeof(dir_entry)] = entry_deleted;
        if (!first && !sector_is_fresh(d, number)) volume_barrier(d);
        first = false;
        if (volume_write(d, number, 1, sector) != 0) return fault::io_error;
    }
    return fault::none;
}
}  // namespace

fault add_entry(fat_drive& d, uint32_t dir_cluster, const dir_entry& entry, slot& where) {
    // FAT32's root is a chain and grows like a subdirectory.
    dir_cluster = directory_chain_start(d.fat, dir_cluster);
    slot last{};
    bool found = false;
    // Slots left by another system with no entry after them would be read as
    // the new entry's long name: they go (as a disk checker would take them).
    std::vector<slot> strays;
    scan_end end = scan_directory(d, dir_cluster, slot{}, [&](const dir_entry& e, const slot& here) {
        last = here;
        if (e.name[0] == entry_free || e.name[0] == entry_deleted) {
            where = here;
            found = true;
            return true;
        }
        if (is_live_slot(e))
            strays.push_back(here);
        else
            strays.clear();
        return false;
    });
    if (end == scan_end::broken) return fault::damaged_volume;
    if (!found) {
        if (dir_cluster == 0) return fault::directory_full;
        uint32_t per_cluster = uint32_t(d.fat.sectors_per_cluster) * entries_per_sector;
        if (last.number + 1 + per_cluster > max_directory_entries) return fault::directory_full;
        // A new cluster is zeroed before the chain reaches it.
        uint32_t added;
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
    if (fault why = mark_deleted(d, strays); why != fault::none) return why;
    return write_entry(d, where, entry);
}

fault delete_entry(fat_drive& d, uint32_t dir_cluster, const slot& where) {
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
        if (is_live_slot(e))
            run.push_back(here);
        else
            run.clear();
        return false;
    });
    if (end != scan_end::stopped || !have_name) return fault::damaged_volume;
    uint8_t checksum = short_name_checksum(short_name);

    std::vector<slot> marks{where};
    for (const slot& s : owned) {
        uint8_t sector[sector_size];
        if (d.device.read(s.sector, 1, sector) != 0) return fault::io_error;
        const auto& lfn = reinterpret_cast<const long_name_slot*>(sector)[s.index];
        if (lfn.checksum == checksum) marks.push_back(s);
    }
    return mark_deleted(d, marks);
}

bool directory_is_empty(fat_drive& d, uint32_t cluster, fault& why) {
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

bool exact_short_form(const char* text, size_t length, uint8_t fcb[11]) {
    return resolve::exact_short_form(text, length, current_code_page(), fcb);
}

std::string shown_name(const dir_entry& e, const vfat::long_name* name, bool* lossy) {
    uint16_t page = current_code_page();
    if (lossy) *lossy = false;
    if (name) {
        char text[vfat::max_name_units + 1];
        size_t length = vfat::to_code_page(*name, page, text, sizeof text);
        if (lossy)
            for (unsigned i = 0; i < name->length; ++i) {
                uint8_t byte;
                if (!code_page::from_unicode(name->units[i], page, byte)) *lossy = true;
            }
        return std::string(text, length);
    }
    char text[13];
    return std::string(text, vfat::short_name_text(e, page, text));
}

fault find_named_entry(fat_drive& d, uint32_t dir_cluster, const char* text, size_t length, named_entry& out) {
    resolve::component_search search;
    if (!search.start(text, length, true, current_code_page())) return fault::not_found;
    scan_end end = scan_directory(d, dir_cluster, slot{}, [&](const dir_entry& e, const slot& where) {
        if (search.feed(e) != resolve::component_search::verdict::match) return false;
        out.found = found_entry{e, where};
        out.has_long = search.long_name() != nullptr;
        if (out.has_long) out.name = *search.long_name();
        return true;
    });
    if (end == scan_end::stopped) return fault::none;
    if (end == scan_end::broken) return fault::damaged_volume;
    return fault::not_found;
}

fault place_name(fat_drive& d, uint32_t dir_cluster, const char* text, size_t length, uint32_t own,
                 name_placement& out) {
    dir_cluster = directory_chain_start(d.fat, dir_cluster);
    uint16_t page = current_code_page();
    vfat::name_plan plan = vfat::plan_name(text, length, page);
    if (plan.verdict == vfat::name_verdict::invalid) return fault::invalid_name;
    if (plan.verdict == vfat::name_verdict::too_long) return fault::path_too_long;
    bool tailed = plan.verdict == vfat::name_verdict::long_tailed;
    out.slot_count = plan.verdict == vfat::name_verdict::short_only
                         ? 0
                         : (plan.name.length + vfat::units_per_slot - 1) / vfat::units_per_slot;
    uint8_t typed[11];
    bool typed_short = exact_short_form(text, length, typed);

    uint32_t capacity = d.fat.root_entries;
    if (dir_cluster != 0) {
        const directory_chain& chain = chain_of(d, dir_cluster);
        out.clusters = chain.clusters;
        capacity = uint32_t(chain.clusters.size()) * d.fat.sectors_per_cluster * entries_per_sector;
    }
    out.capacity = capacity;

    // One pass: whether the name is taken, the short names an alias must
    // avoid, and the first run of free entries long enough.
    uint32_t needed = out.slot_count + 1;
    uint32_t run_start = 0, run_length = 0;
    bool placed = false, taken = false;
    std::set<std::string> short_names;
    vfat::name_reader reader;
    // Slots with no entry after them, just before the run: they would be read
    // as part of the new name, so they go with its writing.
    std::vector<slot> strays, strays_before_run;
    auto free_entries = [&](uint32_t number, uint32_t count) {
        if (run_length == 0) {
            run_start = number;
            strays_before_run = strays;
        }
        strays.clear();
        run_length += count;
        if (!placed && run_length >= needed) {
            placed = true;
            out.run_start = run_start;
            out.strays = strays_before_run;
        }
    };
    scan_end end = scan_directory(d, dir_cluster, slot{}, [&](const dir_entry& e, const slot& here) {
        vfat::name_reader::kind kind = reader.feed(e);
        if (kind == vfat::name_reader::kind::free_end) {
            // This entry and every later one are free.
            free_entries(here.number, capacity - here.number);
            return false;
        }
        if (kind == vfat::name_reader::kind::deleted) {
            free_entries(here.number, 1);
            return false;
        }
        run_length = 0;
        if (kind == vfat::name_reader::kind::slot) {
            strays.push_back(here);
            return false;
        }
        strays.clear();
        const vfat::long_name* name = kind == vfat::name_reader::kind::short_entry ? reader.name() : nullptr;
        if (tailed) {
            // An alias that another entry's long name spells would name two entries.
            short_names.insert(std::string(reinterpret_cast<const char*>(e.name), 11));
            uint8_t spelled[11];
            if (name && vfat::spelled_short_name(*name, page, spelled))
                short_names.insert(std::string(reinterpret_cast<const char*>(spelled), 11));
        }
        if (kind != vfat::name_reader::kind::short_entry || here.number == own) return false;
        if ((name && vfat::same_name(text, length, *name, page)) || (typed_short && names_match(typed, e.name)) ||
            (!tailed && names_match(plan.short_name, e.name))) {
            taken = true;
            return true;
        }
        return false;
    });
    if (end == scan_end::broken) return fault::damaged_volume;
    if (taken) return fault::exists;
    if (!placed) {
        // Only a subdirectory grows; the run takes the free entries at its end.
        if (dir_cluster == 0) return fault::directory_full;
        out.run_start = run_length > 0 ? run_start : capacity;
        out.strays = run_length > 0 ? strays_before_run : strays;
        uint32_t per_cluster = uint32_t(d.fat.sectors_per_cluster) * entries_per_sector;
        uint32_t more = (out.run_start + needed - capacity + per_cluster - 1) / per_cluster;
        if (capacity + more * per_cluster > max_directory_entries) return fault::directory_full;
    }

    std::memcpy(out.short_name, plan.short_name, 11);
    out.case_bits = plan.case_bits;
    auto answers_to = [&](const uint8_t* name) {
        return short_names.count(std::string(reinterpret_cast<const char*>(name), 11)) != 0;
    };
    if (tailed && !vfat::choose_alias(plan.short_name, answers_to, out.short_name)) return fault::directory_full;
    if (out.slot_count) vfat::make_slots(plan.name, short_name_checksum(out.short_name), out.slots);
    return fault::none;
}

fault write_named_entry(fat_drive& d, uint32_t dir_cluster, const name_placement& place, dir_entry entry,
                        slot& where) {
    dir_cluster = directory_chain_start(d.fat, dir_cluster);
    const volume& v = d.fat;
    std::memcpy(entry.name, place.short_name, 11);
    entry.reserved[0] = place.case_bits;
    uint32_t per_cluster = uint32_t(v.sectors_per_cluster) * entries_per_sector;
    uint32_t total = place.slot_count + 1;
    std::vector<uint32_t> clusters = place.clusters;
    if (dir_cluster != 0 && place.run_start + total > place.capacity) {
        if (clusters.empty()) return fault::damaged_volume;
        uint32_t more = (place.run_start + total - place.capacity + per_cluster - 1) / per_cluster;
        std::vector<uint32_t> added;
        auto give_back = [&] {
            if (!added.empty()) free_chain(d, added.front());
        };
        for (uint32_t i = 0; i < more; ++i) {
            uint32_t cluster;
            fault why = allocate_cluster(d, cluster);
            if (why != fault::none) {
                give_back();
                return why;
            }
            if (!added.empty() && !fat_set(d, added.back(), cluster)) {
                free_chain(d, cluster);
                give_back();
                return fault::io_error;
            }
            added.push_back(cluster);
            if ((why = zero_cluster(d, cluster)) != fault::none) {
                give_back();
                return why;
            }
        }
        // Zeroed before the directory reaches them: the link waits for them.
        if (!fat_set(d, clusters.back(), added.front())) {
            give_back();
            return fault::io_error;
        }
        clusters.insert(clusters.end(), added.begin(), added.end());
    }
    auto locate = [&](uint32_t number) {
        if (dir_cluster == 0)
            return slot{v.root_start + number / entries_per_sector, uint8_t(number % entries_per_sector), number, 0};
        uint32_t cluster = clusters[number / per_cluster];
        uint32_t sector = cluster_first_sector(v, cluster) + (number % per_cluster) / entries_per_sector;
        return slot{sector, uint8_t(number % entries_per_sector), number, cluster};
    };
    if (fault why = mark_deleted(d, place.strays); why != fault::none) return why;
    // Sector by sector in directory order, each on the disk before the next:
    // every slot is there before, or in the same write as, the short entry
    // that ends the run, and a power cut never keeps a run's end without its
    // first slot.
    uint32_t end = place.run_start + total;
    for (uint32_t n = place.run_start; n < end;) {
        uint32_t sector_number = locate(n).sector;
        if (n != place.run_start && !sector_is_fresh(d, sector_number)) volume_barrier(d);
        uint8_t sector[sector_size];
        if (d.device.read(sector_number, 1, sector) != 0) return fault::io_error;
        for (; n < end && locate(n).sector == sector_number; ++n) {
            uint32_t k = n - place.run_start;
            const void* record = k < place.slot_count ? static_cast<const void*>(&place.slots[k]) : &entry;
            std::memcpy(sector + locate(n).index * sizeof(dir_entry), record, sizeof(dir_entry));
        }
        if (volume_write(d, sector_number, 1, sector) != 0) return fault::io_error;
    }
    where = locate(end - 1);
    return fault::none;
}

}  // namespace dos::internal
