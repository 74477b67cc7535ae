// Long names through each directory's "$!$INDEX.$!$": a listed long name is
// stored under the short name of its record number, N in hex plus ".$!$".
#include "filestatus/status_core.hpp"
#include "platform/dos_services.hpp"

namespace {
const char index_name[] = "$!$INDEX.$!$";
constexpr uint16_t index_name_size = sizeof index_name;  // 13, terminator included
constexpr uint16_t record_size = 32;
const char short_suffix[] = ".$!$";
}  // namespace

void format_index_number(uint16_t n, char* destination) {
    static const char digits[] = "0123456789ABCDEF";
    char reversed[5];
    int count = 0;
    do {
        reversed[count++] = digits[n & 0xF];
        n = uint16_t(n >> 4);
    } while (n != 0);
    for (int i = 0; i < count; ++i) destination[i] = reversed[count - 1 - i];
    destination[count] = '\0';
}

int is_long_name() {
    const char* c = component_buffer;
    if ((c[0] == '.' && c[1] == '\0') || (c[0] == '.' && c[1] == '.' && c[2] == '\0')) return 0;
    int before = 0, after = 0, dots = 0;
    for (; *c; ++c) {
        if (*c == '.')
            ++dots;
        else if (dots == 0)
            ++before;
        else
            ++after;
    }
    return before > 8 || after > 3 || dots > 1;
}

uint16_t translate_long_component(uint16_t length) {
    if (!is_long_name()) return length;
    uint16_t at = uint16_t(walk_position - path_buffer);
    // The index name must fit at the component, and any rewritten path in the
    // buffer; otherwise the component stays as it is.
    if (at + index_name_size > path_buffer_size) return length;
    char saved[index_name_size];
    far_strncpy_fill(saved, walk_position, index_name_size);
    far_memcpy(walk_position, index_name, index_name_size);

    char probe[sizeof component_buffer];
    far_memcpy(probe, component_buffer, sizeof probe);
    uint16_t short_length = 0;
    dos::result<uint16_t> opened = dos::open_file(path_buffer, 0);
    if (opened && opened.value > 0) {
        uint16_t handle = opened.value;
        uint8_t record[record_size] = {};
        dos::result<uint16_t> got = dos::read_file(handle, record, record_size);
        // A header that cannot be read whole lists nothing.
        int16_t count = got && got.value == record_size ? int16_t(record[0] | record[1] << 8) : 0;
        for (int32_t n = 1; n <= count; ++n) {
            dos::read_file(handle, record, record_size);
            bool equal = true;
            for (uint16_t k = 0; k < record_size && equal; ++k) equal = uint8_t(component_buffer[k]) == record[k];
            if (!equal) continue;
            format_index_number(uint16_t(n), component_buffer);
            far_strcat(component_buffer, short_suffix);
            short_length = far_strlen(component_buffer);
            far_strcpy(walk_record->name, component_buffer);
        }
        dos::close_file(handle);
    }
    far_memcpy(walk_position, saved, index_name_size);
    if (short_length == 0) return length;

    char* rest = walk_position + length;
    uint16_t rest_size = uint16_t(far_strlen(rest) + 1);
    if (at + short_length + rest_size > path_buffer_size) {
        // No room for the rewritten path: the component stays untranslated.
        far_memcpy(component_buffer, probe, sizeof probe);
        walk_record->name[0] = '\0';
        return length;
    }
    far_memmove(walk_position + short_length, rest, rest_size);
    far_memcpy(walk_position, component_buffer, short_length);
    return short_length;
}
