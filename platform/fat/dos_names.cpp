// 11-byte names as DOS matches and shows them; how it takes a typed one is
// platform/name_rules.cpp.
#include <cstring>

#include "volume.hpp"

namespace dos::internal {

bool names_match(const uint8_t pattern[11], const uint8_t stored[11]) {
    for (int i = 0; i < 11; ++i) {
        uint8_t s = stored[i];
        uint8_t p = pattern[i];
        if (i == 0 && s == entry_e5_escape) s = entry_deleted;
        if (i == 0 && p == entry_e5_escape) p = entry_deleted;
        if (p != '?' && p != s) return false;
    }
    return true;
}

std::string fcb_to_text(const uint8_t fcb[11]) {
    std::string text;
    for (int i = 0; i < 8 && fcb[i] != ' '; ++i) text += char(i == 0 && fcb[i] == entry_e5_escape ? entry_deleted : fcb[i]);
    if (fcb[8] != ' ') {
        text += '.';
        for (int i = 8; i < 11 && fcb[i] != ' '; ++i) text += char(fcb[i]);
    }
    return text;
}

}  // namespace dos::internal
