// The walk's quick slot tests against the codec's own comparison: a run of
// slots agrees with a text exactly when same_name takes the text for the
// name the slots spell, and the key unit never turns a match away. Short
// names as listings show them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/code_page.hpp"
#include "platform/vfat.hpp"

namespace {

using namespace dos::vfat;

long_name make_name(const std::u16string& units) {
    long_name name;
    name.length = unsigned(units.size());
    for (size_t i = 0; i < units.size(); ++i) name.units[i] = units[i];
    return name;
}

std::u16string repeat(const std::u16string& unit, size_t times) {
    std::u16string out;
    while (times-- > 0) out += unit;
    return out;
}

// Texts in code page 437: ASCII, and \x82 é, \x90 É, \xE5 σ, \xE4 Σ.
struct match_case {
    std::u16string stored;
    std::string typed;
};

TEST(vfat_slot_tests, agree_exactly_when_the_names_are_the_same) {
    const std::u16string a12 = u"abcdefghijkl", a13 = a12 + u"m", a26 = a13 + u"nopqrstuvwxyz";
    const std::vector<match_case> cases = {
        {u"a", "a"},       {u"a", "A"},        {u"a", "b"},        {u"a", "a."},       {u"a", "ab"},
        {a12, "ABCDEFGHIJKL"}, {a12, "abcdefghijk"}, {a13, "abcdefghijklm"}, {a13, "abcdefghijklM "},
        {a13, "abcdefghijkl"}, {a13, "abcdefghijklmn"}, {a26, "abcdefghijklmnopqrstuvwxyz"},
        {a26, "ABCDEFGHIJKLMNOPQRSTUVWXYz"}, {a26, "abcdefghijklmnopqrstuvwxy"}, {a26, "abcdefghijklmnopqrstuvwxyz0"},
        {a26, "abcdefghijklmNopqrstuvwxyz"}, {a26, "abcdefghijkLmnopqrstuvwxyz"}, {a26, "xbcdefghijklmnopqrstuvwxyz"},
        {a26, "abcdefghijklmnopqrstuvwxy_"},
        {u"readme first.txt", "README FIRST.TXT"}, {u"readme first.txt", "readme first.txt. ."},
        {u"readme first.txt", "readme first.tx"}, {u"readme first.txt", "readme  first.txt"},
        {u"report number 38.txt", "report number 48.txt"}, {u"report number 38.txt", "report number 39.txt"},
        {u"Café", "CAF\x90"}, {u"Café", "caf\x82"}, {u"Café", "cafe"}, {u"CAFÉ", "caf\x82"},
        {u"σ and Σ", "\xE4 AND \xE5"}, {u"σ and Σ", "\xE5 and \xE5"}, {u"\u4E2D", "_"},
        {repeat(u"x", 255), std::string(255, 'X')}, {repeat(u"x", 255), std::string(254, 'x')},
        {repeat(u"x", 254) + u"y", std::string(255, 'x')},
    };
    for (const match_case& c : cases) {
        long_name name = make_name(c.stored);
        dos::long_name_slot slots[max_slots];
        unsigned count = make_slots(name, 0x5A, slots);
        folded_text text;
        bool comparable = fold_text(c.typed.data(), c.typed.size(), dos::code_page::us, text);
        bool agree = comparable;
        for (unsigned k = 0; k < count && agree; ++k) agree = slot_agrees(slots[k], text);
        bool same = same_name(c.typed.data(), c.typed.size(), name, dos::code_page::us);
        EXPECT_EQ(agree, same) << c.typed;
        if (same) {
            ASSERT_EQ(text.slots, count) << c.typed;
            EXPECT_TRUE(key_agrees(slots[count - text.key_slot], text)) << c.typed;
        }
    }
}

// Names kept folded are found by a text's folded units: a stored unit agrees
// with a typed character exactly when fold_name gives the character's
// folded unit, for every unit and every byte of both code pages.
TEST(vfat_slot_tests, folded_names_agree_as_slots_do) {
    std::vector<dos::long_name_slot> slots(0x10000);
    std::vector<char16_t> folded(0x10000);
    for (unsigned unit = 1; unit < 0x10000; ++unit) {
        long_name name = make_name(std::u16string(1, char16_t(unit)));
        make_slots(name, 0, &slots[unit]);
        fold_name(name, &folded[unit]);
    }
    for (uint16_t page : {dos::code_page::us, dos::code_page::multilingual})
        for (unsigned byte = 1; byte < 0x100; ++byte) {
            if (byte == ' ' || byte == '.') continue;  // taken off the end of a text
            char typed = char(byte);
            folded_text text;
            ASSERT_TRUE(fold_text(&typed, 1, page, text));
            unsigned mismatches = 0;
            for (unsigned unit = 1; unit < 0x10000; ++unit)
                mismatches += slot_agrees(slots[unit], text) != (folded[unit] == text.units[0]);
            EXPECT_EQ(mismatches, 0u) << page << " " << byte;
        }
}

TEST(vfat_short_names, show_case_bits_in_the_code_page) {
    struct row {
        const char* stored;  // 11 bytes
        uint8_t case_bits;
        uint16_t page;
        std::string shown;
    } rows[] = {
        {"README  TXT", 0x18, 437, "readme.txt"},
        {"README  TXT", 0x08, 437, "readme.TXT"},
        {"README  TXT", 0x10, 437, "README.txt"},
        {"README  TXT", 0x18, 0, "README.TXT"},  // as stored
        {"MAKEFILE   ", 0x18, 437, "makefile"},
        {"\x05" "ABC    TXT", 0x00, 437, "\xE5" "ABC.TXT"},
        {"CAF\x90    A1 ", 0x18, 437, "caf\x82.a1"},
        {"NA\xD8VE   TXT", 0x18, 850, "na\x8Bve.txt"},  // Ï and ï in code page 850
        {"NA\xD8VE   TXT", 0x18, 437, "na\xD8ve.txt"},  // a box-drawing byte has no lower case
        {"A B     C D", 0x00, 437, "A B.C D"},  // a blank inside a part is part of the name
    };
    for (const row& r : rows) {
        dos::dir_entry e{};
        std::memcpy(e.name, r.stored, 11);
        e.reserved[0] = r.case_bits;
        char out[13];
        size_t length = short_name_text(e, r.page, out);
        EXPECT_EQ(std::string(out, length), r.shown) << r.stored;
        EXPECT_EQ(out[length], '\0');
    }
}

}  // namespace
