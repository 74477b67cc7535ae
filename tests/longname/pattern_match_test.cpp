#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "longname/pattern_match.hpp"
#include "pattern_cases.hpp"

namespace {

using namespace pattern_table;

// Non-printable bytes as \xNN so a failing row can be found in the table.
std::string shown(const char* text) {
    if (!text) return "(null)";
    std::string out = "'";
    for (const char* c = text; *c; ++c) {
        unsigned char byte = static_cast<unsigned char>(*c);
        if (byte >= 0x20 && byte < 0x7F) {
            out += *c;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            out += hex;
        }
    }
    return out + "'";
}

TEST(MatchPattern, Table) {
    for (const pattern_case& row : cases) {
        EXPECT_EQ(match_pattern(row.pattern, row.name, row.flags), row.expected)
            << "pattern " << shown(row.pattern) << " name " << shown(row.name) << " flags " << row.flags;
    }
}

struct wildcard_case {
    const char* text;
    uint16_t flags;
    int expected;
};

TEST(HasWildcard, Table) {
    const wildcard_case rows[] = {
        {nullptr, 0, 0},
        {"", 0, 0},
        {"abc.txt", 0, 0},
        {"a?b", 0, 1},
        {"*", 0, 1},
        {"[", 0, 1},
        {"]!-", 0, 0},
        {"dir/a", 0, 0},
        {"dir/*.c", 0, 1},
        {"dir/*.c", P, 0},
        {"a\\b", 0, 0},
        {"a\\b", E, 1},
        {"a\\", E, 0},
        {"a\\/", E | P, 1},
        {"a/\\b", E | P, 0},
        {"a\\b", 0xFFFF & ~E, 0},
    };
    for (const wildcard_case& row : rows) {
        EXPECT_EQ(has_wildcard(row.text, row.flags), row.expected)
            << "text " << shown(row.text) << " flags " << row.flags;
    }
}

// `head`, then `count` copies of `c`, then `tail`. Built by append: g++ 12
// warns falsely about "x" + std::string at -O3.
std::string run(const char* head, size_t count, char c, const char* tail = "") {
    return std::string(head).append(count, c).append(tail);
}

// Inputs far longer than any real name must still finish quickly: the work
// is bounded by the product of the lengths, never exponential.
TEST(MatchPattern, LongInputsFinishInBoundedTime) {
    const std::string a999(999, 'a'), a1000(1000, 'a'), a2000(2000, 'a'), b1000(1000, 'b');
    std::string star_pairs;
    while (star_pairs.size() < 998) star_pairs += "*a";
    struct long_case {
        std::string pattern;
        std::string name;
        uint16_t flags;
        int expected;
    };
    const std::vector<long_case> rows = {
        {run("*", 999, 'a'), a999, 0, 1},
        {run("*", 999, 'a'), a1000, 0, 0},  // the star never gets a second character
        {run("*", 998, 'a', "b"), a2000, 0, 0},
        {star_pairs + "*b", a2000, 0, 0},
        {star_pairs + "*?", a2000, 0, 1},
        {run("", 1000, '*'), a2000, 0, 1},
        {run("", 1000, '?'), a1000, 0, 1},
        {run("", 1000, '?'), a999, 0, 0},
        {run("*[", 998, 'a'), b1000, 0, 0},
        {run("*[!", 997, 'a'), b1000, 0, 0},
        {run("*[", 998, 'b'), b1000, 0, 0},  // matches, then finds no "]"
        {run("*", 998, 'a', "\\"), a2000, E, 0},
        {run("*", 999, '\\'), run("", 2000, '\\'), E, 0},
        {run("", 999, '[', "]"), "[", 0, 1},
    };
    const auto start = std::chrono::steady_clock::now();
    for (const long_case& row : rows) {
        EXPECT_EQ(match_pattern(row.pattern.c_str(), row.name.c_str(), row.flags), row.expected)
            << "pattern of " << row.pattern.size() << " starting " << row.pattern.substr(0, 8);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::seconds(2));
}

}  // namespace
