// Inside the status library: the per-drive geometry record and the static
// working storage that one status question uses from start to end.
#pragma once
#include <cstddef>
#include <cstdint>

#include "filestatus/file_status.hpp"
#include "platform/fat_format.hpp"

// Per-drive geometry derived from the boot sector, zero-filled at creation.
struct drive_info {
    le16 drive;  // 0 = A:
    le16 physical_drive;
    le16 bytes_per_sector;
    le16 sectors_per_cluster;
    le16 reserved_sectors;
    le16 fat_count;
    le16 root_entries;
    le16 cluster_shift;
    le32 total_sectors;
    le16 media;
    le16 sectors_per_fat;
    le16 heads;
    le16 hidden_sectors;
    le16 sectors_per_track;
    le16 bytes_per_cluster;
    le16 fat_sectors;
    le16 root_sectors;
    le32 data_sectors;
    le16 cluster_base;  // where cluster 0 would begin
    le16 first_fat_sector;
    le16 root_start;
    le16 cluster_limit;  // highest cluster + 1
    le16 window_sectors;
    le16 window_entries;
    le16 window_bytes;
    le16 fat_width;
    le16 flags;
    le16 check_seconds;
    le16 check_time;  // hour * 256 + minute of the last check; FFFFh before
};
static_assert(sizeof(drive_info) == 62);
static_assert(offsetof(drive_info, total_sectors) == 16);
static_assert(offsetof(drive_info, data_sectors) == 36);
static_assert(offsetof(drive_info, check_time) == 60);

// What the walk works with beyond the record, for every FAT width, in 32
// bits: on FAT32 the record's 16-bit fields that cannot hold a value hold
// FFFFh instead. Kept beside the records, whose DOS blocks stay 62 bytes.
struct drive_wide_info {
    uint32_t fat_size = 0;         // sectors of one FAT copy
    uint32_t fat_start = 0;        // the FAT copy the walk reads
    uint32_t data_start = 0;       // where cluster 2 begins
    uint32_t cluster_limit = 0;    // highest cluster + 1
    uint32_t root_cluster = 0;     // FAT32: where the root's chain begins; 0 elsewhere
};
extern drive_wide_info drive_wide_table[26];
inline const drive_wide_info& wide_info(const drive_info& d) { return drive_wide_table[d.drive]; }

constexpr uint16_t DI_SERVICE = 1;    // media byte 23h: the resident status service answers
constexpr uint16_t DI_REMOVABLE = 2;  // re-read by the clock rule
constexpr uint16_t DI_VALID = 4;      // the geometry holds a boot sector's values
constexpr uint16_t DI_REMOTE = 8;     // network drive: no status
constexpr uint16_t DI_EXTENDED = 16;  // sectors through 7305h (FAT32: INT 25h/26h refuse it)

constexpr uint8_t service_media = 0x23;
constexpr unsigned max_window_sectors = 9;
constexpr unsigned chunk_sectors = 8;
constexpr unsigned max_component = 32;
constexpr uint16_t path_buffer_size = 512;

// The library's process-wide state.
extern drive_info* drive_table[26];
extern drive_info* current_drive_info;
extern uint16_t dos_version_word;
extern char path_buffer[path_buffer_size];
extern uint16_t extent_capacity;
extern char current_directory_text[3 + 64 + 1];
extern char component_buffer[max_component + 1];
extern char* walk_position;
extern file_status* walk_record;
// This question's walk also resolves VFAT names (the long-name driver is
// loaded), comparing them in this code page.
extern bool walk_long_names;
extern uint16_t walk_code_page;
// The walk leaves the whole path in short names, the last component too.
extern bool walk_keeps_short_path;
// The walk met a sector it could not read or a cluster chain that loops:
// the question fails as an input/output error, not as a name not found.
extern bool walk_damaged;

// The DOS version word and the long-name driver's presence, asked once a run
// (status_entry.cpp).
void begin_run();

// Drive table (drive_table.cpp).
drive_info* drive_record(uint16_t index);
int drive_geometry(uint16_t drive_number);  // 1 = A:
file_status* root_status();

// Canonical paths (canonical_path.cpp).
uint16_t drive_current_directory(const char* path);
uint16_t canonicalise_path(const char* path);
uint16_t forward_slashes(char* text);
uint16_t collapse_slashes(char* text);

// Directory walk (directory_walk.cpp).
int walk_path();
uint16_t next_directory_chunk();
const uint8_t* find_in_chunk(uint16_t entries);
int build_extents();
// The extents of the chain from `first` into `r`; 1 when the whole chain was
// described (build_extents for the record's own cluster).
int build_chain(file_status& r, uint32_t first);
// The root's extents into `r`: the fixed root, or FAT32's root chain.
int root_extents(file_status& r);
// The first cluster of a walked entry into the record, as the record holds it.
void set_record_cluster(file_status& r, uint32_t cluster, uint16_t fat_width);
// FAT entry values the walk reads: the next cluster, or chain_end.
constexpr uint32_t chain_end = 0xFFFFFFFF;
// The walk's directory chunk by chunk from `at` ({} for its start), which
// moves on past each chunk read: the entries of the next chunk and their
// count, or null at the end of its extents or at a chunk that could not be
// read (`failed`).
struct chunk_cursor {
    uint16_t extent = 0, left = 0;
};
const dos::dir_entry* directory_chunk(chunk_cursor& at, uint16_t& entries, bool& failed);
// A directory's "$!$INDEX.$!$" file.
bool is_index_entry(const dos::dir_entry& e);
uint32_t cluster_sector(uint32_t cluster, uint16_t sectors_per_cluster);
uint32_t fat_next(uint32_t index, uint16_t width);

// The walk's reads of directory chunks and FAT windows on the current drive:
// the sectors (in `buffer`, or where an earlier question's read is kept), or
// null when the read failed (kept_sectors.cpp).
const uint8_t* walk_read(uint32_t first_sector, uint16_t count, uint8_t* buffer);
// The entry that an earlier search of `directory` (the walk's record of it)
// for an 11-byte name found, or null; and the entry a search has just found.
const dos::dir_entry* kept_search(const file_status& directory, const uint8_t name[11]);
void keep_search(const file_status& directory, const uint8_t name[11], const dos::dir_entry& found);

// Whether the walk keeps what it reads on the current drive.
bool walk_keeps_sectors();

// The names of the directories that the walk searches while it keeps their
// sectors (directory_names.cpp): each entry read once, so that a component
// costs a lookup, not a pass over the directory.
struct indexed_answer {
    const dos::dir_entry* entry = nullptr;  // the first entry that answers, or null
    bool by_long = false;                   // by its long name
    bool index_file = false;                // the directory holds an index file
    bool damaged = false;                   // a sector before the end mark could not be read
};
namespace dos::resolve {
class component_search;
}
// The answer of the walk's directory (not without sectors) to a component
// that `search` has started on (`searching`: it can name an entry), and with
// `want_index` whether it holds an index file, as a pass in directory order
// gives them, reading no sector that the pass would not read; false when
// the walk keeps nothing here.
bool indexed_search(const dos::resolve::component_search& search, bool searching, bool want_index,
                    indexed_answer& out);
void forget_directory_names(int drive);

// Long-name index (long_name_index.cpp).
int is_long_name();
uint16_t translate_long_component(uint16_t length);

// String routines (string_routines.cpp).
uint16_t far_strcpy(char* destination, const char* source);
uint16_t far_strcat(char* destination, const char* source);
char* far_strchr(const char* text, char c);
char* far_strrchr(const char* text, char c);
void far_strncpy_fill(char* destination, const char* source, uint16_t n);
void far_strupr(char* text);
uint16_t far_strlen(const char* text);
int far_strdiff(const char* a, const char* b);
void far_memset(void* destination, uint8_t value, uint16_t n);
void far_memcpy(void* destination, const void* source, uint16_t n);
void far_memmove(void* destination, const void* source, uint16_t n);
