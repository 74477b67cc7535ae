// Pattern, name, flags and expected result, shared by the matcher's tests and
// its benchmark. Many outcomes differ from a fully backtracking glob on
// purpose: a star has one retry point and the result is final as soon as the
// rest of the pattern has matched.
#pragma once
#include <cstdint>

#include "longname/pattern_match.hpp"

namespace pattern_table {

struct pattern_case {
    const char* pattern;
    const char* name;
    uint16_t flags;
    int expected;
};

constexpr uint16_t D = MATCH_DOT_WILD;
constexpr uint16_t P = MATCH_PATHNAME;
constexpr uint16_t E = MATCH_ESCAPE;
constexpr uint16_t S = MATCH_STARDOT;
constexpr uint16_t L = MATCH_LEADING_DIR;

inline constexpr pattern_case cases[] = {
    // Null pointers.
    {nullptr, "a", D, 0},
    {"*", nullptr, D, 0},

    // Plain characters and "?": exact, no case folding, whole name.
    {"abc", "abc", 0, 1},
    {"abc", "abd", 0, 0},
    {"abc", "ab", 0, 0},
    {"ab", "abc", 0, 0},
    {"ABC", "abc", 0, 0},
    {"\xe9t\xe9", "\xe9t\xe9", 0, 1},
    {"?", "a", 0, 1},
    {"?", "", 0, 0},
    {"?", "ab", 0, 0},
    {"?*", "", 0, 0},
    {"a?c", "a.c", 0, 1},
    {"?", "/", 0, 1},
    {"?", "/", P, 0},
    {"a?b", "a/b", P, 0},

    // Empty pattern and empty name.
    {"*", "", 0, 1},
    {"", "", 0, 1},
    {"", "a", 0, 0},
    {"", "/a", 0, 0},
    {"", "/a", P, 1},

    // A star takes the shortest run that lets the rest match, and no more.
    {"*.c", "a.c", 0, 1},
    {"*.c", "a.b.c", 0, 1},
    {"*x*", "axbxc", 0, 1},
    {"a*b*c", "axbyc", 0, 1},
    {"a*b*c", "axbycc", 0, 0},
    {"*a", "aba", 0, 0},
    {"*a", "aa", 0, 0},
    {"*a", "ba", 0, 1},
    {"*t", "at", 0, 1},
    {"*t", "test", 0, 0},
    {"*.txt", "a.txt.txt", 0, 0},
    {"***c", "abc", 0, 1},
    {"a*b", "a", 0, 0},
    {"a*bc", "ab", 0, 0},
    {"a*b", "axxb", 0, 1},
    // "?" right after a star is taken before the retry point is set.
    {"*?c", "abc", 0, 1},
    {"*?c", "ac", 0, 1},
    {"*?c", "abcc", 0, 0},
    {"*??", "ab", 0, 1},
    {"*??", "a", 0, 0},
    {"*??", "abcdef", 0, 1},
    {"*?", "/a", P, 0},
    {"*?", "a/b", P, 1},
    // A failing "?" after a later star falls back to the earlier star.
    {"a*b*?", "ab/bc", P, 1},

    // A leading "." of the name.
    {"*", ".abc", 0, 0},
    {"*", ".abc", D, 1},
    {".*", ".abc", 0, 1},
    {"?abc", ".abc", 0, 0},
    {"?abc", ".abc", D, 1},
    {"[.]x", ".x", 0, 0},
    {"[.]x", ".x", D, 1},
    {"*.c", ".c", 0, 0},
    {"*.c", ".c", D, 1},
    {"\\.abc", ".abc", E, 0},
    {"*", "a.", 0, 1},

    // Bracket expressions.
    {"[abc]", "b", 0, 1},
    {"[abc]", "d", 0, 0},
    {"[abc]", "", 0, 0},
    {"[!abc]", "d", 0, 1},
    {"[!abc]", "b", 0, 0},
    {"[^a]", "b", 0, 0},
    {"[^a]", "^", 0, 1},
    {"[a!]", "!", 0, 1},
    {"[a-c]x", "bx", 0, 1},
    {"[a-c]x", "dx", 0, 0},
    {"[a-a]", "a", 0, 1},
    {"[z-a]", "a", 0, 0},
    {"[z-a]", "m", 0, 0},
    {"[z-a]", "z", 0, 0},
    {"[-a]", "-", 0, 1},
    {"[a-c-e]", "-", 0, 1},
    {"[a-c-e]", "e", 0, 1},
    {"[a-c-e]", "d", 0, 0},
    {"[/]", "/", P, 1},
    // A "]" where an item begins closes the expression.
    {"[]a]", "a", 0, 0},
    {"[]a]", "]a]", 0, 0},
    {"[]", "x", 0, 0},
    {"[]", "]", 0, 0},
    {"[!]", "x", 0, 1},
    {"[!]", "]", 0, 1},
    {"[!]", "", 0, 0},
    {"[!]a]", "xa]", 0, 1},
    {"[a]]", "a]", 0, 1},
    // A range whose upper bound is "]" closes the expression untested.
    {"[a-]", "-", 0, 0},
    {"[a-]", "a", 0, 0},
    {"[!a-]", "a", 0, 1},
    {"[a-]b]", "-b]", 0, 0},
    // An unclosed expression fails, negated or not.
    {"[a-c", "b", 0, 0},
    {"[a-c", "x", 0, 0},
    {"[!a-c", "x", 0, 0},
    {"[!a-", "x", 0, 0},
    {"[a-", "a", 0, 0},
    {"[", "[", 0, 0},
    {"[!", "a", 0, 0},
    {"[a", "a", 0, 0},
    {"*[ab", "xxa", 0, 0},
    // Signed bytes: 80h to FFh lie below every ASCII character.
    {"[\x80-\xff]", "\x82", 0, 1},
    {"[\x80-\xff]", "a", 0, 0},
    {"[\x80-\xff]", "\x7f", 0, 0},
    {"[a-z]", "\x82", 0, 0},
    {"[!a-z]", "\x82", 0, 1},
    {"[ -~]", "\x82", 0, 0},
    {"[a-\xff]", "b", 0, 0},
    {"[\xff-a]", " ", 0, 1},
    {"[\xff-a]", "a", 0, 1},
    {"[\xff-a]", "\x82", 0, 0},

    // Escapes.
    {"\\*", "*", E, 1},
    {"\\*", "a", E, 0},
    {"\\*", "\\*", E, 0},
    {"\\*", "\\abc", 0, 1},
    {"\\?", "?", E, 1},
    {"\\?", "a", E, 0},
    {"\\[a]", "[a]", E, 1},
    {"\\\\", "\\", E, 1},
    {"a\\", "a\\", E, 0},
    {"a\\", "a\\", 0, 1},
    {"*\\", "abc", E, 0},
    {"a\\/b", "a/b", E, 1},
    {"a\\/b", "a\\", 0, 1},
    {"a\\/b", "a/b", 0, 0},
    {"[\\]]", "]", E, 1},
    {"[\\]]", "\\", E, 0},
    {"[\\]]", "\\]", 0, 1},
    {"[a\\-c]", "-", E, 1},
    {"[a\\-c]", "b", E, 0},
    {"[a\\-c]", "c", E, 1},
    {"[a\\-c]", "b", 0, 1},
    {"[a-\\z]", "m", E, 1},
    {"[\\a-z]", "m", E, 1},
    {"[\\", "\\", E, 0},
    {"[a-\\", "a", E, 0},
    // After a matching item the first "]" closes, escaped or not.
    {"[a\\]b]", "a", E, 0},
    {"[a\\]b]", "ab]", E, 1},

    // MATCH_STARDOT.
    {"*.*", "abc", 0, 0},
    {"*.*", "abc", S, 1},
    {"*.*", "a.b", 0, 1},
    {"*.*", ".abc", S, 0},
    {"*.*", ".abc", D | S, 1},
    {"*.*x", "ax", S, 1},
    {"*.*x", "a.bx", S, 1},
    {"*.*x", "ax", 0, 0},
    {"**.*", "abc", S, 1},
    {"a.*", "abc", S, 0},
    {"*.*.*", "abc", S, 0},
    {"*.*?", "abc", S, 1},

    // MATCH_PATHNAME, and the "/" that ends a pattern.
    {"?:", "a:/x", P, 1},
    {"?:", "a:", P, 1},
    {"?:", "a:x", P, 0},
    {"a*", "ab/c", P, 0},
    {"a*", "ab/c", 0, 1},
    {"*", "a/b", P, 0},
    {"a", "a/b", P, 1},
    {"a/b", "a/c", P, 1},
    {"a*/b", "ax/q", P, 1},
    {"a*/b", "ax", P, 0},
    {"*/", "ab", P, 0},
    {"*/", "a/b/c", P, 1},
    {"x*/b", "ab/c", P, 0},
    {"a*b", "a/b", P, 1},
    {"a/b", "a", 0, 1},
    {"a/b", "a/b", 0, 0},
    {"a*/b", "a", 0, 1},
    {"a*/b", "ab", 0, 0},

    // MATCH_LEADING_DIR.
    {"*/x", "abc", L, 1},
    {"s*c/lib", "src", L, 1},
    {"s*c/lib", "src/lib", L, 0},
    {"s*c/lib", "src/lib", L | P, 1},
    {"**", "abc", L, 1},
    {"**/b", "abc", L, 1},
    {"*/x", "ab", L | P, 1},
    {"*/x", "a/b", L | P, 0},
    {"*?/x", "abc", L, 0},

    // Bits outside the five flags are ignored.
    {"*", ".abc", 0xFFE0, 0},
    {"*", ".abc", 0xFFE1, 1},
    {"\\*", "*", 0xFFE0, 0},
};

}  // namespace pattern_table
