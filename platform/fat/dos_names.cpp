// Names as DOS takes them: a component cut to 8.3 and upper-cased, characters
// that DOS refuses in a short name rejected.
#include <cstring>

#include "volume.hpp"

namespace dos::internal {

namespace {
bool refused(uint8_t c) {
    return c < 0x20 || std::strchr("\"*+,./:;<=>?[\\]|", c) != nullptr;
}

// Copies one part of a name into its blank-filled field, upper-cased and cut
// to the field's width; false for a character DOS refuses.
bool fill_field(const char* begin, const char* end, uint8_t* field, unsigned width, bool wildcards) {
    unsigned n = 0;
    for (const char* p = begin; p < end; ++p) {
        uint8_t c = uint8_t(*p);
        if (wildcards && c == '*') {
            while (n < width) field[n++] = '?';
            continue;
        }
        if (wildcards && c == '?') {
            if (n < width) field[n++] = '?';
            continue;
        }
        if (refused(c)) return false;
        if (c >= 'a' && c <= 'z') c = uint8_t(c - 'a' + 'A');
        if (n < width) field[n++] = c;
    }
    return true;
}
}  // namespace

name_kind parse_component(const char* begin, const char* end, uint8_t fcb[11], bool wildcards) {
    std::memset(fcb, ' ', 11);
    size_t length = size_t(end - begin);
    if (length == 1 && begin[0] == '.') {
        fcb[0] = '.';
        return name_kind::dot;
    }
    if (length == 2 && begin[0] == '.' && begin[1] == '.') {
        fcb[0] = fcb[1] = '.';
        return name_kind::dot_dot;
    }
    // A blank name, or one that begins with a blank, is no name DOS stores.
    if (length == 0 || begin[0] == ' ') return name_kind::invalid;
    const char* dot = static_cast<const char*>(std::memchr(begin, '.', length));
    const char* name_end = dot ? dot : end;
    if (name_end == begin) return name_kind::invalid;
    // A second dot makes no 8.3 name.
    if (dot && std::memchr(dot + 1, '.', size_t(end - dot - 1))) return name_kind::invalid;
    if (!fill_field(begin, name_end, fcb, 8, wildcards)) return name_kind::invalid;
    if (dot && !fill_field(dot + 1, end, fcb + 8, 3, wildcards)) return name_kind::invalid;
    if (fcb[0] == entry_deleted) fcb[0] = entry_e5_escape;
    return name_kind::plain;
}

bool names_match(const uint8_t pattern[11], const uint8_t stored[11]) {
    for (int i = 0; i < 11; ++i) {
        uint8_t s = stored[i];
        uint8_t p = pattern[i];
        if (i == 0 && s == entry_e5_escape) s = entry_deleted;
        if (i == 0 && p == entry_e5_escape) p = entry_deleted;
        if (p != '?' && p != s) return false;
    }
    return true;
}

std::string fcb_to_text(const uint8_t fcb[11]) {
    std::string text;
    for (int i = 0; i < 8 && fcb[i] != ' '; ++i) text += char(i == 0 && fcb[i] == entry_e5_escape ? entry_deleted : fcb[i]);
    if (fcb[8] != ' ') {
        text += '.';
        for (int i = 8; i < 11 && fcb[i] != ' '; ++i) text += char(fcb[i]);
    }
    return text;
}

}  // namespace dos::internal
