// The long-name driver: INT 21h function 71h over the VFAT slots of a volume.
// Paths name each component by its long or its short name; new names get
// slots and a short alias as other systems write them. The machine keeps the
// current directory in its short form, as DOS does.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/code_page.hpp"
#include "machine.hpp"

namespace dos {

using namespace internal;

namespace {

// 716Ch on a name that exists when the caller asked only to create it.
constexpr uint16_t error_file_exists = 0x50;

bool loaded() {
    machine_state& m = machine();
    m.int21_calls[0x71]++;
    return m.long_names;
}
status not_loaded() { return failed(fault::not_supported, error_lfn_not_loaded); }
template <typename T>
result<T> not_loaded_as() {
    return {fail(fault::not_supported, error_lfn_not_loaded), T{}};
}

drive* drive_for(uint8_t drive_number) {
    machine_state& m = machine();
    return mapped_drive(drive_number == 0 ? m.current_drive : uint8_t(drive_number - 1));
}

std::string drive_root(uint8_t drive_number) { return std::string(1, char('A' + drive_number)) + ":\\"; }

// Creation time and last access of an entry made through the driver.
void stamp_creation(dir_entry& e) {
    e.reserved[1] = 0;
    e.reserved[2] = uint8_t(e.time);
    e.reserved[3] = uint8_t(e.time >> 8);
    e.reserved[4] = uint8_t(e.date);
    e.reserved[5] = uint8_t(e.date >> 8);
    e.reserved[6] = uint8_t(e.date);
    e.reserved[7] = uint8_t(e.date >> 8);
}

// The entry a resolved path names; a name that is not there is
// "file not found", a directory named by "." or a trailing separator is
// the last directory walked.
fault named_target(drive& d, const long_path& where, named_entry& out) {
    if (where.has_name) return find_named_entry(d, where.parent_cluster, where.name.data(), where.name.size(), out);
    if (where.typed.empty()) return fault::access_denied;  // the root has no entry
    out.found = where.directory;
    return fault::none;
}

// --- Patterns ---------------------------------------------------------------
// As Windows reads them: '?' matches one character, or none at a dot or at
// the end of the name; '*' before a dot stops at the name's last dot; a dot
// before a wildcard or at the end also matches the end of the name. "*" and
// "*.*" match every name. Letters compare as VFAT folds them.
constexpr int any_run = -1, run_to_last_dot = -2, one_or_none = -3, dot_or_end = -4;

std::vector<int> compile_pattern(const std::string& pattern) {
    uint16_t page = machine().code_page;
    std::vector<int> tokens;
    for (size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        char next = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
        if (c == '?')
            tokens.push_back(one_or_none);
        else if (c == '*')
            tokens.push_back(next == '.' ? run_to_last_dot : any_run);
        else if (c == '.' && (next == '\0' || next == '?' || next == '*'))
            tokens.push_back(dot_or_end);
        else
            tokens.push_back(code_page::fold(code_page::to_unicode(uint8_t(c), page)));
    }
    return tokens;
}

bool matches(const std::vector<int>& tokens, const std::u16string& name) {
    size_t size = name.size();
    size_t last_dot = name.rfind(u'.');
    std::vector<char> at(size + 1, 0), next(size + 1, 0);
    at[0] = 1;
    for (int token : tokens) {
        std::fill(next.begin(), next.end(), 0);
        for (size_t i = 0; i <= size; ++i) {
            if (!at[i]) continue;
            switch (token) {
            case any_run:
                for (size_t k = i; k <= size; ++k) next[k] = 1;
                break;
            case run_to_last_dot: {
                size_t limit = last_dot != std::u16string::npos && last_dot >= i ? last_dot : size;
                for (size_t k = i; k <= limit; ++k) next[k] = 1;
                break;
            }
            case one_or_none:
                if (i < size && name[i] != u'.')
                    next[i + 1] = 1;
                else
                    next[i] = 1;
                break;
            case dot_or_end:
                if (i == size)
                    next[i] = 1;
                else if (name[i] == u'.')
                    next[i + 1] = 1;
                break;
            default:
                if (i < size && code_page::fold(name[i]) == token) next[i + 1] = 1;
            }
        }
        at.swap(next);
    }
    return at[size] != 0;
}

std::u16string folded_text(const std::string& text) {
    uint16_t page = machine().code_page;
    std::u16string out;
    for (char c : text) out += code_page::to_unicode(uint8_t(c), page);
    return out;
}

bool matches_entry(const std::string& pattern, const std::vector<int>& tokens, const dir_entry& e,
                   const vfat::long_name* name) {
    if (pattern == "*" || pattern == "*.*") return true;
    if (name && matches(tokens, std::u16string(name->units, name->length))) return true;
    return matches(tokens, folded_text(fcb_to_text(e.name)));
}

// --- Find -------------------------------------------------------------------

void file_time(uint16_t date, uint16_t time, uint8_t hundredths, uint16_t format, le32 out[2]) {
    if (format == 1) {
        out[0] = uint32_t(date) << 16 | time;
        out[1] = 0;
        return;
    }
    uint64_t ticks = 0;
    if (date != 0) {
        std::tm tm{};
        tm.tm_year = 80 + (date >> 9);
        tm.tm_mon = ((date >> 5) & 15) - 1;
        tm.tm_mday = date & 31;
        tm.tm_hour = time >> 11;
        tm.tm_min = (time >> 5) & 63;
        tm.tm_sec = (time & 31) * 2;
        // 100-nanosecond units since 1601, from the DOS time read in DOS's zone.
        int64_t seconds = local_to_utc(machine().zone, int64_t(::timegm(&tm))) + 11644473600;
        if (seconds > 0) ticks = uint64_t(seconds) * 10000000 + uint64_t(hundredths) * 100000;
    }
    out[0] = uint32_t(ticks);
    out[1] = uint32_t(ticks >> 32);
}

void fill_find_data(const dir_entry& e, const vfat::long_name* name, uint16_t format, long_find_data& out,
                    uint16_t& conversion) {
    std::memset(&out, 0, sizeof out);
    out.attributes = e.attribute;
    uint16_t created_time = uint16_t(e.reserved[2] | e.reserved[3] << 8);
    uint16_t created_date = uint16_t(e.reserved[4] | e.reserved[5] << 8);
    uint16_t accessed_date = uint16_t(e.reserved[6] | e.reserved[7] << 8);
    file_time(created_date, created_time, e.reserved[1], format, out.creation_time);
    file_time(accessed_date, 0, 0, format, out.access_time);
    file_time(e.date, e.time, 0, format, out.write_time);
    out.size_high = 0;
    out.size_low = e.size;
    bool lossy = false;
    std::string shown = shown_name(e, name, &lossy);
    std::memcpy(out.long_name, shown.data(), std::min(shown.size(), sizeof out.long_name - 1));
    if (name) {
        std::string short_text = fcb_to_text(e.name);
        std::memcpy(out.short_name, short_text.data(), std::min(short_text.size(), sizeof out.short_name - 1));
    }
    conversion = lossy ? 1 : 0;
}

bool attributes_pass(uint8_t attribute, uint8_t allowed, uint8_t required) {
    // Read-only and archive never keep an entry out.
    constexpr uint8_t special = attr_hidden | attr_system | attr_volume | attr_directory;
    return (attribute & special & ~allowed) == 0 && (attribute & required) == required;
}

// The next entry of a search; carry with 12h when there is none.
result<uint16_t> continue_search(long_search& s, uint16_t format, long_find_data* out) {
    drive* d = mapped_drive(s.drive);
    if (!d || s.finished) return {fail(fault::not_found, error_no_more_files), 0};
    std::vector<int> tokens = compile_pattern(s.pattern);
    vfat::name_reader reader;
    bool hit = false;
    uint16_t conversion = 0;
    uint32_t next = 0;
    scan_end end = scan_directory(*d, s.directory_cluster, slot{0, 0, s.next_entry, 0},
                                  [&](const dir_entry& e, const slot& here) {
                                      vfat::name_reader::kind kind = reader.feed(e);
                                      if (kind != vfat::name_reader::kind::short_entry &&
                                          kind != vfat::name_reader::kind::volume_label)
                                          return false;
                                      if (!attributes_pass(e.attribute, s.allowed, s.required)) return false;
                                      const vfat::long_name* name = reader.name();
                                      if (!matches_entry(s.pattern, tokens, e, name)) return false;
                                      fill_find_data(e, name, format, *out, conversion);
                                      next = here.number + 1;
                                      hit = true;
                                      return true;
                                  });
    if (!hit) {
        s.finished = true;
        if (end == scan_end::broken) return {fail(fault::damaged_volume), 0};
        return {fail(fault::not_found, error_no_more_files), 0};
    }
    s.next_entry = next;
    machine().find_conversion = conversion;
    return {0, conversion};
}

long_search* search_of(uint16_t handle) {
    machine_state& m = machine();
    if (handle == 0 || handle > m.searches.size() || !m.searches[handle - 1].in_use) return nullptr;
    return &m.searches[handle - 1];
}

// --- Shared steps -----------------------------------------------------------

// Removes an entry and its slots, then gives its clusters back: a cut after
// the entry leaves lost clusters, never an entry that points at free ones.
fault remove_entry(drive& d, uint32_t dir_cluster, const found_entry& found) {
    fault why = delete_entry(d, dir_cluster, found.where);
    if (why != fault::none) return why;
    if (uint32_t chain = first_cluster_of(d.fat, found.entry); chain >= 2) free_chain(d, chain);
    return fault::none;
}

std::string with_components(uint8_t drive_number, const std::vector<std::string>& names) {
    return drive_root(drive_number) + directory_text(names);
}

}  // namespace

status long_make_directory(const char* path) {
    if (!loaded()) return not_loaded();
    long_path where;
    fault why = resolve_long_path(path, false, where);
    if (why != fault::none) return failed(why);
    if (!where.has_name || where.device) return failed(fault::exists);
    drive& d = *mapped_drive(where.drive);
    honour_interruption();
    name_placement place;
    why = place_name(d, where.parent_cluster, where.name.data(), where.name.size(), no_entry, place);
    if (why != fault::none) return failed(why);
    // The directory could never be made current: DOS keeps that in short
    // form; nor could its long form be told in a full long path.
    std::vector<std::string> names = where.short_form;
    names.push_back(fcb_to_text(place.short_name));
    if (!short_form_fits(names)) return failed(fault::path_too_long);
    names = where.long_form;
    names.push_back(where.name);
    if (!long_form_fits(names)) return failed(fault::path_too_long);
    if (writes_refused(d)) return failed(fault::read_only_drive);

    uint32_t cluster;
    if ((why = make_directory_cluster(d, where.parent_cluster, cluster)) != fault::none) return failed(why);
    dir_entry e = new_entry(place.short_name, attr_directory);
    stamp_creation(e);
    set_first_cluster(d.fat, e, cluster);
    slot added;
    if ((why = write_named_entry(d, where.parent_cluster, place, e, added)) != fault::none) {
        free_chain(d, cluster);
        return failed(why);
    }
    return {};
}

status long_remove_directory(const char* path) {
    if (!loaded()) return not_loaded();
    long_path where;
    fault why = resolve_long_path(path, false, where);
    if (why != fault::none) return failed(why);
    if (!where.has_name || where.device) return failed(fault::access_denied);
    drive& d = *mapped_drive(where.drive);
    named_entry found;
    why = find_named_entry(d, where.parent_cluster, where.name.data(), where.name.size(), found);
    if (why == fault::not_found) return failed(fault::path_not_found);
    if (why != fault::none) return failed(why);
    const dir_entry& e = found.found.entry;
    if (!(e.attribute & attr_directory)) return failed(fault::not_a_directory);
    std::vector<std::string> full = where.short_form;
    full.push_back(fcb_to_text(e.name));
    if (directory_text(full) == d.current_directory) return failed(fault::current_directory);
    if (e.attribute & attr_read_only) return failed(fault::read_only_entry);
    if (writes_refused(d)) return failed(fault::read_only_drive);
    if (!directory_is_empty(d, first_cluster_of(d.fat, e), why))
        return failed(why == fault::none ? fault::directory_not_empty : why);
    if ((why = remove_entry(d, where.parent_cluster, found.found)) != fault::none) return failed(why);
    return {};
}

status long_change_directory(const char* path) {
    if (!loaded()) return not_loaded();
    long_path where;
    fault why = resolve_long_path(path, false, where);
    if (why != fault::none) return failed(why);
    drive& d = *mapped_drive(where.drive);
    std::vector<std::string> names = where.short_form;
    if (where.has_name) {
        named_entry found;
        why = find_named_entry(d, where.parent_cluster, where.name.data(), where.name.size(), found);
        if (why == fault::not_found) return failed(fault::path_not_found);
        if (why != fault::none) return failed(why);
        if (!(found.found.entry.attribute & attr_directory)) return failed(fault::not_a_directory);
        names.push_back(fcb_to_text(found.found.entry.name));
    }
    if (!short_form_fits(names)) return failed(fault::path_too_long);
    d.current_directory = directory_text(names);
    return {};
}

status long_delete_file(const char* path) {
    if (!loaded()) return not_loaded();
    long_path where;
    fault why = resolve_long_path(path, false, where);
    if (why != fault::none) return failed(why);
    if (!where.has_name) return failed(fault::not_found);
    if (where.device) return failed(fault::access_denied);
    drive& d = *mapped_drive(where.drive);
    named_entry found;
    if ((why = find_named_entry(d, where.parent_cluster, where.name.data(), where.name.size(), found)) != fault::none)
        return failed(why);
    const dir_entry& e = found.found.entry;
    if (e.attribute & (attr_directory | attr_volume)) return failed(fault::access_denied);
    if (e.attribute & attr_read_only) return failed(fault::read_only_entry);
    if (writes_refused(d)) return failed(fault::read_only_drive);
    if ((why = remove_entry(d, where.parent_cluster, found.found)) != fault::none) return failed(why);
    return {};
}

result<uint16_t> long_get_attributes(const char* path) {
    if (!loaded()) return not_loaded_as<uint16_t>();
    long_path where;
    fault why = resolve_long_path(path, false, where);
    if (why != fault::none) return {fail(why), 0};
    if (where.device) return {0, 0};
    if (!where.has_name && where.typed.empty()) return {0, attr_directory};
    named_entry found;
    if ((why = named_target(*mapped_drive(where.drive), where, found)) != fault::none) return {fail(why), 0};
    return {0, found.found.entry.attribute};
}

status long_set_attributes(const char* path, uint16_t attributes) {
    if (!loaded()) return not_loaded();
    long_path where;
    fault why = resolve_long_path(path, false, where);
    if (why != fault::none) return failed(why);
    if (where.device) return failed(fault::access_denied);
    drive& d = *mapped_drive(where.drive);
    named_entry found;
    if ((why = named_target(d, where, found)) != fault::none) return failed(why);
    if (writes_refused(d)) return failed(fault::read_only_drive);
    constexpr uint8_t changeable = attr_read_only | attr_hidden | attr_system | attr_archive;
    dir_entry e = found.found.entry;
    e.attribute = uint8_t((e.attribute & ~changeable) | (attributes & changeable));
    if ((why = write_entry(d, found.found.where, e)) != fault::none) return failed(why);
    return {};
}

status long_get_current_directory(uint8_t drive_number, char* buffer) {
    if (!loaded()) return not_loaded();
    drive* d = drive_for(drive_number);
    if (!d) return failed(fault::invalid_drive, error_invalid_drive);
    // Each component by its long name where it has one; one the walk cannot
    // find any more stays as DOS keeps it.
    std::string text;
    uint32_t cluster = 0;
    bool walking = true;
    const std::string& cwd = d->current_directory;
    for (size_t start = 0; start < cwd.size();) {
        size_t stop = cwd.find('\\', start);
        if (stop == std::string::npos) stop = cwd.size();
        std::string component = cwd.substr(start, stop - start);
        start = stop + 1;
        named_entry found;
        if (walking && find_named_entry(*d, cluster, component.data(), component.size(), found) == fault::none &&
            (found.found.entry.attribute & attr_directory)) {
            component = shown_name(found.found.entry, found.has_long ? &found.name : nullptr);
            cluster = first_cluster_of(d->fat, found.found.entry);
        } else {
            walking = false;
        }
        if (!text.empty()) text += '\\';
        text += component;
    }
    if (text.size() + 3 > max_long_path) return failed(fault::path_too_long);
    std::memset(buffer, 0, long_path_size);
    std::memcpy(buffer, text.data(), text.size());
    return {};
}

result<uint16_t> long_find_first(const char* pattern, uint8_t allowed, uint8_t required, uint16_t time_format,
                                 long_find_data* out) {
    if (!loaded()) return not_loaded_as<uint16_t>();
    machine_state& m = machine();
    if (time_format > 1) return {fail(fault::not_supported, error_invalid_function), 0};
    long_path where;
    fault why = resolve_long_path(pattern, true, where);
    if (why != fault::none) return {fail(why), 0};
    size_t index = 0;
    while (index < m.searches.size() && m.searches[index].in_use) ++index;
    if (index == m.searches.size()) return {fail(fault::too_many_open_files), 0};
    long_search s;
    s.in_use = true;
    s.drive = where.drive;
    s.directory_cluster = where.parent_cluster;
    // A path that ends in a separator names no entry, as with 4Eh.
    s.pattern = where.has_name ? where.name : "";
    s.allowed = allowed;
    s.required = required;
    result<uint16_t> found = continue_search(s, time_format, out);
    if (!found) {
        // A name without wildcards that is not there is "file not found".
        if (found.error == error_no_more_files && s.pattern.find_first_of("*?") == std::string::npos)
            return {fail(fault::not_found, error_file_not_found), 0};
        return {found.error, 0};
    }
    m.searches[index] = s;
    return {0, uint16_t(index + 1)};
}

status long_find_next(uint16_t handle, uint16_t time_format, long_find_data* out) {
    if (!loaded()) return not_loaded();
    long_search* s = search_of(handle);
    if (!s) return failed(fault::invalid_handle);
    if (time_format > 1) return failed(fault::not_supported, error_invalid_function);
    result<uint16_t> found = continue_search(*s, time_format, out);
    if (!found) return {found.error, {}};
    return {};
}

status long_find_close(uint16_t handle) {
    if (!loaded()) return not_loaded();
    long_search* s = search_of(handle);
    if (!s) return failed(fault::invalid_handle);
    *s = long_search{};
    return {};
}

status long_rename(const char* old_path, const char* new_path) {
    if (!loaded()) return not_loaded();
    long_path from, to;
    fault why = resolve_long_path(old_path, false, from);
    if (why != fault::none) return failed(why);
    if ((why = resolve_long_path(new_path, false, to)) != fault::none) return failed(why);
    if ((why = rename_paths_fault(from, to)) != fault::none) return failed(why);
    drive& d = *mapped_drive(from.drive);
    named_entry old_entry;
    if ((why = find_named_entry(d, from.parent_cluster, from.name.data(), from.name.size(), old_entry)) !=
        fault::none)
        return failed(why);
    const found_entry& old = old_entry.found;
    if (old.entry.attribute & attr_volume) return failed(fault::access_denied);
    bool directory = (old.entry.attribute & attr_directory) != 0;
    // DOS renames a directory only in place; moving one is what relok is for.
    if (directory && from.parent_cluster != to.parent_cluster) return failed(fault::access_denied);
    // The entry itself may take a new spelling of its own name.
    uint32_t own = from.parent_cluster == to.parent_cluster ? old.where.number : no_entry;
    name_placement place;
    if ((why = place_name(d, to.parent_cluster, to.name.data(), to.name.size(), own, place)) != fault::none)
        return failed(why);
    if (directory) {
        std::vector<std::string> names = to.short_form;
        names.push_back(fcb_to_text(place.short_name));
        if (!short_form_fits(names)) return failed(fault::path_too_long);
    }
    if (writes_refused(d)) return failed(fault::read_only_drive);
    // New entry first, then the old one goes: at every moment the object has
    // an entry.
    slot added;
    if ((why = write_named_entry(d, to.parent_cluster, place, old.entry, added)) != fault::none) return failed(why);
    // The new entry is on the disk before the old one goes.
    volume_barrier(d);
    if ((why = delete_entry(d, from.parent_cluster, old.where)) != fault::none) return failed(why);
    return {};
}

status long_true_name(const char* path, path_form form, char* buffer) {
    if (!loaded()) return not_loaded();
    if (form != path_form::full && form != path_form::short_form && form != path_form::long_form)
        return failed(fault::not_supported, error_invalid_function);
    long_path where;
    fault why = form == path_form::full ? long_canonical_form(path, true, where)
                                        : resolve_long_path(path, false, where);
    if (why != fault::none) return failed(why);
    std::string text;
    if (where.device) {
        std::string base(reinterpret_cast<const char*>(where.device_name), 8);
        text = std::string(1, char('A' + where.drive)) + ":/" + base.substr(0, base.find(' '));
    } else if (form == path_form::full) {
        std::vector<std::string> names = where.typed;
        if (where.has_name) names.push_back(where.name);
        text = with_components(where.drive, names);
        uint16_t page = machine().code_page;
        for (char& c : text) c = char(code_page::upper(uint8_t(c), page));
    } else {
        bool shortly = form == path_form::short_form;
        std::vector<std::string> names = shortly ? where.short_form : where.long_form;
        if (where.has_name) {
            named_entry found;
            if ((why = find_named_entry(*mapped_drive(where.drive), where.parent_cluster, where.name.data(),
                                        where.name.size(), found)) != fault::none)
                return failed(why);
            const dir_entry& e = found.found.entry;
            names.push_back(shortly ? fcb_to_text(e.name) : shown_name(e, found.has_long ? &found.name : nullptr));
        }
        text = with_components(where.drive, names);
    }
    if (text.size() > max_long_path) return failed(fault::path_too_long);
    std::memset(buffer, 0, long_path_size);
    std::memcpy(buffer, text.data(), text.size());
    return {};
}

result<opened_file> long_create_open(const char* path, uint16_t mode, uint16_t attributes, uint16_t action) {
    if (!loaded()) return not_loaded_as<opened_file>();
    uint8_t access = uint8_t(mode & 0x07);
    if (access > 2) return {fail(fault::access_denied, error_invalid_access), {}};
    uint16_t if_exists = action & 0x0F, if_missing = action & 0xF0;
    if (if_exists > action_truncate || if_missing > action_create || (if_exists == 0 && if_missing == 0))
        return {fail(fault::not_supported, error_invalid_function), {}};
    long_path where;
    fault why = resolve_long_path(path, false, where);
    if (why != fault::none) return {fail(why), {}};
    if (!where.has_name) return {fail(if_missing ? fault::path_not_found : fault::not_found), {}};
    if (where.device) {
        result<uint16_t> opened = open_device(where.device_name, access);
        if (!opened) return {opened.error, {}};
        return {0, {opened.value, action_taken::opened}};
    }
    drive& d = *mapped_drive(where.drive);
    uint8_t attribute = uint8_t((attributes & (attr_read_only | attr_hidden | attr_system)) | attr_archive);
    named_entry found;
    why = find_named_entry(d, where.parent_cluster, where.name.data(), where.name.size(), found);
    uint16_t handle;
    unsigned index;
    if (why == fault::none) {
        found_entry& f = found.found;
        if (if_exists == 0) return {fail(fault::exists, error_file_exists), {}};
        if (f.entry.attribute & (attr_directory | attr_volume)) return {fail(fault::access_denied), {}};
        bool replacing = if_exists == action_truncate;
        if ((replacing || access != 0) && (f.entry.attribute & attr_read_only))
            return {fail(fault::read_only_entry), {}};
        if ((replacing || access != 0) && writes_refused(d)) return {fail(fault::read_only_drive), {}};
        if ((why = reserve_handle(handle, index)) != fault::none) return {fail(why), {}};
        if (!replacing) return {0, {open_handle(handle, index, where.drive, f, access), action_taken::opened}};
        // Replaced as 3Ch replaces: a new entry under the same names.
        uint32_t old_chain = first_cluster_of(d.fat, f.entry);
        dir_entry e = new_entry(f.entry.name, attribute);
        std::memcpy(e.reserved, f.entry.reserved, sizeof e.reserved);
        if (d.fat.fat_bits != 32) e.first_cluster_high = f.entry.first_cluster_high;
        if ((why = write_entry(d, f.where, e)) != fault::none) return {fail(why), {}};
        if (old_chain >= 2) free_chain(d, old_chain);
        f.entry = e;
        return {0, {open_handle(handle, index, where.drive, f, access), action_taken::replaced}};
    }
    if (why != fault::not_found) return {fail(why), {}};
    if (if_missing == 0) return {fail(fault::not_found), {}};
    honour_interruption();
    name_placement place;
    if ((why = place_name(d, where.parent_cluster, where.name.data(), where.name.size(), no_entry, place)) !=
        fault::none)
        return {fail(why), {}};
    if (writes_refused(d)) return {fail(fault::read_only_drive), {}};
    if ((why = reserve_handle(handle, index)) != fault::none) return {fail(why), {}};
    found_entry made;
    made.entry = new_entry(place.short_name, attribute);
    stamp_creation(made.entry);
    if ((why = write_named_entry(d, where.parent_cluster, place, made.entry, made.where)) != fault::none)
        return {fail(why), {}};
    made.entry.reserved[0] = place.case_bits;
    return {0, {open_handle(handle, index, where.drive, made, access), action_taken::created}};
}

result<volume_information> long_volume_information(const char* root, char* name, uint16_t name_size) {
    if (!loaded()) return not_loaded_as<volume_information>();
    uint8_t drive_number = machine().current_drive;
    if (root && root[0] != '\0' && root[1] == ':') {
        char letter = root[0];
        if (letter >= 'a' && letter <= 'z') letter = char(letter - 'a' + 'A');
        if (letter < 'A' || letter > 'Z') return {fail(fault::invalid_drive, error_invalid_drive), {}};
        drive_number = uint8_t(letter - 'A');
    }
    drive* d = mapped_drive(drive_number);
    if (!d) return {fail(fault::invalid_drive, error_invalid_drive), {}};
    if (!d->fat.usable) return {fail(fault::damaged_volume), {}};
    if (name && name_size > 0) {
        std::memset(name, 0, name_size);
        std::memcpy(name, "FAT", std::min<size_t>(3, name_size - 1));
    }
    return {0, {uint16_t(fs_case_preserved | fs_unicode_on_disk | fs_long_name_services), vfat::max_name_units,
                uint16_t(max_long_path + 1)}};
}

uint16_t get_code_page() { return machine().code_page; }

}  // namespace dos
