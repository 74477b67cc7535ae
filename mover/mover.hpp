// relok: moves a directory to a new parent by editing directory entries on
// the disk. The command front, the checks and the engine share these.
#pragma once
#include <cstddef>
#include <cstdint>

#include "filestatus/file_status.hpp"

extern char* source_path;
extern char* target_path;
extern char* source_parent;
extern char* target_parent;
extern char* source_name;
extern char* target_name;
extern file_status* source_status;
extern char* source_parent_abs;
extern char* target_parent_abs;

// Command front.
void backslashes_to_slashes(char* path);
void strip_trailing_slashes(char* path);
void fold_doubled_slashes(char* path);
void refuse_wildcards(const char* path);
char* parent_of(const char* path);
char* last_component(char* path);
char* absolute_dir(const char* directory);
void* xmalloc(uint16_t size);

// The front of main: everything up to the checks, which end with the move.
[[noreturn]] void run_relok(int argc, char** argv);

// The checks against the file system, ending with the move.
[[noreturn]] void check_and_move();

// The engine.
void relocate_directory();
// Takes back what the move made; `reason` is the error number that says why.
[[noreturn]] void relocation_failed(const char* text, int reason);
int find_dir_entry(const file_status* directory, const char* name, uint8_t* buffer, uint32_t* sector);
int next_dir_sector(const file_status* directory, uint8_t* buffer, uint32_t* sector);
int match_in_sector(const uint8_t* buffer, const uint8_t* pattern);
