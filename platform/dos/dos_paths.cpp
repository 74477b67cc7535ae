// Path resolution: a drive, the drive's current directory for relative paths,
// "." and ".." folded by text as DOS does, then a walk from the root.
#include <cstring>

#include "machine.hpp"

namespace dos::internal {

namespace {
bool is_separator(char c) { return c == '/' || c == '\\'; }

// The drive a path names (its letter, or the current drive), with `p` moved
// past the letter and colon.
fault path_drive(const char*& p, uint8_t& drive_number, drive*& d) {
    drive_number = machine().current_drive;
    if (p[0] != '\0' && p[1] == ':') {
        char letter = p[0];
        if (letter >= 'a' && letter <= 'z') letter = char(letter - 'a' + 'A');
        if (letter < 'A' || letter > 'Z') return fault::invalid_drive;
        drive_number = uint8_t(letter - 'A');
        p += 2;
    }
    d = mapped_drive(drive_number);
    if (!d) return fault::invalid_drive;
    if (!d->fat.usable) return fault::damaged_volume;
    return fault::none;
}

// The components of the drive's current directory, as its text holds them.
std::vector<std::string> current_components(const drive& d) {
    std::vector<std::string> names;
    const std::string& cwd = d.current_directory;
    for (size_t start = 0; start < cwd.size();) {
        size_t stop = cwd.find('\\', start);
        if (stop == std::string::npos) stop = cwd.size();
        names.push_back(cwd.substr(start, stop - start));
        start = stop + 1;
    }
    return names;
}

// The next component from `p` on: false at the end of the path. `last` tells
// whether only separators follow it.
bool next_component(const char*& p, const char*& begin, const char*& end, bool& last) {
    while (is_separator(*p)) ++p;
    if (!*p) return false;
    begin = p;
    end = p;
    while (*end && !is_separator(*end)) ++end;
    last = true;
    for (const char* q = end; *q; ++q)
        if (!is_separator(*q)) last = false;
    p = end;
    return true;
}

size_t text_length(const std::vector<std::string>& names) {
    size_t length = 0;
    for (const std::string& n : names) length += (length ? 1 : 0) + fcb_to_text(reinterpret_cast<const uint8_t*>(n.data())).size();
    return length;
}
}  // namespace

std::string directory_text(const std::vector<std::string>& components) {
    std::string text;
    for (const std::string& c : components) {
        if (!text.empty()) text += '\\';
        text += c;
    }
    return text;
}

fault canonical_form(const char* path, bool wildcards, resolved_path& out) {
    out = resolved_path{};
    const char* p = path;
    drive* d;
    if (fault why = path_drive(p, out.drive, d); why != fault::none) return why;

    std::vector<std::string> names;
    if (!is_separator(*p)) {
        for (const std::string& component : current_components(*d)) {
            uint8_t fcb[11];
            if (parse_component(component.data(), component.data() + component.size(), fcb, false) !=
                name_kind::plain)
                return fault::path_not_found;
            names.push_back(std::string(reinterpret_cast<char*>(fcb), 11));
        }
    }
    // Components as 11-byte names; the last one may be the name the service acts on.
    bool last_is_name = false;
    const char *begin, *end;
    bool last;
    while (true) {
        if (!next_component(p, begin, end, last)) {
            // Trailing separators name the directory itself.
            if (*path && is_separator(p[-1])) last_is_name = false;
            break;
        }
        uint8_t fcb[11];
        switch (parse_component(begin, end, fcb, wildcards && last)) {
        case name_kind::invalid:
            return fault::invalid_name;
        case name_kind::dot:
            last_is_name = false;
            break;
        case name_kind::dot_dot:
            if (names.empty()) return fault::path_not_found;
            names.pop_back();
            last_is_name = false;
            break;
        case name_kind::plain:
            names.push_back(std::string(reinterpret_cast<char*>(fcb), 11));
            last_is_name = true;
            break;
        }
        // DOS folds the path in a buffer of its own, which a path of any
        // length cannot overflow: past a directory and a name, it stops.
        if (text_length(names) > max_directory_text + 1 + 12) return fault::path_too_long;
    }
    if (last_is_name) {
        std::memcpy(out.name, names.back().data(), 11);
        names.pop_back();
        out.has_name = true;
        out.device = !std::memchr(out.name, '?', 11) && is_device_name(out.name);
    }
    // DOS's limit: the directory that holds the name fits its 64-byte text.
    if (text_length(names) > max_directory_text) return fault::path_too_long;
    for (std::string& n : names) n = fcb_to_text(reinterpret_cast<const uint8_t*>(n.data()));
    out.components = std::move(names);
    return fault::none;
}

bool fits_as_directory(const resolved_path& where) {
    std::vector<std::string> names = where.components;
    if (where.has_name) names.push_back(fcb_to_text(where.name));
    return short_form_fits(names);
}

fault resolve_path(const char* path, bool wildcards, resolved_path& out) {
    fault why = canonical_form(path, wildcards, out);
    if (why != fault::none) return why;
    drive* d = mapped_drive(out.drive);
    // Walk the directories from the root.
    uint32_t cluster = 0;
    for (const std::string& component : out.components) {
        uint8_t fcb[11];
        parse_component(component.data(), component.data() + component.size(), fcb, false);
        found_entry found;
        why = find_entry(*d, cluster, fcb, found);
        if (why == fault::not_found) return fault::path_not_found;
        if (why != fault::none) return why;
        if (!(found.entry.attribute & attr_directory)) return fault::not_a_directory;
        cluster = first_cluster_of(d->fat, found.entry);
        if (cluster < 2 || cluster >= d->fat.cluster_limit) return fault::damaged_volume;
    }
    out.parent_cluster = cluster;
    return fault::none;
}

fault long_canonical_form(const char* path, bool wildcards, long_path& out) {
    out = long_path{};
    if (std::strlen(path) > max_long_path) return fault::path_too_long;
    const char* p = path;
    drive* d;
    if (fault why = path_drive(p, out.drive, d); why != fault::none) return why;

    std::vector<std::string> names;
    if (!is_separator(*p)) names = current_components(*d);
    bool last_is_name = false;
    const char *begin, *end;
    bool last;
    while (true) {
        if (!next_component(p, begin, end, last)) {
            if (*path && is_separator(p[-1])) last_is_name = false;
            break;
        }
        std::string name(begin, end);
        if (name == ".") {
            last_is_name = false;
            continue;
        }
        if (name == "..") {
            if (names.empty()) return fault::path_not_found;
            names.pop_back();
            last_is_name = false;
            continue;
        }
        if (name.size() > vfat::max_name_units) return fault::path_too_long;
        for (char c : name)
            if (refused_in_long_path(uint8_t(c), wildcards && last)) return fault::invalid_name;
        if (blank_component(name)) return fault::invalid_name;
        names.push_back(std::move(name));
        last_is_name = true;
    }
    if (last_is_name) {
        out.name = std::move(names.back());
        names.pop_back();
        out.has_name = true;
        out.device = names_device(out.name, out.device_name);
    }
    names.push_back(out.name);
    bool fits = long_form_fits(names);
    names.pop_back();
    if (!fits) return fault::path_too_long;
    out.typed = std::move(names);
    return fault::none;
}

fault resolve_long_path(const char* path, bool wildcards, long_path& out) {
    fault why = long_canonical_form(path, wildcards, out);
    if (why != fault::none) return why;
    drive& d = *mapped_drive(out.drive);
    uint32_t cluster = 0;
    for (const std::string& component : out.typed) {
        named_entry found;
        why = find_named_entry(d, cluster, component.data(), component.size(), found);
        if (why == fault::not_found) return fault::path_not_found;
        if (why != fault::none) return why;
        if (!(found.found.entry.attribute & attr_directory)) return fault::not_a_directory;
        cluster = first_cluster_of(d.fat, found.found.entry);
        if (cluster < 2 || cluster >= d.fat.cluster_limit) return fault::damaged_volume;
        out.short_form.push_back(fcb_to_text(found.found.entry.name));
        out.long_form.push_back(shown_name(found.found.entry, found.has_long ? &found.name : nullptr));
        out.directory = found.found;
    }
    out.parent_cluster = cluster;
    return fault::none;
}

}  // namespace dos::internal
