// The rules DOS and its long-name driver apply to names and paths by their
// text alone: which names DOS takes and how it cuts them, which name a
// device, and how long a path may be. The DOS services judge by them, and
// so do the programs that judge a whole path before their first write.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dos_services.hpp"
#include "resolver.hpp"

namespace dos {

// DOS keeps a directory's full text (no drive, no leading backslash) in 64
// bytes with its terminator.
constexpr size_t max_directory_text = 63;
// Characters of a full long path "D:\A\B", without the NUL.
constexpr size_t max_long_path = 259;

// One component as DOS's classic services take it: cut to 8.3 and
// upper-cased into `fcb`; invalid for a blank or blank-led name, a second
// dot, or a character DOS refuses.
using resolve::name_kind;
name_kind parse_component(const char* begin, const char* end, uint8_t fcb[11], bool wildcards);

// An 11-byte name that DOS reserves for a device in every directory,
// whatever its extension.
bool is_device_name(const uint8_t name[11]);
// Whether a component typed for the long-name driver names a device: its
// base before the first dot, blanks after it off, in any case; the device's
// 11-byte name in `fcb`.
bool names_device(const std::string& name, uint8_t fcb[11]);
// Only blanks and dots: no name at all.
bool blank_component(const std::string& name);
// A character no long name holds; the wildcards only where a search takes them.
bool refused_in_long_path(uint8_t c, bool wildcards);

// Whether a directory of these short-name components (from the root) can be
// made current: its text fits DOS's 63 characters.
bool short_form_fits(const std::vector<std::string>& components);
// Whether the full long path "D:\" and these components fits 259 characters.
bool long_form_fits(const std::vector<std::string>& components);

// New directories judged whole before the first is made, by the rules the
// make-directory service applies to each: the first refusal as the service
// gives it (invalid_name, path_too_long, or exists for a device), and the
// index in `fresh` of the directory it falls on.
struct new_path_verdict {
    fault why = fault::none;
    size_t at = 0;
};
// `short_form` and `long_form`: the directories that exist, from the root,
// by short name and as shown (without the driver both hold the 8.3 names).
// `fresh`: the directories to make, as typed, each inside the one before.
// `first_tail`: the "~N" tail an alias of that basis takes in the last
// existing directory; asked only when the verdict turns on it; without it
// the longest tail is assumed.
using tail_question = std::function<unsigned(const uint8_t basis[11])>;
new_path_verdict judge_new_path(const std::vector<std::string>& short_form, const std::vector<std::string>& long_form,
                                const std::vector<std::string>& fresh, bool long_names, uint16_t code_page,
                                const tail_question& first_tail);

}  // namespace dos
