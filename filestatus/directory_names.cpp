// The names of the directories that the walk searches, for programs that
// let it keep what it reads: a directory is read once to its end mark, and
// its short names and its long names, folded as a component is folded,
// lead to the first entry that answers to them.
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "filestatus/status_core.hpp"
#include "platform/resolver.hpp"
#include "platform/vfat.hpp"

namespace {
// What the tables may hold together: the directories searched longest ago
// go, whole, to make room. The largest directory FAT allows (65,536
// entries, 3.5 MiB at worst) fits alone.
constexpr size_t budget = size_t(4) << 20;

// A table cell: the entry's number + 1, this bit for its long name; 0: empty.
constexpr uint32_t by_long_bit = 0x80000000u;
constexpr uint32_t none = ~0u;

struct directory_names {
    // Which directory, as kept searches know it: a chain tells itself from
    // another by where it begins, its extents and its sectors.
    uint32_t first_sector = 0, sectors = 0;
    uint16_t drive = 0, extent_count = 0;
    uint64_t used = 0;
    bool index_file = false;
    bool complete = false;  // read to its end mark or to the end of its sectors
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

// The directory of the walk's record, read through the walk's own reads. A
// name already in the table keeps the entry that came first.
std::unique_ptr<directory_names> read_names(const file_status& directory) {
    auto d = std::make_unique<directory_names>();
    d->first_sector = extent_at(directory, 0).first_sector;
    d->sectors = directory.sectors;
    d->drive = current_drive_info->drive;
    d->extent_count = directory.extent_count;
    d->name_start.push_back(0);
    dos::vfat::name_reader reader;
    char16_t folded[dos::vfat::max_name_units];
    uint16_t count = 0;
    bool failed = false, ended = false;
    for (const dos::dir_entry* e = directory_chunk(true, count, failed); e && !ended;
         e = directory_chunk(false, count, failed)) {
        for (const dos::dir_entry* end = e + count; e < end; ++e) {
            if (is_index_entry(*e)) d->index_file = true;
            dos::vfat::name_reader::kind kind = reader.feed(*e);
            if (kind == dos::vfat::name_reader::kind::free_end) {
                ended = true;
                break;
            }
            if (kind != dos::vfat::name_reader::kind::short_entry) continue;
            d->entries.push_back(*e);
            if (const dos::vfat::long_name* name = reader.name()) {
                unsigned length = dos::vfat::fold_name(*name, folded);
                d->units.insert(d->units.end(), folded, folded + length);
            }
            d->name_start.push_back(uint32_t(d->units.size()));
        }
    }
    d->complete = ended || !failed;

    size_t keys = d->entries.size() + 1;
    for (size_t k = 0; k < d->entries.size(); ++k) keys += d->name_start[k + 1] != d->name_start[k];
    size_t cells = 8;
    while (cells < 2 * keys) cells *= 2;
    d->table.assign(cells, 0);
    for (uint32_t k = 0; k < d->entries.size(); ++k) {
        const uint8_t* name = d->short_name(k);
        if (find_short(*d, name) == none) put(*d, short_hash(name), k + 1);
        uint32_t start = d->name_start[k], length = d->name_start[k + 1] - start;
        if (length && find_long(*d, &d->units[start], length) == none)
            put(*d, long_hash(&d->units[start], length), (k + 1) | by_long_bit);
    }
    d->entries.shrink_to_fit();
    d->name_start.shrink_to_fit();
    d->units.shrink_to_fit();
    return d;
}

// By drive and first sector.
std::unordered_map<uint64_t, std::unique_ptr<directory_names>> known;
size_t known_bytes;
uint64_t search_clock;
// A directory that could not be read to its end answers the search that
// read it, and is read again by the next.
std::unique_ptr<directory_names> partial;

uint64_t key_of(uint16_t drive, uint32_t first_sector) { return uint64_t(drive) << 32 | first_sector; }

void drop(std::unordered_map<uint64_t, std::unique_ptr<directory_names>>::iterator at) {
    known_bytes -= at->second->bytes();
    known.erase(at);
}

const directory_names* names_of(const file_status& directory) {
    uint16_t drive = current_drive_info->drive;
    uint64_t key = key_of(drive, extent_at(directory, 0).first_sector);
    auto at = known.find(key);
    if (at != known.end()) {
        if (at->second->is(directory, drive)) {
            at->second->used = ++search_clock;
            return at->second.get();
        }
        drop(at);
    }
    std::unique_ptr<directory_names> d = read_names(directory);
    if (!d->complete) {
        partial = std::move(d);
        return partial.get();
    }
    d->used = ++search_clock;
    size_t size = d->bytes();
    while (!known.empty() && known_bytes + size > budget) {
        auto oldest = known.begin();
        for (auto i = known.begin(); i != known.end(); ++i)
            if (i->second->used < oldest->second->used) oldest = i;
        drop(oldest);
    }
    known_bytes += size;
    return (known[key] = std::move(d)).get();
}
}  // namespace

bool indexed_search(const dos::resolve::component_search& search, bool searching, indexed_answer& out) {
    if (!walk_keeps_sectors()) return false;
    const directory_names& d = *names_of(*walk_record);
    out = {};
    out.index_file = d.index_file;
    out.damaged = !d.complete;
    if (!searching) return true;
    // The first entry that answers by either name; by its short name when
    // both are the same entry's.
    uint32_t by_short = none, by_long = none;
    if (const uint8_t* name = search.short_form()) by_short = find_short(d, name);
    if (const dos::vfat::folded_text* text = search.folded())
        if (text->length) by_long = find_long(d, text->units, text->length);
    uint32_t k = by_short < by_long ? by_short : by_long;
    if (k == none) return true;
    out.entry = &d.entries[k];
    out.by_long = k != by_short;
    return true;
}

void forget_directory_names(int drive) {
    partial.reset();
    for (auto at = known.begin(); at != known.end();)
        if (drive < 0 || at->second->drive == drive)
            at = (known_bytes -= at->second->bytes(), known.erase(at));
        else
            ++at;
}
