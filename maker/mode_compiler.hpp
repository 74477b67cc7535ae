// Permission texts, an octal number or symbolic clauses such as u+rw,go-w,
// compiled into a list of change records and applied to Unix-style modes.
#pragma once
#include <cstddef>
#include <cstdint>

// One change record; the list is applied from the first record to the last.
struct mode_clause {
    char operation;     // '=', '+' or '-'
    uint8_t options;    // execute_if_any, copy_class
    uint16_t affected;  // mode bits this record may change
    uint16_t bits;      // with copy_class, the source class (700, 070 or 007) and any further letters
    mode_clause* next;
};

constexpr uint8_t execute_if_any = 1;  // came with the letter X
constexpr uint8_t copy_class = 2;      // bits copied from u, g or o of the current mode

// Operators that spare the file-creation mask's bits in a clause without who letters.
constexpr uint16_t mask_on_assign = 1;
constexpr uint16_t mask_on_add = 2;
constexpr uint16_t mask_on_remove = 4;

// The two results of compile_mode that are not a list.
constexpr mode_clause* mode_text_invalid = nullptr;
inline mode_clause* const mode_memory_exhausted = reinterpret_cast<mode_clause*>(std::uintptr_t{1});

// A list owned by the caller, mode_text_invalid or mode_memory_exhausted.
mode_clause* compile_mode(const char* text, uint16_t masking_selector);

// The 12 permission bits of old_mode after the list; file-type bits cleared.
uint16_t apply_mode(uint16_t old_mode, const mode_clause* list);

// Releases every record from `list` to the end of its chain; null is allowed.
void release_mode_clauses(mode_clause* list);

// The number that a text of digits 0 to 7 spells (INT32_MAX when it does not
// fit), or -1 for an empty text or any other character.
int32_t read_octal_mode(const char* text);

// Where records come from and go back to; tests replace them to run out of memory.
extern void* (*mode_clause_allocator)(std::size_t size);
extern void (*mode_clause_releaser)(void* record);
