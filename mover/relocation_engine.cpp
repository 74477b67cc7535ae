// The move itself: a placeholder file at the target lets DOS find room for
// the new entry; the source's entry data is copied over it, the moved
// directory's ".." is pointed at the new parent and the old entry deleted.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filestatus/diagnostics.hpp"
#include "filestatus/open_file_status.hpp"
#include "mover/mover.hpp"
#include "platform/c_runtime.hpp"
#include "platform/dos_services.hpp"
#include "platform/fat_format.hpp"

namespace {

constexpr unsigned sector_bytes = dos::sector_size;
constexpr int not_found = -1;
constexpr int unreadable = -2;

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

// A sector the move edits: what it held when read, and what it will hold.
struct edited_sector {
    uint32_t number;
    uint16_t device;
    uint8_t original[sector_bytes];
    uint8_t data[sector_bytes];
};
constexpr unsigned max_edited = 3 + max_slots;
edited_sector edited[max_edited];
unsigned edited_count;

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

dos::dir_entry& entry_in(edited_sector& sector, int index) {
    return reinterpret_cast<dos::dir_entry*>(sector.data)[index];
}

void note_slots(const uint8_t* buffer, uint32_t sector, int from, int to) {
    for (int i = from; i < to; ++i) {
        const auto& e = reinterpret_cast<const dos::dir_entry*>(buffer)[i];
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

int search(const file_status* directory, const char* name, uint8_t* buffer, uint32_t* sector, const char* failure) {
    int index = find_dir_entry(directory, name, buffer, sector);
    if (index < 0) relocation_failed(failure);
    return index;
}

// `why`: what was found on the disk, when it was not the write that failed.
[[noreturn]] void write_failed(unsigned written, const char* why = nullptr) {
    // Put back what was written, newest first, so the tree is as it was.
    bool undone = true;
    while (written-- > 0)
        undone &= sector_write(edited[written].device, edited[written].number, 1, edited[written].original) == 0;
    crt::unlink(target_path);
    if (why)
        error(0, 0, "drive %c: needs a disk check: %s", 'A' + source_status->device, why);
    else
        error(0, 0, "MY_RELOK FAILED on `%s'", target_path);
    if (!undone) error(0, 0, "drive %c: needs a disk check: the move is half done", 'A' + source_status->device);
    std::exit(1);
}

// Before the placeholder exists nothing is to be taken back, and nothing may
// be unlinked: a target that a failed read passed for absent may be a file.
[[noreturn]] void refused_before_writing(const char* text) {
    error(1, 0, "MY_RELOK FAILED on `%s'", text);
    std::exit(1);
}

// Each directory the move edits must be one directory's own chain: where a
// file or a second entry reaches it too, or the FAT calls it free, an edit
// lands in other data, or a cluster is handed out from under it.
void vet_directory(const file_status* directory, const char* path) {
    char finding[256];
    dos::result<bool> safe = dos::check_directory_chain(uint8_t(directory->device), directory->inode, finding,
                                                        sizeof finding);
    if (!safe) refused_before_writing(path);
    if (!safe.value) {
        error(1, 0, "drive %c: needs a disk check: %s", 'A' + directory->device, finding);
        std::exit(1);
    }
}

file_status* parent_record(const char* path) {
    file_status* record = path_status_record(path);
    if (!record) refused_before_writing(path);
    return record;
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
        const uint8_t* e = buffer + i * sizeof(dos::dir_entry);
        if (e[0] == dos::entry_free) return i;
        if (e[0] == dos::entry_deleted) continue;
        bool match = true;
        for (int k = 0; k < 11 && match; ++k) {
            uint8_t stored = k == 0 && e[0] == dos::entry_e5_escape ? dos::entry_deleted : e[k];
            match = pattern[k] == '?' || pattern[k] == stored;
        }
        if (match) return i;
    }
    return -1;
}

int find_dir_entry(const file_status* directory, const char* name, uint8_t* buffer, uint32_t* sector) {
    *sector = 0;
    slot_count = 0;
    uint8_t pattern[11];
    to_fcb_name(pattern, name);
    for (;;) {
        int read = next_dir_sector(directory, buffer, sector);
        if (read == 0) return not_found;
        if (read < 0) return unreadable;
        int index = match_in_sector(buffer, pattern);
        note_slots(buffer, *sector, 0, index < 0 ? int(dos::entries_per_sector) : index);
        if (index < 0) continue;
        if (buffer[index * sizeof(dos::dir_entry)] == dos::entry_free) return not_found;
        return index;
    }
}

void relocation_failed(const char* text) {
    crt::unlink(target_path);
    error(1, 0, "MY_RELOK FAILED on `%s'", text);
    std::exit(1);
}

void relocate_directory() {
    // The three directories the move edits are vetted before its first
    // write, the placeholder.
    file_status* source_parent_status = parent_record(source_parent_abs);
    file_status* target_parent_status = parent_record(target_parent_abs);
    vet_directory(source_status, source_path);
    vet_directory(source_parent_status, source_parent_abs);
    vet_directory(target_parent_status, target_parent_abs);

    // Exclusive as well: should anything stand at the target after all (a
    // read that failed in the checks, another program), it is never cut to
    // nothing; the move fails instead.
    int handle = crt::open(target_path, crt::o_wronly | crt::o_creat | crt::o_trunc | crt::o_excl, 0777);
    if (handle < 0) error(1, 0, "can't create `%s'", target_path);
    file_status placeholder_status;
    if (handle_status(int16_t(handle), &placeholder_status) != 0) {
        crt::close(handle);
        relocation_failed(target_path);
    }
    crt::close(handle);

    // Every search comes before any write.
    const char* stored_source = source_status->name[0] ? source_status->name : source_name;
    int s = search(source_parent_status, stored_source, source_sector_buf, &source_sector, source_name);
    slot_place source_slots[max_slots];
    unsigned source_slot_count = slot_count;
    std::memcpy(source_slots, slot_run, sizeof slot_run);
    const char* stored_target = placeholder_status.name[0] ? placeholder_status.name : target_name;
    int t = find_dir_entry(target_parent_status, stored_target, target_sector_buf, &target_sector);
    if (t == not_found) {
        // DOS grew the target's parent for the placeholder: asked again, the
        // parent has the new cluster among its extents.
        dos_block_free(target_parent_status);
        target_parent_status = path_status_record(target_parent_abs);
        if (!target_parent_status) relocation_failed(target_parent_abs);
        t = search(target_parent_status, stored_target, target_sector_buf, &target_sector, target_name);
    }
    if (t < 0) relocation_failed(target_name);
    int d = search(source_status, "..", dotdot_sector_buf, &dotdot_sector, source_path);

    edited_count = 0;
    edited_sector& s_sector = edit(source_sector, source_parent_status->device, source_sector_buf);
    edited_sector& t_sector = edit(target_sector, target_parent_status->device, target_sector_buf);
    edited_sector& d_sector = edit(dotdot_sector, source_status->device, dotdot_sector_buf);
    dos::dir_entry& source_entry = entry_in(s_sector, s);
    dos::dir_entry& placeholder = entry_in(t_sector, t);
    dos::dir_entry& dotdot = entry_in(d_sector, d);

    placeholder.attribute = source_entry.attribute;
    placeholder.time = source_entry.time;
    placeholder.date = source_entry.date;
    placeholder.first_cluster = source_entry.first_cluster;
    placeholder.size = source_entry.size;
    uint16_t parent_cluster = target_parent_status->inode;
    dotdot.first_cluster = parent_cluster >= 2 ? parent_cluster : 0;

    // Long-name slots written by other systems go with the old entry; left
    // behind, a disk checker reports them.
    uint8_t checksum = dos::short_name_checksum(source_entry.name);
    for (unsigned i = 0; i < source_slot_count; ++i) {
        const slot_place& place = source_slots[i];
        edited_sector* sector = nullptr;
        for (unsigned k = 0; k < edited_count && !sector; ++k)
            if (edited[k].number == place.sector) sector = &edited[k];
        if (!sector) {
            uint8_t contents[sector_bytes];
            if (sector_read(source_parent_status->device, place.sector, 1, contents) != 0)
                relocation_failed(source_name);
            sector = &edit(place.sector, source_parent_status->device, contents);
        }
        auto& slot = reinterpret_cast<dos::long_name_slot&>(entry_in(*sector, place.index));
        if (slot.attribute == dos::attr_long_name && slot.checksum == checksum) slot.sequence = dos::entry_deleted;
    }
    source_entry.name[0] = dos::entry_deleted;

    // The new entry first, then "..", then the old entry's long-name slots
    // and the old entry itself: at every moment the directory has an entry,
    // no slot is left without its entry, and each write is on the disk
    // before the next is made. A sector shared by two of them goes at the
    // first of its places.
    edited_sector* order[max_edited];
    unsigned count = 0;
    auto place = [&](edited_sector* sector) {
        for (unsigned i = 0; i < count; ++i)
            if (order[i] == sector) return;
        order[count++] = sector;
    };
    place(&t_sector);
    place(&d_sector);
    for (unsigned i = 0; i < edited_count; ++i)
        if (&edited[i] != &s_sector) place(&edited[i]);
    place(&s_sector);
    // Undo walks `edited` newest first, so lay it out in write order.
    edited_sector written_order[max_edited];
    for (unsigned i = 0; i < count; ++i) std::memcpy(&written_order[i], order[i], sizeof(edited_sector));
    std::memcpy(edited, written_order, sizeof(edited_sector) * count);
    for (unsigned i = 0; i < count; ++i) {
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
