#include "longname/pattern_match.hpp"

#include <cstring>

namespace {

// Bytes 80h to FFh must sort below ASCII, whatever the signedness of char.
int signed_byte(char c) { return static_cast<int8_t>(c); }

// A "/" where an element begins ends the pattern; one inside a bracket
// expression or after an escape never reaches this test.
bool pattern_ended(const char* p) { return *p == '\0' || *p == '/'; }

// `p` is just past the "["; `x` is the name character. The pattern position
// after the expression when it accepts `x`, else null.
const char* match_bracket(const char* p, char x, uint16_t flags) {
    if (x == '\0' || *p == '\0') return nullptr;
    const bool escape = flags & MATCH_ESCAPE;
    const bool negated = *p == '!';
    if (negated) ++p;
    const int value = signed_byte(x);
    for (;;) {
        if (*p == ']') return negated ? p + 1 : nullptr;
        if (escape && *p == '\\') ++p;
        // An unclosed expression never matches, negated or not.
        if (*p == '\0') return nullptr;
        const int low = signed_byte(*p++);
        int high = low;
        if (*p == '-') {
            ++p;
            // "[a-]": the dangling range closes the expression untested.
            if (*p == ']') return negated ? p + 1 : nullptr;
            if (escape && *p == '\\') ++p;
            if (*p == '\0') return nullptr;
            high = signed_byte(*p++);
        }
        if (low <= value && value <= high) {
            // Escapes are deliberately not honoured here: the first "]" closes.
            while (*p != ']') {
                if (*p == '\0') return nullptr;
                ++p;
            }
            return negated ? nullptr : p + 1;
        }
    }
}

}  // namespace

int match_pattern(const char* pattern, const char* name, uint16_t flags) {
    if (!pattern || !name) return 0;
    if (!(flags & MATCH_DOT_WILD) && name[0] == '.' && pattern[0] != '.') return 0;
    const bool pathname = flags & MATCH_PATHNAME;
    const bool escape = flags & MATCH_ESCAPE;

    const char* p = pattern;
    const char* n = name;
    // Only the most recent star can be retried; that keeps the work within
    // the product of the two lengths, at the price of the cases a fully
    // backtracking matcher would accept.
    const char* retry_p = nullptr;
    const char* retry_n = nullptr;

    while (!pattern_ended(p)) {
        bool ok = false;
        switch (*p) {
        case '?':
            ok = *n != '\0' && !(pathname && *n == '/');
            if (ok) ++p, ++n;
            break;
        case '[': {
            const char* after = match_bracket(p + 1, *n, flags);
            ok = after != nullptr;
            if (ok) p = after, ++n;
            break;
        }
        case '*': {
            while (*p == '*') ++p;
            if ((flags & MATCH_STARDOT) && p[0] == '.' && p[1] == '*') p += 2;
            if (*p == '\0' || (*p == '/' && (flags & MATCH_LEADING_DIR)))
                return pathname && std::strchr(n, '/') ? 0 : 1;
            if (*p == '/' && pathname) return std::strchr(n, '/') ? 1 : 0;
            ok = true;
            while (*p == '?') {
                if (*n == '\0' || (pathname && *n == '/')) {
                    ok = false;
                    break;
                }
                ++p, ++n;
            }
            if (!ok) break;
            if (*p == '\0') return 1;
            retry_p = p;
            retry_n = n;
            break;
        }
        case '\\':
            if (escape) {
                // A trailing backslash escapes nothing and so never matches.
                ok = p[1] != '\0' && p[1] == *n;
                if (ok) p += 2, ++n;
                break;
            }
            [[fallthrough]];
        default:
            ok = *p == *n;
            if (ok) ++p, ++n;
            break;
        }
        if (!ok) {
            // The star takes one more character; it may never step past the
            // terminator, even when it was set at the name's end.
            if (!retry_p || *retry_n == '\0') return 0;
            ++retry_n;
            if (*retry_n == '\0') return 0;
            p = retry_p;
            n = retry_n;
        }
    }
    // The outcome is final here: the star is not offered a longer run.
    return *n == '\0' || (pathname && *n == '/') ? 1 : 0;
}

int has_wildcard(const char* text, uint16_t flags) {
    if (!text) return 0;
    for (const char* t = text; *t != '\0'; ++t) {
        if (*t == '*' || *t == '?' || *t == '[') return 1;
        if ((flags & MATCH_ESCAPE) && *t == '\\' && t[1] != '\0') return 1;
        if ((flags & MATCH_PATHNAME) && *t == '/') return 0;
    }
    return 0;
}
