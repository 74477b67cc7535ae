// Status of an open DOS handle, from DOS's own tables.
#pragma once
#include <cstdint>

#include "filestatus/file_status.hpp"

// Fills the 62-byte form of `status`; 0, or -1 (errno untouched).
int16_t handle_status(int16_t handle, file_status* status);

// The running program's PSP and DOS's List of Lists, as host addresses.
uint8_t* current_psp();
uint8_t* list_of_lists();
uint8_t dos_major_version();
// An 11-byte directory name back to NAME.EXT text (at most 12 characters).
void from_fcb_name(const uint8_t name[11], char* text);
