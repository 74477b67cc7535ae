// The command-line option parser: one option per call, short letters after
// "-", long names after "+", with the operands gathered behind the options.
// All state is process-wide; only one scan runs at a time.
#pragma once
#include <cstdint>

// One record of a long-option table; the table ends with a record whose name
// is null. The parser never changes a table.
struct long_option {
    const char* name;       // without the leading "+"
    int16_t argument_kind;  // 0 none, 1 required ("=" or next word), 2 optional ("=" only)
    int16_t* flag;          // not null: a match stores value here and returns 0
    int16_t value;
};

// Argument of the option just returned, or the operand just returned when the
// option string begins with "-"; null at the start of every call.
extern char* option_argument;
// Next word to examine; 0 starts a new scan. After -1, the first operand.
extern int16_t argument_index;
// 0 silences the messages about unknown options and missing short arguments.
extern int16_t report_option_errors;
// Table used by the next call; stored by the two long entries.
extern const long_option* long_option_table;
// Position of the long option just matched in its table, from 0.
extern int16_t long_option_index;
// Not 0: a word beginning with "-" is tried as a long option first.
extern int16_t long_only;

// The option letter, a long option's value (0 when stored through its flag),
// 1 for an operand when the option string begins with "-", '?' for any error,
// -1 at the end of the options. Word 0 is the program's name.
int16_t next_option(int argument_count, char** argument_vector, const char* option_string);

// next_option with `table` stored first; when the result is 0 and `index` is
// not null, long_option_index is stored through it.
int16_t next_long_option(int argument_count, char** argument_vector, const char* option_string,
                         const long_option* table, int16_t* index);

// next_long_option with long_only set to 1, which stays set for later calls.
int16_t next_long_option_only(int argument_count, char** argument_vector, const char* option_string,
                              const long_option* table, int16_t* index);
