#include "volume_reader.hpp"

#include <algorithm>
#include <cstring>

#include "platform/fat_geometry.hpp"

namespace fuzz {

namespace {
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) | uint32_t(get16(p + 2)) << 16; }

constexpr unsigned library_window_max = 9;   // FAT sectors the status library reads at once
constexpr uint32_t chain_end = 0xFFFFFFFF;
}  // namespace

const uint8_t* model_source::sector(uint32_t volume_sector) {
    // Chains read one FAT sector many times over.
    if (volume_sector == last_sector_) return last_bytes_;
    uint64_t file_sector = uint64_t(volume_sector) + image_.volume_offset();
    const uint8_t* bytes = file_sector < image_.file_sectors() ? image_.file_sector(uint32_t(file_sector)) : nullptr;
    last_sector_ = volume_sector;
    last_bytes_ = bytes;
    return bytes;
}

uint32_t model_source::next_nonzero(uint32_t from) {
    auto found = image_.volume_sectors().lower_bound(from);
    return found == image_.volume_sectors().end() ? UINT32_MAX : found->first;
}

const uint8_t* file_source::sector(uint32_t volume_sector) {
    auto found = cache_.find(volume_sector);
    if (found != cache_.end()) return found->second.data();
    uint64_t file_sector = uint64_t(volume_sector) + image_.volume_offset();
    sector_data bytes;
    if (file_sector >= image_.file_sectors() || !image_.read_back(uint32_t(file_sector), bytes.data())) return nullptr;
    return cache_.emplace(volume_sector, bytes).first->second.data();
}

volume_view view_volume(const uint8_t* b, uint32_t readable) {
    volume_view v;
    v.readable = readable;
    dos::boot_sector boot;
    std::memcpy(&boot, b, sizeof boot);
    const dos::fat_geometry g = dos::derive_geometry(boot);
    uint32_t bytes_per_sector = get16(b + 0x0B);
    v.sectors_per_cluster = b[0x0D];
    v.reserved = g.first_fat;
    v.fat_count = b[0x10];
    v.root_entries = get16(b + 0x11);
    v.total = g.total_sectors;
    v.sectors_per_fat = g.fat_size;
    v.root_start = g.root_start;
    v.root_sectors = g.root_sectors;
    v.data_start = g.data_start;
    v.fat_bits = g.fat_bits;
    bool fat32 = g.fat_bits == 32;
    uint32_t spc = v.sectors_per_cluster;
    bool power_of_two = spc != 0 && (spc & (spc - 1)) == 0;
    if (bytes_per_sector != sector_bytes || !power_of_two || v.reserved == 0 || v.fat_count == 0 ||
        (!fat32 && v.root_entries == 0) || v.sectors_per_fat == 0 || v.data_start >= v.total)
        return v;
    uint64_t raw_limit = g.cluster_limit();
    uint64_t fat_bytes = uint64_t(v.sectors_per_fat) * sector_bytes;
    uint64_t holds = fat32 ? fat_bytes / 4 : v.fat_bits == 16 ? fat_bytes / 2 : fat_bytes * 2 / 3;
    uint64_t highest = fat32 ? 0x0FFFFFF6u : v.fat_bits == 16 ? 0xFFF0u : 0xFF0u;
    v.cluster_limit = uint32_t(std::min({raw_limit, holds, highest}));
    v.usable = v.cluster_limit > 2;
    if (fat32) {
        v.root_cluster = g.root_cluster;
        v.fsinfo_sector = g.fsinfo_sector;
        v.backup_boot_sector = g.backup_boot_sector;
        v.active_fat = g.active_fat;
        v.mirrored = g.mirrored;
        v.usable = v.usable && v.root_cluster >= 2 && v.root_cluster < v.cluster_limit && v.active_fat < v.fat_count;
        // The library keeps the FAT32 layout in 32-bit fields.
        v.unambiguous = v.usable && uint64_t(v.fat_count) * v.sectors_per_fat < 0xFFFFFFFFu;
        return v;
    }

    // The status library keeps these in 16-bit fields: where one wraps, the
    // two walks disagree about where things are, and no write can be judged.
    v.unambiguous = v.usable && v.fat_count * v.sectors_per_fat <= 0xFFFF && v.root_start <= 0xFFFF &&
                    raw_limit <= 0xFFFF;
    return v;
}

void sector_set::add(int64_t first, uint32_t count) {
    if (count == 0 || first < 0 || first > int64_t(UINT32_MAX)) return;
    uint64_t end = std::min<uint64_t>(uint64_t(first) + count, UINT32_MAX);
    // Contiguous chains come cluster after cluster: one run.
    if (!runs_.empty()) {
        auto& [last_first, last_count] = runs_.back();
        uint64_t last_end = uint64_t(last_first) + last_count;
        if (uint64_t(first) >= last_first && uint64_t(first) <= last_end) {
            last_count = uint32_t(std::max(last_end, end) - last_first);
            sorted_ = false;
            return;
        }
    }
    runs_.emplace_back(uint32_t(first), uint32_t(end - uint64_t(first)));
    sorted_ = false;
}

bool sector_set::contains(uint32_t sector) const {
    if (!sorted_) {
        merged_ = runs_;
        std::sort(merged_.begin(), merged_.end());
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (auto [first, count] : merged_) {
            uint64_t end = uint64_t(first) + count;
            if (!out.empty() && first <= uint64_t(out.back().first) + out.back().second) {
                uint64_t back_end = std::max<uint64_t>(uint64_t(out.back().first) + out.back().second, end);
                out.back().second = uint32_t(back_end - out.back().first);
            } else {
                out.emplace_back(first, count);
            }
        }
        merged_ = std::move(out);
        sorted_ = true;
    }
    auto after = std::upper_bound(merged_.begin(), merged_.end(), std::make_pair(sector, UINT32_MAX));
    if (after == merged_.begin()) return false;
    --after;
    return uint64_t(sector) < uint64_t(after->first) + after->second;
}

bool volume_reader::spend(uint64_t steps) {
    if (budget_ < steps) {
        budget_ = 0;
        return false;
    }
    budget_ -= steps;
    return true;
}

bool volume_reader::fat_entry(uint32_t copy, uint32_t cluster, uint32_t& value, bool raw) {
    if (view_.fat_bits == 32) {
        uint64_t offset = uint64_t(cluster) * 4;
        if (offset + 3 >= uint64_t(view_.sectors_per_fat) * sector_bytes) return false;
        uint64_t sector = view_.fat_start(copy) + offset / sector_bytes;
        const uint8_t* bytes = sector <= UINT32_MAX ? source_.sector(uint32_t(sector)) : nullptr;
        if (!bytes) return false;
        value = get32(bytes + offset % sector_bytes);
        if (!raw) value &= 0x0FFFFFFF;
        return true;
    }
    uint32_t offset = view_.fat_bits == 16 ? cluster * 2 : cluster * 3 / 2;
    if (offset + 1 >= view_.sectors_per_fat * sector_bytes) return false;
    uint32_t at = view_.fat_start(copy) * sector_bytes + offset;
    const uint8_t* low = source_.sector(at / sector_bytes);
    const uint8_t* high = source_.sector((at + 1) / sector_bytes);
    if (!low || !high) return false;
    uint16_t word = uint16_t(low[at % sector_bytes] | high[(at + 1) % sector_bytes] << 8);
    if (view_.fat_bits == 12) word = (cluster & 1) ? uint16_t(word >> 4) : uint16_t(word & 0x0FFF);
    value = word;
    return true;
}

// The status library reads the FAT it uses (the first, or FAT32's active
// one) through a window of at most nine sectors, and finds an entry by its
// index inside the window.
bool volume_reader::library_entry(uint32_t cluster, uint32_t& value) {
    uint32_t window_sectors = std::min<uint32_t>(view_.sectors_per_fat, library_window_max);
    uint32_t window_bytes = window_sectors * sector_bytes;
    uint32_t window_entries = view_.fat_bits == 32   ? window_bytes / 4
                              : view_.fat_bits == 16 ? window_bytes / 2
                                                     : window_bytes * 2 / 3;
    if (window_entries == 0) return false;
    uint32_t window = cluster / window_entries;
    uint64_t first = uint64_t(window) * window_sectors + view_.fat_start(view_.read_fat());
    uint32_t index = cluster - window * window_entries;
    uint32_t at = view_.fat_bits == 32 ? index * 4 : view_.fat_bits == 16 ? index * 2 : index * 3 / 2;
    if (first + window_sectors > UINT32_MAX) return false;
    // The whole window is read at once: any sector of it missing fails it.
    if (window != readable_window_) {
        for (uint32_t s = 0; s < window_sectors; ++s)
            if (!source_.sector(uint32_t(first) + s)) return false;
        readable_window_ = window;
    }
    const uint8_t* low = source_.sector(uint32_t(first) + at / sector_bytes);
    if (view_.fat_bits == 32) {
        uint32_t entry = get32(low + at % sector_bytes) & 0x0FFFFFFF;
        value = entry > 0x0FFFFFF0 ? chain_end : entry;
        return true;
    }
    const uint8_t* high = source_.sector(uint32_t(first) + (at + 1) / sector_bytes);
    uint16_t word = uint16_t(low[at % sector_bytes] | high[(at + 1) % sector_bytes] << 8);
    if (view_.fat_bits == 12) {
        if (index & 1) word = uint16_t(word >> 4);
        word &= 0x0FFF;
        value = word > 0x0FF0 ? chain_end : word;
    } else {
        value = word > 0xFFF0 ? chain_end : word;
    }
    return true;
}

bool volume_reader::add_directory(uint32_t cluster, sector_set& out) {
    if (cluster < 2 && view_.fat_bits != 32) {
        out.add(view_.root_start, view_.root_sectors);
        return true;
    }
    if (cluster < 2) cluster = view_.root_cluster;
    std::unordered_set<uint32_t> seen;
    // The volume driver: clusters inside the volume, up to an end mark, a
    // broken link or a cluster already passed.
    uint32_t end_marks = view_.fat_bits == 32 ? 0x0FFFFFF8 : view_.fat_bits == 16 ? 0xFFF8 : 0xFF8;
    for (uint32_t c = cluster; c >= 2 && c < view_.cluster_limit && seen.insert(c).second;) {
        if (!spend(1)) return false;
        out.add(view_.cluster_sector(c), view_.sectors_per_cluster);
        uint32_t next;
        if (!fat_entry(view_.read_fat(), c, next)) break;
        if (next >= end_marks) break;
        c = next;
    }
    // The status library: every value below the end marks is a cluster,
    // also 0 and 1 and clusters past the volume.
    seen.clear();
    for (uint32_t c = cluster; c != chain_end && seen.insert(c).second;) {
        if (!spend(1)) return false;
        out.add(view_.cluster_sector(c), view_.sectors_per_cluster);
        uint32_t next;
        if (!library_entry(c, next)) break;
        c = next;
    }
    return true;
}

uint32_t entry_cluster(const volume_view& v, const uint8_t* e) {
    return uint32_t(get16(e + 26)) | (v.fat_bits == 32 ? uint32_t(get16(e + 20)) << 16 : 0);
}

bool volume_reader::find_directories(const sector_set& sectors, const uint8_t name[11],
                                     std::vector<uint32_t>& clusters) {
    for (auto [first, count] : sectors.runs()) {
        uint64_t end = uint64_t(first) + count;
        for (uint64_t s = source_.next_nonzero(first); s < end; s = source_.next_nonzero(uint32_t(s + 1))) {
            if (!spend(1)) return false;
            const uint8_t* bytes = source_.sector(uint32_t(s));
            if (!bytes) break;
            for (unsigned i = 0; i < sector_bytes / 32; ++i) {
                const uint8_t* e = bytes + i * 32;
                // Past an end mark too: one walk may see an entry that the
                // other does not, and both count.
                if (e[0] == 0x00 || e[0] == 0xE5 || !(e[11] & 0x10)) continue;
                bool match = true;
                for (int k = 0; k < 11 && match; ++k) match = (k == 0 && e[0] == 0x05 ? 0xE5 : e[k]) == name[k];
                if (!match) continue;
                uint32_t c = entry_cluster(view_, e);
                clusters.push_back(c < 2 ? root_cluster : c);
            }
            if (s + 1 >= end) break;
        }
    }
    std::sort(clusters.begin(), clusters.end());
    clusters.erase(std::unique(clusters.begin(), clusters.end()), clusters.end());
    return true;
}

bool volume_reader::add_tree(sector_set& out) {
    std::unordered_set<uint32_t> seen{root_cluster};
    std::vector<uint32_t> pending{root_cluster};
    while (!pending.empty()) {
        uint32_t c = pending.back();
        pending.pop_back();
        sector_set own;
        if (!add_directory(c, own)) return false;
        for (auto [first, count] : own.runs()) out.add(first, count);
        // Every directory entry, whatever its name.
        for (auto [first, count] : own.runs()) {
            uint64_t end = uint64_t(first) + count;
            for (uint64_t s = source_.next_nonzero(first); s < end; s = source_.next_nonzero(uint32_t(s + 1))) {
                if (!spend(1)) return false;
                const uint8_t* bytes = source_.sector(uint32_t(s));
                if (!bytes) break;
                for (unsigned i = 0; i < sector_bytes / 32; ++i) {
                    const uint8_t* e = bytes + i * 32;
                    if (e[0] == 0x00 || e[0] == 0xE5 || !(e[11] & 0x10)) continue;
                    uint32_t child = entry_cluster(view_, e);
                    if (child < 2) child = root_cluster;
                    if (seen.insert(child).second) pending.push_back(child);
                }
                if (s + 1 >= end) break;
            }
        }
    }
    return true;
}

bool plain_component(const char* begin, const char* end, uint8_t name[11]) {
    std::memset(name, ' ', 11);
    const char* dot = static_cast<const char*>(std::memchr(begin, '.', size_t(end - begin)));
    const char* base_end = dot ? dot : end;
    size_t base = size_t(base_end - begin), extension = dot ? size_t(end - dot - 1) : 0;
    if (base == 0 || base > 8 || (dot && (extension == 0 || extension > 3))) return false;
    auto take = [](char c, uint8_t& out) {
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::strchr("_$~!#%&@-", c);
        out = uint8_t(c);
        return ok && c != '\0';
    };
    for (size_t i = 0; i < base; ++i)
        if (!take(begin[i], name[i])) return false;
    for (size_t i = 0; i < extension; ++i)
        if (!take(dot[1 + i], name[8 + i])) return false;
    // Device names are devices to the volume driver and entries to the library.
    static const char* const devices[] = {"CON     ", "NUL     ", "AUX     ", "PRN     ", "COM1    ", "COM2    ",
                                          "COM3    ", "COM4    ", "LPT1    ", "LPT2    ", "LPT3    ", "CLOCK$  "};
    for (const char* device : devices)
        if (std::memcmp(name, device, 8) == 0) return false;
    return true;
}

}  // namespace fuzz
