// VFAT long names as other systems write them: slots of attribute 0Fh in
// front of a short entry, last slot first, each holding 13 UTF-16 units and
// the checksum of the short name; short aliases with a "~N" tail. Used by the
// machine's long-name driver and by the library, which reads sectors itself.
#pragma once
#include <cstddef>
#include <cstdint>

#include "code_page.hpp"
#include "fat_format.hpp"

namespace dos::vfat {

constexpr unsigned max_name_units = 255;
constexpr unsigned units_per_slot = 13;
constexpr unsigned max_slots = (max_name_units + units_per_slot - 1) / units_per_slot;  // 20
constexpr uint8_t last_slot_flag = 0x40;
constexpr uint8_t sequence_mask = 0x1F;
// Byte 12 of a short entry: the base and the extension are shown in lower case.
constexpr uint8_t case_lower_base = 0x08, case_lower_extension = 0x10;

struct long_name {
    char16_t units[max_name_units + 1];
    unsigned length = 0;
};

// Feeds a directory's entries in order and tells, at each short entry, the
// long name that its slots give: only a complete, ordered run of slots whose
// checksum matches the short name and that holds no character VFAT forbids
// counts; anything else is an orphan and is ignored, as other systems ignore it.
class name_reader {
public:
    enum class kind { free_end, deleted, slot, volume_label, short_entry };
    kind feed(const dir_entry& e);
    // After feed() returned short_entry: the long name, or null.
    const long_name* name() const { return found_ ? &name_ : nullptr; }
    // How many slots stand in front of that short entry (0 without a long name).
    unsigned slots() const { return found_ ? expected_total_ : 0; }
    void reset() {
        expected_ = 0;
        found_ = false;
    }

private:
    long_name name_;
    uint8_t checksum_ = 0;
    unsigned expected_ = 0;        // the sequence number the next slot must have; 0: none
    unsigned expected_total_ = 0;  // the slot count of the run being read
    bool found_ = false;
};

// The slots for a long name, in disk order (the last part first). Returns
// their count.
unsigned make_slots(const long_name& name, uint8_t checksum, long_name_slot out[max_slots]);

// What a name given by a program (code-page bytes) becomes on disk.
enum class name_verdict {
    short_only,   // stored as `short_name` with `case_bits`; no slots
    long_exact,   // slots, and `short_name` as it stands (it fits 8.3 in upper case)
    long_tailed,  // slots, and an alias: `short_name` is the basis for a "~N" tail
    invalid,      // a character VFAT refuses, DEL, or an empty or blank-led name
    too_long,     // more than 255 UTF-16 units
};
struct name_plan {
    name_verdict verdict = name_verdict::invalid;
    long_name name;  // trailing spaces and dots taken off, as Windows does
    uint8_t short_name[11];
    uint8_t case_bits = 0;
};
name_plan plan_name(const char* text, size_t length, uint16_t code_page);

// The alias with tail N (1 to max_tail) of a basis: "MYDOCU~1".
constexpr unsigned max_tail = 999999;
void with_tail(const uint8_t basis[11], unsigned n, uint8_t alias[11]);

// The 8.3 name that a long name spells in some case, as a new alias would
// read when compared as VFAT compares: false when it spells none.
bool spelled_short_name(const long_name& name, uint16_t code_page, uint8_t out[11]);
// The first alias "basis~N", N from 1 to max_tail, that no entry of the
// directory answers to: `taken` says whether an 11-byte name is some entry's
// short name or is spelled by some entry's long name. False when every tail
// is taken.
template <typename Taken>
bool choose_alias(const uint8_t basis[11], Taken&& taken, uint8_t alias[11]) {
    for (unsigned n = 1; n <= max_tail; ++n) {
        with_tail(basis, n, alias);
        if (!taken(static_cast<const uint8_t*>(alias))) return true;
    }
    return false;
}

// The long name as code-page bytes; a unit without a form reads as '_'.
// Returns the byte count written (at most `capacity` - 1) and NUL-terminates.
size_t to_code_page(const long_name& name, uint16_t code_page, char* out, size_t capacity);
// Whether code-page text names the long name, compared as VFAT compares.
bool same_name(const char* text, size_t length, const long_name& name, uint16_t code_page);

// Text folded once as VFAT compares it (trailing spaces and dots taken off,
// upper case in UTF-16), for comparing one name with many long names.
struct folded_text {
    char16_t units[max_name_units];
    unsigned length = 0;
    unsigned slots = 0;  // how many slots a long name of this length takes
    // The unit that tells names of one directory apart soonest: the last
    // before the extension's dot (the last of all without one), where
    // numbered names differ; the slot that holds it (as numbered on disk)
    // and its byte in that slot.
    unsigned key = 0, key_slot = 0, key_byte = 0;
};
// False when the text is longer than any long name.
bool fold_text(const char* text, size_t length, uint16_t code_page, folded_text& out);
// Whether a slot can belong to the long name that `text` folds, compared as
// same_name compares: its units are the text's at the slot's place, and a
// last slot ends where the text ends. A run holding a slot that does not
// agree gives no name that same_name accepts, so a search need not decode
// it; a run that the reader takes whole and whose every slot agrees gives
// one that it accepts.
bool slot_agrees(const long_name_slot& slot, const folded_text& text);
// The units that fold_text gives for every text that names `name` as
// slot_agrees compares, so that names kept folded are found by a text's
// folded units alone. Returns their count, name.length.
unsigned fold_name(const long_name& name, char16_t out[max_name_units]);
// The same for the key unit alone, of the slot that holds it (number
// key_slot): the test a search makes first, so inline.
inline bool key_agrees(const long_name_slot& slot, const folded_text& text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&slot);
    auto unit = char16_t(bytes[text.key_byte] | bytes[text.key_byte + 1] << 8);
    char16_t want = text.units[text.key];
    // An ASCII unit agrees in either case, any other as it folds.
    if (unit == want) return true;
    if (want < 0x80) return want >= 'A' && want <= 'Z' && unit == want + 0x20;
    return code_page::fold(unit) == want;
}

// A short entry's name as text, "NAME.EXT", without the blanks that fill
// each part (a blank inside a name stays), a leading 05h shown as E5h. With a code page, the parts whose case
// bit (byte 12) is set come out in lower case, as other systems show them;
// with 0, as stored. `out` holds 13 bytes; returns the length.
size_t short_name_text(const dir_entry& e, uint16_t code_page, char out[13]);
// The lower-case form of a code-page byte, or the byte itself when it has none.
uint8_t lower(uint8_t byte, uint16_t code_page);

}  // namespace dos::vfat
