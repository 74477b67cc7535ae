// Long-name tools: full lower-case paths, long components translated into
// the short names they are stored under, rename by long names, directory
// streams that report long names, and wildcard expansion of arguments.
#pragma once
#include <cstddef>
#include <cstdint>

#include "filestatus/file_status.hpp"
#include "platform/dos_services.hpp"
#include "platform/fat_format.hpp"
#include "platform/vfat.hpp"

// Blocks of DOS memory in whole paragraphs; exhaustion ends the program.
void* block_alloc(uint32_t size);
void block_free(void* block);
void* block_realloc(void* block, uint32_t old_size, uint32_t new_size);

// "d:/dir" of the drive `path` names (the current drive when it names none),
// lower case with slashes; `destination` holds 3 + 64 + 1 bytes.
void current_dir_of_drive(char* destination, const char* path);
// Any path made full, lower case, "/"-separated, "." and ".." folded in one
// pass; the length of the result, 0 (and empty) when it does not fit.
int make_full_path(char* destination, const char* path, const char* cwd, size_t size);
// Characters copied into the 33-byte probe when the component is long, else 0.
int probe_long_component(const char* component, char* probe);
// Rewrites every long component of a full path into its short name, in a
// buffer of `capacity` bytes; the new length, or 0 when a long component is
// not in its directory's index or the rewritten path would not fit.
uint16_t long_path_to_short(char* path, size_t capacity = 512);
// Renames by paths that may hold long components; 0, or -1 with errno.
int long_rename(const char* old_path, const char* new_path);

// The first 46 bytes of a status record: up to and including the name.
struct entry_status {
    le16 device;
    le16 inode;
    le16 mode;
    le16 links;
    le16 user;
    le16 group;
    le16 rdev;
    le32 size;
    le32 access_time;
    le32 modification_time;
    le32 change_time;
    le16 attribute;
    char name[14];
};
// The same bytes as the head of a file_status, field by field: programs read
// one as the other.
static_assert(sizeof(entry_status) == entry_status_size);
#define SAME_PLACE(field) static_assert(offsetof(entry_status, field) == offsetof(file_status, field))
SAME_PLACE(device);
SAME_PLACE(inode);
SAME_PLACE(mode);
SAME_PLACE(links);
SAME_PLACE(user);
SAME_PLACE(group);
SAME_PLACE(rdev);
SAME_PLACE(size);
SAME_PLACE(access_time);
SAME_PLACE(modification_time);
SAME_PLACE(change_time);
SAME_PLACE(attribute);
SAME_PLACE(name);
#undef SAME_PLACE

struct long_dirent {
    entry_status status;
    le16 name_length;
    // An index name in lower case; with the long-name driver a VFAT name as
    // stored (code-page bytes) and a short name as other systems show it;
    // without it the 8.3 name in lower case.
    char name[dos::vfat::max_name_units + 1];
};

struct long_dir {
    long_dir* child;   // used by the argument expansion's walk only
    long_dir* parent;  // likewise
    uint16_t check[2];
    uint32_t entries_read;  // 0: the next read starts a new search
    int16_t index_handle;   // 0 or below: the directory has no index
    char remaining_patterns[74];
    char search_path[512];
    dos::find_area find;
    long_dirent entry;
    // With the long-name driver the directory is read from its sectors, so
    // that slots and case bits are seen; the search path then holds short names.
    bool from_sectors;
    bool ended;  // the end-of-directory entry was read
    uint16_t drive;
    uint16_t code_page;
    extent* extents;  // a block of its own
    uint16_t extent_count;
    uint16_t extent_index, sector_index;  // the next sector to read
    uint16_t entry_index;                 // in `sector`; 16: read the next one
    dos::dir_entry sector[dos::entries_per_sector];
    // Its name reader, made in place when it opens, so that the stream
    // stays a plain record.
    alignas(dos::vfat::name_reader) unsigned char reader[sizeof(dos::vfat::name_reader)];
};

long_dir* long_opendir(const char* path);
// Why a path opens no directory, as the status library sees it: 2 when it or
// a directory on its way does not exist, 20 when it or one on its way is no
// directory, 0 when it is a directory.
int no_directory_errno(const char* path);
long_dirent* long_readdir(long_dir* dir);
int32_t long_telldir(long_dir* dir);
void long_seekdir(long_dir* dir, uint32_t position);
void long_rewinddir(long_dir* dir);
int long_closedir(long_dir* dir);

// A path whose first byte is 01h opens this text: the current directory
// path of the argument expansion in progress.
extern const char* expansion_directory_path;
constexpr char expansion_directory_marker = '\x01';
