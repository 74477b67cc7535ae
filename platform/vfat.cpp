#include "vfat.hpp"

#include <cstring>

#include "code_page.hpp"

namespace dos::vfat {

namespace {
// Where the 13 units of a slot sit inside its 32 bytes.
constexpr uint8_t unit_offsets[units_per_slot] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

bool refused_in_long_name(char16_t c) {
    return c < 0x20 || c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
           c == '\\' || c == '|';
}
// Characters a long name may hold that a short name may not.
bool refused_in_short_name(char16_t c) {
    return refused_in_long_name(c) || c == ' ' || c == '+' || c == ',' || c == '.' || c == ';' || c == '=' ||
           c == '[' || c == ']';
}
bool has_lower_form(char16_t c) {
    for (unsigned step : {1u, 0x20u, 0x50u})
        if (code_page::fold(char16_t(c + step)) == c) return true;
    return c == 0x178;
}
size_t without_trailing_dots_and_spaces(const char* text, size_t length) {
    while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '.')) --length;
    return length;
}
}  // namespace

name_reader::kind name_reader::feed(const dir_entry& e) {
    found_ = false;
    if (e.name[0] == entry_free) {
        expected_ = 0;
        return kind::free_end;
    }
    if (e.name[0] == entry_deleted) {
        expected_ = 0;
        return kind::deleted;
    }
    if ((e.attribute & 0x3F) == attr_long_name) {
        const auto& s = reinterpret_cast<const long_name_slot&>(e);
        const auto* bytes = reinterpret_cast<const uint8_t*>(&e);
        unsigned sequence = s.sequence & sequence_mask;
        if (s.sequence & last_slot_flag) {
            expected_ = 0;
            if (sequence == 0 || sequence > max_slots) return kind::slot;
            unsigned length = (sequence - 1) * units_per_slot;
            unsigned k = 0;
            while (k < units_per_slot && (bytes[unit_offsets[k]] | bytes[unit_offsets[k] + 1]) != 0) ++k;
            length += k;
            if (length == 0 || length > max_name_units) return kind::slot;
            name_.length = length;
            expected_total_ = sequence;
            checksum_ = s.checksum;
        } else if (expected_ < 2 || sequence != expected_ - 1 || s.checksum != checksum_) {
            expected_ = 0;
            return kind::slot;
        }
        expected_ = sequence;
        unsigned base = (sequence - 1) * units_per_slot;
        for (unsigned k = 0; k < units_per_slot && base + k < name_.length; ++k) {
            auto unit = char16_t(bytes[unit_offsets[k]] | bytes[unit_offsets[k] + 1] << 8);
            // A character VFAT forbids (a NUL inside the length among them)
            // damages the run as a wrong checksum does: the entry keeps only
            // its short name, and no long text is taken for a path.
            if (refused_in_long_name(unit)) {
                expected_ = 0;
                return kind::slot;
            }
            name_.units[base + k] = unit;
        }
        return kind::slot;
    }
    if (e.attribute & attr_volume) {
        expected_ = 0;
        return kind::volume_label;
    }
    found_ = expected_ == 1 && checksum_ == short_name_checksum(e.name);
    expected_ = 0;
    return kind::short_entry;
}

unsigned make_slots(const long_name& name, uint8_t checksum, long_name_slot out[max_slots]) {
    unsigned count = (name.length + units_per_slot - 1) / units_per_slot;
    for (unsigned k = 1; k <= count; ++k) {
        long_name_slot& s = out[count - k];
        std::memset(&s, 0, sizeof s);
        s.sequence = uint8_t(k | (k == count ? last_slot_flag : 0));
        s.attribute = attr_long_name;
        s.checksum = checksum;
        auto* bytes = reinterpret_cast<uint8_t*>(&s);
        for (unsigned i = 0; i < units_per_slot; ++i) {
            unsigned at = (k - 1) * units_per_slot + i;
            char16_t unit = at < name.length ? name.units[at] : at == name.length ? 0 : 0xFFFF;
            bytes[unit_offsets[i]] = uint8_t(unit);
            bytes[unit_offsets[i] + 1] = uint8_t(unit >> 8);
        }
    }
    return count;
}

name_plan plan_name(const char* text, size_t length, uint16_t code_page) {
    name_plan plan;
    std::memset(plan.short_name, ' ', sizeof plan.short_name);
    if (length == 0 || text[0] == ' ') return plan;
    // DEL, which a long name on disk may hold, is refused in a new one: DOS
    // refuses it in a short name, and fsck.fat in the alias made from it.
    for (size_t i = 0; i < length; ++i)
        if (text[i] == 0x7F || refused_in_long_name(code_page::to_unicode(uint8_t(text[i]), code_page))) return plan;
    length = without_trailing_dots_and_spaces(text, length);
    if (length == 0) return plan;
    if (length > max_name_units) {
        plan.verdict = name_verdict::too_long;
        return plan;
    }
    plan.name.length = unsigned(length);
    for (size_t i = 0; i < length; ++i) plan.name.units[i] = code_page::to_unicode(uint8_t(text[i]), code_page);

    // A name that is an 8.3 name in some case is stored as one.
    const char* dot = static_cast<const char*>(std::memchr(text, '.', length));
    size_t base_length = dot ? size_t(dot - text) : length;
    size_t extension_length = dot ? length - base_length - 1 : 0;
    bool fits = base_length >= 1 && base_length <= 8 && extension_length <= 3 &&
                (!dot || !std::memchr(dot + 1, '.', extension_length));
    // Per part: 1 upper case seen, 2 lower case seen.
    unsigned cases[2] = {0, 0};
    for (size_t i = 0; i < length && fits; ++i) {
        if (dot && text + i == dot) continue;
        char16_t c = plan.name.units[i];
        if (refused_in_short_name(c)) {
            fits = false;
            break;
        }
        char16_t upper = code_page::fold(c);
        uint8_t byte;
        if (!code_page::from_unicode(upper, code_page, byte)) {
            fits = false;
            break;
        }
        unsigned part = dot && text + i > dot ? 1 : 0;
        if (upper != c) cases[part] |= 2;
        else if (has_lower_form(c)) cases[part] |= 1;
        plan.short_name[part ? 8 + (i - base_length - 1) : i] = byte;
    }
    if (fits) {
        if (plan.short_name[0] == entry_deleted) plan.short_name[0] = entry_e5_escape;
        if (cases[0] == 3 || cases[1] == 3) {
            plan.verdict = name_verdict::long_exact;
            return plan;
        }
        plan.verdict = name_verdict::short_only;
        plan.case_bits = uint8_t((cases[0] == 2 ? case_lower_base : 0) | (cases[1] == 2 ? case_lower_extension : 0));
        return plan;
    }

    // The basis of an alias: upper case, spaces and leading dots dropped,
    // the base before the last dot and the extension after it.
    std::memset(plan.short_name, ' ', sizeof plan.short_name);
    size_t start = 0;
    while (start < length && text[start] == '.') ++start;
    const char* last_dot = nullptr;
    for (size_t i = start; i < length; ++i)
        if (text[i] == '.') last_dot = text + i;
    auto basis_byte = [&](size_t i) {
        char16_t c = code_page::fold(plan.name.units[i]);
        uint8_t byte;
        if (refused_in_short_name(c) || !code_page::from_unicode(c, code_page, byte)) return uint8_t('_');
        return byte;
    };
    unsigned at = 0;
    size_t base_end = last_dot ? size_t(last_dot - text) : length;
    for (size_t i = start; i < base_end && at < 8; ++i)
        if (text[i] != ' ' && text[i] != '.') plan.short_name[at++] = basis_byte(i);
    if (at == 0) plan.short_name[at++] = '_';
    at = 8;
    for (size_t i = base_end + 1; last_dot && i < length && at < 11; ++i)
        if (text[i] != ' ' && text[i] != '.') plan.short_name[at++] = basis_byte(i);
    if (plan.short_name[0] == entry_deleted) plan.short_name[0] = entry_e5_escape;
    plan.verdict = name_verdict::long_tailed;
    return plan;
}

void with_tail(const uint8_t basis[11], unsigned n, uint8_t alias[11]) {
    char tail[8];
    unsigned tail_length = 0;
    char digits[7];
    unsigned count = 0;
    do {
        digits[count++] = char('0' + n % 10);
        n /= 10;
    } while (n != 0 && count < 6);
    tail[tail_length++] = '~';
    while (count > 0) tail[tail_length++] = digits[--count];
    unsigned base_length = 0;
    while (base_length < 8 && basis[base_length] != ' ') ++base_length;
    unsigned keep = base_length < 8 - tail_length ? base_length : 8 - tail_length;
    std::memset(alias, ' ', 11);
    std::memcpy(alias, basis, keep);
    std::memcpy(alias + keep, tail, tail_length);
    std::memcpy(alias + 8, basis + 8, 3);
}

bool spelled_short_name(const long_name& name, uint16_t code_page, uint8_t out[11]) {
    char text[max_name_units + 1];
    size_t length = to_code_page(name, code_page, text, sizeof text);
    name_plan plan = plan_name(text, length, code_page);
    if (plan.verdict != name_verdict::short_only && plan.verdict != name_verdict::long_exact) return false;
    std::memcpy(out, plan.short_name, 11);
    return true;
}

size_t to_code_page(const long_name& name, uint16_t code_page, char* out, size_t capacity) {
    if (capacity == 0) return 0;
    size_t n = 0;
    for (unsigned i = 0; i < name.length && n + 1 < capacity; ++i) {
        // ASCII is the same in every code page: a listing meets it in most names.
        char16_t unit = name.units[i];
        uint8_t byte;
        out[n++] = unit < 0x80 ? char(unit) : code_page::from_unicode(unit, code_page, byte) ? char(byte) : '_';
    }
    out[n] = '\0';
    return n;
}

bool same_name(const char* text, size_t length, const long_name& name, uint16_t code_page) {
    length = without_trailing_dots_and_spaces(text, length);
    if (length != name.length) return false;
    for (size_t i = 0; i < length; ++i) {
        auto byte = uint8_t(text[i]);
        if (byte < 0x80 && byte == name.units[i]) continue;
        if (code_page::fold(code_page::to_unicode(byte, code_page)) != code_page::fold(name.units[i])) return false;
    }
    return true;
}

bool fold_text(const char* text, size_t length, uint16_t code_page, folded_text& out) {
    length = without_trailing_dots_and_spaces(text, length);
    out.length = 0;
    out.slots = 0;
    if (length > max_name_units) return false;
    for (size_t i = 0; i < length; ++i) {
        auto byte = uint8_t(text[i]);
        if (byte >= 'a' && byte <= 'z')
            out.units[i] = char16_t(byte - 0x20);
        else
            out.units[i] = byte < 0x80 ? byte : code_page::fold(code_page::to_unicode(byte, code_page));
    }
    out.length = unsigned(length);
    out.slots = (out.length + units_per_slot - 1) / units_per_slot;
    out.key = out.length > 0 ? out.length - 1 : 0;
    for (unsigned i = out.length; i-- > 1;)
        if (out.units[i] == '.') {
            out.key = i - 1;
            break;
        }
    out.key_slot = out.key / units_per_slot + 1;
    out.key_byte = unit_offsets[out.key % units_per_slot];
    return true;
}

namespace {
// An ASCII unit agrees in either case, any other as it folds.
inline bool unit_agrees(char16_t unit, const folded_text& text, unsigned position) {
    char16_t want = text.units[position];
    if (unit == want) return true;
    if (want < 0x80) return want >= 'A' && want <= 'Z' && unit == want + 0x20;
    return code_page::fold(unit) == want;
}
}  // namespace

// A text's folded unit is a fold of its own (fold_text folds ASCII as fold
// does), and fold keeps ASCII apart from the rest and is its own fold: so a
// stored unit agrees with it exactly when the unit's fold is that unit.
unsigned fold_name(const long_name& name, char16_t out[max_name_units]) {
    for (unsigned i = 0; i < name.length; ++i) out[i] = code_page::fold(name.units[i]);
    return name.length;
}

bool slot_agrees(const long_name_slot& slot, const folded_text& text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&slot);
    auto unit = [bytes](unsigned k) { return char16_t(bytes[unit_offsets[k]] | bytes[unit_offsets[k] + 1] << 8); };
    unsigned sequence = slot.sequence & sequence_mask;
    unsigned count = units_per_slot;
    if (slot.sequence & last_slot_flag) {
        // The name ends in this slot, at its first zero unit.
        if (sequence != text.slots || sequence == 0) return false;
        count = text.length - (sequence - 1) * units_per_slot;
        if (count < units_per_slot && unit(count) != 0) return false;
    } else if (sequence == 0 || sequence >= text.slots) {
        // Only the last slot of a name may hold its end.
        return false;
    }
    // A text unit is never zero, so agreeing units are no terminator either.
    unsigned base = (sequence - 1) * units_per_slot;
    for (unsigned k = count; k-- > 0;)
        if (!unit_agrees(unit(k), text, base + k)) return false;
    return true;
}

uint8_t lower(uint8_t byte, uint16_t code_page) {
    if (byte < 0x80) return byte >= 'A' && byte <= 'Z' ? uint8_t(byte - 'A' + 'a') : byte;
    char16_t c = code_page::to_unicode(byte, code_page);
    // Lower-case letters lie 20h, 1 or 50h above their capitals.
    for (unsigned step : {0x20u, 1u, 0x50u}) {
        auto candidate = char16_t(c + step);
        uint8_t out;
        if (code_page::fold(candidate) == c && code_page::from_unicode(candidate, code_page, out)) return out;
    }
    return byte;
}

size_t short_name_text(const dir_entry& e, uint16_t code_page, char out[13]) {
    bool lower_base = code_page != 0 && (e.reserved[0] & case_lower_base);
    bool lower_extension = code_page != 0 && (e.reserved[0] & case_lower_extension);
    // A blank inside a part belongs to the name; trailing ones fill the field.
    int base = 8, extension = 3;
    while (base > 0 && e.name[base - 1] == ' ') --base;
    while (extension > 0 && e.extension[extension - 1] == ' ') --extension;
    size_t n = 0;
    for (int i = 0; i < base; ++i) {
        uint8_t c = i == 0 && e.name[i] == entry_e5_escape ? entry_deleted : e.name[i];
        out[n++] = char(lower_base ? lower(c, code_page) : c);
    }
    if (extension) {
        out[n++] = '.';
        for (int i = 0; i < extension; ++i)
            out[n++] = char(lower_extension ? lower(e.extension[i], code_page) : e.extension[i]);
    }
    out[n] = '\0';
    return n;
}

}  // namespace dos::vfat
