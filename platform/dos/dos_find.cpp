// Find first / find next. The whole search state lives in the caller's find
// area, so any number of searches can be interleaved.
#include <cstring>

#include "machine.hpp"

namespace dos {
namespace internal {
namespace {

constexpr uint16_t search_finished = 0xFFFF;

bool attributes_pass(uint8_t attribute, uint8_t mask) {
    if (attribute == attr_long_name) return false;
    // A mask of exactly 08h asks for the volume label alone.
    if (mask == attr_volume) return (attribute & attr_volume) != 0;
    if (attribute & attr_volume) return false;
    constexpr uint8_t special = attr_hidden | attr_system | attr_directory;
    return (attribute & special & ~mask) == 0;
}

status continue_search(find_area& area) {
    drive* d = area.drive ? mapped_drive(uint8_t(area.drive - 1)) : nullptr;
    if (!d || area.entry_cluster == search_finished) return failed(fault::not_found, error_no_more_files);
    const volume& v = d->fat;
    uint32_t per_cluster = uint32_t(v.sectors_per_cluster) * entries_per_sector;
    uint32_t directory = uint32_t(area.directory_cluster) | uint32_t(area.directory_cluster_high) << 16;
    slot from{0, 0, area.next_entry, area.entry_cluster};
    found_entry hit;
    scan_end end = scan_directory(*d, directory, from, [&](const dir_entry& e, const slot& here) {
        if (e.name[0] == entry_free || e.name[0] == entry_deleted) return false;
        if (!attributes_pass(e.attribute, area.search_attributes)) return false;
        if (!names_match(area.search_name, e.name)) return false;
        hit.entry = e;
        hit.where = here;
        return true;
    });
    if (end != scan_end::stopped) {
        area.entry_cluster = search_finished;
        if (end == scan_end::broken) return failed(fault::damaged_volume);
        return failed(fault::not_found, error_no_more_files);
    }
    // Where the next search starts: the following slot, in the next cluster
    // when this one is used up.
    uint32_t next = hit.where.number + 1;
    uint32_t cluster = hit.where.cluster;
    if (directory_chain_start(v, directory) != 0 && next % per_cluster == 0) {
        uint32_t following;
        cluster = fat_get(*d, cluster, following) == chain::next ? following : search_finished;
    }
    if (next > 0xFFFF) cluster = search_finished;
    area.next_entry = uint16_t(next);
    // A FAT32 cluster does not fit the word; the scan finds it from the index.
    area.entry_cluster = uint16_t(cluster == search_finished || v.fat_bits != 32 ? cluster : 0);
    area.attribute = hit.entry.attribute;
    area.time = hit.entry.time;
    area.date = hit.entry.date;
    area.size = hit.entry.size;
    std::string text = fcb_to_text(hit.entry.name);
    std::memset(area.name, 0, sizeof area.name);
    std::memcpy(area.name, text.data(), std::min(text.size(), sizeof area.name - 1));
    return {};
}

}  // namespace
}  // namespace internal

using namespace internal;

status find_first(const char* path, uint16_t attributes) {
    machine_state& m = machine();
    m.int21_calls[0x4E]++;
    find_area& area = *static_cast<find_area*>(m.transfer_area);
    resolved_path where;
    fault why = resolve_path(path, true, where);
    if (why != fault::none) return failed(why);
    std::memset(&area, 0, sizeof area);
    area.drive = uint8_t(where.drive + 1);
    if (where.has_name)
        std::memcpy(area.search_name, where.name, 11);
    else
        std::memset(area.search_name, ' ', 11);
    area.search_attributes = uint8_t(attributes);
    area.directory_cluster = uint16_t(where.parent_cluster);
    area.directory_cluster_high = uint16_t(where.parent_cluster >> 16);
    area.entry_cluster = uint16_t(mapped_drive(where.drive)->fat.fat_bits == 32 ? 0 : where.parent_cluster);
    status found = continue_search(area);
    if (!found && found.error == error_no_more_files) {
        // A name without wildcards that is not there is "file not found".
        bool wild = std::memchr(area.search_name, '?', 11) != nullptr;
        if (!wild) return failed(fault::not_found, error_file_not_found);
    }
    return found;
}

status find_next() {
    machine_state& m = machine();
    m.int21_calls[0x4F]++;
    return continue_search(*static_cast<find_area*>(m.transfer_area));
}

}  // namespace dos
