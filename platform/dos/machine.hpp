// The DOS layer of the machine: the state that its services share (drives,
// open files, memory and tables, searches, counters and faults) and what they
// call of each other. It offers nothing outside platform/: programs and the
// library see the machine through the public headers above this folder.
#pragma once
#include <array>
#include <cstdlib>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/dos_services.hpp"
#include "platform/fat/volume.hpp"
#include "platform/host/image_file.hpp"
#include "platform/test_interface.hpp"

namespace dos::internal {

// A drive of the machine: the driver's state of its volume, and what DOS
// keeps of it besides.
struct drive : fat_drive {
    bool mapped = false;
    std::string variable;  // DOS_DRIVE_X, or the host option that mapped it
    std::string path;
    image_file file;  // its fd is the device's own
    uint64_t volume_first = 0, volume_end = 0;  // bytes of the file that are the volume
    bool removable = false, remote = false, read_only = false;
    std::string current_directory;  // upper case, backslashes, no leading one
};

// One open file: what DOS keeps in its system-file-table entry, and where.
struct sft_file {
    bool in_use = false;
    bool console = false;        // a character device
    bool opened_by_name = false;  // a device the program opened; its entry goes on close
    bool discards = false;       // NUL-like: writes vanish, reads find the end
    int host_fd = -1;            // a console-like file that reads this host file
    std::string host_input;      // its held start of a UTF-8 sequence
    uint8_t drive = 0;
    uint8_t access = 0;  // 0 read, 1 write, 2 both
    uint32_t entry_sector = 0;
    uint8_t entry_index = 0;
    uint8_t name[11]{};
    uint8_t attribute = 0;
    uint16_t time = 0, date = 0;
    uint32_t first_cluster = 0;
    uint32_t size = 0;
    uint32_t position = 0;
    bool modified = false;
    // The cluster that holds byte cursor_index * cluster bytes, to keep
    // sequential access from walking the chain again.
    uint32_t cursor_cluster = 0;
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
    uint32_t directory_cluster = 0;
    uint32_t next_entry = 0;
    std::string pattern;
    uint8_t allowed = 0, required = 0;
};
constexpr size_t long_search_handles = 8;

// A change between standard and summer time in a POSIX TZ rule: Jn, n or
// Mm.w.d, and the wall-clock second of that day it happens at.
struct zone_change {
    enum kind_t : uint8_t { julian, zero_based, month_week_day } kind = month_week_day;
    uint16_t day = 0;
    uint8_t month = 1, week = 1, weekday = 0;
    int32_t time = 7200;
};
// The zone DOS's clock runs in; offsets are seconds west of UTC.
struct time_zone {
    bool host = true;  // the host's local zone, as the C library knows it
    int32_t standard_west = 0, summer_west = 0;
    bool has_summer = false;
    zone_change start, end;
    // The host zone's offset in the last answer local_to_utc got from mktime,
    // and its recent answers by wall time (a wall time of -1 is none).
    mutable int64_t host_west = 0;
    mutable bool host_west_known = false;
    struct answer {
        int64_t local = -1, utc = 0;
    };
    mutable std::array<answer, 8> host_answers{};
};

struct machine_state {
    bool booted = false;
    std::string program;  // argv[0], for the machine's own stops
    bool print_stats = false;
    std::array<drive, 26> drives;
    uint32_t unmapped_asked = 0;  // a bit for each drive a service was asked about that is not mapped
    uint8_t current_drive = 2;
    version_word version{7, 10};
    bool long_names = true;  // the long-name driver is loaded
    bool syncs = true;       // images are synced (DOS_SYNC)
    uint16_t code_page = 437;
    time_zone zone;  // set at boot; kept after shut-down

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

// FAT32 came with DOS 7.10: its drives, 7302h, 7303h and 7305h.
inline bool serves_fat32(version_word v) { return v.major > 7 || (v.major == 7 && v.minor >= 10); }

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

// Paths (dos_paths.cpp).
struct resolved_path {
    uint8_t drive = 0;
    uint32_t parent_cluster = 0;   // directory that holds the last component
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
// Whether the path, taken as a directory, could be made current.
bool fits_as_directory(const resolved_path& where);

// Paths of the long-name driver (dos_paths.cpp): components by long or short
// name, kept as typed until the walk finds them.
struct long_path {
    uint8_t drive = 0;
    uint32_t parent_cluster = 0;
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

// Time zones (time_zone.cpp). A POSIX TZ rule such as MST7 or
// CET-1CEST,M3.5.0,M10.5.0/3; false when the text is none.
bool parse_time_zone(const std::string& text, time_zone& zone);
// Wall-clock seconds since 1970 in the zone to seconds since 1970 UTC.
int64_t local_to_utc(const time_zone& zone, int64_t local);
// The wall clock in the zone now.
std::tm local_now(const time_zone& zone);

// Handles and entries shared by the classic and the long-name services (dos_files.cpp).
fault reserve_handle(uint16_t& handle, unsigned& index);
uint16_t open_handle(uint16_t handle, unsigned index, uint8_t drive, const found_entry& found, uint8_t access);
result<uint16_t> open_device(const uint8_t name[11], uint8_t access);
bool writes_refused(const drive& d);
dir_entry new_entry(const uint8_t name[11], uint8_t attribute);
// A new directory's cluster with "." and "..", durable before any entry names it.
fault make_directory_cluster(drive& d, uint32_t parent_cluster, uint32_t& cluster);

// Memory and tables (dos_memory.cpp).
bool build_memory(uint32_t arena_bytes, std::string& problem);
void publish_open_file(unsigned sft_index);
void reset_handles();

// Closes every open file and writes every image out, durable: "" or one line
// for each image that could not be written.
std::string shut_down_files();

// Interruptions of a writer (interruptions.cpp): held from boot on; the signal
// held, or 0; the end by it, after the write-out.
void hold_interruptions();
int held_interruption();
[[noreturn]] void end_by_signal(int signal_number);
// Writes out, syncs and ends the program when a signal is held: at the
// start of a service that makes a new entry, before it changes anything.
void honour_interruption();

}  // namespace dos::internal
