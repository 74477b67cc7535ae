// 11-byte names as DOS matches and shows them, through the one resolver; how
// it takes a typed one is platform/name_rules.cpp.
#include "platform/resolver.hpp"
#include "volume.hpp"

namespace dos::internal {

bool names_match(const uint8_t pattern[11], const uint8_t stored[11]) { return resolve::same_short_name(pattern, stored); }

std::string fcb_to_text(const uint8_t fcb[11]) {
    char text[13];
    return std::string(text, resolve::short_name_text(fcb, text));
}

}  // namespace dos::internal
