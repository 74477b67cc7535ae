#include "maker/mode_compiler.hpp"

#include <cstdlib>
#include <limits>

#include "platform/c_runtime.hpp"

namespace {

void* allocate_with_malloc(std::size_t size) { return std::malloc(size); }
void release_with_free(void* record) { std::free(record); }

constexpr uint16_t permission_bits = 07777;
constexpr uint16_t file_type_bits = 0xF000;
constexpr uint16_t directory_type = 0x4000;

// Who letters: each class with its special bit.
constexpr uint16_t who_owner = 04700;
constexpr uint16_t who_group = 02070;
constexpr uint16_t who_others = 01007;
constexpr uint16_t who_all = 07777;

constexpr uint16_t owner_class = 0700;
constexpr uint16_t group_class = 0070;
constexpr uint16_t others_class = 0007;

constexpr uint16_t read_bits = 0444;
constexpr uint16_t write_bits = 0222;
constexpr uint16_t execute_bits = 0111;
constexpr uint16_t set_id_bits = 06000;
constexpr uint16_t sticky_bit = 01000;

bool is_operator(char c) { return c == '=' || c == '+' || c == '-'; }

uint16_t selector_bit(char operation) {
    switch (operation) {
    case '=': return mask_on_assign;
    case '+': return mask_on_add;
    default: return mask_on_remove;
    }
}

// The mask is only readable by setting it, so put back what was there.
uint16_t read_creation_mask() {
    unsigned mask = crt::umask(0);
    crt::umask(mask);
    return static_cast<uint16_t>(mask);
}

mode_clause* new_clause(char operation, uint16_t affected, uint16_t bits) {
    auto* record = static_cast<mode_clause*>(mode_clause_allocator(sizeof(mode_clause)));
    if (record == nullptr) return nullptr;
    record->operation = operation;
    record->options = 0;
    record->affected = affected;
    record->bits = bits;
    record->next = nullptr;
    return record;
}

// Reads the permission letters after an operator into `record`; false when a
// class letter comes after other letters had already given bits.
bool read_permission_letters(const char*& text, mode_clause& record) {
    for (;; ++text) {
        switch (*text) {
        case 'r': record.bits |= record.affected & read_bits; break;
        case 'w': record.bits |= record.affected & write_bits; break;
        case 'x': record.bits |= record.affected & execute_bits; break;
        case 'X':
            record.options |= execute_if_any;
            record.bits |= record.affected & execute_bits;
            break;
        case 's': record.bits |= record.affected & set_id_bits; break;
        case 't': record.bits |= record.affected & sticky_bit; break;
        case 'u':
        case 'g':
        case 'o':
            if (record.bits != 0) return false;
            record.bits = *text == 'u' ? owner_class : *text == 'g' ? group_class : others_class;
            record.options |= copy_class;
            break;
        default: return true;
        }
    }
}

enum class compile_outcome { done, invalid, out_of_memory };

// Appends a record to `first` for each operator of the clauses; on failure
// the records built so far stay on the list for the caller to release.
compile_outcome compile_clauses(const char* text, uint16_t masking_selector, uint16_t creation_mask,
                                mode_clause*& first) {
    mode_clause** link = &first;
    for (;;) {
        uint16_t who = 0;
        for (;; ++text) {
            if (*text == 'u') who |= who_owner;
            else if (*text == 'g') who |= who_group;
            else if (*text == 'o') who |= who_others;
            else if (*text == 'a') who |= who_all;
            else break;
        }
        bool masked_clause = who == 0;
        if (masked_clause) who = who_all;

        while (is_operator(*text)) {
            char operation = *text++;
            uint16_t affected = who;
            if (masked_clause && (masking_selector & selector_bit(operation)) != 0) affected &= ~creation_mask;
            mode_clause* record = new_clause(operation, affected, 0);
            if (record == nullptr) return compile_outcome::out_of_memory;
            *link = record;
            link = &record->next;
            if (!read_permission_letters(text, *record)) return compile_outcome::invalid;
        }

        if (*text == '\0') return compile_outcome::done;
        if (*text != ',') return compile_outcome::invalid;
        ++text;
    }
}

}  // namespace

void* (*mode_clause_allocator)(std::size_t) = allocate_with_malloc;
void (*mode_clause_releaser)(void*) = release_with_free;

int32_t read_octal_mode(const char* text) {
    if (*text == '\0') return -1;
    constexpr int32_t saturated = std::numeric_limits<int32_t>::max();
    int32_t value = 0;
    for (; *text >= '0' && *text <= '7'; ++text) {
        // However many digits, a number that does not fit stays above any mode.
        value = value > (saturated - 7) / 8 ? saturated : value * 8 + (*text - '0');
    }
    return *text == '\0' ? value : -1;
}

mode_clause* compile_mode(const char* text, uint16_t masking_selector) {
    int32_t number = read_octal_mode(text);
    if (number >= 0) {
        if (number > permission_bits) return mode_text_invalid;
        mode_clause* record = new_clause('=', who_all, static_cast<uint16_t>(number));
        return record != nullptr ? record : mode_memory_exhausted;
    }

    mode_clause* first = nullptr;
    compile_outcome outcome = compile_clauses(text, masking_selector, read_creation_mask(), first);
    if (outcome == compile_outcome::done && first != nullptr) return first;
    release_mode_clauses(first);
    return outcome == compile_outcome::out_of_memory ? mode_memory_exhausted : mode_text_invalid;
}

uint16_t apply_mode(uint16_t old_mode, const mode_clause* list) {
    uint16_t mode = old_mode & permission_bits;
    for (const mode_clause* record = list; record != nullptr; record = record->next) {
        uint16_t value;
        if ((record->options & copy_class) != 0) {
            // Spread the source class over all three, then keep what may change.
            value = mode & record->bits;
            if ((record->bits & owner_class) != 0)
                value |= (value >> 3) | (value >> 6);
            else if ((record->bits & group_class) != 0)
                value |= (value >> 3) | (value << 3);
            else
                value |= (value << 3) | (value << 6);
            value &= record->affected;
        } else {
            value = record->bits;
            bool is_directory = (old_mode & file_type_bits) == directory_type;
            if ((record->options & execute_if_any) != 0 && !is_directory && (mode & execute_bits) == 0)
                value &= ~execute_bits;
        }
        switch (record->operation) {
        case '=': mode = (mode & ~record->affected) | value; break;
        case '+': mode |= value; break;
        case '-': mode &= ~value; break;
        }
    }
    return mode & permission_bits;
}

void release_mode_clauses(mode_clause* list) {
    while (list != nullptr) {
        mode_clause* next = list->next;
        mode_clause_releaser(list);
        list = next;
    }
}
