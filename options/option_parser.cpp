#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "options/long_option.hpp"

char* option_argument = nullptr;
int16_t argument_index = 0;
int16_t report_option_errors = 1;
const long_option* long_option_table = nullptr;
int16_t long_option_index = 0;
int16_t long_only = 0;

namespace {

enum scan_ordering : int16_t {
    stop_at_first_operand = 0,
    permute_operands = 1,
    return_operands = 2,
};

constexpr int16_t end_of_options = -1;
constexpr int16_t operand_found = 1;
constexpr int16_t option_error = '?';

scan_ordering ordering = stop_at_first_operand;
// Next letter inside the current option word, or null between words.
char* scan_position = nullptr;
// Operands held back while permuting lie in [operands_start, operands_end).
int16_t operands_start = 0;
int16_t operands_end = 0;

bool is_option_word(const char* word) {
    if (word[0] == '-') return word[1] != '\0';
    return word[0] == '+' && word[1] != '\0' && long_option_table != nullptr;
}

char* end_of_word(char* text) { return text + std::strlen(text); }

// Brings the option words read since the held-back operands in front of
// them. Rotating in place gives what copying the operands aside and back
// would, without storage that grows with the vector.
void rotate_operands(char** argument_vector) {
    // After -1 the index sits below operands_end; a call made then without a
    // new scan must leave the vector alone.
    if (!(operands_start < operands_end && operands_end < argument_index)) return;
    std::rotate(argument_vector + operands_start, argument_vector + operands_end,
                argument_vector + argument_index);
    operands_start = static_cast<int16_t>(operands_start + (argument_index - operands_end));
    operands_end = argument_index;
}

void start_scan(const char*& option_string) {
    argument_index = operands_start = operands_end = 1;
    scan_position = nullptr;
    if (option_string[0] == '-') {
        ordering = return_operands;
        ++option_string;
    } else if (option_string[0] == '+') {
        ordering = stop_at_first_operand;
        ++option_string;
    } else if (std::getenv("_POSIX_OPTION_ORDER") != nullptr) {
        ordering = stop_at_first_operand;
    } else {
        ordering = permute_operands;
    }
}

// Steps to the next option word; a result when the call ends here.
std::optional<int16_t> move_to_next_word(int argument_count, char** argument_vector) {
    if (ordering == permute_operands) {
        if (operands_start != operands_end && operands_end != argument_index)
            rotate_operands(argument_vector);
        else if (operands_end != argument_index)
            operands_start = argument_index;
        while (argument_index < argument_count && !is_option_word(argument_vector[argument_index]))
            ++argument_index;
        operands_end = argument_index;
    }
    if (argument_index != argument_count && std::strcmp(argument_vector[argument_index], "--") == 0) {
        ++argument_index;
        if (operands_start != operands_end && operands_end != argument_index)
            rotate_operands(argument_vector);
        else if (operands_start == operands_end)
            operands_start = argument_index;
        operands_end = argument_index = static_cast<int16_t>(argument_count);
    }
    if (argument_index == argument_count) {
        if (operands_start != operands_end) argument_index = operands_start;
        return end_of_options;
    }
    char* word = argument_vector[argument_index];
    if (!is_option_word(word)) {
        if (ordering == stop_at_first_operand) return end_of_options;
        option_argument = word;
        ++argument_index;
        return operand_found;
    }
    scan_position = word + 1;
    return std::nullopt;
}

// Looks the rest of the current word up in long_option_table; no result when
// the word is to be read as short letters instead.
std::optional<int16_t> take_long_option(int argument_count, char** argument_vector, const char* letters) {
    char* word = argument_vector[argument_index];
    char* word_end = end_of_word(scan_position);
    char* equals = std::strchr(scan_position, '=');
    char* typed_end = equals != nullptr ? equals : word_end;
    auto typed_length = static_cast<std::size_t>(typed_end - scan_position);

    const long_option* taken = nullptr;
    int16_t taken_index = 0;
    bool ambiguous = false;
    for (long_option_index = 0; long_option_table[long_option_index].name != nullptr; ++long_option_index) {
        const long_option& record = long_option_table[long_option_index];
        if (std::strncmp(record.name, scan_position, typed_length) != 0) continue;
        if (std::strlen(record.name) == typed_length) {
            taken = &record;
            taken_index = long_option_index;
            ambiguous = false;
            break;
        }
        if (taken == nullptr) {
            taken = &record;
            taken_index = long_option_index;
        } else {
            ambiguous = true;
        }
    }

    if (ambiguous) {
        std::fprintf(stderr, "%s: option `%s' is ambiguous\n", argument_vector[0], word);
        scan_position = word_end;
        ++argument_index;
        return option_error;
    }
    if (taken != nullptr) {
        long_option_index = taken_index;
        ++argument_index;
        if (equals != nullptr) {
            if (taken->argument_kind > 0) {
                option_argument = equals + 1;
            } else {
                std::fprintf(stderr, "%s: option `%c%s' doesn't allow an argument\n", argument_vector[0], word[0],
                             taken->name);
                scan_position = word_end;
                return option_error;
            }
        } else if (taken->argument_kind == 1) {
            if (argument_index < argument_count) {
                option_argument = argument_vector[argument_index];
                ++argument_index;
            } else {
                std::fprintf(stderr, "%s: option `%s' requires an argument\n", argument_vector[0], word);
                scan_position = word_end;
                return option_error;
            }
        }
        scan_position = word_end;
        if (taken->flag != nullptr) {
            *taken->flag = taken->value;
            return 0;
        }
        return taken->value;
    }
    if (long_only == 0 || word[0] == '+' || std::strchr(letters, *scan_position) == nullptr) {
        if (report_option_errors != 0)
            std::fprintf(stderr, "%s: unrecognized option `%c%s'\n", argument_vector[0], word[0], word + 1);
        scan_position = word_end;
        ++argument_index;
        return option_error;
    }
    return std::nullopt;
}

int16_t take_short_option(int argument_count, char** argument_vector, const char* letters) {
    char letter = *scan_position++;
    const char* found = std::strchr(letters, letter);
    if (*scan_position == '\0') ++argument_index;

    if (found == nullptr || letter == ':') {
        if (report_option_errors != 0) {
            auto code = static_cast<unsigned char>(letter);
            if (code >= 040 && code <= 0176) {
                std::fprintf(stderr, "%s: unrecognized option `-%c'\n", argument_vector[0], letter);
            } else {
                // The letter is a signed byte widened to a 16-bit word.
                auto widened = static_cast<uint16_t>(static_cast<int16_t>(static_cast<int8_t>(code)));
                std::fprintf(stderr, "%s: unrecognized option, character code 0%o\n", argument_vector[0],
                             static_cast<unsigned>(widened));
            }
        }
        return option_error;
    }
    if (found[1] != ':') return letter;

    int16_t result = letter;
    if (*scan_position != '\0') {
        option_argument = scan_position;
        ++argument_index;
    } else if (found[2] == ':') {
        // An optional argument only ever comes from the same word.
    } else if (argument_index == argument_count) {
        if (report_option_errors != 0)
            std::fprintf(stderr, "%s: option `-%c' requires an argument\n", argument_vector[0], letter);
        result = option_error;
    } else {
        option_argument = argument_vector[argument_index];
        ++argument_index;
    }
    scan_position = nullptr;
    return result;
}

}  // namespace

int16_t next_option(int argument_count, char** argument_vector, const char* option_string) {
    // The index is a 16-bit word that must reach one past the last word.
    if (argument_count > INT16_MAX) {
        if (report_option_errors)
            std::fprintf(stderr, "%s: too many arguments (%d; at most %d)\n", argument_vector[0], argument_count - 1,
                         int(INT16_MAX) - 1);
        return option_error;
    }
    option_argument = nullptr;
    if (argument_index == 0) start_scan(option_string);

    if (scan_position == nullptr || *scan_position == '\0') {
        if (auto result = move_to_next_word(argument_count, argument_vector)) return *result;
    }

    // Made on every call, so in the long-only mode the rest of a word such as
    // -abc is tried as a long name again before each further letter.
    const char* word = argument_vector[argument_index];
    if (long_option_table != nullptr && (word[0] == '+' || (word[0] == '-' && long_only != 0))) {
        if (auto result = take_long_option(argument_count, argument_vector, option_string)) return *result;
    }
    return take_short_option(argument_count, argument_vector, option_string);
}

int16_t next_long_option(int argument_count, char** argument_vector, const char* option_string,
                         const long_option* table, int16_t* index) {
    long_option_table = table;
    int16_t result = next_option(argument_count, argument_vector, option_string);
    if (result == 0 && index != nullptr) *index = long_option_index;
    return result;
}

int16_t next_long_option_only(int argument_count, char** argument_vector, const char* option_string,
                              const long_option* table, int16_t* index) {
    long_only = 1;
    return next_long_option(argument_count, argument_vector, option_string, table, index);
}
