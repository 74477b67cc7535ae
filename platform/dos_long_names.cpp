// The long-name driver: INT 21h function 71h over the VFAT slots of a volume.
#include "machine.hpp"

namespace dos {

using namespace internal;

namespace {
status not_loaded() { return status{error_lfn_not_loaded, {}}; }
}  // namespace

status long_make_directory(const char*) { return not_loaded(); }
status long_remove_directory(const char*) { return not_loaded(); }
status long_change_directory(const char*) { return not_loaded(); }
status long_delete_file(const char*) { return not_loaded(); }
result<uint16_t> long_get_attributes(const char*) { return {error_lfn_not_loaded, 0}; }
status long_set_attributes(const char*, uint16_t) { return not_loaded(); }
status long_get_current_directory(uint8_t, char*) { return not_loaded(); }
result<uint16_t> long_find_first(const char*, uint8_t, uint8_t, uint16_t, long_find_data*) {
    return {error_lfn_not_loaded, 0};
}
status long_find_next(uint16_t, uint16_t, long_find_data*) { return not_loaded(); }
status long_find_close(uint16_t) { return not_loaded(); }
status long_rename(const char*, const char*) { return not_loaded(); }
status long_true_name(const char*, path_form, char*) { return not_loaded(); }
result<opened_file> long_create_open(const char*, uint16_t, uint16_t, uint16_t) { return {error_lfn_not_loaded, {}}; }
result<volume_information> long_volume_information(const char*, char*, uint16_t) {
    return {error_lfn_not_loaded, {}};
}

uint16_t get_code_page() { return machine().code_page; }

}  // namespace dos
