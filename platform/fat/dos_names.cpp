// Names as DOS takes them, through the one resolver: a component cut to 8.3
// and upper-cased, characters that DOS refuses in a short name rejected.
#include "platform/resolver.hpp"
#include "volume.hpp"

namespace dos::internal {

name_kind parse_component(const char* begin, const char* end, uint8_t fcb[11], bool wildcards) {
    return resolve::dos_short_form(begin, end, fcb, wildcards);
}

bool names_match(const uint8_t pattern[11], const uint8_t stored[11]) { return resolve::same_short_name(pattern, stored); }

std::string fcb_to_text(const uint8_t fcb[11]) {
    char text[13];
    return std::string(text, resolve::short_name_text(fcb, text));
}

}  // namespace dos::internal
