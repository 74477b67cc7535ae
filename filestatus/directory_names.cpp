// The names of the directories that the walk searches, for programs that
// let it keep what it reads: the entries of a directory are read once, as
// far as its searches go, and its short names and its long names, folded as
// a component is folded, lead to the first entry that answers to them.
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "filestatus/status_core.hpp"
#include "platform/resolver.hpp"
#include "platform/vfat.hpp"

namespace {
// What the tables may hold together: the directories searched longest ago
// go, whole, to make room. Lists of paths mostly go through a directory at a
// time, and in any order a few hundred directories of a hundred names fit;
// the largest directory FAT allows (65,536 entries, 3.5 MiB at worst) is
// kept alone.
constexpr size_t budget = size_t(2) << 20;

// A table cell: the entry's number + 1, this bit for its long name; 0: empty.
constexpr uint32_t by_long_bit = 0x80000000u;
constexpr uint32_t none = ~0u;

struct directory_names {
    // Which directory, as kept searches know it: a chain tells itself from
    // another by where it begins, its extents and its sectors.
    uint32_t first_sector = 0, sectors = 0;
    uint16_t drive = 0, extent_count = 0;
    uint64_t used = 0;
    size_t counted = 0;  // what the budget counts of it
    bool index_file = false;
    bool complete = false;  // read to its end mark or to the end of its sectors
    chunk_cursor at;        // where reading goes on
    dos::vfat::name_reader reader;
    std::vector<dos::dir_entry> entries;  // the short entries, in directory order
    // Entry k's long name, folded: units[name_start[k]] up to name_start[k + 1].
    std::vector<uint32_t> name_start;
    std::vector<char16_t> units;
    std::vector<uint32_t> table;

    size_t bytes() const {
        return sizeof *this + entries.capacity() * sizeof(dos::dir_entry) + name_start.capacity() * sizeof(uint32_t) +
               units.capacity() * sizeof(char16_t) + table.capacity() * sizeof(uint32_t);
    }
    bool is(const file_status& directory, uint16_t drive_number) const {
        return drive == drive_number && first_sector == extent_at(directory, 0).first_sector &&
               extent_count == directory.extent_count && sectors == directory.sectors;
    }
    const uint8_t* short_name(uint32_t k) const { return reinterpret_cast<const uint8_t*>(&entries[k]); }
};

uint32_t mixed(uint32_t h) {
    h ^= h >> 16;
    h *= 0x7FEB352Du;
    h ^= h >> 15;
    return h;
}

uint32_t short_hash(const uint8_t name[11]) {
    uint32_t h = 0x811C9DC5u;
    for (int i = 0; i < 11; ++i) h = (h ^ name[i]) * 0x01000193u;
    return mixed(h);
}

uint32_t long_hash(const char16_t* units, unsigned length) {
    uint32_t h = 0x9E3779B9u ^ length;
    for (unsigned i = 0; i < length; ++i) h = (h ^ units[i]) * 0x01000193u;
    return mixed(h);
}

uint32_t find_short(const directory_names& d, const uint8_t name[11]) {
    auto mask = uint32_t(d.table.size() - 1);
    for (uint32_t at = short_hash(name) & mask;; at = (at + 1) & mask) {
        uint32_t cell = d.table[at];
        if (cell == 0) return none;
        if (!(cell & by_long_bit) && std::memcmp(d.short_name(cell - 1), name, 11) == 0) return cell - 1;
    }
}

uint32_t find_long(const directory_names& d, const char16_t* units, unsigned length) {
    auto mask = uint32_t(d.table.size() - 1);
    for (uint32_t at = long_hash(units, length) & mask;; at = (at + 1) & mask) {
        uint32_t cell = d.table[at];
        if (cell == 0) return none;
        if (!(cell & by_long_bit)) continue;
        uint32_t k = (cell & ~by_long_bit) - 1;
        uint32_t start = d.name_start[k];
        if (d.name_start[k + 1] - start == length &&
            std::memcmp(&d.units[start], units, length * sizeof(char16_t)) == 0)
            return k;
    }
}

void put(directory_names& d, uint32_t hash, uint32_t cell) {
    auto mask = uint32_t(d.table.size() - 1);
    uint32_t at = hash & mask;
    while (d.table[at] != 0) at = (at + 1) & mask;
    d.table[at] = cell;
}

// Entry k's names, unless an earlier entry holds them.
void put_names(directory_names& d, uint32_t k) {
    const uint8_t* name = d.short_name(k);
    if (find_short(d, name) == none) put(d, short_hash(name), k + 1);
    uint32_t start = d.name_start[k], length = d.name_start[k + 1] - start;
    if (length && find_long(d, &d.units[start], length) == none)
        put(d, long_hash(&d.units[start], length), (k + 1) | by_long_bit);
}

// At most half the cells in use, two names an entry.
void make_room(directory_names& d) {
    size_t cells = d.table.size();
    while (cells < 4 * d.entries.size() + 8) cells *= 2;
    if (cells == d.table.size()) return;
    d.table.assign(cells, 0);
    for (uint32_t k = 0; k + 1 < d.name_start.size(); ++k) put_names(d, k);
}

// The directory's next chunk, through the walk's own reads; false when it
// could not be read.
bool read_on(directory_names& d) {
    uint16_t count = 0;
    bool failed = false;
    const dos::dir_entry* e = directory_chunk(d.at, count, failed);
    if (!e) {
        d.complete = !failed;
        return !failed;
    }
    char16_t folded[dos::vfat::max_name_units];
    for (const dos::dir_entry* end = e + count; e < end; ++e) {
        if (is_index_entry(*e)) d.index_file = true;
        dos::vfat::name_reader::kind kind = d.reader.feed(*e);
        if (kind == dos::vfat::name_reader::kind::free_end) {
            d.complete = true;
            break;
        }
        if (kind != dos::vfat::name_reader::kind::short_entry) continue;
        d.entries.push_back(*e);
        if (const dos::vfat::long_name* name = d.reader.name()) {
            unsigned length = dos::vfat::fold_name(*name, folded);
            d.units.insert(d.units.end(), folded, folded + length);
        }
        d.name_start.push_back(uint32_t(d.units.size()));
        make_room(d);
        put_names(d, uint32_t(d.entries.size() - 1));
    }
    if (d.complete) {
        d.entries.shrink_to_fit();
        d.name_start.shrink_to_fit();
        d.units.shrink_to_fit();
    }
    return true;
}

// By drive and first sector.
std::unordered_map<uint64_t, std::unique_ptr<directory_names>> known;
size_t known_bytes;
uint64_t search_clock;

uint64_t key_of(uint16_t drive, uint32_t first_sector) { return uint64_t(drive) << 32 | first_sector; }

void drop(std::unordered_map<uint64_t, std::unique_ptr<directory_names>>::iterator at) {
    known_bytes -= at->second->counted;
    known.erase(at);
}

directory_names& names_of(const file_status& directory) {
    uint16_t drive = current_drive_info->drive;
    uint64_t key = key_of(drive, extent_at(directory, 0).first_sector);
    auto at = known.find(key);
    if (at != known.end() && !at->second->is(directory, drive)) {
        drop(at);
        at = known.end();
    }
    if (at == known.end()) {
        auto d = std::make_unique<directory_names>();
        d->first_sector = extent_at(directory, 0).first_sector;
        d->sectors = directory.sectors;
        d->drive = drive;
        d->extent_count = directory.extent_count;
        d->name_start.push_back(0);
        d->table.assign(8, 0);
        at = known.emplace(key, std::move(d)).first;
    }
    at->second->used = ++search_clock;
    return *at->second;
}

// What a directory has grown by counts against the budget; the others,
// searched longest ago first, make room.
void count(directory_names& d) {
    known_bytes += d.bytes() - d.counted;
    d.counted = d.bytes();
    while (known_bytes > budget && known.size() > 1) {
        auto oldest = known.end();
        for (auto i = known.begin(); i != known.end(); ++i)
            if (i->second.get() != &d && (oldest == known.end() || i->second->used < oldest->second->used)) oldest = i;
        drop(oldest);
    }
}

uint32_t answering(const directory_names& d, const dos::resolve::component_search& search, bool& by_long) {
    uint32_t by_short = none, by_long_name = none;
    if (const uint8_t* name = search.short_form()) by_short = find_short(d, name);
    if (const dos::vfat::folded_text* text = search.folded())
        if (text->length) by_long_name = find_long(d, text->units, text->length);
    // The first entry that answers by either name; by its short name when
    // both are the same entry's.
    by_long = by_long_name < by_short;
    return by_long ? by_long_name : by_short;
}
}  // namespace

bool indexed_search(const dos::resolve::component_search& search, bool searching, bool want_index,
                    indexed_answer& out) {
    if (!walk_keeps_sectors()) return false;
    directory_names& d = names_of(*walk_record);
    out = {};
    bool by_long = false;
    uint32_t k = searching ? answering(d, search, by_long) : none;
    // Read on as far as a pass would: to the entry, or to the index file.
    while (!d.complete && ((searching && k == none) || (want_index && !d.index_file))) {
        if (!read_on(d)) {
            out.damaged = true;
            break;
        }
        if (searching && k == none) k = answering(d, search, by_long);
    }
    count(d);
    out.index_file = d.index_file;
    if (k == none) return true;
    out.entry = &d.entries[k];
    out.by_long = by_long;
    return true;
}

void forget_directory_names(int drive) {
    for (auto at = known.begin(); at != known.end();)
        if (drive < 0 || at->second->drive == drive)
            at = (known_bytes -= at->second->counted, known.erase(at));
        else
            ++at;
}
