/*
 * Checks an option parser that walks a word vector one call at a time through global state
 * (argument_index, option_argument, long_option_table, long_only, report_option_errors) and
 * returns letters, long-option values, operands or -1. The table-driven cases run a list of calls
 * against fresh words. After each call they compare the result, option_argument and
 * argument_index, and at the end they compare the stderr text and the final word order. The
 * parser_state tests cover state that carries between calls and between scans. Both fixtures reset
 * the globals around each test and clear _POSIX_OPTION_ORDER. Long options here start with '+',
 * and argument_index counts the program name as word 0.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "options/long_option.hpp"

namespace {

// Value each entry point returns once no option words remain; every steps list ends with it.
constexpr int16_t end = -1;
// Result for an unknown letter or name, a missing or disallowed argument, or an ambiguous prefix,
// whether or not a message is printed.
constexpr int16_t error = '?';

// The table of the directory maker: +path, a synonym of -p.
const long_option path_table[] = {
    {"path", 0, nullptr, 'p'},
    {nullptr, 0, nullptr, 0},
};

// Target of the verbose record's flag pointer: a match stores 7 here and the call returns 0.
// reset_parser clears it so a match cannot leak into the next test.
int16_t verbose_flag = 0;
// has_arg 0 means none, 1 means required (after '=' or from the next word), 2 means optional (only
// after '='). The names share prefixes, so "+a" and "+alph" are ambiguous while "+alp" still
// matches the third record exactly.
const long_option alpha_table[] = {
    {"alpha", 0, nullptr, 'A'},
    {"alphabet", 1, nullptr, 'B'},
    {"alp", 2, nullptr, 'C'},
    {"verbose", 0, &verbose_flag, 7},
    {nullptr, 0, nullptr, 0},
};

// Selects which of the three parser entry points call() uses.
enum class entry { short_only, long_options, long_only };
// set_empty exports the variable with an empty value, which still switches the parser to
// stop-at-first-operand ordering.
enum class order_variable { unset, set_empty, set };

// What one call gives back.
struct step {
    int16_t result;
    const char* argument;  // null: option_argument must be null
    // Expected argument_index after the call; word 0 is "prog", so consuming the first given word
    // leaves it at 2.
    int index;
};

// One scenario, written positionally in the case arrays, so the field order here must not change.
struct parser_case {
    const char* name;
    std::vector<std::string> words;  // after word 0
    // Letter syntax: "b:" needs an argument, "c::" takes an optional one, and a leading '+' or '-'
    // picks the ordering.
    const char* option_string;
    // Null for short_only cases; an entry point given a table stores it in long_option_table.
    const long_option* table;
    entry via;
    order_variable posix_order;
    std::vector<step> steps;             // up to and including the -1
    std::vector<std::string> reordered;  // after word 0; empty: as given
    // Exact stderr text over all calls, trailing newlines included.
    std::string messages;
    // Copied into report_option_errors before the first call; 0 suppresses some messages.
    int16_t report_errors = 1;
};

// gtest calls this to print a parameter, so failures show the case name instead of a byte dump.
void PrintTo(const parser_case& c, std::ostream* out) { *out << c.name; }

// Owns the words of a vector so the parser can reorder the pointers.
struct argument_vector {
    // Holds the text; the parser only moves pointers, so storage keeps the given order.
    std::vector<std::string> storage;
    // The argv handed to the parser; it points into storage, which is never resized after these
    // pointers are taken.
    std::vector<char*> pointers;

    // Word 0 is always "prog", the program name the expected messages start with.
    explicit argument_vector(const std::vector<std::string>& words) : storage{"prog"} {
        storage.insert(storage.end(), words.begin(), words.end());
        // Pointers are taken only after every word is inserted, because a reallocation during
        // insertion would leave earlier pointers dangling.
        for (auto& word : storage) pointers.push_back(word.data());
    }
    int count() const { return static_cast<int>(pointers.size()); }
    char** data() { return pointers.data(); }
    // Reads through pointers rather than storage, so it shows any permutation the parser made.
    std::vector<std::string> after_word_0() const {
        return std::vector<std::string>(pointers.begin() + 1, pointers.end());
    }
};

// argument_index 0 makes the next call start a fresh scan, which the parser_state tests rely on.
void reset_parser() {
    argument_index = 0;
    option_argument = nullptr;
    report_option_errors = 1;
    long_option_table = nullptr;
    long_option_index = 0;
    // long_only survives between scans, so it has to be cleared here.
    long_only = 0;
    verbose_flag = 0;
}

void set_posix_order(order_variable how) {
    // Overwrite flag 1 replaces any value left by an earlier case.
    if (how == order_variable::unset) unsetenv("_POSIX_OPTION_ORDER");
    else setenv("_POSIX_OPTION_ORDER", how == order_variable::set ? "1" : "", 1);
}

// The local index receives a record index only when a flag record matches, and it is discarded.
int16_t call(entry via, argument_vector& words, const char* option_string, const long_option* table) {
    int16_t index = -1;
    switch (via) {
    case entry::short_only: return next_option(words.count(), words.data(), option_string);
    case entry::long_options: return next_long_option(words.count(), words.data(), option_string, table, &index);
    case entry::long_only: return next_long_option_only(words.count(), words.data(), option_string, table, &index);
    }
    // Reached only for a value outside the enum; it gives the function a return on every path.
    return 0;
}

class parser_table : public testing::TestWithParam<parser_case> {
protected:
    void SetUp() override { reset_parser(); }
    // Clearing the variable after each case keeps a set value from reaching later tests.
    void TearDown() override {
        unsetenv("_POSIX_OPTION_ORDER");
        reset_parser();
    }
};

// All steps run against the same argument_vector, so the state carried between calls is exercised
// before the messages and word order are checked.
TEST_P(parser_table, calls_reorder_and_messages) {
    const parser_case& c = GetParam();
    set_posix_order(c.posix_order);
    report_option_errors = c.report_errors;
    argument_vector words(c.words);

    // Stderr is captured across all calls so the messages from every step are compared as one
    // string.
    testing::internal::CaptureStderr();
    for (size_t i = 0; i < c.steps.size(); ++i) {
        int16_t result = call(c.via, words, c.option_string, c.table);
        const step& want = c.steps[i];
        EXPECT_EQ(result, want.result) << "call " << i;
        // A null expectation checks the pointer itself, so a call that takes no argument must
        // leave option_argument null.
        if (want.argument == nullptr) {
            EXPECT_EQ(option_argument, nullptr) << "call " << i;
        } else {
            EXPECT_STREQ(option_argument, want.argument) << "call " << i;
        }
        EXPECT_EQ(argument_index, want.index) << "call " << i;
        // Steps listed after the first -1 are never run.
        if (result == end) break;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.messages);
    // An empty reordered list means the parser must leave the words untouched.
    EXPECT_EQ(words.after_word_0(), c.reordered.empty() ? c.words : c.reordered);
}

using W = std::vector<std::string>;
using S = std::vector<step>;
constexpr auto short_only = entry::short_only;
constexpr auto with_long = entry::long_options;
constexpr auto long_only_entry = entry::long_only;
constexpr auto unset = order_variable::unset;

// Ordering cases. Without the variable or a leading '+' or '-', operands move behind the options:
// a -x b -y c ends as -x -y a b c, and the final index 3 points at "a". With the variable set
// (even empty) or a leading '+', the scan stops at the first operand. A leading '-' returns each
// operand as result 1, with the word in option_argument. "--" is stepped over, so the final index
// points past it. A lone "-" or "+" is an operand, and so is "+x" when no table is stored.
const parser_case ordering_cases[] = {
    {"permute_moves_long_option_first", W{"a", "+path", "b"}, "p", path_table, with_long, unset,
     S{{'p', nullptr, 3}, {end, nullptr, 2}}, W{"+path", "a", "b"}, ""},
    {"posix_variable_stops_at_first_operand", W{"a", "+path", "b"}, "p", path_table, with_long,
     order_variable::set, S{{end, nullptr, 1}}, {}, ""},
    {"posix_variable_empty_value_counts", W{"a", "-p"}, "p", path_table, with_long, order_variable::set_empty,
     S{{end, nullptr, 1}}, {}, ""},
    {"plus_string_stops_at_first_operand", W{"-p", "a", "-p"}, "+p", nullptr, short_only, unset,
     S{{'p', nullptr, 2}, {end, nullptr, 2}}, {}, ""},
    {"minus_string_returns_operands", W{"a", "-p", "b"}, "-p", nullptr, short_only, unset,
     S{{1, "a", 2}, {'p', nullptr, 3}, {1, "b", 4}, {end, nullptr, 4}}, {}, ""},
    {"minus_string_wins_over_posix_variable", W{"a", "-p"}, "-p", nullptr, short_only, order_variable::set,
     S{{1, "a", 2}, {'p', nullptr, 3}, {end, nullptr, 3}}, {}, ""},
    {"permute_interleaved", W{"a", "-x", "b", "-y", "c"}, "xy", nullptr, short_only, unset,
     S{{'x', nullptr, 3}, {'y', nullptr, 5}, {end, nullptr, 3}}, W{"-x", "-y", "a", "b", "c"}, ""},
    {"permute_keeps_argument_with_its_option", W{"a", "-f", "file", "b", "-x"}, "f:x", nullptr, short_only,
     unset, S{{'f', "file", 4}, {'x', nullptr, 6}, {end, nullptr, 4}}, W{"-f", "file", "-x", "a", "b"}, ""},
    {"permute_double_dash_ends_options", W{"a", "--", "-p", "b"}, "p", path_table, with_long, unset,
     S{{end, nullptr, 2}}, W{"--", "a", "-p", "b"}, ""},
    {"permute_double_dash_after_options", W{"a", "-x", "--", "-y", "b"}, "xy", nullptr, short_only, unset,
     S{{'x', nullptr, 3}, {end, nullptr, 3}}, W{"-x", "--", "a", "-y", "b"}, ""},
    {"stop_double_dash_skipped", W{"-p", "--", "-x", "a"}, "+p", nullptr, short_only, unset,
     S{{'p', nullptr, 2}, {end, nullptr, 3}}, {}, ""},
    {"return_operands_leaves_words_after_double_dash", W{"a", "--", "-p", "b"}, "-p", nullptr, short_only,
     unset, S{{1, "a", 2}, {end, nullptr, 3}}, {}, ""},
    {"double_dash_as_last_word", W{"-x", "--"}, "x", nullptr, short_only, unset,
     S{{'x', nullptr, 2}, {end, nullptr, 3}}, {}, ""},
    {"no_words", W{}, "p", path_table, with_long, unset, S{{end, nullptr, 1}}, {}, ""},
    {"only_operands", W{"a", "b"}, "p", nullptr, short_only, unset, S{{end, nullptr, 1}}, {}, ""},
    {"lone_dash_and_plus_are_operands", W{"-", "+", "-x"}, "x", path_table, with_long, unset,
     S{{'x', nullptr, 4}, {end, nullptr, 2}}, W{"-x", "-", "+"}, ""},
    {"lone_dash_stops_scan", W{"-", "-x"}, "+x", nullptr, short_only, unset, S{{end, nullptr, 1}}, {}, ""},
    {"lone_dash_returned_as_operand", W{"-", "+"}, "-x", path_table, with_long, unset,
     S{{1, "-", 2}, {1, "+", 3}, {end, nullptr, 3}}, {}, ""},
    {"plus_word_is_operand_without_table", W{"+x", "-x"}, "x", nullptr, short_only, unset,
     S{{'x', nullptr, 3}, {end, nullptr, 2}}, W{"-x", "+x"}, ""},
};
// The lambda makes each case's name the gtest test suffix, so names must be unique valid
// identifiers.
INSTANTIATE_TEST_SUITE_P(orderings, parser_table, testing::ValuesIn(ordering_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Long-option cases. A unique prefix matches, and an exact name beats earlier prefix matches. A
// "doesn't allow an argument" message prints the table's full name, while "requires an argument"
// and "unrecognized" print the word as typed, including any "=v". Only the first '=' splits, so
// "+alphabet=v=w" yields "v=w". With report_option_errors 0, only the unrecognized message
// disappears. In long-only mode a '-' word is tried as a long name first and falls back to letters
// only when no name matches; "-xyz" then fails as a whole word.
const parser_case long_cases[] = {
    {"abbreviations", W{"+p", "+pa", "+path"}, "p", path_table, with_long, unset,
     S{{'p', nullptr, 2}, {'p', nullptr, 3}, {'p', nullptr, 4}, {end, nullptr, 4}}, {}, ""},
    {"argument_not_allowed", W{"+path=x", "-p"}, "p", path_table, with_long, unset,
     S{{error, nullptr, 2}, {'p', nullptr, 3}, {end, nullptr, 3}}, {},
     "prog: option `+path' doesn't allow an argument\n"},
    {"argument_not_allowed_names_full_name", W{"+pa=x"}, "p", path_table, with_long, unset,
     S{{error, nullptr, 2}, {end, nullptr, 2}}, {}, "prog: option `+path' doesn't allow an argument\n"},
    {"empty_name_matches_only_record", W{"+=x"}, "p", path_table, with_long, unset,
     S{{error, nullptr, 2}, {end, nullptr, 2}}, {}, "prog: option `+path' doesn't allow an argument\n"},
    {"unrecognized", W{"+paths", "+paths=v"}, "p", path_table, with_long, unset,
     S{{error, nullptr, 2}, {error, nullptr, 3}, {end, nullptr, 3}}, {},
     "prog: unrecognized option `+paths'\nprog: unrecognized option `+paths=v'\n"},
    {"silenced_messages", W{"+paths", "+alpha=x", "+alph", "+alphabet"}, "p", alpha_table, with_long, unset,
     S{{error, nullptr, 2}, {error, nullptr, 3}, {error, nullptr, 4}, {error, nullptr, 5}, {end, nullptr, 5}},
     {},
     "prog: option `+alpha' doesn't allow an argument\n"
     "prog: option `+alph' is ambiguous\n"
     "prog: option `+alphabet' requires an argument\n",
     0},
    {"ambiguous", W{"+alph", "+a"}, "", alpha_table, with_long, unset,
     S{{error, nullptr, 2}, {error, nullptr, 3}, {end, nullptr, 3}}, {},
     "prog: option `+alph' is ambiguous\nprog: option `+a' is ambiguous\n"},
    {"exact_match_wins_after_prefixes", W{"+alp", "+alpha"}, "", alpha_table, with_long, unset,
     S{{'C', nullptr, 2}, {'A', nullptr, 3}, {end, nullptr, 3}}, {}, ""},
    {"required_from_next_word", W{"+alphab", "x", "y"}, "", alpha_table, with_long, unset,
     S{{'B', "x", 3}, {end, nullptr, 3}}, {}, ""},
    {"required_takes_option_like_word", W{"+alphabet", "-z"}, "", alpha_table, with_long, unset,
     S{{'B', "-z", 3}, {end, nullptr, 3}}, {}, ""},
    {"required_after_equals_may_be_empty", W{"+alphabet=", "+alphabet=v=w"}, "", alpha_table, with_long, unset,
     S{{'B', "", 2}, {'B', "v=w", 3}, {end, nullptr, 3}}, {}, ""},
    {"required_missing_names_typed_word", W{"+alphabe"}, "", alpha_table, with_long, unset,
     S{{error, nullptr, 2}, {end, nullptr, 2}}, {}, "prog: option `+alphabe' requires an argument\n"},
    {"optional_only_after_equals", W{"+alp", "x", "+alp=v"}, "", alpha_table, with_long, unset,
     S{{'C', nullptr, 2}, {'C', "v", 4}, {end, nullptr, 3}}, W{"+alp", "+alp=v", "x"}, ""},
    {"flag_returns_zero", W{"+v"}, "", alpha_table, with_long, unset, S{{0, nullptr, 2}, {end, nullptr, 2}}, {},
     ""},
    {"double_dash_word_is_letters", W{"--path"}, "p", path_table, with_long, unset,
     S{{error, nullptr, 1},
       {'p', nullptr, 1},
       {error, nullptr, 1},
       {error, nullptr, 1},
       {error, nullptr, 2},
       {end, nullptr, 2}},
     {},
     "prog: unrecognized option `--'\nprog: unrecognized option `-a'\n"
     "prog: unrecognized option `-t'\nprog: unrecognized option `-h'\n"},
    {"long_only_dash_word", W{"-alpha", "-alphabet", "x"}, "ab", alpha_table, long_only_entry, unset,
     S{{'A', nullptr, 2}, {'B', "x", 4}, {end, nullptr, 4}}, {}, ""},
    {"long_only_falls_back_to_letters", W{"-ab", "-alph"}, "ab", alpha_table, long_only_entry, unset,
     S{{'a', nullptr, 1}, {'b', nullptr, 2}, {error, nullptr, 3}, {end, nullptr, 3}}, {},
     "prog: option `-alph' is ambiguous\n"},
    // After the letter b the rest of the word is looked up as a long name again.
    {"long_only_rest_matches_long_name", W{"-balp"}, "b", alpha_table, long_only_entry, unset,
     S{{'b', nullptr, 1}, {'C', nullptr, 2}, {end, nullptr, 2}}, {}, ""},
    {"long_only_unknown_letter_skips_word", W{"-xyz", "-b"}, "ab", alpha_table, long_only_entry, unset,
     S{{error, nullptr, 2}, {'b', nullptr, 3}, {end, nullptr, 3}}, {}, "prog: unrecognized option `-xyz'\n"},
    {"long_only_plus_word_never_letters", W{"+b"}, "b", alpha_table, long_only_entry, unset,
     S{{error, nullptr, 2}, {end, nullptr, 2}}, {}, "prog: unrecognized option `+b'\n"},
};
// In double_dash_word_is_letters a table is stored, yet "--path" is not a long option. Its letters
// '-', 'p', 'a', 't' and 'h' are taken one per call, and argument_index moves to 2 only with the
// last one.
INSTANTIATE_TEST_SUITE_P(long_options, parser_table, testing::ValuesIn(long_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Short cases with "ab:c::". A required argument comes from the rest of the word or, failing that,
// the next word, even one that looks like an option. An optional argument comes only from the rest
// of the word. An unknown letter reports just itself, and the word continues. ':' is never a
// letter. Bytes outside ' ' to '~' are reported as an octal code: for \xe9 the expected 0177751 is
// the octal of 0xFFE9, the byte sign-extended to 16 bits.
const parser_case short_cases[] = {
    {"grouped_then_required_from_next_word", W{"-ab", "x"}, "ab:c::", nullptr, short_only, unset,
     S{{'a', nullptr, 1}, {'b', "x", 3}, {end, nullptr, 3}}, {}, ""},
    {"required_in_same_word", W{"-bfoo"}, "ab:c::", nullptr, short_only, unset,
     S{{'b', "foo", 2}, {end, nullptr, 2}}, {}, ""},
    {"required_takes_option_like_word", W{"-b", "-a"}, "ab:c::", nullptr, short_only, unset,
     S{{'b', "-a", 3}, {end, nullptr, 3}}, {}, ""},
    {"optional_never_from_next_word", W{"-c", "x"}, "ab:c::", nullptr, short_only, unset,
     S{{'c', nullptr, 2}, {end, nullptr, 2}}, {}, ""},
    {"optional_in_same_word", W{"-acfoo"}, "ab:c::", nullptr, short_only, unset,
     S{{'a', nullptr, 1}, {'c', "foo", 2}, {end, nullptr, 2}}, {}, ""},
    {"required_missing_at_end", W{"-a", "-b"}, "ab:c::", nullptr, short_only, unset,
     S{{'a', nullptr, 2}, {error, nullptr, 3}, {end, nullptr, 3}}, {}, "prog: option `-b' requires an argument\n"},
    {"required_missing_silenced", W{"-b"}, "ab:c::", nullptr, short_only, unset,
     S{{error, nullptr, 2}, {end, nullptr, 2}}, {}, "", 0},
    {"unknown_letter_continues_word", W{"-za"}, "a", nullptr, short_only, unset,
     S{{error, nullptr, 1}, {'a', nullptr, 2}, {end, nullptr, 2}}, {}, "prog: unrecognized option `-z'\n"},
    {"unknown_letter_silenced", W{"-z"}, "a", nullptr, short_only, unset,
     S{{error, nullptr, 2}, {end, nullptr, 2}}, {}, "", 0},
    {"colon_never_a_letter", W{"-:", "-b:"}, "b:", nullptr, short_only, unset,
     S{{error, nullptr, 2}, {'b', ":", 3}, {end, nullptr, 3}}, {}, "prog: unrecognized option `-:'\n"},
    {"character_codes", W{"-\x1b", "-\x7f", "-\xe9", "-\x80", "-\x01"}, "a", nullptr, short_only, unset,
     S{{error, nullptr, 2},
       {error, nullptr, 3},
       {error, nullptr, 4},
       {error, nullptr, 5},
       {error, nullptr, 6},
       {end, nullptr, 6}},
     {},
     "prog: unrecognized option, character code 033\n"
     "prog: unrecognized option, character code 0177\n"
     "prog: unrecognized option, character code 0177751\n"
     "prog: unrecognized option, character code 0177600\n"
     "prog: unrecognized option, character code 01\n"},
    {"printable_edges", W{"- ~"}, "", nullptr, short_only, unset,
     S{{error, nullptr, 1}, {error, nullptr, 2}, {end, nullptr, 2}}, {},
     "prog: unrecognized option `- '\nprog: unrecognized option `-~'\n"},
    // Only the call that starts a scan steps over the ordering character.
    {"ordering_character_is_a_letter_later", W{"-+", "-a", "-+"}, "+a", nullptr, short_only, unset,
     S{{error, nullptr, 2}, {'a', nullptr, 3}, {'+', nullptr, 4}, {end, nullptr, 4}}, {},
     "prog: unrecognized option `-+'\n"},
    {"minus_character_is_a_letter_later", W{"--a", "--a"}, "-a", nullptr, short_only, unset,
     S{{error, nullptr, 1}, {'a', nullptr, 2}, {'-', nullptr, 2}, {'a', nullptr, 3}, {end, nullptr, 3}},
     {}, "prog: unrecognized option `--'\n"},
};
// In minus_character_is_a_letter_later, only the first call treats the leading '-' of "-a" as the
// ordering flag. So the first "--a" reports '-' as unknown, while the second returns '-' as a
// letter.
INSTANTIATE_TEST_SUITE_P(short_options, parser_table, testing::ValuesIn(short_cases),
                         [](const auto& info) { return std::string(info.param.name); });

class parser_state : public testing::Test {
protected:
    void SetUp() override {
        // Unset before each test, so these tests see permuting order unless they set the variable
        // themselves.
        unsetenv("_POSIX_OPTION_ORDER");
        reset_parser();
    }
    void TearDown() override { reset_parser(); }
};

TEST_F(parser_state, index_stored_only_for_flag_results) {
    argument_vector words({"+verbose", "+alp"});
    // Sentinel showing whether the call writes through the pointer.
    int16_t index = -5;
    EXPECT_EQ(next_long_option(words.count(), words.data(), "", alpha_table, &index), 0);
    // verbose is the fourth record, index 3; a flag match stores it through the pointer.
    EXPECT_EQ(index, 3);
    EXPECT_EQ(verbose_flag, 7);
    // The table passed in is kept for later calls.
    EXPECT_EQ(long_option_table, alpha_table);

    index = -5;
    EXPECT_EQ(next_long_option(words.count(), words.data(), "", alpha_table, &index), 'C');
    // For a non-flag result, the record index ("alp" is record 2) goes only into
    // long_option_index, and *index keeps -5.
    EXPECT_EQ(long_option_index, 2);
    EXPECT_EQ(index, -5);
    // A null index pointer is accepted; both words are consumed, so this returns end.
    EXPECT_EQ(next_long_option(words.count(), words.data(), "", alpha_table, nullptr), end);
}

TEST_F(parser_state, long_only_stays_set_for_later_scans) {
    argument_vector first({"-alpha"});
    // In long-only mode "-alpha" matches the alpha record and returns 'A', not the letter 'a'.
    EXPECT_EQ(next_long_option_only(first.count(), first.data(), "a", alpha_table, nullptr), 'A');
    EXPECT_EQ(next_long_option_only(first.count(), first.data(), "a", alpha_table, nullptr), end);

    argument_vector second({"-alpha"});
    // Zero starts a new scan over the second vector.
    argument_index = 0;
    // Without the long-only entry, "-alpha" is still read as a long name because long_only stays
    // 1.
    EXPECT_EQ(next_long_option(second.count(), second.data(), "a", alpha_table, nullptr), 'A');
    EXPECT_EQ(long_only, 1);
}

// The table stays stored, so next_option after a long entry still sees it.
TEST_F(parser_state, next_option_uses_stored_table) {
    argument_vector words({"+path", "+alp"});
    EXPECT_EQ(next_long_option(words.count(), words.data(), "p", path_table, nullptr), 'p');
    testing::internal::CaptureStderr();
    // The stored path_table makes "+alp" a long-option word rather than an operand; no name there
    // matches it, so the call gives an error.
    EXPECT_EQ(next_option(words.count(), words.data(), "p"), error);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: unrecognized option `+alp'\n");
}

TEST_F(parser_state, call_after_end_does_not_rotate) {
    argument_vector words({"a", "-x", "b", "c"});
    EXPECT_EQ(next_option(words.count(), words.data(), "x"), 'x');
    // This end call has rotated "a" behind "-x" and left argument_index on it.
    EXPECT_EQ(next_option(words.count(), words.data(), "x"), end);
    const std::vector<std::string> after_end{"-x", "a", "b", "c"};
    ASSERT_EQ(words.after_word_0(), after_end);
    ASSERT_EQ(argument_index, 2);

    // Further calls after end must return end without moving operands again or touching word 0.
    for (int again = 0; again < 3; ++again) {
        EXPECT_EQ(next_option(words.count(), words.data(), "x"), end);
        EXPECT_EQ(argument_index, 2);
        EXPECT_EQ(words.after_word_0(), after_end);
        EXPECT_STREQ(words.pointers[0], "prog");
    }
}

TEST_F(parser_state, new_scan_forgets_word_in_progress) {
    argument_vector first({"-xzz"});
    // The scan stops inside "-xzz" with "zz" still pending.
    EXPECT_EQ(next_option(first.count(), first.data(), "xyz"), 'x');

    argument_vector second({"-y"});
    // Resetting to 0 must drop the pending letters; otherwise the next call would return 'z' from
    // the old word.
    argument_index = 0;
    EXPECT_EQ(next_option(second.count(), second.data(), "xyz"), 'y');
    EXPECT_EQ(next_option(second.count(), second.data(), "xyz"), end);
    EXPECT_EQ(argument_index, 2);
}

TEST_F(parser_state, new_scan_chooses_ordering_again) {
    argument_vector words({"a", "-x"});
    // An empty value still selects stop-at-first-operand, so the scan ends at "a" with index 1.
    setenv("_POSIX_OPTION_ORDER", "", 1);
    EXPECT_EQ(next_option(words.count(), words.data(), "x"), end);
    EXPECT_EQ(argument_index, 1);

    unsetenv("_POSIX_OPTION_ORDER");
    // The new scan rereads the environment; with the variable unset, it permutes and finds -x.
    argument_index = 0;
    EXPECT_EQ(next_option(words.count(), words.data(), "x"), 'x');
    EXPECT_EQ(next_option(words.count(), words.data(), "x"), end);
    // The words are now -x a, and index 2 points at "a".
    EXPECT_EQ(argument_index, 2);
}

// Far more words than any stack copy of the operands would allow.
TEST_F(parser_state, permutes_ten_thousand_words_in_place) {
    std::vector<std::string> given;
    std::vector<std::string> options_part;
    std::vector<std::string> operands_part;
    std::string expected_letters;
    std::vector<std::string> expected_arguments;
    // Each cycle of five adds an operand, "-xy", "-f" with a separate value, an operand, and
    // "-fvalueN", which is six words. 1666 cycles give 9996 words, and steps 0 to 2 of the next
    // cycle bring the total to exactly 10000.
    for (int i = 0; given.size() < 10000; ++i) {
        switch (i % 5) {
        case 0:
        case 3: {
            std::string operand = "operand" + std::to_string(i);
            given.push_back(operand);
            operands_part.push_back(operand);
            break;
        }
        case 1:
            given.push_back("-xy");
            options_part.push_back("-xy");
            expected_letters += "xy";
            // x and y take no argument, so option_argument stays null and each is recorded as "".
            expected_arguments.insert(expected_arguments.end(), 2, "");
            break;
        case 2: {
            std::string value = "value" + std::to_string(i);
            // The value word must stay right after "-f" when both move ahead of the operands.
            given.insert(given.end(), {"-f", value});
            options_part.insert(options_part.end(), {"-f", value});
            expected_letters += "f";
            expected_arguments.push_back(value);
            break;
        }
        case 4:
            // Attached form: the argument is the rest of the same word.
            given.push_back("-fvalue" + std::to_string(i));
            options_part.push_back(given.back());
            expected_letters += "f";
            expected_arguments.push_back("value" + std::to_string(i));
            break;
        }
    }
    argument_vector words(given);

    std::string letters;
    std::vector<std::string> arguments;
    for (int16_t result; (result = next_option(words.count(), words.data(), "f:xy")) != end;) {
        // ASSERT ends the test at the first error rather than looping on with a broken order.
        ASSERT_NE(result, error);
        letters += static_cast<char>(result);
        arguments.emplace_back(option_argument != nullptr ? option_argument : "");
    }
    EXPECT_EQ(letters, expected_letters);
    EXPECT_EQ(arguments, expected_arguments);
    // The +1 counts word 0: after permutation the index points at the first operand.
    EXPECT_EQ(argument_index, static_cast<int>(options_part.size()) + 1);
    std::vector<std::string> expected = options_part;
    expected.insert(expected.end(), operands_part.begin(), operands_part.end());
    // Options keep their relative order, followed by the operands in theirs.
    EXPECT_EQ(words.after_word_0(), expected);
}

}  // namespace
