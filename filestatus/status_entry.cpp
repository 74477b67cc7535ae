// The two status questions and the lookup they share.
#include <cerrno>

#include "filestatus/status_core.hpp"
#include "platform/dos_services.hpp"

namespace {
int16_t result_word;
file_status* result_record;

// Media byte 23h: the resident status service answers for the drive.
file_status* resident_status_service(const char* canonical_path) {
    dos::result<void*> answer = dos::resident_status(canonical_path);
    return answer ? static_cast<file_status*>(answer.value) : nullptr;
}

void lookup_status(const char* path) {
    result_word = 0;
    result_record = nullptr;
    if (dos_version_word == 0) {
        dos::version_word v = dos::get_version();
        dos_version_word = uint16_t(v.major << 8 | v.minor);
    }
    drive_current_directory(path);
    char letter = current_directory_text[0];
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
                walk_position = root_slash;
                walk_record = root_status();
                if (walk_position[1] == '\0') {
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
        errno = 2;
    }
}
}  // namespace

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
