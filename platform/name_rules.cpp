#include "name_rules.hpp"

#include <cstring>

#include "fat_format.hpp"
#include "resolver.hpp"
#include "vfat.hpp"

namespace dos {

namespace {
size_t joined_length(const std::vector<std::string>& components) {
    size_t length = 0;
    for (const std::string& c : components) length += (length ? 1 : 0) + c.size();
    return length;
}

std::string short_text(const uint8_t name[11]) {
    char text[13];
    return std::string(text, resolve::short_name_text(name, text));
}
}  // namespace

name_kind parse_component(const char* begin, const char* end, uint8_t fcb[11], bool wildcards) {
    return resolve::dos_short_form(begin, end, fcb, wildcards);
}

bool is_device_name(const uint8_t name[11]) {
    static const char* const devices[] = {"CON     ", "NUL     ", "AUX     ", "PRN     ", "COM1    ", "COM2    ",
                                          "COM3    ", "COM4    ", "LPT1    ", "LPT2    ", "LPT3    ", "CLOCK$  "};
    for (const char* device : devices)
        if (std::memcmp(name, device, 8) == 0) return true;
    return false;
}

bool names_device(const std::string& name, uint8_t fcb[11]) {
    if (name.find_first_of("*?") != std::string::npos) return false;
    size_t end = name.find('.');
    if (end == std::string::npos) end = name.size();
    while (end > 0 && name[end - 1] == ' ') --end;
    if (end == 0 || end > 8) return false;
    std::memset(fcb, ' ', 11);
    for (size_t i = 0; i < end; ++i) {
        char c = name[i];
        fcb[i] = uint8_t(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    return is_device_name(fcb);
}

bool blank_component(const std::string& name) {
    for (char c : name)
        if (c != ' ' && c != '.') return false;
    return true;
}

bool refused_in_long_path(uint8_t c, bool wildcards) {
    if (c == '*' || c == '?') return !wildcards;
    return c < 0x20 || std::strchr("\"/:<>\\|", c) != nullptr;
}

bool short_form_fits(const std::vector<std::string>& components) {
    return joined_length(components) <= max_directory_text;
}

bool long_form_fits(const std::vector<std::string>& components) {
    return 3 + joined_length(components) <= max_long_path;
}

namespace {
// One pass over the new directories, the first new alias taking `first_tail`.
new_path_verdict judge_with_tail(const std::vector<std::string>& short_form, const std::vector<std::string>& long_form,
                                 const std::vector<std::string>& fresh, bool long_names, uint16_t code_page,
                                 unsigned first_tail) {
    std::vector<std::string> shorts = short_form, longs = long_form;
    for (size_t i = 0; i < fresh.size(); ++i) {
        const std::string& name = fresh[i];
        const new_path_verdict invalid{fault::invalid_name, i}, too_long{fault::path_too_long, i},
            device{fault::exists, i};
        uint8_t fcb[11];
        if (!long_names) {
            if (parse_component(name.data(), name.data() + name.size(), fcb, false) != name_kind::plain)
                return invalid;
            if (is_device_name(fcb)) return device;
            shorts.push_back(short_text(fcb));
            if (!short_form_fits(shorts)) return too_long;
            continue;
        }
        // The path's rules first, then the placer's, as the driver takes them.
        if (name.size() > vfat::max_name_units) return too_long;
        for (char c : name)
            if (refused_in_long_path(uint8_t(c), false)) return invalid;
        if (blank_component(name)) return invalid;
        if (names_device(name, fcb)) return device;
        vfat::name_plan plan = vfat::plan_name(name.data(), name.size(), code_page);
        if (plan.verdict == vfat::name_verdict::invalid) return invalid;
        if (plan.verdict == vfat::name_verdict::too_long) return too_long;
        longs.push_back(name);
        if (!long_form_fits(longs)) return too_long;
        // Each directory below the first new one is made empty: its alias
        // takes tail 1.
        if (plan.verdict == vfat::name_verdict::long_tailed)
            vfat::with_tail(plan.short_name, i == 0 ? first_tail : 1, fcb);
        else
            std::memcpy(fcb, plan.short_name, 11);
        shorts.push_back(short_text(fcb));
        if (!short_form_fits(shorts)) return too_long;
    }
    return {};
}
}  // namespace

new_path_verdict judge_new_path(const std::vector<std::string>& short_form, const std::vector<std::string>& long_form,
                                const std::vector<std::string>& fresh, bool long_names, uint16_t code_page,
                                const tail_question& first_tail) {
    constexpr unsigned longest_tail = 999999;
    new_path_verdict shortest = judge_with_tail(short_form, long_form, fresh, long_names, code_page, 1);
    if (!long_names || fresh.empty()) return shortest;
    // The first new alias's tail depends on the aliases its parent holds: the
    // parent is asked only when the verdict turns on it, since an alias's
    // length grows with its tail's digits until its base is 8 characters.
    new_path_verdict longest = judge_with_tail(short_form, long_form, fresh, long_names, code_page, longest_tail);
    if (longest.why == shortest.why && longest.at == shortest.at) return shortest;
    vfat::name_plan plan = vfat::plan_name(fresh[0].data(), fresh[0].size(), code_page);
    unsigned tail = first_tail ? first_tail(plan.short_name) : longest_tail;
    return judge_with_tail(short_form, long_form, fresh, long_names, code_page, tail);
}

}  // namespace dos
