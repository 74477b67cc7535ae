// The move itself: a placeholder file at the target lets DOS find room for
// the new entry; the source's entry is copied over it, the moved directory's
// ".." is pointed at the new parent and the old entry deleted. A directory
// that keeps its name keeps its long name too: its slots are written in
// front of the new entry.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filestatus/diagnostics.hpp"
#include "filestatus/open_file_status.hpp"
#include "mover/mover.hpp"
#include "platform/c_runtime.hpp"
#include "platform/code_page.hpp"
#include "platform/dos_services.hpp"
#include "platform/fat_format.hpp"
#include "platform/name_rules.hpp"
#include "platform/resolver.hpp"
#include "platform/vfat.hpp"

namespace {

namespace vfat = dos::vfat;

constexpr unsigned sector_bytes = dos::sector_size;
constexpr unsigned entry_bytes = sizeof(dos::dir_entry);
constexpr int not_found = -1;
constexpr int unreadable = -2;
// A full long path, and a directory's path as DOS keeps it after "C:\".
constexpr size_t max_long_path = dos::long_path_size - 2;
constexpr size_t max_directory_text = 63;

uint8_t source_sector_buf[sector_bytes];
uint8_t target_sector_buf[sector_bytes];
uint8_t dotdot_sector_buf[sector_bytes];
uint32_t source_sector, target_sector, dotdot_sector;

// Sector walk position of next_dir_sector.
uint16_t walk_extent;
uint16_t walk_left;

// Long-name slots directly in front of the entries passed by a search.
struct slot_place {
    uint32_t sector;
    uint8_t index;
};
constexpr unsigned max_slots = 32;
slot_place slot_run[max_slots];
unsigned slot_count;

// The long name that sound slots give the entry a search found.
vfat::name_reader search_reader;
vfat::long_name found_name;
bool found_has_name;

// A sector the move edits: what it held when read, and what it will hold.
struct edited_sector {
    uint32_t number;
    uint16_t device;
    uint8_t original[sector_bytes];
    uint8_t data[sector_bytes];
};
// The three entries, the placeholder's own entry, the sectors of the new
// slots and those of the old ones.
constexpr unsigned max_new_run_sectors = 3;
constexpr unsigned max_edited = 4 + max_new_run_sectors + max_slots;
edited_sector edited[max_edited];
unsigned edited_count;

// Where the placeholder stands: the target itself, or, when the move keeps
// the source's long name, the alias it gets there.
const char* placeholder_path;
bool placeholder_made;

// Empty files that take every free entry of the target's parent, so that
// DOS grows it; deleted again at once, they leave its new cluster free.
constexpr unsigned max_fillers = 4096;
constexpr unsigned max_growths = 3;
uint32_t* fillers;
unsigned filler_count;
char* fillers_path;

// The sector's edit buffer, registered on first use from `contents`.
// Entries that share a sector are thereby edited in one buffer.
edited_sector& edit(uint32_t number, uint16_t device, const uint8_t* contents) {
    for (unsigned i = 0; i < edited_count; ++i)
        if (edited[i].number == number) return edited[i];
    edited_sector& e = edited[edited_count++];
    e.number = number;
    e.device = device;
    std::memcpy(e.original, contents, sector_bytes);
    std::memcpy(e.data, contents, sector_bytes);
    return e;
}

edited_sector* edited_at(uint32_t number) {
    for (unsigned i = 0; i < edited_count; ++i)
        if (edited[i].number == number) return &edited[i];
    return nullptr;
}

dos::dir_entry& entry_in(edited_sector& sector, int index) {
    return reinterpret_cast<dos::dir_entry*>(sector.data)[index];
}

const dos::dir_entry& entry_of(const uint8_t* buffer, int index) {
    return reinterpret_cast<const dos::dir_entry*>(buffer)[index];
}

void note_slots(const uint8_t* buffer, uint32_t sector, int from, int to) {
    for (int i = from; i < to; ++i) {
        const auto& e = entry_of(buffer, i);
        if (e.attribute == dos::attr_long_name && e.name[0] != dos::entry_deleted && e.name[0] != dos::entry_free) {
            if (slot_count == max_slots) {
                std::memmove(slot_run, slot_run + 1, sizeof slot_run - sizeof slot_run[0]);
                --slot_count;
            }
            slot_run[slot_count++] = {sector, uint8_t(i)};
        } else {
            slot_count = 0;
        }
    }
}

void start_search() {
    slot_count = 0;
    search_reader.reset();
    found_has_name = false;
}

// Feeds one entry to the reader; at a short entry, keeps what it tells.
vfat::name_reader::kind read_entry(const uint8_t* buffer, int index) {
    vfat::name_reader::kind kind = search_reader.feed(entry_of(buffer, index));
    found_has_name = kind == vfat::name_reader::kind::short_entry && search_reader.name();
    if (found_has_name) found_name = *search_reader.name();
    return kind;
}

uint16_t page() { return dos::get_code_page(); }

// Code-page text as a long name, to compare text with text as VFAT does.
vfat::long_name as_long_name(const char* text, size_t length) {
    vfat::long_name name;
    if (length > vfat::max_name_units) length = vfat::max_name_units;
    for (size_t i = 0; i < length; ++i) name.units[i] = dos::code_page::to_unicode(uint8_t(text[i]), page());
    name.length = unsigned(length);
    return name;
}

bool same_long_names(const vfat::long_name& a, const vfat::long_name& b) {
    if (a.length != b.length) return false;
    for (unsigned i = 0; i < a.length; ++i)
        if (dos::code_page::fold(a.units[i]) != dos::code_page::fold(b.units[i])) return false;
    return true;
}

// "NAME.EXT" of an 11-byte name.
size_t short_text(const uint8_t name[11], char out[13]) {
    size_t n = 0;
    for (int i = 0; i < 8 && name[i] != ' '; ++i)
        out[n++] = char(i == 0 && name[i] == dos::entry_e5_escape ? dos::entry_deleted : name[i]);
    if (name[8] != ' ') {
        out[n++] = '.';
        for (int i = 8; i < 11 && name[i] != ' '; ++i) out[n++] = char(name[i]);
    }
    out[n] = '\0';
    return n;
}

// The target path with its last component replaced by `name`.
char* beside_target(const char* name) {
    size_t keep = size_t(target_name - target_path);
    char* path = static_cast<char*>(xmalloc(uint16_t(keep + std::strlen(name) + 1)));
    std::memcpy(path, target_path, keep);
    std::strcpy(path + keep, name);
    return path;
}

// The fillers' paths: RLK00000.TMP on beside the target; names that were
// taken are skipped. One buffer serves them all.
char* filler_path(uint32_t number) {
    if (!fillers_path) fillers_path = beside_target("RLK00000.TMP");
    std::snprintf(fillers_path + (target_name - target_path), 13, "RLK%05u.TMP", unsigned(number));
    return fillers_path;
}

void remove_fillers() {
    while (filler_count > 0) crt::unlink(filler_path(fillers[--filler_count]));
}

void undo_creations() {
    remove_fillers();
    if (placeholder_made) crt::unlink(placeholder_path);
}

// The FAT width that says where an entry keeps its first cluster.
int fat_bits() { return source_status->fat_width; }

uint32_t first_cluster_of(const dos::dir_entry& e) { return dos::entry_cluster(e, fat_bits()); }

// A root's record names cluster 0 or 1, whatever chain a FAT32 root has.
bool is_root(const file_status* directory) { return record_cluster(*directory) < 2; }

// Why the last DOS service failed, as the C runtime tells it.
int dos_reason() { return crt::error_number(dos::last_fault()); }

// Why a search of a directory's sectors found nothing.
int search_reason(int result) { return result == unreadable ? crt::e_io : crt::e_noent; }

// `why`: what was found on the disk, when it was not the write that failed.
[[noreturn]] void write_failed(unsigned written, const char* why = nullptr) {
    int reason = dos_reason();  // before the undo's writes tell their own
    // Put back what was written, newest first, so the tree is as it was.
    bool undone = true;
    while (written-- > 0)
        undone &= sector_write(edited[written].device, edited[written].number, 1, edited[written].original) == 0;
    undo_creations();
    if (why)
        error(0, 0, "drive %c: needs a disk check: %s", 'A' + source_status->device, why);
    else
        error(0, reason, "MY_RELOK FAILED on `%s'", target_path);
    if (!undone) error(0, 0, "drive %c: needs a disk check: the move is half done", 'A' + source_status->device);
    std::exit(1);
}

// Before the placeholder exists nothing is to be taken back, and nothing may
// be unlinked: a target that a failed read passed for absent may be a file.
[[noreturn]] void refused_before_writing(const char* text, int reason) {
    error(1, reason, "MY_RELOK FAILED on `%s'", text);
    std::exit(1);
}

[[noreturn]] void no_room_for_long_name() {
    undo_creations();
    error(1, 0, "no room in `%s' for the long name of `%s'", target_parent, source_path);
    std::exit(1);
}

// Each directory the move edits must be one directory's own chain: where a
// file or a second entry reaches it too, or the FAT calls it free, an edit
// lands in other data, or a cluster is handed out from under it. Only what
// the move touches is read: its chain and first sector, and for the source
// the ".." that must name `parent`.
void vet_directory(const file_status* directory, const char* path, uint32_t parent = dos::any_parent) {
    char finding[256];
    dos::result<bool> safe = dos::check_edited_directory(uint8_t(directory->device), record_cluster(*directory),
                                                         parent, finding, sizeof finding);
    if (!safe) refused_before_writing(path, dos_reason());
    if (!safe.value) {
        error(1, 0, "drive %c: needs a disk check: %s", 'A' + directory->device, finding);
        std::exit(1);
    }
}

file_status* parent_record(const char* path) {
    file_status* record = path_status_record(path);
    if (!record) refused_before_writing(path, errno);
    return record;
}

uint32_t entry_count(const file_status* directory) {
    uint32_t sectors = 0;
    for (unsigned i = 0; i < directory->extent_count; ++i)
        sectors += extent_at(*const_cast<file_status*>(directory), i).sector_count;
    return sectors * dos::entries_per_sector;
}

// The entry whose sound slots give it the long name `text`, holding
// `cluster`: a source that the path named by its long name.
int find_long_named_entry(const file_status* directory, const char* text, uint32_t cluster, uint8_t* buffer,
                          uint32_t* sector) {
    *sector = 0;
    start_search();
    for (;;) {
        int read = next_dir_sector(directory, buffer, sector);
        if (read == 0) return not_found;
        if (read < 0) return unreadable;
        for (int i = 0; i < int(dos::entries_per_sector); ++i) {
            note_slots(buffer, *sector, i, i + 1);
            vfat::name_reader::kind kind = read_entry(buffer, i);
            if (kind == vfat::name_reader::kind::free_end) return not_found;
            if (found_has_name && first_cluster_of(entry_of(buffer, i)) == cluster &&
                vfat::same_name(text, std::strlen(text), found_name, page()))
                return i;
        }
    }
}

// The source's entry in its parent: under its short name, or under the long
// name that the path gave it. Either must hold the source's clusters.
int find_source(const file_status* parent, uint8_t* buffer, uint32_t* sector) {
    const char* stored = source_status->name[0] ? source_status->name : source_name;
    int index = find_dir_entry(parent, stored, buffer, sector);
    if (index == unreadable) return index;
    uint32_t cluster = record_cluster(*source_status);
    if (index >= 0 && first_cluster_of(entry_of(buffer, index)) == cluster) return index;
    return find_long_named_entry(parent, source_name, cluster, buffer, sector);
}

// Whether the target's last component names the source itself: as typed,
// by its short name or by its long name.
bool names_the_source(const uint8_t short_name[11], const vfat::long_name* long_name) {
    size_t length = std::strlen(target_name);
    if (vfat::same_name(target_name, length, as_long_name(source_name, std::strlen(source_name)), page()))
        return true;
    char text[13];
    if (vfat::same_name(target_name, length, as_long_name(text, short_text(short_name, text)), page())) return true;
    return long_name && vfat::same_name(target_name, length, *long_name, page());
}

// ------------------------------------------------------------ the long name kept

// What the target's parent holds, for a long name about to be written there.
struct target_survey {
    bool taken = false;  // an entry there has that name already
    bool room = false;   // a run of free entries long enough for slots and entry
    uint32_t free_entries = 0;
    uint32_t trailing = 0;  // free entries at its end, where a growth adds more
    uint8_t alias[11];
};

// Which tails of the basis are taken, by a short name or a long one.
uint8_t tail_taken[vfat::max_tail / 8 + 1];

// N when `name` is `basis` with the tail "~N", else 0.
unsigned tail_of(const uint8_t name[11], const uint8_t basis[11]) {
    int tilde = 1;
    while (tilde < 8 && name[tilde] != '~') ++tilde;
    unsigned n = 0;
    int i = tilde + 1;
    if (tilde == 8 || i == 8 || name[i] == '0') return 0;
    for (; i < 8 && name[i] != ' '; ++i) {
        if (name[i] < '0' || name[i] > '9' || n > vfat::max_tail) return 0;
        n = n * 10 + unsigned(name[i] - '0');
    }
    if (n == 0 || n > vfat::max_tail) return 0;
    uint8_t probe[11];
    vfat::with_tail(basis, n, probe);
    return std::memcmp(probe, name, 11) == 0 ? n : 0;
}

// Reads the whole parent once: whether the long name is taken there, the
// alias it gets (its 8.3 form when it has one, else the first "~N" of its
// basis that no entry answers to), and whether slots and entry fit.
int survey_target(const file_status* directory, const vfat::long_name& name, const uint8_t source_short[11],
                  unsigned needed, target_survey& out) {
    char text[vfat::max_name_units + 1];
    size_t length = vfat::to_code_page(name, page(), text, sizeof text);
    vfat::name_plan plan = vfat::plan_name(text, length, page());
    bool plain = plan.verdict != vfat::name_verdict::long_tailed;
    bool exact = plan.verdict == vfat::name_verdict::short_only || plan.verdict == vfat::name_verdict::long_exact;
    // A name that plans to nothing valid still has the source's own alias.
    const uint8_t* basis = exact || !plain ? plan.short_name : source_short;
    bool plain_taken = false;
    std::memset(tail_taken, 0, sizeof tail_taken);
    auto mark = [&](const uint8_t candidate[11]) {
        if (std::memcmp(candidate, basis, 11) == 0) plain_taken = true;
        if (unsigned n = tail_of(candidate, basis)) tail_taken[n / 8] = uint8_t(tail_taken[n / 8] | 1u << (n % 8));
    };

    uint32_t total = entry_count(directory), seen = 0, run = 0;
    auto free_entries = [&](uint32_t count) {
        out.free_entries += count;
        run += count;
        if (run >= needed) out.room = true;
    };
    uint8_t buffer[sector_bytes];
    uint32_t sector = 0;
    start_search();
    bool ended = false;
    while (!ended) {
        int read = next_dir_sector(directory, buffer, &sector);
        if (read == 0) break;
        if (read < 0) return unreadable;
        for (int i = 0; i < int(dos::entries_per_sector) && !ended; ++i, ++seen) {
            vfat::name_reader::kind kind = read_entry(buffer, i);
            if (kind == vfat::name_reader::kind::free_end) {
                free_entries(total - seen);
                ended = true;
            } else if (kind == vfat::name_reader::kind::deleted) {
                free_entries(1);
            } else {
                run = 0;
            }
            if (kind != vfat::name_reader::kind::short_entry) continue;
            const dos::dir_entry& e = entry_of(buffer, i);
            mark(e.name);
            if (exact && std::memcmp(e.name, plan.short_name, 11) == 0) out.taken = true;
            if (!found_has_name) continue;
            if (same_long_names(found_name, name)) out.taken = true;
            uint8_t spelled[11];
            if (vfat::spelled_short_name(found_name, page(), spelled)) mark(spelled);
        }
    }
    out.trailing = run;
    if (plain && !plain_taken) {
        std::memcpy(out.alias, basis, 11);
        return 0;
    }
    auto taken = [&](const uint8_t* alias) {
        unsigned n = tail_of(alias, basis);
        return (tail_taken[n / 8] & 1u << (n % 8)) != 0;
    };
    if (!vfat::choose_alias(basis, taken, out.alias)) no_room_for_long_name();
    return 0;
}

// The first run of `needed` free entries in the directory, the placeholder's
// own entry counted as free; `free_others` counts the free entries besides
// the placeholder's. Returns 1 with the run's places, 0 when there is none.
int find_free_run(const file_status* directory, unsigned needed, uint32_t placeholder_sector, int placeholder_index,
                  slot_place run[], uint32_t& free_others) {
    uint8_t buffer[sector_bytes];
    uint32_t sector = 0;
    unsigned length = 0;
    bool ended = false;
    free_others = 0;
    for (;;) {
        int read = next_dir_sector(directory, buffer, &sector);
        if (read == 0) return 0;
        if (read < 0) return unreadable;
        for (int i = 0; i < int(dos::entries_per_sector); ++i) {
            uint8_t first = buffer[i * entry_bytes];
            bool placeholder = sector == placeholder_sector && i == placeholder_index;
            ended = ended || (first == dos::entry_free && !placeholder);
            bool free = placeholder || ended || first == dos::entry_deleted;
            if (!free) {
                length = 0;
                continue;
            }
            if (!placeholder) ++free_others;
            run[length++] = {sector, uint8_t(i)};
            if (length == needed) return 1;
        }
    }
}

// Makes DOS add a cluster to the target's parent: fillers take every free
// entry and one more, and are deleted again.
void grow_target_parent(uint32_t free_entries) {
    if (free_entries + 1 > max_fillers) no_room_for_long_name();
    if (!fillers) fillers = static_cast<uint32_t*>(xmalloc(uint16_t(max_fillers * sizeof *fillers)));
    for (uint32_t number = 0; filler_count < free_entries + 1; ++number) {
        if (number > 99999) no_room_for_long_name();
        int handle = crt::open(filler_path(number), crt::o_wronly | crt::o_creat | crt::o_excl, 0777);
        if (handle < 0 && errno == crt::e_exist) continue;
        if (handle < 0) no_room_for_long_name();
        fillers[filler_count++] = number;
        crt::close(handle);
    }
    remove_fillers();
}

}  // namespace

int next_dir_sector(const file_status* directory, uint8_t* buffer, uint32_t* sector) {
    if (*sector == 0) {
        walk_extent = 0;
        walk_left = 0;
    }
    if (walk_extent >= directory->extent_count) return 0;
    const extent& e = extent_at(*const_cast<file_status*>(directory), walk_extent);
    if (walk_left == 0) walk_left = e.sector_count;
    *sector = e.first_sector + uint32_t(e.sector_count - walk_left);
    if (--walk_left == 0) ++walk_extent;
    // A sector that could not be read must never be written back.
    return sector_read(directory->device, *sector, 1, buffer) == 0 ? 1 : unreadable;
}

int match_in_sector(const uint8_t* buffer, const uint8_t* pattern) {
    for (int i = 0; i < int(dos::entries_per_sector); ++i) {
        const uint8_t* e = buffer + i * entry_bytes;
        if (e[0] == dos::entry_free) return i;
        if (e[0] == dos::entry_deleted) continue;
        if (dos::resolve::same_short_name(pattern, e)) return i;
    }
    return -1;
}

namespace {
int find_by_pattern(const file_status* directory, const uint8_t pattern[11], uint8_t* buffer, uint32_t* sector) {
    *sector = 0;
    start_search();
    for (;;) {
        int read = next_dir_sector(directory, buffer, sector);
        if (read == 0) return not_found;
        if (read < 0) return unreadable;
        int index = match_in_sector(buffer, pattern);
        int passed = index < 0 ? int(dos::entries_per_sector) : index;
        note_slots(buffer, *sector, 0, passed);
        for (int i = 0; i < passed; ++i) read_entry(buffer, i);
        if (index < 0) continue;
        if (buffer[index * entry_bytes] == dos::entry_free) return not_found;
        read_entry(buffer, index);
        return index;
    }
}

}  // namespace

int find_dir_entry(const file_status* directory, const char* name, uint8_t* buffer, uint32_t* sector) {
    uint8_t pattern[11];
    to_fcb_name(pattern, name);
    return find_by_pattern(directory, pattern, buffer, sector);
}

void relocation_failed(const char* text, int reason) {
    undo_creations();
    error(1, reason, "MY_RELOK FAILED on `%s'", text);
    std::exit(1);
}

namespace {

// What the move will write where, settled before its first write.
struct move_plan {
    file_status* source_parent;
    file_status* target_parent;
    int source;  // the source's entry in source_sector_buf
    slot_place source_slots[max_slots];
    unsigned source_slot_count;
    int dotdot;  // the moved directory's ".." in dotdot_sector_buf
    bool same_component;  // the target's last component names the source
    bool keep_name;       // the source's long name goes along
    vfat::long_name kept_name;
    unsigned new_slots;
    bool driver;                    // the long-name driver makes the placeholder
    uint8_t new_short[11];          // the short name the moved directory gets
    bool new_short_known;
    uint8_t placeholder_cut[11];    // the placeholder's name as DOS stores it without the driver
};
move_plan plan;

// The length of an 11-byte name as DOS writes it in a path: trailing
// blanks of each part dropped, a blank inside kept.
size_t path_text_length(const uint8_t name[11]) {
    size_t base = 8, extension = 3;
    while (base > 0 && name[base - 1] == ' ') --base;
    while (extension > 0 && name[8 + extension - 1] == ' ') --extension;
    return base + (extension ? 1 + extension : 0);
}

// What a growth of a directory on the drive can take. On FAT32 from 7303h:
// 36h caps its counts there.
struct drive_room {
    uint32_t sectors_per_cluster = 0, free_clusters = 0;
};
bool room_on_drive(const file_status& directory, drive_room& out) {
    if (directory.fat_width == 32) {
        char root[] = "A:\\";
        root[0] = char('A' + directory.device);
        dos::extended_free_space free_space{};
        if (!dos::get_extended_free_space(root, &free_space, sizeof free_space)) return false;
        out = {free_space.sectors_per_cluster, free_space.available_clusters};
        return true;
    }
    dos::result<dos::disk_space> space = dos::get_disk_free_space(uint8_t(directory.device + 1));
    if (!space) return false;
    out = {space.value.sectors_per_cluster, space.value.free_clusters};
    return true;
}

// The long name goes along: the name must be free in the target's parent,
// and its slots must find room there, growing the parent by clusters the
// disk has.
void plan_kept_name() {
    target_survey survey;
    if (survey_target(plan.target_parent, plan.kept_name, plan.new_short, plan.new_slots + 1, survey) < 0)
        refused_before_writing(target_parent_abs, crt::e_io);
    if (survey.taken) {
        char text[vfat::max_name_units + 1];
        vfat::to_code_page(plan.kept_name, page(), text, sizeof text);
        error(1, 0, "target `%s' exists", beside_target(text));
    }
    std::memcpy(plan.new_short, survey.alias, 11);
    plan.new_short_known = true;
    char alias[13];
    short_text(survey.alias, alias);
    placeholder_path = beside_target(alias);
    if (survey.room) return;
    // A root cannot grow, but on FAT32, where it is a chain like any directory.
    if (is_root(plan.target_parent) && plan.target_parent->fat_width != 32) no_room_for_long_name();
    drive_room space;
    if (!room_on_drive(*plan.target_parent, space)) refused_before_writing(target_parent_abs, dos_reason());
    uint32_t per_cluster = space.sectors_per_cluster * dos::entries_per_sector;
    uint32_t growths = (plan.new_slots + 1 - survey.trailing + per_cluster - 1) / per_cluster;
    // Each growth takes a free cluster, and fillers for every free entry but one.
    if (growths > max_growths || growths > space.free_clusters ||
        survey.free_entries + (growths - 1) * per_cluster + 1 > max_fillers)
        no_room_for_long_name();
}

// The short name the moved directory will have: what the driver or DOS
// makes of the target's last component.
void plan_new_name() {
    const char* last = target_name;
    to_fcb_name(plan.placeholder_cut, last);
    if (!plan.driver) {
        std::memcpy(plan.new_short, plan.placeholder_cut, 11);
        plan.new_short_known = true;
        return;
    }
    vfat::name_plan named = vfat::plan_name(last, std::strlen(last), page());
    if (named.verdict == vfat::name_verdict::long_tailed) {
        target_survey survey;
        if (survey_target(plan.target_parent, named.name, named.short_name, 1, survey) < 0)
            refused_before_writing(target_parent_abs, crt::e_io);
        std::memcpy(plan.new_short, survey.alias, 11);
        plan.new_short_known = true;
    } else if (named.verdict != vfat::name_verdict::invalid && named.verdict != vfat::name_verdict::too_long) {
        std::memcpy(plan.new_short, named.short_name, 11);
        plan.new_short_known = true;
    }
    // A name the driver refuses is refused at the placeholder, before any write.
}

// The result's path within the limits: its long form 259 characters, and
// its short form, as a directory DOS can make current, 63 after "C:\".
void check_result_limits(const char* short_parent) {
    if (plan.keep_name) {
        size_t parent = std::strlen(target_parent_abs);
        if (target_parent_abs[parent - 1] != '/') ++parent;
        if (parent + plan.kept_name.length > max_long_path) error(1, crt::e_nametoolong, "%s", target_path);
    }
    if (!plan.new_short_known) return;
    size_t directory = std::strlen(short_parent);
    directory = directory > 3 ? directory - 3 + 1 : 0;
    if (directory + path_text_length(plan.new_short) > max_directory_text)
        error(1, crt::e_nametoolong, "%s", target_path);
}

// Everything that can refuse the move, and everything it reads, before the
// placeholder: after that only a failing disk stops it.
void plan_move() {
    plan = move_plan{};
    // The three directories the move edits are vetted first.
    char short_parent[dos::long_path_size];
    bool walked;
    plan.source_parent = parent_record(source_parent_abs);
    plan.target_parent = walked_status_record(target_parent_abs, short_parent, sizeof short_parent, walked);
    if (!plan.target_parent) refused_before_writing(target_parent_abs, errno);
    vet_directory(source_status, source_path, is_root(plan.source_parent) ? 0 : record_cluster(*plan.source_parent));
    vet_directory(plan.source_parent, source_parent_abs);
    vet_directory(plan.target_parent, target_parent_abs);

    plan.source = find_source(plan.source_parent, source_sector_buf, &source_sector);
    if (plan.source < 0) refused_before_writing(source_name, search_reason(plan.source));
    plan.source_slot_count = slot_count;
    std::memcpy(plan.source_slots, slot_run, sizeof slot_run);
    uint8_t source_short[11];
    std::memcpy(source_short, entry_of(source_sector_buf, plan.source).name, 11);
    plan.keep_name = found_has_name;
    if (plan.keep_name) plan.kept_name = found_name;
    plan.same_component = names_the_source(source_short, plan.keep_name ? &plan.kept_name : nullptr);
    plan.keep_name = plan.keep_name && plan.same_component;
    plan.new_slots = plan.keep_name ? (plan.kept_name.length + vfat::units_per_slot - 1) / vfat::units_per_slot : 0;

    // A directory without clusters of its own, or without "..", cannot be
    // told its new parent.
    plan.dotdot = !is_root(source_status) ? find_dir_entry(source_status, "..", dotdot_sector_buf, &dotdot_sector)
                                         : not_found;
    if (plan.dotdot < 0) refused_before_writing(source_path, search_reason(plan.dotdot));

    plan.driver = long_name_driver_loaded(target_parent_abs[0]);
    if (plan.keep_name) {
        std::memcpy(plan.new_short, source_short, 11);  // the alias's basis when the name plans to nothing
        plan_kept_name();
        to_fcb_name(plan.placeholder_cut, last_component(const_cast<char*>(placeholder_path)));
    } else {
        plan_new_name();
    }
    check_result_limits(short_parent);
}

// Exclusive as well: should anything stand at the target after all (a read
// that failed in the checks, another program), it is never cut to nothing;
// the move fails instead. Returns the name the placeholder is stored under.
void make_placeholder(uint8_t stored[11]) {
    // The driver opens a device where a new file is asked for; DOS without
    // it refuses the name as taken, and so does the move.
    uint8_t device[11];
    int handle = -1;
    errno = crt::e_exist;
    if (!plan.driver || !dos::names_device(target_name, device))
        handle = crt::open(placeholder_path, crt::o_wronly | crt::o_creat | crt::o_trunc | crt::o_excl, 0777);
    if (handle < 0) error(1, errno, "can't create `%s'", target_path);
    placeholder_made = true;
    file_status placeholder_status;
    if (handle_status(int16_t(handle), &placeholder_status) != 0) {
        crt::close(handle);
        relocation_failed(target_path, dos_reason());
    }
    crt::close(handle);
    const char* name = placeholder_status.name[0] ? placeholder_status.name : target_name;
    to_fcb_name(stored, name);
    // The handle's name stops at a blank inside the name ("NEW NAME" reads
    // "NEW"), where DOS without the driver keeps the blank.
    char cut[13];
    short_text(plan.placeholder_cut, cut);
    if (!plan.driver && std::strcmp(cut, name) == 0) std::memcpy(stored, plan.placeholder_cut, 11);
}

// The placeholder's entry, and the run of free entries for the kept name's
// slots and the new entry: the placeholder's own, or elsewhere in the
// parent, grown as the plan reckoned.
int find_placeholder(const uint8_t stored[11], slot_place run[]) {
    auto search_again = [&] {
        dos_block_free(plan.target_parent);
        plan.target_parent = path_status_record(target_parent_abs);
        if (!plan.target_parent) relocation_failed(target_parent_abs, errno);
        return find_by_pattern(plan.target_parent, stored, target_sector_buf, &target_sector);
    };
    int t = find_by_pattern(plan.target_parent, stored, target_sector_buf, &target_sector);
    // DOS grew the target's parent for the placeholder: asked again, the
    // parent has the new cluster among its extents.
    if (t == not_found) t = search_again();
    if (t < 0) relocation_failed(target_name, search_reason(t));
    for (unsigned growths = 0; plan.keep_name; ++growths) {
        uint32_t free_others;
        int found = find_free_run(plan.target_parent, plan.new_slots + 1, target_sector, t, run, free_others);
        if (found < 0) relocation_failed(target_parent_abs, crt::e_io);
        if (found) break;
        if (growths == max_growths) no_room_for_long_name();
        grow_target_parent(free_others);
        if ((t = search_again()) < 0) relocation_failed(target_name, search_reason(t));
    }
    // Only a source beside the target shares sectors with the placeholder:
    // it is searched again, in the sectors as they are now.
    if (record_cluster(*plan.source_parent) == record_cluster(*plan.target_parent)) {
        plan.source = find_source(plan.source_parent, source_sector_buf, &source_sector);
        if (plan.source < 0 || (plan.keep_name && !(found_has_name && same_long_names(found_name, plan.kept_name))))
            relocation_failed(source_name, search_reason(plan.source));
        plan.source_slot_count = slot_count;
        std::memcpy(plan.source_slots, slot_run, sizeof slot_run);
    }
    return t;
}

// A sector the edits reach that no search has read yet is read now.
edited_sector& sector_to_edit(uint32_t number, uint16_t device, const char* failure) {
    if (edited_sector* known = edited_at(number)) return *known;
    uint8_t contents[sector_bytes];
    if (sector_read(device, number, 1, contents) != 0) relocation_failed(failure, dos_reason());
    return edit(number, device, contents);
}

// The sectors a run of new entries covers, in order.
struct new_run {
    edited_sector* sectors[max_new_run_sectors];
    unsigned sector_count = 0;
    bool holds_placeholder = false;
};

// The edits, in the sectors' buffers: the new entry (the old one under the
// placeholder's name, with a new name's case bits) and the kept name's
// slots, ".." pointed at the new parent, the old entry and its slots deleted.
void edit_entries(edited_sector& s_sector, edited_sector& t_sector, edited_sector& d_sector, int t,
                  const slot_place run[], new_run& placed) {
    dos::dir_entry& source_entry = entry_in(s_sector, plan.source);
    dos::dir_entry& placeholder = entry_in(t_sector, t);
    dos::dir_entry made = placeholder;
    std::memcpy(reinterpret_cast<uint8_t*>(&made) + 11, reinterpret_cast<const uint8_t*>(&source_entry) + 11,
                entry_bytes - 11);
    constexpr uint8_t case_bits = vfat::case_lower_base | vfat::case_lower_extension;
    if (!plan.same_component)
        made.reserved[0] = uint8_t((source_entry.reserved[0] & ~case_bits) | (placeholder.reserved[0] & case_bits));

    if (plan.keep_name) {
        dos::long_name_slot slots[vfat::max_slots];
        unsigned count = vfat::make_slots(plan.kept_name, dos::short_name_checksum(made.name), slots);
        for (unsigned i = 0; i <= count; ++i) {
            edited_sector& sector = sector_to_edit(run[i].sector, plan.target_parent->device, target_name);
            if (placed.sector_count == 0 || placed.sectors[placed.sector_count - 1] != &sector)
                placed.sectors[placed.sector_count++] = &sector;
            if (run[i].sector == target_sector && run[i].index == t) placed.holds_placeholder = true;
        }
        if (!placed.holds_placeholder) placeholder.name[0] = dos::entry_deleted;
        for (unsigned i = 0; i < count; ++i)
            reinterpret_cast<dos::long_name_slot&>(entry_in(*edited_at(run[i].sector), run[i].index)) = slots[i];
        entry_in(*edited_at(run[count].sector), run[count].index) = made;
    } else {
        placeholder = made;
    }
    // ".." of a child of the root holds 0, on FAT32 too.
    uint32_t parent_cluster = is_root(plan.target_parent) ? 0 : record_cluster(*plan.target_parent);
    dos::set_entry_cluster(entry_in(d_sector, plan.dotdot), parent_cluster, fat_bits());

    // Long-name slots go with the old entry; left behind, a disk checker
    // reports them.
    uint8_t checksum = dos::short_name_checksum(source_entry.name);
    for (unsigned i = 0; i < plan.source_slot_count; ++i) {
        const slot_place& place = plan.source_slots[i];
        edited_sector& sector = sector_to_edit(place.sector, plan.source_parent->device, source_name);
        auto& slot = reinterpret_cast<dos::long_name_slot&>(entry_in(sector, place.index));
        if (slot.attribute == dos::attr_long_name && slot.checksum == checksum) slot.sequence = dos::entry_deleted;
    }
    source_entry.name[0] = dos::entry_deleted;
}

// The placeholder's own entry goes first when the new entry stands
// elsewhere; then the new slots, the new entry and ".."; after a barrier the
// old entry and its slots. A power cut may keep any part of what lies
// between two barriers, so slots spread over several sectors go one sector
// at a time: the new ones from the first, the old ones from the entry back,
// and a disk checker never meets a run of slots that lacks its first one. A
// sector shared by two of them goes at the first of its places.
void write_in_order(edited_sector& s_sector, edited_sector& t_sector, edited_sector& d_sector,
                    const new_run& placed) {
    edited_sector* order[max_edited];
    bool barrier_before[max_edited] = {};
    unsigned count = 0;
    auto place = [&](edited_sector* sector, bool barrier) {
        for (unsigned i = 0; i < count; ++i)
            if (order[i] == sector) return;
        barrier_before[count] = barrier && count > 0;
        order[count++] = sector;
    };
    if (plan.keep_name && !placed.holds_placeholder && &t_sector != placed.sectors[placed.sector_count - 1])
        place(&t_sector, false);
    for (unsigned i = 0; i < placed.sector_count; ++i) place(placed.sectors[i], i > 0);
    place(&t_sector, false);
    place(&d_sector, false);
    place(&s_sector, true);
    for (unsigned i = edited_count; i-- > 0;)
        if (&edited[i] != &s_sector) place(&edited[i], true);
    // Undo walks `edited` newest first, so lay it out in write order.
    static edited_sector written_order[max_edited];
    for (unsigned i = 0; i < count; ++i) std::memcpy(&written_order[i], order[i], sizeof(edited_sector));
    std::memcpy(edited, written_order, sizeof(edited_sector) * count);
    for (unsigned i = 0; i < count; ++i) {
        if (barrier_before[i]) dos::disk_barrier();
        // The sector must still hold what the search found there: anything
        // else was written by someone else, and this write would undo it.
        uint8_t now[sector_bytes];
        if (sector_read(edited[i].device, edited[i].number, 1, now) == 0) {
            if (std::memcmp(now, edited[i].original, sector_bytes) != 0) {
                char why[64];
                std::snprintf(why, sizeof why, "sector %lu changed under the move", (unsigned long)edited[i].number);
                write_failed(i, why);
            }
        } else if (i == 0) {
            write_failed(0);
        }
        // Past the first write a sector that cannot be read back is written
        // all the same: it held the search's bytes a moment ago, and an undo
        // would need the same failing disk.
        if (sector_write(edited[i].device, edited[i].number, 1, edited[i].data) != 0) write_failed(i);
    }
}

// The plan carried out: the placeholder, the searches that need it, the
// edits, the writes; each failure takes back what was made.
void apply_move() {
    uint8_t stored[11];
    make_placeholder(stored);
    slot_place run[vfat::max_slots + 1];
    int t = find_placeholder(stored, run);
    edited_count = 0;
    edited_sector& s_sector = edit(source_sector, plan.source_parent->device, source_sector_buf);
    edited_sector& t_sector = edit(target_sector, plan.target_parent->device, target_sector_buf);
    edited_sector& d_sector = edit(dotdot_sector, source_status->device, dotdot_sector_buf);
    new_run placed;
    edit_entries(s_sector, t_sector, d_sector, t, run, placed);
    write_in_order(s_sector, t_sector, d_sector, placed);
}

}  // namespace

void relocate_directory() {
    // A run starts from nothing made, also where one process moves again.
    placeholder_path = target_path;
    placeholder_made = false;
    fillers = nullptr;
    fillers_path = nullptr;
    filler_count = 0;
    plan_move();
    apply_move();
}
