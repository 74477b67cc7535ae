// Inside the emulated DOS machine: the state that its services share. Only
// platform/ sources include this header.
#pragma once
#include <array>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dos_services.hpp"
#include "host/image_device.hpp"
#include "fat_format.hpp"
#include "test_interface.hpp"
#include "vfat.hpp"

namespace dos::internal {

// A subdirectory's chain as far as it is sound: it ends at the end mark, or
// where it breaks or comes back to a cluster it already passed (looped).
struct directory_chain {
    uint16_t first = 0;
    uint64_t generation = ~uint64_t(0);
    uint32_t used = 0;
    std::vector<uint16_t> clusters;
    bool sound = false;
};

// Geometry of a FAT12/FAT16 volume as DOS's own driver derives it.
struct volume {
    bool usable = false;  // the boot sector describes a volume the driver can serve
    uint8_t sectors_per_cluster = 0;
    uint16_t reserved_sectors = 0;
    uint8_t fat_count = 0;
    uint16_t root_entries = 0;
    uint32_t total_sectors = 0;
    uint16_t sectors_per_fat = 0;
    uint8_t media = 0;
    uint32_t first_fat = 0;
    uint32_t root_start = 0;
    uint32_t root_sectors = 0;
    uint32_t data_start = 0;
    uint32_t cluster_limit = 0;  // highest cluster + 1
    int fat_bits = 12;
    uint16_t next_free = 2;  // where the search for a free cluster starts
};

struct drive {
    bool mapped = false;
    std::string variable;  // DOS_DRIVE_X
    std::string path;
    bool removable = false, remote = false, read_only = false;
    image_device device;
    volume fat;
    std::string current_directory;  // upper case, backslashes, no leading one
    // The chains of the directories scanned last, so that a scan resumed
    // entry by entry (find next) never walks the FAT from the start again.
    std::array<directory_chain, 4> chains;
    uint32_t chain_clock = 0;
    // Clusters allocated or freed since the image was last written out (as of
    // device.write_outs()): nothing on the disk reaches a fresh one yet, and a
    // freed one is not free there yet.
    std::vector<uint8_t> unwritten;
    std::vector<uint16_t> unwritten_list;
    uint64_t unwritten_as_of = 0;
    bool loose_writes = false;  // fresh bytes written since the last barrier
};

// One open file: what DOS keeps in its system-file-table entry, and where.
struct sft_file {
    bool in_use = false;
    bool console = false;        // a character device
    bool opened_by_name = false;  // a device the program opened; its entry goes on close
    bool discards = false;       // NUL-like: writes vanish, reads find the end
    uint8_t drive = 0;
    uint8_t access = 0;  // 0 read, 1 write, 2 both
    uint32_t entry_sector = 0;
    uint8_t entry_index = 0;
    uint8_t name[11]{};
    uint8_t attribute = 0;
    uint16_t time = 0, date = 0;
    uint16_t first_cluster = 0;
    uint32_t size = 0;
    uint32_t position = 0;
    bool modified = false;
    // The cluster that holds byte cursor_index * cluster bytes, to keep
    // sequential access from walking the chain again.
    uint16_t cursor_cluster = 0;
    uint32_t cursor_index = 0;
};

// Zeroed memory whose pages cost nothing until a program touches them.
class conventional_memory {
public:
    ~conventional_memory() { clear(); }
    void assign(size_t size) {
        clear();
        bytes_ = static_cast<uint8_t*>(std::calloc(size, 1));
        size_ = bytes_ ? size : 0;
    }
    void clear() {
        std::free(bytes_);
        bytes_ = nullptr;
        size_ = 0;
    }
    uint8_t* data() const { return bytes_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    uint8_t* bytes_ = nullptr;
    size_t size_ = 0;
};

// A search of the long-name driver (714Eh/714Fh), open until 71A1h closes it.
struct long_search {
    bool in_use = false;
    bool finished = false;
    uint8_t drive = 0;
    uint16_t directory_cluster = 0;
    uint32_t next_entry = 0;
    std::string pattern;
    uint8_t allowed = 0, required = 0;
};
constexpr size_t long_search_handles = 8;

struct machine_state {
    bool booted = false;
    std::string program;  // argv[0], for the machine's own stops
    bool print_stats = false;
    std::array<drive, 26> drives;
    uint8_t current_drive = 2;
    version_word version{6, 22};
    bool long_names = true;  // the long-name driver is loaded
    bool syncs = true;       // images are synced (DOS_SYNC)
    uint16_t code_page = 437;

    // Conventional memory: low tables, the PSP, then the free arena.
    conventional_memory memory;
    uint16_t lol_segment = 0, sft1_segment = 0, sft2_segment = 0, psp_segment = 0;
    uint16_t arena_first = 0, arena_end = 0;  // segments bounding the arena
    std::map<uint16_t, uint16_t> blocks;  // segment -> paragraphs of each allocated block

    std::array<sft_file, 25> files;
    std::array<long_search, long_search_handles> searches;
    uint16_t find_conversion = 0;  // CX of the last 714Eh/714Fh that found an entry
    void* transfer_area = nullptr;
    std::string console_input;  // the start of a UTF-8 sequence read from the host, not yet whole

    fault last_fault = fault::none;
    std::array<uint32_t, 256> int21_calls{};
    uint32_t int25_calls = 0, int26_calls = 0;
    uint32_t absolute_reads_seen = 0, absolute_writes_seen = 0, blocks_seen = 0;
    fault_plan faults;
};

machine_state& machine();

// Host address of a table the machine itself placed in conventional memory.
inline uint8_t* memory_at(uint16_t segment, uint16_t offset) {
    return machine().memory.data() + size_t(segment) * 16 + offset;
}

// The DOS error code that stands for a fault.
uint16_t code_for(fault why);
// Records the fault behind the DOS error that a service is about to return.
uint16_t fail(fault why, uint16_t code);
inline uint16_t fail(fault why) { return fail(why, code_for(why)); }
inline status failed(fault why, uint16_t code) { return status{fail(why, code), {}}; }
inline status failed(fault why) { return failed(why, code_for(why)); }

drive* mapped_drive(uint8_t drive_number);

// FAT access (fat_volume.cpp).
bool mount_volume(drive& d);
enum class chain { next, end, broken };
chain fat_get(drive& d, uint16_t cluster, uint16_t& value);
bool fat_set(drive& d, uint16_t cluster, uint16_t value);
uint32_t cluster_first_sector(const volume& v, uint16_t cluster);
fault allocate_cluster(drive& d, uint16_t& cluster);
fault free_chain(drive& d, uint16_t first);
fault zero_cluster(drive& d, uint16_t cluster);
uint16_t end_of_chain(const volume& v);
// Writes in the order a power cut needs: bytes inside fresh clusters may reach
// the disk at any time; any other write follows them. A program's raw write
// is never taken for fresh. 0 or a disk error word.
uint16_t volume_write(drive& d, uint32_t sector, uint32_t count, const void* buffer, bool raw = false);
// Later writes reach the disk only after everything written before.
void volume_barrier(drive& d);
bool is_fresh(drive& d, uint16_t cluster);

// Directories (fat_directory.cpp).
struct slot {
    uint32_t sector = 0;
    uint8_t index = 0;
    uint32_t number = 0;    // entry number inside the directory
    uint16_t cluster = 0;   // cluster holding it, 0 in the root
};
struct found_entry {
    dir_entry entry;
    slot where;
};
enum class scan_end { stopped, end_marker, exhausted, broken };
// Visits the directory's slots from `from` (number and its cluster) in order
// until the visitor returns true or the directory ends.
using slot_visitor = std::function<bool(const dir_entry&, const slot&)>;
scan_end scan_directory(drive& d, uint16_t first_cluster, slot from, const slot_visitor& visit);
fault find_entry(drive& d, uint16_t dir_cluster, const uint8_t name[11], found_entry& out);
fault add_entry(drive& d, uint16_t dir_cluster, const dir_entry& entry, slot& where);
fault write_entry(drive& d, const slot& where, const dir_entry& entry);
fault delete_entry(drive& d, uint16_t dir_cluster, const slot& where);
bool directory_is_empty(drive& d, uint16_t cluster, fault& why);

// Long names over the same scans (fat_directory.cpp).
constexpr uint32_t no_entry = 0xFFFFFFFF;
struct named_entry {
    found_entry found;  // the short entry
    bool has_long = false;
    vfat::long_name name;
};
// The entry that a component names: its long name compared as VFAT compares,
// or its short name given exactly (no cut to 8.3), in any case.
fault find_named_entry(drive& d, uint16_t dir_cluster, const char* text, size_t length, named_entry& out);
// The short name that `text` spells exactly, upper-cased; false when it is no 8.3 name.
bool exact_short_form(const char* text, size_t length, uint8_t fcb[11]);
// What a program is shown for an entry: its long name in the code page, else
// its short name with the case bits of byte 12 applied. `lossy`: a unit of
// the long name had no code-page form.
std::string shown_name(const dir_entry& e, const vfat::long_name* name, bool* lossy = nullptr);
// Where and as what a new name goes, decided before anything is written.
struct name_placement {
    uint8_t short_name[11];
    uint8_t case_bits = 0;
    unsigned slot_count = 0;
    long_name_slot slots[vfat::max_slots];
    uint32_t run_start = 0;  // entry number of the first of slot_count + 1 free entries
    uint32_t capacity = 0;   // entries the directory holds now
    std::vector<uint16_t> clusters;  // a subdirectory's chain
    std::vector<slot> strays;        // slots of no entry just before the run, to delete
};
// Faults: invalid_name, path_too_long, exists (unless the entry that holds
// the name is entry number `own`), directory_full, damaged_volume.
fault place_name(drive& d, uint16_t dir_cluster, const char* text, size_t length, uint32_t own,
                 name_placement& out);
// Writes the slots and the short entry (named by the placement), growing a
// subdirectory by zeroed clusters when the run passes its end.
fault write_named_entry(drive& d, uint16_t dir_cluster, const name_placement& place, dir_entry entry,
                        slot& where);

// Names (dos_names.cpp).
enum class name_kind { plain, dot, dot_dot, invalid };
name_kind parse_component(const char* begin, const char* end, uint8_t fcb[11], bool wildcards);
bool names_match(const uint8_t pattern[11], const uint8_t stored[11]);
std::string fcb_to_text(const uint8_t fcb[11]);

// Paths (dos_paths.cpp).
struct resolved_path {
    uint8_t drive = 0;
    uint16_t parent_cluster = 0;   // directory that holds the last component
    bool has_name = false;         // false: the path names the directory itself
    uint8_t name[11]{};
    bool device = false;           // the last component names a DOS device
    std::vector<std::string> components;  // of the directory, upper case
};
// DOS's canonical form by text alone: drive, current directory, "." and ".."
// folded, every component a valid name, within DOS's length limit. Leaves
// parent_cluster unset; components are 11-byte names.
fault canonical_form(const char* path, bool wildcards, resolved_path& out);
// The canonical form, then a walk from the root to the last directory.
fault resolve_path(const char* path, bool wildcards, resolved_path& out);
std::string directory_text(const std::vector<std::string>& components);
// DOS keeps a directory's full text (no drive, no leading backslash) in 64
// bytes with its terminator.
constexpr size_t max_directory_text = 63;
bool is_device_name(const uint8_t name[11]);
// Whether the path, taken as a directory, could be made current.
bool fits_as_directory(const resolved_path& where);

// Paths of the long-name driver (dos_paths.cpp): components by long or short
// name, kept as typed until the walk finds them.
constexpr size_t max_long_path = 259;  // characters of a full path, without the NUL
struct long_path {
    uint8_t drive = 0;
    uint16_t parent_cluster = 0;
    bool has_name = false;
    std::string name;  // the last component as typed
    bool device = false;
    uint8_t device_name[11]{};
    // The directory's components: the current directory's (short), then as typed.
    std::vector<std::string> typed;
    // After the walk: the same directories by short name and as shown.
    std::vector<std::string> short_form, long_form;
    found_entry directory;  // the entry of the last directory walked, when any
};
// The full form by text alone: drive, current directory, "." and ".." folded,
// refused characters and length limits checked.
fault long_canonical_form(const char* path, bool wildcards, long_path& out);
// The canonical form, then a walk from the root to the last directory.
fault resolve_long_path(const char* path, bool wildcards, long_path& out);

// What a rename's two paths must be before any entry is looked at, in DOS's
// order of checks; for the classic and the long-name forms of a path.
template <typename Path>
fault rename_paths_fault(const Path& from, const Path& to) {
    if (from.drive != to.drive) return fault::not_same_device;
    if (!from.has_name) return fault::not_found;
    if (!to.has_name) return fault::path_not_found;
    if (from.device) return fault::access_denied;
    if (to.device) return fault::exists;
    return fault::none;
}

// Clock (dos_misc.cpp): DOS date and time words for new entries.
void stamp(uint16_t& time, uint16_t& date);

// Handles and entries shared by the classic and the long-name services (dos_files.cpp).
fault reserve_handle(uint16_t& handle, unsigned& index);
uint16_t open_handle(uint16_t handle, unsigned index, uint8_t drive, const found_entry& found, uint8_t access);
result<uint16_t> open_device(const uint8_t name[11], uint8_t access);
bool writes_refused(const drive& d);
dir_entry new_entry(const uint8_t name[11], uint8_t attribute);
// A new directory's cluster with "." and "..", durable before any entry names it.
fault make_directory_cluster(drive& d, uint16_t parent_cluster, uint16_t& cluster);

// Memory and tables (dos_memory.cpp).
bool build_memory(uint32_t arena_bytes, std::string& problem);
void publish_open_file(unsigned sft_index);
void reset_handles();

// Closes every open file and writes every image out, durable: "" or one line
// for each image that could not be written.
std::string shut_down_files();

// ---------------------------------------------------------------------------
// Cluster-usage map (cluster_map.cpp): which entry of the tree reaches each
// cluster, mapped once per run and drive, at the first allocation or the
// first chain check, and kept current by the machine's own allocations.

// The first FAT copy's raw entry; false when it cannot be read (fat_volume.cpp).
bool fat_entry(drive& d, uint16_t cluster, uint16_t& value);
// At mount: a new run maps the tree afresh, and scans every directory chain again.
void forget_cluster_map(drive& d);
// "PROGRAM: drive C: needs a disk check: WHAT" on standard error, then the
// normal exit with status 1.
[[noreturn]] void stop_for_disk_check(const drive& d, const std::string& what);
// Stop when the map found the FAT calling free a cluster the tree reaches,
// or a directory's cluster reached by a second entry.
void vet_allocations(drive& d);
// Stop when a cluster the FAT calls free is reached by an entry.
void vet_candidate(drive& d, uint16_t cluster);
void note_allocated(drive& d, uint16_t cluster);
void note_freed(drive& d, uint16_t cluster);

}  // namespace dos::internal
