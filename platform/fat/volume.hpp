// The FAT volume driver: a FAT12/FAT16 volume on a sector device, as DOS's
// own driver serves it. It offers the volume's geometry, FAT entries and
// cluster allocation, writes in the order a power cut needs, directory scans
// and short entries, 8.3 names, VFAT names found and placed with their slots,
// and the cluster-usage map that keeps live data from being allocated. It
// answers with faults; what DOS makes of them is the DOS layer's business.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/dos_services.hpp"
#include "platform/fat_format.hpp"
#include "platform/fat_geometry.hpp"
#include "platform/host/image_device.hpp"
#include "platform/name_rules.hpp"
#include "platform/resolver.hpp"
#include "platform/vfat.hpp"

namespace dos::internal {

// A subdirectory's chain as far as it is sound: it ends at the end mark, or
// where it breaks or comes back to a cluster it already passed (looped).
struct directory_chain {
    uint32_t first = 0;
    uint64_t generation = ~uint64_t(0);
    uint32_t used = 0;
    std::vector<uint32_t> clusters;
    bool sound = false;
};

// Geometry of a FAT12/16/32 volume as DOS's own driver serves it.
struct volume {
    bool usable = false;  // the boot sector describes a volume the driver can serve
    uint8_t sectors_per_cluster = 0;
    uint16_t reserved_sectors = 0;
    uint8_t fat_count = 0;
    uint16_t root_entries = 0;
    uint32_t total_sectors = 0;
    uint32_t sectors_per_fat = 0;  // of one copy
    uint8_t media = 0;
    uint32_t first_fat = 0;
    uint32_t root_start = 0;
    uint32_t root_sectors = 0;
    uint32_t data_start = 0;
    uint32_t cluster_limit = 0;  // highest cluster + 1
    int fat_bits = 12;
    uint32_t next_free = 2;  // where the search for a free cluster starts
    // FAT32 only.
    uint32_t root_cluster = 0;
    uint16_t fsinfo_sector = 0;  // 0: none kept
    unsigned active_fat = 0;     // the copy read
    bool mirrored = true;        // every copy written
    uint32_t free_count = 0xFFFFFFFF;  // FSInfo's, kept true as clusters come and go; FFFFFFFFh unknown
};

// The first cluster an entry names, and setting it (the high word counts on FAT32 only).
inline uint32_t first_cluster_of(const volume& v, const dir_entry& e) { return entry_cluster(e, v.fat_bits); }
inline void set_first_cluster(const volume& v, dir_entry& e, uint32_t cluster) { set_entry_cluster(e, cluster, v.fat_bits); }
// The chain that holds a directory: 0 names the root, which on FAT32 is a chain too.
inline uint32_t directory_chain_start(const volume& v, uint32_t dir_cluster) {
    return dir_cluster == 0 && v.fat_bits == 32 ? v.root_cluster : dir_cluster;
}

// What the driver keeps of one drive; the DOS layer's drive extends it.
struct fat_drive {
    uint8_t number = 0;  // 0 = A:, for messages and the drive's cluster-usage map
    image_device device;
    volume fat;
    // The chains of the directories scanned last, so that a scan resumed
    // entry by entry (find next) never walks the FAT from the start again.
    std::array<directory_chain, 4> chains;
    uint32_t chain_clock = 0;
    // Clusters allocated or freed since the image was last written out (as of
    // device.write_outs()): nothing on the disk reaches a fresh one yet, and a
    // freed one is not free there yet.
    std::unordered_map<uint32_t, uint8_t> unwritten;
    uint64_t unwritten_as_of = 0;
    bool loose_writes = false;  // fresh bytes written since the last barrier
};

// FAT access (fat_volume.cpp).
bool mount_volume(fat_drive& d);
enum class chain { next, end, broken };
chain fat_get(fat_drive& d, uint32_t cluster, uint32_t& value);
bool fat_set(fat_drive& d, uint32_t cluster, uint32_t value);
uint32_t cluster_first_sector(const volume& v, uint32_t cluster);
fault allocate_cluster(fat_drive& d, uint32_t& cluster);
fault free_chain(fat_drive& d, uint32_t first);
fault zero_cluster(fat_drive& d, uint32_t cluster);
uint32_t end_of_chain(const volume& v);
// Writes in the order a power cut needs: bytes inside fresh clusters may reach
// the disk at any time; any other write follows them. A program's raw write
// is never taken for fresh. 0 or a disk error word.
uint16_t volume_write(fat_drive& d, uint32_t sector, uint32_t count, const void* buffer, bool raw = false);
// Later writes reach the disk only after everything written before.
void volume_barrier(fat_drive& d);
bool is_fresh(fat_drive& d, uint32_t cluster);
// Whether the sectors lie in one fresh cluster: their writes need no order.
bool sector_is_fresh(fat_drive& d, uint32_t sector, uint32_t count = 1);

// Directories (fat_directory.cpp).
struct slot {
    uint32_t sector = 0;
    uint8_t index = 0;
    uint32_t number = 0;    // entry number inside the directory
    uint32_t cluster = 0;   // cluster holding it, 0 in a FAT12/16 root
};
struct found_entry {
    dir_entry entry;
    slot where;
};
enum class scan_end { stopped, end_marker, exhausted, broken };
// Visits the directory's slots from `from` (number and its cluster) in order
// until the visitor returns true or the directory ends.
using slot_visitor = std::function<bool(const dir_entry&, const slot&)>;
scan_end scan_directory(fat_drive& d, uint32_t first_cluster, slot from, const slot_visitor& visit);
fault find_entry(fat_drive& d, uint32_t dir_cluster, const uint8_t name[11], found_entry& out);
fault add_entry(fat_drive& d, uint32_t dir_cluster, const dir_entry& entry, slot& where);
fault write_entry(fat_drive& d, const slot& where, const dir_entry& entry);
fault delete_entry(fat_drive& d, uint32_t dir_cluster, const slot& where);
bool directory_is_empty(fat_drive& d, uint32_t cluster, fault& why);

// Long names over the same scans (fat_directory.cpp).
constexpr uint32_t no_entry = 0xFFFFFFFF;
struct named_entry {
    found_entry found;  // the short entry
    bool has_long = false;
    vfat::long_name name;
};
// The entry that a component names: its long name compared as VFAT compares,
// or its short name given exactly (no cut to 8.3), in any case.
fault find_named_entry(fat_drive& d, uint32_t dir_cluster, const char* text, size_t length, named_entry& out);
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
    std::vector<uint32_t> clusters;  // a subdirectory's chain
    std::vector<slot> strays;        // slots of no entry just before the run, to delete
};
// Faults: invalid_name, path_too_long, exists (unless the entry that holds
// the name is entry number `own`), directory_full, damaged_volume.
fault place_name(fat_drive& d, uint32_t dir_cluster, const char* text, size_t length, uint32_t own,
                 name_placement& out);
// Writes the slots and the short entry (named by the placement), growing a
// subdirectory by zeroed clusters when the run passes its end.
fault write_named_entry(fat_drive& d, uint32_t dir_cluster, const name_placement& place, dir_entry entry,
                        slot& where);

// Names (dos_names.cpp).
bool names_match(const uint8_t pattern[11], const uint8_t stored[11]);
std::string fcb_to_text(const uint8_t fcb[11]);

// ---------------------------------------------------------------------------
// Cluster-usage map (cluster_map.cpp): which entry of the tree reaches each
// cluster, mapped once per run and drive, at the first allocation or the
// first chain check, and kept current by the machine's own allocations.

// The first FAT copy's raw entry; false when it cannot be read (fat_volume.cpp).
bool fat_entry(fat_drive& d, uint32_t cluster, uint32_t& value);
// Whether another copy holds another entry for the cluster (fat_volume.cpp).
bool copies_differ(fat_drive& d, uint32_t cluster, uint32_t value);
// At mount: a new run maps the tree afresh, and scans every directory chain again.
void forget_cluster_map(fat_drive& d);
// Stop when the map found the FAT calling free a cluster the tree reaches,
// or a directory's cluster reached by a second entry.
void vet_allocations(fat_drive& d);
// Stop when a cluster the FAT calls free is reached by an entry.
void vet_candidate(fat_drive& d, uint32_t cluster);
void note_allocated(fat_drive& d, uint32_t cluster);
void note_freed(fat_drive& d, uint32_t cluster);
// What keeps the chain from `first` from being edited as one directory, or "".
std::string directory_chain_problem(fat_drive& d, uint32_t first);
// The same for a run that edits the directory and allocates nothing, from
// its chain and first sector alone: in range, not marked free, no loop, the
// FAT copies agreeing, its "." naming it and its ".." naming `parent`
// (unless any_parent). Only a finding maps the tree, to word it. io_error
// when the first sector cannot be read.
fault edited_directory_problem(fat_drive& d, uint32_t first, uint32_t parent, std::string& what);

// ---------------------------------------------------------------------------
// What the driver asks of the machine above it; the DOS layer defines these.

// The code page that names are read and written in.
uint16_t current_code_page();
// "PROGRAM: drive C: needs a disk check: WHAT" on standard error, then the
// normal exit with status 1.
[[noreturn]] void stop_for_disk_check(const fat_drive& d, const std::string& what);

}  // namespace dos::internal
