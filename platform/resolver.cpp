#include "resolver.hpp"

#include <cstring>

#include "code_page.hpp"

namespace dos::resolve {

namespace {
bool refused_in_short_name(uint8_t c) { return c < 0x20 || c == 0x7F || std::strchr("\"*+,./:;<=>?[\\]|", c); }

// Copies one part of a name into its blank-filled field, upper-cased and cut
// to the field's width; false for a character DOS refuses.
bool fill_field(const char* begin, const char* end, uint8_t* field, unsigned width, bool wildcards) {
    unsigned n = 0;
    for (const char* p = begin; p < end; ++p) {
        auto c = uint8_t(*p);
        if (wildcards && c == '*') {
            while (n < width) field[n++] = '?';
            continue;
        }
        if (wildcards && c == '?') {
            if (n < width) field[n++] = '?';
            continue;
        }
        if (refused_in_short_name(c)) return false;
        if (c >= 'a' && c <= 'z') c = uint8_t(c - 'a' + 'A');
        if (n < width) field[n++] = c;
    }
    return true;
}

size_t without_trailing_dots_and_spaces(const char* text, size_t length) {
    while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '.')) --length;
    return length;
}

bool is_slot(const dir_entry& e) { return (e.attribute & 0x3F) == attr_long_name; }
}  // namespace

bool same_short_name(const uint8_t pattern[11], const uint8_t stored[11]) {
    for (int i = 0; i < 11; ++i) {
        uint8_t s = stored[i];
        uint8_t p = pattern[i];
        if (i == 0 && s == entry_e5_escape) s = entry_deleted;
        if (i == 0 && p == entry_e5_escape) p = entry_deleted;
        if (p != '?' && p != s) return false;
    }
    return true;
}

bool exact_short_form(const char* text, size_t length, uint16_t code_page, uint8_t fcb[11]) {
    length = without_trailing_dots_and_spaces(text, length);
    if (length == 0 || text[0] == ' ') return false;
    const auto* dot = static_cast<const char*>(std::memchr(text, '.', length));
    size_t base_length = dot ? size_t(dot - text) : length;
    size_t extension_length = dot ? length - base_length - 1 : 0;
    if (base_length == 0 || base_length > 8 || extension_length > 3) return false;
    if (dot && std::memchr(dot + 1, '.', extension_length)) return false;
    std::memset(fcb, ' ', 11);
    for (size_t i = 0; i < length; ++i) {
        if (text + i == dot) continue;
        auto c = uint8_t(text[i]);
        if (refused_in_short_name(c)) return false;
        fcb[dot && text + i > dot ? 8 + (i - base_length - 1) : i] = code_page::upper(c, code_page);
    }
    if (fcb[0] == entry_deleted) fcb[0] = entry_e5_escape;
    return true;
}

name_kind dos_short_form(const char* begin, const char* end, uint8_t fcb[11], bool wildcards) {
    std::memset(fcb, ' ', 11);
    auto length = size_t(end - begin);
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
    const auto* dot = static_cast<const char*>(std::memchr(begin, '.', length));
    const char* name_end = dot ? dot : end;
    if (name_end == begin) return name_kind::invalid;
    // A second dot makes no 8.3 name.
    if (dot && std::memchr(dot + 1, '.', size_t(end - dot - 1))) return name_kind::invalid;
    if (!fill_field(begin, name_end, fcb, 8, wildcards)) return name_kind::invalid;
    if (dot && !fill_field(dot + 1, end, fcb + 8, 3, wildcards)) return name_kind::invalid;
    if (fcb[0] == entry_deleted) fcb[0] = entry_e5_escape;
    return name_kind::plain;
}

size_t short_name_text(const uint8_t fcb[11], char out[13]) {
    size_t n = 0;
    unsigned base = 8, extension = 3;
    while (base > 0 && fcb[base - 1] == ' ') --base;
    while (extension > 0 && fcb[8 + extension - 1] == ' ') --extension;
    for (unsigned i = 0; i < base; ++i) out[n++] = char(i == 0 && fcb[0] == entry_e5_escape ? entry_deleted : fcb[i]);
    if (extension) {
        out[n++] = '.';
        for (unsigned i = 0; i < extension; ++i) out[n++] = char(fcb[8 + i]);
    }
    out[n] = '\0';
    return n;
}

bool component_search::start(const char* text, size_t length, bool long_names, uint16_t code_page, bool labels) {
    labels_ = labels;
    restart();
    if (long_names) {
        has_short_ = exact_short_form(text, length, code_page, short_);
        has_long_ = vfat::fold_text(text, length, code_page, folded_);
    } else {
        has_long_ = false;
        has_short_ = dos_short_form(text, text + length, short_, false) != name_kind::invalid;
    }
    return has_short_ || has_long_;
}

void component_search::start_short(const uint8_t fcb[11], bool labels) {
    labels_ = labels;
    restart();
    std::memcpy(short_, fcb, 11);
    has_short_ = true;
    has_long_ = false;
}

component_search::verdict component_search::feed(const dir_entry& e) {
    uint8_t first = e.name[0];
    if (first == entry_free) {
        run_length_ = 0;
        return verdict::end;
    }
    if (first == entry_deleted) {
        run_length_ = 0;
        return verdict::other;
    }
    if (is_slot(e)) {
        const auto& slot = reinterpret_cast<const long_name_slot&>(e);
        unsigned sequence = slot.sequence & vfat::sequence_mask;
        if (slot.sequence & vfat::last_slot_flag) {
            run_length_ = 0;
            run_total_ = sequence <= vfat::max_slots ? sequence : 0;
            run_agrees_ = has_long_ && sequence == folded_.slots;
        } else if (run_length_ == 0 || sequence + run_length_ != run_total_ ||
                   slot.checksum != run_[0].checksum) {
            run_length_ = 0;
            return verdict::other;
        }
        if (run_total_ == 0) return verdict::other;
        run_[run_length_++] = slot;
        // A slot that cannot be part of the component's name spares the
        // decoding of the run.
        run_agrees_ = run_agrees_ && vfat::slot_agrees(slot, folded_);
        return verdict::other;
    }
    bool complete = run_length_ != 0 && run_length_ == run_total_;
    unsigned length = complete ? run_length_ : 0;
    run_length_ = 0;
    if ((e.attribute & attr_volume) && !labels_) return verdict::other;
    bool by_short = has_short_ && same_short_name(short_, e.name);
    bool by_long = !by_short && complete && run_agrees_ && !(e.attribute & attr_volume);
    if (!by_short && !by_long) return verdict::other;
    // The reader takes the run whole (order, checksum) or gives no name.
    has_name_ = false;
    if (length) {
        vfat::name_reader reader;
        for (unsigned k = 0; k < length; ++k) reader.feed(reinterpret_cast<const dir_entry&>(run_[k]));
        reader.feed(e);
        if (const vfat::long_name* name = reader.name()) {
            name_ = *name;
            has_name_ = true;
        }
    }
    if (by_long && !has_name_) return verdict::other;
    by_long_ = by_long;
    return verdict::match;
}

}  // namespace dos::resolve
