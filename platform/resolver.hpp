// One answer for a name: how a path component is compared with the entries of
// a directory, for the machine's DOS services (classic and long-name), the
// status library's walk and the programs' own searches alike. Callers read
// the sectors; the entries are fed here in directory order.
#pragma once
#include <cstddef>
#include <cstdint>

#include "fat_format.hpp"
#include "vfat.hpp"

namespace dos::resolve {

// The 11-byte comparison: '?' in the pattern matches any byte, and a stored
// first byte 05h stands for E5h.
bool same_short_name(const uint8_t pattern[11], const uint8_t stored[11]);

// The short name that `text` spells exactly (8.3 shape, no character a short
// name refuses), upper-cased in the code page; false when it spells none.
bool exact_short_form(const char* text, size_t length, uint16_t code_page, uint8_t fcb[11]);

// DOS's own cut of a component to 8.3, as the classic services take a name:
// upper-cased (ASCII), each part cut to its width. With `wildcards`, '*'
// fills its part with '?' and '?' stands for itself.
enum class name_kind { plain, dot, dot_dot, invalid };
name_kind dos_short_form(const char* begin, const char* end, uint8_t fcb[11], bool wildcards);

// "NAME.EXT" of an 11-byte name: trailing blanks of each part dropped (a blank
// inside a name is part of it), a leading 05h shown as E5h.
size_t short_name_text(const uint8_t fcb[11], char out[13]);

// A component looked for in one directory, entry by entry. With the long-name
// driver a component answers by its exact short form or by its long name
// compared as VFAT compares; without it, by DOS's cut. A long name that is not
// there is never taken for another entry's short name.
class component_search {
public:
    // False when the text can name no entry in this mode. `labels`: volume
    // labels answer by their 11 bytes too (the status walk's rule).
    bool start(const char* text, size_t length, bool long_names, uint16_t code_page, bool labels = false);
    // An 11-byte name given as it is stored ('?' matches any byte).
    void start_short(const uint8_t fcb[11], bool labels = false);
    enum class verdict { other, match, end };
    // Entries in directory order; `end` at the end mark.
    verdict feed(const dir_entry& e);
    // After a match: how it answered, and the entry's long name or null.
    bool by_long_name() const { return by_long_; }
    const vfat::long_name* long_name() const { return has_name_ ? &name_ : nullptr; }
    // What start() made of the text: the 11-byte name it answers to, and
    // its long-name text folded; null for none.
    const uint8_t* short_form() const { return has_short_ ? short_ : nullptr; }
    const vfat::folded_text* folded() const { return has_long_ ? &folded_ : nullptr; }
    // The same component in another directory.
    void restart() { run_length_ = 0, run_total_ = 0; }

private:
    bool has_short_ = false, has_long_ = false, labels_ = false;
    uint8_t short_[11];
    vfat::folded_text folded_;
    // The slots of the run being read, kept until its short entry.
    long_name_slot run_[vfat::max_slots];
    unsigned run_length_ = 0, run_total_ = 0;
    bool run_agrees_ = false;
    bool by_long_ = false, has_name_ = false;
    vfat::long_name name_;
};

}  // namespace dos::resolve
