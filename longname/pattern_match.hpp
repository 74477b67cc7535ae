// Shell-style wildcard matching for the long-name tools: one name against one
// pattern, and whether a text needs matching at all. Pure functions over
// zero-terminated byte strings: no allocation, no state, no file access.
#pragma once
#include <cstdint>

// Flag bits; any other bit of the word is ignored.
constexpr uint16_t MATCH_DOT_WILD = 1;     // a leading "." of the name may be matched by a wildcard
constexpr uint16_t MATCH_PATHNAME = 2;     // "/" separates levels: "?" and a final star stop at it
constexpr uint16_t MATCH_ESCAPE = 4;       // backslash makes the next pattern character literal
constexpr uint16_t MATCH_STARDOT = 8;      // ".*" right after a star is ignored ("*.*" is every name)
constexpr uint16_t MATCH_LEADING_DIR = 16; // a star before "/" acts as a star ending the pattern

// 1 when `name` matches `pattern`, else 0 (also for a null pointer). The
// pattern ends at its terminator or at a "/" where an element begins. A star
// remembers one retry point only, and the outcome is final as soon as the rest
// of the pattern has matched, so a star takes the shortest run that lets it.
int match_pattern(const char* pattern, const char* name, uint16_t flags);

// 1 when `text` holds "*", "?", "[" (or, with MATCH_ESCAPE, a backslash
// before any character), else 0; with MATCH_PATHNAME the scan stops at "/".
int has_wildcard(const char* text, uint16_t flags);
