// The two status questions and the lookup they share.
#include <cerrno>

#include "filestatus/status_core.hpp"
#include "platform/dos_services.hpp"

bool walk_long_names;
uint16_t walk_code_page;
bool walk_keeps_short_path;
bool walk_damaged;

namespace {
int16_t result_word;
file_status* result_record;
bool walked;  // the last lookup reached the walk (or the root's own record)

// Per run, like the version word; unknown until a question needs it.
enum class driver_state : uint8_t { unknown, absent, loaded } driver;
uint16_t code_page;

// Media byte 23h: the resident status service answers for the drive.
file_status* resident_status_service(const char* canonical_path) {
    dos::result<void*> answer = dos::resident_status(canonical_path);
    return answer ? static_cast<file_status*>(answer.value) : nullptr;
}

void lookup_status(const char* path) {
    result_word = 0;
    result_record = nullptr;
    walked = false;
    walk_damaged = false;
    begin_run();
    drive_current_directory(path);
    char letter = current_directory_text[0];
    walk_long_names = long_name_driver_loaded(letter);
    walk_code_page = code_page;
    // Only letters name drives; anything else would index past the table.
    if (letter >= 'A' && letter <= 'Z') {
        uint16_t index = uint16_t(letter - 'A');
        drive_info& d = *drive_record(index);
        bool known = (d.flags & DI_VALID) && !(d.flags & DI_REMOVABLE);
        if (known || drive_geometry(uint16_t(index + 1))) {
            canonicalise_path(path);
            char* root_slash = far_strchr(path_buffer, '/');
            if (d.flags & DI_SERVICE) {
                result_record = resident_status_service(path_buffer);
            } else if (root_slash) {
                // An empty canonical path has no root to start from.
                walked = true;
                walk_position = root_slash;
                walk_record = root_status();
                if (walk_damaged) {
                    // A FAT32 root whose chain loops or cannot be read.
                    dos_block_free(walk_record);
                } else if (walk_position[1] == '\0') {
                    walk_record->attribute = 0;
                    result_record = walk_record;
                } else if (walk_path()) {
                    result_record = walk_record;
                } else {
                    dos_block_free(walk_record);
                }
            }
        }
    }
    if (!result_record) {
        result_word = -1;
        errno = walk_damaged ? 5 : 2;
    }
}
}  // namespace

void begin_run() {
    if (dos_version_word != 0) return;
    dos::version_word v = dos::get_version();
    dos_version_word = uint16_t(v.major << 8 | v.minor);
    driver = driver_state::unknown;
    forget_index_knowledge();
}

bool long_name_driver_loaded(char letter) {
    begin_run();
    if (driver == driver_state::unknown) {
        char root[] = {letter, ':', '\\', '\0'};
        char file_system[16];
        dos::result<dos::volume_information> answer =
            dos::long_volume_information(root, file_system, sizeof file_system);
        // Any other answer, a refusal for this drive included, comes from the driver.
        driver = !answer && answer.error == dos::error_lfn_not_loaded ? driver_state::absent : driver_state::loaded;
        code_page = dos::get_code_page();
    }
    return driver == driver_state::loaded;
}

uint16_t dos_code_page() {
    begin_run();
    if (driver == driver_state::unknown) long_name_driver_loaded(char('A' + dos::current_drive()));
    return code_page;
}

int16_t path_status(const char* path, file_status* status) {
    if (!path || !status) {
        errno = 22;
        return -1;
    }
    lookup_status(path);
    if (result_record) {
        result_record->extent_count = 1;
        far_memcpy(status, result_record, file_status_short_size);
        dos_block_free(result_record);
    }
    return result_word;
}

file_status* path_status_record(const char* path) {
    if (!path) {
        errno = 22;
        return nullptr;
    }
    lookup_status(path);
    return result_record;
}

file_status* walked_status_record(const char* path, char* short_path, uint16_t size, bool& walked_here) {
    walked_here = false;
    if (!path || !short_path || size == 0) {
        errno = 22;
        return nullptr;
    }
    walk_keeps_short_path = true;
    lookup_status(path);
    walked_here = walked;
    walk_keeps_short_path = false;
    if (result_record && far_strlen(path_buffer) + 1u > size) {
        dos_block_free(result_record);
        result_record = nullptr;
        errno = 2;
    }
    if (result_record) far_strcpy(short_path, path_buffer);
    return result_record;
}
