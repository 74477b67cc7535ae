// The walk from the root record down a canonical path: directory sectors in
// chunks, entries by their 11-byte names, extents rebuilt from the FAT chain.
#include <cstring>
#include <initializer_list>

#include "filestatus/status_core.hpp"
#include "platform/code_page.hpp"
#include "platform/dos_services.hpp"
#include "platform/fat_format.hpp"
#include "platform/resolver.hpp"
#include "platform/vfat.hpp"

char component_buffer[max_component + 1];
char* walk_position;
file_status* walk_record;

namespace {
char extension[5];
uint8_t chunk_buffer[chunk_sectors * dos::sector_size];
uint8_t fat_window[max_window_sectors * dos::sector_size];
// What the last chunk read and the last window load hold: the buffers above,
// or the sectors where the walk keeps them.
const uint8_t* chunk = chunk_buffer;
const uint8_t* window = fat_window;
// Directory cursor: extent index, and sectors of it not yet read (0: not started).
uint16_t cursor_extent;
uint16_t cursor_left;
bool chunk_read_failed;

const uint16_t common_year[13] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
const uint16_t leap_year[13] = {0, 0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335};

// 1980-01-01 00:00:00 on the wall clock. DOS times are read in the zone DOS's
// clock runs in, where new entries are stamped (DOS_TZ, else the host's zone),
// not at a fixed 7 hours behind UTC: DOS_TZ=MST7 gives that fixed rule.
constexpr uint32_t dos_epoch = 315532800;

bool is_end(char c) { return c == '\0' || c == '/'; }
}  // namespace

uint32_t dos_time_to_unix(uint16_t time, uint16_t date) {
    uint16_t y = date >> 9, m = (date >> 5) & 0x0F, d = date & 0x1F;
    uint16_t h = time >> 11, n = (time >> 5) & 0x3F, s = time & 0x1F;
    // Months 13 to 15 are no months; they count like month 0.
    uint16_t month_days = m <= 12 ? (y % 4 == 0 ? leap_year : common_year)[m] : 0;
    uint16_t days = uint16_t(y * 365 + (y + 3) / 4 + month_days + d - 1);
    return dos::local_to_unix(uint32_t(days) * 86400u + uint32_t(h) * 3600u + uint32_t(n) * 60u + uint32_t(s) * 2u +
                              dos_epoch);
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

uint32_t cluster_sector(uint32_t cluster, uint16_t sectors_per_cluster) {
    // In 32 bits from where cluster 2 begins: the 16-bit cluster base wraps
    // when the data area starts before two clusters' worth of sectors (large
    // clusters on a small volume), and cannot hold a FAT32 data area.
    const drive_info& d = *current_drive_info;
    return cluster * sectors_per_cluster + wide_info(d).data_start - 2u * d.sectors_per_cluster;
}

uint32_t fat_next(uint32_t index, uint16_t width) {
    if (width == 12) {
        uint32_t at = index * 3 / 2;
        uint16_t word = uint16_t(window[at] | window[at + 1] << 8);
        if (index & 1) word >>= 4;
        word &= 0x0FFF;
        return word > 0x0FF0 ? chain_end : word;
    }
    if (width == 32) {
        // The top 4 bits are no part of the entry.
        uint32_t at = index * 4;
        uint32_t entry = uint32_t(window[at] | window[at + 1] << 8 | window[at + 2] << 16 | uint32_t(window[at + 3]) << 24) &
                         dos::fat32_mask;
        return entry > 0x0FFFFFF0 ? chain_end : entry;
    }
    uint32_t at = index * 2;
    uint16_t word = uint16_t(window[at] | window[at + 1] << 8);
    return word > 0xFFF0 ? chain_end : word;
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
    const uint8_t* read = walk_read(first, count, chunk_buffer);
    chunk_read_failed = read == nullptr;
    if (chunk_read_failed) return 0;
    chunk = read;
    return uint16_t(count * dos::entries_per_sector);
}

const dos::dir_entry* directory_chunk(chunk_cursor& at, uint16_t& entries, bool& failed) {
    cursor_extent = at.extent;
    cursor_left = at.left;
    chunk_read_failed = false;
    entries = next_directory_chunk();
    failed = chunk_read_failed;
    // A chunk that could not be read is read again next time.
    if (!failed) at = {cursor_extent, cursor_left};
    return entries ? reinterpret_cast<const dos::dir_entry*>(chunk) : nullptr;
}

namespace {
// The 11-byte name the walk looks for by short name: DOS's own cut of the
// component, '?' matching any byte as the walk has always taken it. False
// when DOS takes the component for no name: then no entry answers to it.
bool walk_pattern(uint8_t pattern[11]) {
    size_t length = std::strlen(component_buffer);
    if (std::memchr(component_buffer, '*', length)) return false;
    return dos::resolve::dos_short_form(component_buffer, component_buffer + length, pattern, true) !=
           dos::resolve::name_kind::invalid;
}
}  // namespace

const uint8_t* find_in_chunk(uint16_t entries) {
    uint8_t pattern[11];
    bool named = walk_pattern(pattern);
    // A name with '?', or one that begins with E5h (stored as 05h), takes the
    // byte-by-byte comparison; any other is compared whole.
    bool slow = std::memchr(pattern, '?', sizeof pattern) != nullptr || pattern[0] == dos::entry_e5_escape;
    for (uint16_t i = 0; i < entries; ++i) {
        const uint8_t* e = chunk + i * sizeof(dos::dir_entry);
        if (e[0] == dos::entry_free) return e;
        if (e[0] == dos::entry_deleted || !named) continue;
        if (!slow && e[0] != dos::entry_e5_escape) {
            uint64_t head, want_head;
            std::memcpy(&head, e, sizeof head);
            std::memcpy(&want_head, pattern, sizeof want_head);
            if (head == want_head && e[8] == pattern[8] && e[9] == pattern[9] && e[10] == pattern[10]) return e;
            continue;
        }
        if (dos::resolve::same_short_name(pattern, e)) return e;
    }
    return nullptr;
}

int build_chain(file_status& r, uint32_t c) {
    const drive_info& d = *current_drive_info;
    const drive_wide_info& w = wide_info(d);
    r.extent_count = 0;
    r.sectors = 0;
    if (c < 2) return 0;
    uint16_t spc = d.sectors_per_cluster;
    bool load_window = true;
    bool continues = false;
    uint32_t window_start = 0, window_end = 0;
    // A full list keeps what it holds, but the chain is still followed to its
    // end: only then is a long chain told from one that loops.
    bool full = false;
    // A sound chain passes each of the volume's clusters once at most; a loop
    // is mostly caught much sooner, by Brent's method over the same reads.
    uint32_t clusters = w.cluster_limit > 2 ? w.cluster_limit - 2u : 0;
    uint32_t tortoise = c;
    uint32_t power = 1, lap = 0;
    for (uint32_t steps = 0; c != chain_end; ++steps) {
        if (steps >= clusters) {
            walk_damaged = true;
            return 0;
        }
        full = full || (!continues && r.extent_count >= extent_capacity);
        if (!full) {
            if (continues) {
                extent& e = extent_at(r, r.extent_count - 1u);
                e.sector_count = uint16_t(e.sector_count + spc);
            } else {
                extent& e = extent_at(r, r.extent_count);
                e.sector_count = spc;
                e.first_sector = cluster_sector(c, spc);
                r.extent_count = uint16_t(r.extent_count + 1);
            }
            r.sectors = r.sectors + spc;
        }
        if (load_window) {
            uint32_t index = c / d.window_entries;
            window_start = index * d.window_entries;
            window_end = window_start + d.window_entries;
            if (window_end > w.cluster_limit) window_end = w.cluster_limit;
            const uint8_t* read = walk_read(index * d.window_sectors + w.fat_start, d.window_sectors, fat_window);
            if (!read) {
                walk_damaged = true;
                return 0;
            }
            window = read;
            load_window = false;
        }
        uint32_t previous = c;
        c = fat_next(c - window_start, d.fat_width);
        // A free or reserved mark inside a chain ends it: clusters 0 and 1
        // hold no data, and followed they would read the FAT or the root as
        // this object's sectors. The writers' disk check names the damage.
        if (c < 2) break;
        if (c == tortoise) {
            walk_damaged = true;
            return 0;
        }
        if (++lap == power) {
            tortoise = c;
            power *= 2;
            lap = 0;
        }
        const extent& last = extent_at(r, r.extent_count - 1u);
        continues = !full && c == previous + 1 && uint32_t(last.sector_count) + spc <= 0xFFFF;
        if (c < window_start || c >= window_end) load_window = true;
    }
    return full ? 0 : 1;
}

int build_extents() { return build_chain(*walk_record, record_cluster(*walk_record)); }

int root_extents(file_status& r) {
    const drive_info& d = *current_drive_info;
    if (d.fat_width == 32) return build_chain(r, wide_info(d).root_cluster);
    r.extent_count = 1;
    extent_at(r, 0).sector_count = d.root_sectors;
    extent_at(r, 0).first_sector = d.root_start;
    r.sectors = d.root_sectors;
    return 1;
}

void set_record_cluster(file_status& r, uint32_t cluster, uint16_t fat_width) {
    r.inode = uint16_t(cluster);
    r.group = fat_width == 32 ? uint16_t(cluster >> 16) : uint16_t(0);
}

bool is_index_entry(const dos::dir_entry& e) {
    static const uint8_t index_fcb[11] = {'$', '!', '$', 'I', 'N', 'D', 'E', 'X', '$', '!', '$'};
    return e.name[0] == '$' && std::memcmp(e.name, index_fcb, sizeof index_fcb) == 0 &&
           !(e.attribute & (dos::attr_directory | dos::attr_volume));
}

namespace {
dos::resolve::component_search component_search;
dos::dir_entry named_entry;

// The component's entry by its 11-byte name, from the directory's start.
// The directories on the way are what other paths pass through again; a
// last component is mostly asked for once, and is not kept.
const dos::dir_entry* search_short_name() {
    uint8_t name[11];
    if (!walk_pattern(name)) return nullptr;
    bool on_the_way = *walk_position != '\0';
    if (on_the_way)
        if (const dos::dir_entry* kept = kept_search(*walk_record, name)) return kept;
    cursor_extent = 0;
    cursor_left = 0;
    chunk_read_failed = false;
    const uint8_t* found = nullptr;
    while (!found) {
        uint16_t entries = next_directory_chunk();
        if (entries == 0) {
            // The entry may be in the sectors that could not be read.
            walk_damaged = walk_damaged || chunk_read_failed;
            return nullptr;
        }
        found = find_in_chunk(entries);
    }
    if (found[0] == dos::entry_free) return nullptr;
    const auto* entry = reinterpret_cast<const dos::dir_entry*>(found);
    if (on_the_way) keep_search(*walk_record, name, *entry);
    return entry;
}

// The short name of the entry that a long name led to stands for the text
// from here on: in the record's name field, for whoever looks the entry up
// again, and in the path, so that the index files below are opened through
// short names. A path with no room for it keeps the long text. The last
// component is rewritten only for those who ask for the path in short names.
void take_short_name(const dos::dir_entry& e, char* text, uint16_t length) {
    char short_text[13];
    auto short_length = uint16_t(dos::vfat::short_name_text(e, 0, short_text));
    far_strcpy(walk_record->name, short_text);
    walk_position = text + length;
    char* rest = text + length;
    if (*rest == '\0' && !walk_keeps_short_path) return;
    auto at = uint16_t(text - path_buffer);
    uint16_t rest_size = uint16_t(far_strlen(rest) + 1);
    bool whole = short_length > 0 && !far_strchr(short_text, '/');
    if (!whole || at + short_length + rest_size > path_buffer_size) return;
    far_memmove(text + short_length, rest, rest_size);
    far_memcpy(text, short_text, short_length);
    walk_position = text + short_length;
}

// Directories whose index file the walk has looked for, by drive and first
// sector. Nothing in this system creates index files, so what one question
// learned holds for the rest of the run; a drive read afresh, or a rename
// that might have made one, forgets it. Without it every long component
// would cost a search for a file that is mostly not there.
struct index_knowledge {
    uint16_t drive;
    uint32_t first_sector;
    bool present;
};
index_knowledge known_indexes[32];
unsigned known_count, known_next;

const index_knowledge* known_index(uint16_t drive, uint32_t first_sector) {
    for (unsigned i = 0; i < known_count; ++i)
        if (known_indexes[i].drive == drive && known_indexes[i].first_sector == first_sector) return &known_indexes[i];
    return nullptr;
}

void learn_index(uint16_t drive, uint32_t first_sector, bool present) {
    known_indexes[known_next] = {drive, first_sector, present};
    known_next = (known_next + 1) % (sizeof known_indexes / sizeof known_indexes[0]);
    if (known_count < sizeof known_indexes / sizeof known_indexes[0]) ++known_count;
}

struct name_scan {
    bool found = false;    // named_entry answers to the component
    bool by_long = false;  // by its long name
    bool index = false;    // the directory holds an index file
};

// With the long-name driver: one pass over the directory for the first
// entry that answers to the component by its short or its long name, as the
// driver's own services answer. With `want_index` the pass also tells
// whether the directory holds an index file, from the names it reads rather
// than by asking DOS to open one that is mostly not there.
name_scan scan_names(const char* text, uint16_t length, bool want_index) {
    name_scan scan;
    const drive_info& d = *current_drive_info;
    // A directory is known by where it begins; one without sectors has no entries.
    if (walk_record->extent_count == 0) return scan;
    uint32_t directory = extent_at(*walk_record, 0).first_sector;
    const index_knowledge* known = want_index ? known_index(d.drive, directory) : nullptr;
    if (known) {
        scan.index = known->present;
        want_index = false;
    }
    bool searching = component_search.start(text, length, true, walk_code_page);
    if (!searching && !want_index) return scan;
    indexed_answer answer;
    if (indexed_search(component_search, searching, want_index, answer)) {
        if (want_index) scan.index = answer.index_file;
        if (answer.entry) {
            named_entry = *answer.entry;
            scan.found = true;
            scan.by_long = answer.by_long;
        } else {
            walk_damaged = walk_damaged || answer.damaged;
        }
        return scan;
    }
    cursor_extent = 0;
    cursor_left = 0;
    chunk_read_failed = false;
    for (uint16_t entries; (entries = next_directory_chunk()) != 0;) {
        const auto* e = reinterpret_cast<const dos::dir_entry*>(chunk);
        for (const auto* end = e + entries; e < end; ++e) {
            if (want_index && is_index_entry(*e)) {
                scan.index = true;
                learn_index(d.drive, directory, true);
                want_index = false;
                if (scan.found) return scan;
            }
            if (!searching) {
                if (e->name[0] != dos::entry_free) continue;
                if (want_index) learn_index(d.drive, directory, scan.index);
                return scan;
            }
            switch (component_search.feed(*e)) {
            case dos::resolve::component_search::verdict::other:
                continue;
            case dos::resolve::component_search::verdict::end:
                if (want_index) learn_index(d.drive, directory, scan.index);
                return scan;
            case dos::resolve::component_search::verdict::match:
                named_entry = *e;
                scan.found = true;
                scan.by_long = component_search.by_long_name();
                if (!want_index) return scan;
                searching = false;
                continue;
            }
        }
    }
    // A directory that could not be read to its end has told nothing.
    if (want_index && !chunk_read_failed) learn_index(d.drive, directory, scan.index);
    if (!scan.found) walk_damaged = walk_damaged || chunk_read_failed;
    return scan;
}

const dos::dir_entry* take_found(const name_scan& scan, char* text, uint16_t length) {
    if (!scan.found) return nullptr;
    if (scan.by_long) take_short_name(named_entry, text, length);
    return &named_entry;
}

// A component of 8.3 shape: the first entry that answers by either name. The
// directories on the way keep what their short names found.
const dos::dir_entry* search_names(char* text, uint16_t length) {
    uint8_t key[11];
    bool kept = *walk_position != '\0' && dos::resolve::exact_short_form(text, length, walk_code_page, key);
    if (kept)
        if (const dos::dir_entry* e = kept_search(*walk_record, key)) return e;
    name_scan scan = scan_names(text, length, false);
    // A short name that only the code page's upper case spells ("caf\x82"
    // for CAF\x90) is not what DOS's classic services cut the text to: the
    // path goes on in the short name, as after a long one.
    uint8_t cut[11];
    if (scan.found && !scan.by_long)
        scan.by_long = dos::resolve::dos_short_form(text, text + length, cut, false) == dos::resolve::name_kind::invalid ||
                       !dos::resolve::same_short_name(cut, named_entry.name);
    if (kept && scan.found && !scan.by_long) keep_search(*walk_record, key, named_entry);
    return take_found(scan, text, length);
}

// With the long-name driver: a component of 8.3 shape by either of its
// names; a long one through the directory's index first, then by its long
// name. A long name that is not there names nothing: no 8.3 cut stands in.
const dos::dir_entry* find_component(char* text, uint16_t length) {
    walk_position = text + length;
    if (length <= max_component && !is_long_name()) return search_names(text, length);
    bool indexable = length <= max_component;
    name_scan scan = scan_names(text, length, indexable);
    if (scan.index) {
        walk_position = text;
        far_strupr(component_buffer);
        uint16_t step = translate_long_component(length);
        walk_position = text + step;
        if (walk_record->name[0] != '\0') return search_short_name();
    }
    return take_found(scan, text, length);
}

// The component's last '.' and up to 3 characters after it, upper case.
void take_extension(const char* text, uint16_t length) {
    far_memset(extension, 0, sizeof extension);
    const auto* dot = static_cast<const char*>(memrchr(text, '.', length));
    if (!dot) return;
    for (uint16_t i = 0; i < 4 && dot + i < text + length; ++i) extension[i] = dot[i];
    far_strupr(extension);
}
}  // namespace

void forget_index_knowledge(int drive) {
    forget_kept_sectors(drive);
    unsigned kept = 0;
    for (unsigned i = 0; i < known_count; ++i)
        if (drive >= 0 && known_indexes[i].drive != drive) known_indexes[kept++] = known_indexes[i];
    known_count = kept;
    known_next = kept % (sizeof known_indexes / sizeof known_indexes[0]);
}

int walk_path() {
    file_status& r = *walk_record;
    uint16_t time = 0, date = 0;
    bool at_root = false;
    while (*walk_position != '\0') {
        if (!(r.attribute & dos::attr_directory)) return 0;
        ++walk_position;  // over the '/'
        char* text = walk_position;
        auto length = uint16_t(std::strcspn(text, "/"));
        // The rest of a longer component would be taken for the next one;
        // long names may be longer, up to VFAT's limit.
        if (length > (walk_long_names ? dos::vfat::max_name_units : max_component)) return 0;
        uint16_t probe_length = length < max_component ? length : uint16_t(max_component);
        far_strncpy_fill(component_buffer, text, probe_length);
        far_memset(component_buffer + probe_length, 0, uint16_t(sizeof component_buffer - probe_length));
        take_extension(text, length);
        r.name[0] = '\0';
        const dos::dir_entry* found;
        if (walk_long_names) {
            // The index alone compares the component in upper case; the
            // 11-byte names make their own.
            found = find_component(text, length);
        } else {
            far_strupr(component_buffer);
            walk_position += translate_long_component(length);
            found = search_short_name();
        }
        if (!found) return 0;
        // Sectors that could not be read did not keep the entry from being found.
        walk_damaged = false;
        const dos::dir_entry& entry = *found;
        r.attribute = entry.attribute;
        const drive_info& d = *current_drive_info;
        uint32_t cluster = dos::entry_cluster(entry, d.fat_width);
        set_record_cluster(r, cluster, d.fat_width);
        r.size = entry.size;
        time = entry.time;
        date = entry.date;
        bool to_root = cluster == 0 || (d.fat_width == 32 && cluster == wide_info(d).root_cluster);
        if (std::memcmp(entry.name, "..         ", 11) == 0 && to_root) {
            // A ".." that holds cluster 0 (or, on FAT32, the root's own
            // cluster) leads to the root: take the root's identity and
            // sectors, not a directory without any.
            set_record_cluster(r, 1, d.fat_width);
            r.size = 0;
            if (!root_extents(r) && walk_damaged) return 0;
            at_root = true;
        } else if (!build_extents() && (*walk_position != '\0' || walk_damaged)) {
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
