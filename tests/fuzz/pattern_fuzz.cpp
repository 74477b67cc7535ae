// libFuzzer target: the wildcard matcher. Input: one flags byte, then the
// pattern up to the first NUL, then the name up to the next NUL or the end.
// Both strings get buffers of exactly their size, so that any read past a
// terminator is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "longname/pattern_match.hpp"

namespace {

std::unique_ptr<char[]> exact_copy(const uint8_t* data, size_t size) {
    std::unique_ptr<char[]> copy(new char[size + 1]);
    std::memcpy(copy.get(), data, size);
    copy[size] = '\0';
    return copy;
}

bool has_any(const char* text, const char* set) { return std::strpbrk(text, set) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The top three bits of the byte go to the top of the word: they must be ignored.
    const uint16_t flags = uint16_t((data[0] & 0x1F) | ((data[0] & 0xE0) << 8));
    const uint8_t* rest = data + 1;
    const size_t rest_size = size - 1;
    const void* nul = std::memchr(rest, 0, rest_size);
    const size_t pattern_size = nul ? size_t(static_cast<const uint8_t*>(nul) - rest) : rest_size;
    const uint8_t* name_start = rest + pattern_size + (nul ? 1 : 0);
    size_t name_size = rest_size - pattern_size - (nul ? 1 : 0);
    if (const void* end = std::memchr(name_start, 0, name_size))
        name_size = size_t(static_cast<const uint8_t*>(end) - name_start);

    auto pattern = exact_copy(rest, pattern_size);
    auto name = exact_copy(name_start, name_size);

    const int result = match_pattern(pattern.get(), name.get(), flags);
    if (result != 0 && result != 1) std::abort();
    if (result != match_pattern(pattern.get(), name.get(), flags & 0x1F)) std::abort();
    const int wild = has_wildcard(pattern.get(), flags);
    if (wild != 0 && wild != 1) std::abort();
    if (wild != has_wildcard(pattern.get(), flags & 0x1F)) std::abort();

    // A pattern of plain characters matches itself, whatever the flags.
    if (!has_any(pattern.get(), "*?[\\/") && match_pattern(pattern.get(), pattern.get(), flags) != 1) std::abort();
    // Without a wildcard and a separator a pattern matches only its own text
    // (with MATCH_PATHNAME, also that text followed by "/" and anything).
    if (!has_any(pattern.get(), "*?[\\/")) {
        const bool same = std::strcmp(pattern.get(), name.get()) == 0;
        const bool prefix = (flags & MATCH_PATHNAME) && std::strncmp(pattern.get(), name.get(), pattern_size) == 0 &&
                            name[pattern_size] == '/';
        if (result != (same || prefix ? 1 : 0)) std::abort();
    }
    // A lone star takes every name that has no "/" and does not start with ".".
    if (!has_any(name.get(), "/") && name[0] != '.' && match_pattern("*", name.get(), flags) != 1) std::abort();
    return 0;
}
