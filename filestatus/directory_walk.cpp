// The walk from the root record down a canonical path: directory sectors in
// chunks, entries by their 11-byte names, extents rebuilt from the FAT chain.
#include <cstring>
#include <initializer_list>

#include "filestatus/status_core.hpp"
#include "platform/fat_format.hpp"

char component_buffer[max_component + 1];
char* walk_position;
file_status* walk_record;

namespace {
char extension[5];
uint8_t chunk_buffer[chunk_sectors * dos::sector_size];
uint8_t fat_window[max_window_sectors * dos::sector_size];
// Directory cursor: extent index, and sectors of it not yet read (0: not started).
uint16_t cursor_extent;
uint16_t cursor_left;

const uint16_t common_year[13] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
const uint16_t leap_year[13] = {0, 0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335};

// 1980-01-01 07:00:00: DOS times are read as local time 7 hours behind UTC.
constexpr uint32_t dos_epoch = 315558000;

bool is_end(char c) { return c == '\0' || c == '/'; }
}  // namespace

uint32_t dos_time_to_unix(uint16_t time, uint16_t date) {
    uint16_t y = date >> 9, m = (date >> 5) & 0x0F, d = date & 0x1F;
    uint16_t h = time >> 11, n = (time >> 5) & 0x3F, s = time & 0x1F;
    // Months 13 to 15 are no months; they count like month 0.
    uint16_t month_days = m <= 12 ? (y % 4 == 0 ? leap_year : common_year)[m] : 0;
    uint16_t days = uint16_t(y * 365 + (y + 3) / 4 + month_days + d - 1);
    return uint32_t(days) * 86400u + uint32_t(h) * 3600u + uint32_t(n) * 60u + uint32_t(s) * 2u + dos_epoch;
}

void to_fcb_name(uint8_t destination[11], const char* component) {
    far_memset(destination, ' ', 11);
    if (component[0] == '.' && is_end(component[1])) {
        destination[0] = '.';
        return;
    }
    if (component[0] == '.' && component[1] == '.' && is_end(component[2])) {
        destination[0] = destination[1] = '.';
        return;
    }
    auto upper = [](char c) { return uint8_t(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); };
    const char* p = component;
    for (int i = 0; i < 8 && !is_end(*p) && *p != '.'; ++i) destination[i] = upper(*p++);
    while (!is_end(*p) && *p != '.') ++p;
    if (*p == '.') {
        ++p;
        for (int i = 8; i < 11 && !is_end(*p) && *p != '.'; ++i) destination[i] = upper(*p++);
    }
}

uint32_t cluster_sector(uint16_t cluster, uint16_t sectors_per_cluster) {
    // The base is formed in 32 bits here: its 16-bit field wraps when the data
    // area starts before two clusters' worth of sectors (large clusters on a
    // small volume), and the sector would land 65536 too far.
    const drive_info& d = *current_drive_info;
    return uint32_t(cluster) * sectors_per_cluster + d.root_start + d.root_sectors -
           2u * d.sectors_per_cluster;
}

uint16_t fat_next(uint16_t index, uint16_t width) {
    if (width == 12) {
        uint32_t at = uint32_t(index) * 3 / 2;
        uint16_t word = uint16_t(fat_window[at] | fat_window[at + 1] << 8);
        if (index & 1) word >>= 4;
        word &= 0x0FFF;
        return word > 0x0FF0 ? 0xFFFF : word;
    }
    uint32_t at = uint32_t(index) * 2;
    uint16_t word = uint16_t(fat_window[at] | fat_window[at + 1] << 8);
    return word > 0xFFF0 ? 0xFFFF : word;
}

uint16_t next_directory_chunk() {
    file_status& r = *walk_record;
    if (cursor_extent >= r.extent_count) return 0;
    const extent& e = extent_at(r, cursor_extent);
    if (cursor_left == 0) cursor_left = e.sector_count;
    uint32_t first = e.first_sector + uint32_t(e.sector_count - cursor_left);
    // Compared unsigned: a signed difference wraps for extents of more than
    // 32,767 sectors and would read the whole run into the chunk buffer.
    uint16_t count;
    if (cursor_left > chunk_sectors) {
        count = chunk_sectors;
        cursor_left = uint16_t(cursor_left - chunk_sectors);
    } else {
        count = cursor_left;
        cursor_left = 0;
        ++cursor_extent;
    }
    if (sector_read(current_drive_info->drive, first, count, chunk_buffer) != 0) return 0;
    return uint16_t(count * dos::entries_per_sector);
}

const uint8_t* find_in_chunk(uint16_t entries) {
    uint8_t pattern[11];
    to_fcb_name(pattern, component_buffer);
    // A name with '?', or one that begins with E5h (stored as 05h), takes the
    // byte-by-byte comparison; any other is compared whole.
    bool slow = std::memchr(pattern, '?', sizeof pattern) != nullptr || pattern[0] == dos::entry_deleted;
    for (uint16_t i = 0; i < entries; ++i) {
        const uint8_t* e = chunk_buffer + i * sizeof(dos::dir_entry);
        if (e[0] == dos::entry_free) return e;
        if (e[0] == dos::entry_deleted) continue;
        if (!slow && e[0] != dos::entry_e5_escape) {
            uint64_t head, want_head;
            std::memcpy(&head, e, sizeof head);
            std::memcpy(&want_head, pattern, sizeof want_head);
            if (head == want_head && e[8] == pattern[8] && e[9] == pattern[9] && e[10] == pattern[10]) return e;
            continue;
        }
        bool match = true;
        for (int k = 0; k < 11 && match; ++k) {
            uint8_t stored = k == 0 && e[0] == dos::entry_e5_escape ? dos::entry_deleted : e[k];
            match = pattern[k] == '?' || pattern[k] == stored;
        }
        if (match) return e;
    }
    return nullptr;
}

int build_extents() {
    file_status& r = *walk_record;
    const drive_info& d = *current_drive_info;
    r.extent_count = 0;
    r.sectors = 0;
    uint16_t c = r.inode;
    if (c < 2) return 0;
    uint16_t spc = d.sectors_per_cluster;
    bool load_window = true;
    bool continues = false;
    uint32_t window_start = 0, window_end = 0;
    // No chain of 16-bit cluster numbers is longer than this unless it loops.
    for (uint32_t steps = 0; c != 0xFFFF; ++steps) {
        if (steps > 0xFFFF) return 0;
        if (continues) {
            extent& e = extent_at(r, r.extent_count - 1u);
            e.sector_count = uint16_t(e.sector_count + spc);
        } else {
            if (r.extent_count >= extent_capacity) return 0;
            extent& e = extent_at(r, r.extent_count);
            e.sector_count = spc;
            e.first_sector = cluster_sector(c, spc);
            r.extent_count = uint16_t(r.extent_count + 1);
        }
        r.sectors = r.sectors + spc;
        if (load_window) {
            uint32_t window = c / d.window_entries;
            window_start = window * d.window_entries;
            window_end = window_start + d.window_entries;
            if (window_end > d.cluster_limit) window_end = d.cluster_limit;
            if (sector_read(d.drive, window * d.window_sectors + d.first_fat_sector, d.window_sectors, fat_window) != 0)
                return 0;
            load_window = false;
        }
        uint16_t previous = c;
        c = fat_next(uint16_t(c - window_start), d.fat_width);
        const extent& last = extent_at(r, r.extent_count - 1u);
        continues = c == uint16_t(previous + 1) && uint32_t(last.sector_count) + spc <= 0xFFFF;
        if (c < window_start || c >= window_end) load_window = true;
    }
    return 1;
}

int walk_path() {
    file_status& r = *walk_record;
    uint16_t time = 0, date = 0;
    bool at_root = false;
    while (*walk_position != '\0') {
        if (!(r.attribute & dos::attr_directory)) return 0;
        ++walk_position;  // over the '/'
        uint16_t length = 0;
        while (!is_end(walk_position[length])) ++length;
        // The rest of a longer component would be taken for the next one.
        if (length > max_component) return 0;
        far_strncpy_fill(component_buffer, walk_position, length);
        far_memset(component_buffer + length, 0, uint16_t(sizeof component_buffer - length));
        const char* dot = far_strrchr(component_buffer, '.');
        far_memset(extension, 0, sizeof extension);
        if (dot) {
            far_strncpy_fill(extension, dot, 4);
            far_strupr(extension);
        }
        r.name[0] = '\0';
        far_strupr(component_buffer);
        length = translate_long_component(length);
        walk_position += length;

        cursor_extent = 0;
        cursor_left = 0;
        const uint8_t* found = nullptr;
        while (!found) {
            uint16_t entries = next_directory_chunk();
            if (entries == 0) return 0;
            found = find_in_chunk(entries);
        }
        if (found[0] == dos::entry_free) return 0;
        const auto& entry = *reinterpret_cast<const dos::dir_entry*>(found);
        r.attribute = entry.attribute;
        r.inode = entry.first_cluster;
        r.size = entry.size;
        time = entry.time;
        date = entry.date;
        if (std::memcmp(entry.name, "..         ", 11) == 0 && entry.first_cluster == 0) {
            // A ".." that holds cluster 0 leads to the root: take the root's
            // identity and sectors, not a directory without any.
            const drive_info& d = *current_drive_info;
            r.inode = 1;
            r.size = 0;
            r.extent_count = 1;
            extent_at(r, 0).sector_count = d.root_sectors;
            extent_at(r, 0).first_sector = d.root_start;
            r.sectors = d.root_sectors;
            at_root = true;
        } else if (!build_extents() && *walk_position != '\0') {
            return 0;
        } else {
            at_root = false;
        }
    }
    uint16_t mode = mode_owner_read;
    if (!(r.attribute & dos::attr_read_only)) mode |= mode_owner_write;
    mode |= (r.attribute & dos::attr_directory) ? mode_directory : mode_regular;
    for (const char* executable : {".EXE", ".COM", ".CMD", ".BAT", ".OUT"})
        if (far_strdiff(extension, executable) == 0) mode |= mode_owner_execute;
    r.mode = mode;
    // Reached through "..", the root answers as it does for its own path.
    if (at_root) r.attribute = 0;
    uint32_t seconds = at_root ? root_time : dos_time_to_unix(time, date);
    r.access_time = seconds;
    r.modification_time = seconds;
    r.change_time = seconds;
    return 1;
}
