#include "code_page.hpp"

#include <cstring>

namespace dos::code_page {

namespace {
// The upper halves; the lower half is ASCII in both.
const char16_t cp437_high[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};
const char16_t cp850_high[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x00C1, 0x00C2, 0x00C0, 0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x00A4, 0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE, 0x00CF, 0x2518, 0x250C,
    0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580, 0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4, 0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6,
    0x00A7, 0x00F7, 0x00B8, 0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0};

const char16_t* high_half(uint16_t page) { return page == multilingual ? cp850_high : cp437_high; }
}  // namespace

bool supported(uint16_t page) { return page == us || page == multilingual; }

char16_t to_unicode(uint8_t byte, uint16_t page) { return byte < 0x80 ? char16_t(byte) : high_half(page)[byte - 0x80]; }

bool from_unicode(char16_t c, uint16_t page, uint8_t& byte) {
    if (c < 0x80) {
        byte = uint8_t(c);
        return true;
    }
    const char16_t* high = high_half(page);
    for (unsigned i = 0; i < 128; ++i)
        if (high[i] == c) {
            byte = uint8_t(0x80 + i);
            return true;
        }
    return false;
}

char16_t fold(char16_t c) {
    if (c < 0x80) return c >= 'a' && c <= 'z' ? char16_t(c - 0x20) : c;
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return char16_t(c - 0x20);
    if (c == 0xFF) return 0x178;
    if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
        return char16_t(c & ~1u);
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : char16_t(c - 1);
    if (c == 0x3C2) return 0x3A3;
    if ((c >= 0x3B1 && c <= 0x3C1) || (c >= 0x3C3 && c <= 0x3CB)) return char16_t(c - 0x20);
    if (c >= 0x430 && c <= 0x44F) return char16_t(c - 0x20);
    if (c >= 0x450 && c <= 0x45F) return char16_t(c - 0x50);
    return c;
}

uint8_t upper(uint8_t byte, uint16_t page) {
    if (byte < 0x80) return byte >= 'a' && byte <= 'z' ? uint8_t(byte - 0x20) : byte;
    char16_t u = to_unicode(byte, page);
    uint8_t out;
    return from_unicode(fold(u), page, out) ? out : byte;
}

namespace {
bool convert_utf8(std::string_view text, uint16_t page, std::string& out, char32_t& missing, char replacement) {
    out.clear();
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        uint8_t b = uint8_t(text[i]);
        unsigned length = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 1;
        if (b < 0x80 || length == 1 || (b > 0xF4) || i + length > text.size()) {
            out.push_back(char(b));
            ++i;
            continue;
        }
        char32_t c = b & (0x7F >> length);
        bool valid = true;
        for (unsigned k = 1; k < length && valid; ++k) {
            uint8_t next = uint8_t(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            c = (c << 6) | (next & 0x3F);
        }
        // Overlong forms and surrogates are no characters: their bytes pass.
        static const char32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (!valid || c < least[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            out.push_back(char(b));
            ++i;
            continue;
        }
        uint8_t byte;
        if (c > 0xFFFF || !from_unicode(char16_t(c), page, byte)) {
            missing = c;
            if (replacement == 0) return false;
            byte = uint8_t(replacement);
        }
        out.push_back(char(byte));
        i += length;
    }
    return true;
}

}  // namespace

bool from_utf8(std::string_view text, uint16_t page, std::string& out, char32_t& missing) {
    return convert_utf8(text, page, out, missing, 0);
}

void from_utf8_lossy(std::string_view text, uint16_t page, std::string& out) {
    char32_t missing;
    convert_utf8(text, page, out, missing, substitute);
}

size_t incomplete_utf8_tail(std::string_view text) {
    for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
        uint8_t b = uint8_t(text[text.size() - back]);
        if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        unsigned length = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 && b < 0xF0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 1;
        return length > back ? back : 0;
    }
    return 0;
}

bool is_ascii(std::string_view bytes) {
    // Every write to the console asks this: eight bytes at a time.
    const char* p = bytes.data();
    size_t n = bytes.size();
    uint64_t high = 0;
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        high |= word;
    }
    for (; n > 0; ++p, --n) high |= uint8_t(*p);
    return (high & 0x8080808080808080u) == 0;
}

void to_utf8(std::string_view bytes, uint16_t page, std::string& out) {
    out.clear();
    out.reserve(bytes.size());
    for (char ch : bytes) {
        uint8_t b = uint8_t(ch);
        if (b < 0x80) {
            out.push_back(ch);
            continue;
        }
        char16_t c = to_unicode(b, page);
        if (c < 0x800) {
            out.push_back(char(0xC0 | (c >> 6)));
        } else {
            out.push_back(char(0xE0 | (c >> 12)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        }
        out.push_back(char(0x80 | (c & 0x3F)));
    }
}

}  // namespace dos::code_page
