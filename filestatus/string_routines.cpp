// The library's string routines. DOS strings are byte strings ending in a zero.
#include <cstring>

#include "filestatus/status_core.hpp"

// Lengths are 16-bit words, as in one DOS segment; a longer host string is
// counted as 65,535 rather than wrapping and being walked forever.
uint16_t far_strcpy(char* destination, const char* source) {
    size_t n = std::strlen(source);
    // Moved, not copied: callers close gaps in a string in place.
    std::memmove(destination, source, n + 1);
    return n > 0xFFFF ? uint16_t(0xFFFF) : uint16_t(n);
}

uint16_t far_strcat(char* destination, const char* source) {
    uint16_t at = far_strlen(destination);
    return uint16_t(at + far_strcpy(destination + at, source));
}

char* far_strchr(const char* text, char c) {
    if (c == '\0') return nullptr;
    return const_cast<char*>(std::strchr(text, c));
}

char* far_strrchr(const char* text, char c) {
    const char* last = nullptr;
    for (; *text; ++text)
        if (*text == c) last = text;
    return const_cast<char*>(last);
}

void far_strncpy_fill(char* destination, const char* source, uint16_t n) {
    if (!source) {
        destination[0] = '\0';
        return;
    }
    size_t length = strnlen(source, n);
    std::memcpy(destination, source, length);
    std::memset(destination + length, 0, n - length);
}

void far_strupr(char* text) {
    for (; *text; ++text)
        if (*text >= 'a' && *text <= 'z') *text = char(*text - 'a' + 'A');
}

uint16_t far_strlen(const char* text) { return uint16_t(strnlen(text, 0xFFFF)); }

int far_strdiff(const char* a, const char* b) { return std::strcmp(a, b) == 0 ? 0 : 1; }

void far_memset(void* destination, uint8_t value, uint16_t n) { std::memset(destination, value, n); }

void far_memcpy(void* destination, const void* source, uint16_t n) {
    uint8_t* d = static_cast<uint8_t*>(destination);
    const uint8_t* s = static_cast<const uint8_t*>(source);
    for (uint16_t i = 0; i < n; ++i) d[i] = s[i];
}

void far_memmove(void* destination, const void* source, uint16_t n) { std::memmove(destination, source, n); }
