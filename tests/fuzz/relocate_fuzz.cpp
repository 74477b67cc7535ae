// libFuzzer target: relok from its front through its checks to the engine,
// with words 0 and 1 as its operands. Parameter 0 fails the k-th absolute
// write (k = value % 8, 0 never), parameter 1 the k-th absolute read
// (value % 64).
//
// After each run the file is compared with the model sector by sector. A
// move edits directory entries only: every changed sector must belong to a
// directory the move names (the source's parent, the target's parent, the
// moved directory), walked both as the volume driver and as the status
// library walk it; besides that only the placeholder's creation may show,
// as a cluster the target's parent grew by and its FAT entries. A refused or
// failed move leaves no more than the placeholder's traces in the target's
// parent. Operands that are not plain 8.3 paths are judged against every
// directory of the tree instead; volumes whose layout the driver and the
// library derive differently are only held to the volume's bounds.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "mover/mover.hpp"
#include "volume_reader.hpp"

namespace {

// relok allocates its path strings for the life of its process; here they
// go back after every input.
constexpr unsigned kept_max = 64;
void* kept[kept_max];
unsigned kept_count;
bool keeping;

}  // namespace

extern "C" {
void* __real_malloc(size_t size);
void __real_free(void* block);

void* __wrap_malloc(size_t size) {
    void* block = __real_malloc(size);
    if (keeping && block && kept_count < kept_max) kept[kept_count++] = block;
    return block;
}

void __wrap_free(void* block) {
    for (unsigned i = 0; keeping && i < kept_count; ++i)
        if (kept[i] == block) {
            kept[i] = kept[--kept_count];
            break;
        }
    __real_free(block);
}
}

namespace {

using name11 = std::array<uint8_t, 11>;

struct operands {
    char program[6] = "relok";
    char source[256];
    char target[256];
};
operands run;

void move(void*) {
    char* argv[] = {run.program, run.source, run.target, nullptr};
    run_relok(3, argv);
}

// The components of an operand as relok's front leaves it (slashes, no
// trailing slash), when each is a plain 8.3 name on drive C: or the
// current drive (whose current directory is the root).
bool plain_path(std::string path, std::vector<name11>& components) {
    for (char& c : path)
        if (c == '\\') c = '/';
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    size_t at = 0;
    if (path.size() >= 2 && path[1] == ':') {
        if (path[0] != 'C' && path[0] != 'c') return false;
        at = 2;
    }
    if (at < path.size() && path[at] == '/') ++at;
    while (at < path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        name11 name;
        if (!fuzz::plain_component(path.data() + at, path.data() + end, name.data())) return false;
        components.push_back(name);
        at = end + 1;
    }
    return !components.empty();
}

// The directories that a path of directory names may lead to.
bool resolve(fuzz::volume_reader& reader, const std::vector<name11>& names, size_t count,
             std::vector<uint32_t>& directories) {
    directories = {fuzz::root_cluster};
    for (size_t i = 0; i < count && !directories.empty(); ++i) {
        std::vector<uint32_t> next;
        for (uint32_t d : directories) {
            fuzz::sector_set sectors;
            if (!reader.add_directory(d, sectors) || !reader.find_directories(sectors, names[i].data(), next))
                return false;
        }
        if (next.size() > 64) return false;
        directories = std::move(next);
    }
    return true;
}

bool add_all(fuzz::volume_reader& reader, const std::vector<uint32_t>& directories, fuzz::sector_set& out) {
    for (uint32_t d : directories)
        if (!reader.add_directory(d, out)) return false;
    return true;
}

// The sectors the move may write: all of them on success, the target's
// parent's on refusal or failure. False when they cannot be told.
bool named_sectors(fuzz::volume_reader& reader, fuzz::sector_set& all, fuzz::sector_set& target_side) {
    std::vector<name11> source, target;
    if (!plain_path(run.source, source) || !plain_path(run.target, target)) {
        if (!reader.add_tree(all)) return false;
        target_side = all;
        return true;
    }
    std::vector<uint32_t> source_parents, target_parents, moved;
    if (!resolve(reader, source, source.size() - 1, source_parents) ||
        !resolve(reader, target, target.size() - 1, target_parents))
        return false;
    fuzz::sector_set parent_sectors;
    if (!add_all(reader, source_parents, parent_sectors) ||
        !reader.find_directories(parent_sectors, source.back().data(), moved))
        return false;
    return add_all(reader, target_parents, target_side) && add_all(reader, source_parents, all) &&
           add_all(reader, moved, all) && add_all(reader, target_parents, all);
}

// FAT entries a byte of a FAT copy belongs to.
std::vector<uint32_t> entries_at(const fuzz::volume_view& v, uint32_t byte) {
    if (v.fat_bits == 32) return {byte / 4};
    if (v.fat_bits == 16) return {byte / 2};
    std::vector<uint32_t> out;
    for (uint32_t n = byte * 2 / 3 ? byte * 2 / 3 - 1 : 0; n <= byte * 2 / 3 + 1; ++n)
        if (n * 3 / 2 == byte || n * 3 / 2 + 1 == byte) out.push_back(n);
    return out;
}

void check_move(const fuzz::sparse_image& image, int status) {
    std::vector<uint32_t> changed = image.changed_sectors();
    uint32_t offset = image.volume_offset();
    fuzz::volume_view v = fuzz::view_volume(image.file_sector(offset), image.file_sectors() - offset);
    for (uint32_t s : changed)
        if (s < offset || s - offset >= v.total) fuzz::property_failed("file sector %u outside the volume changed", s);
    if (changed.empty()) return;
    if (image.machine().read_only) fuzz::property_failed("sector %u of a read-only drive changed", changed.front());
    if (!v.unambiguous) return;

    fuzz::model_source before_bytes(image);
    fuzz::file_source after_bytes(image);
    fuzz::volume_reader before(v, before_bytes), after(v, after_bytes);
    uint32_t fat_end = v.fat_start(v.fat_count);
    bool fsinfo = fuzz::kept_fsinfo(v, before_bytes);
    // No write failed: FSInfo's count must have followed.
    fuzz::expect_fat32_kept(image, changed, image.param(0) % 8 == 0 && image.file_sectors() - offset >= v.total);

    // Clusters the run took from the free ones, in the FAT the walks read.
    std::set<uint32_t> taken;
    uint32_t read_fat = v.read_fat();
    for (uint32_t s : changed) {
        uint32_t sector = s - offset;
        if (sector < v.fat_start(read_fat) || sector >= v.fat_start(read_fat + 1)) continue;
        for (uint32_t b = 0; b < fuzz::sector_bytes; ++b)
            for (uint32_t n : entries_at(v, (sector - v.fat_start(read_fat)) * fuzz::sector_bytes + b)) {
                uint32_t was, is;
                if (before.fat_entry(read_fat, n, was) && after.fat_entry(read_fat, n, is) && was == 0 && is != 0)
                    taken.insert(n);
            }
    }

    fuzz::sector_set all, target_side;
    if (!named_sectors(before, all, target_side)) return;
    const fuzz::sector_set& allowed = status == 0 ? all : target_side;
    for (uint32_t s : changed) {
        uint32_t sector = s - offset;
        // FSInfo's count and hint: judged by expect_fat32_kept.
        if (fsinfo && sector == v.fsinfo_sector) continue;
        if (sector < v.reserved) fuzz::property_failed("reserved sector %u changed (exit %d)", sector, status);
        if (sector < fat_end) {
            uint32_t copy = (sector - v.reserved) / v.sectors_per_fat;
            uint32_t base = (sector - v.reserved) % v.sectors_per_fat * fuzz::sector_bytes;
            const uint8_t* was_bytes = before_bytes.sector(sector);
            const uint8_t* is_bytes = after_bytes.sector(sector);
            for (uint32_t b = 0; b < fuzz::sector_bytes; ++b) {
                if (was_bytes[b] == is_bytes[b]) continue;
                bool explained = false;
                for (uint32_t n : entries_at(v, base + b)) {
                    uint32_t was, is;
                    if (!before.fat_entry(copy, n, was, true) || !after.fat_entry(copy, n, is, true) || was == is)
                        continue;
                    if (v.fat_bits == 32) {
                        was &= 0x0FFFFFFF;
                        is &= 0x0FFFFFFF;
                    }
                    // The placeholder's parent grew: the new cluster's entry and
                    // the link to it.
                    if (!taken.count(n) && !taken.count(is))
                        fuzz::property_failed("FAT entry %u of copy %u went from %X to %X (exit %d)", n, copy, was,
                                              is, status);
                    explained = true;
                }
                if (!explained) fuzz::property_failed("byte %u of FAT sector %u changed outside every entry", b, sector);
            }
            continue;
        }
        if (allowed.contains(sector)) continue;
        int64_t cluster = sector >= v.data_start ? (sector - v.data_start) / v.sectors_per_cluster + 2 : -1;
        if (cluster >= 0 && taken.count(uint32_t(cluster))) continue;
        // A free cluster that was only zeroed (a cluster taken, then given
        // back when the directory could not reach it).
        const uint8_t* is_bytes = after_bytes.sector(sector);
        uint32_t was = 1;
        bool zeros = is_bytes && std::all_of(is_bytes, is_bytes + fuzz::sector_bytes, [](uint8_t x) { return x == 0; });
        if (cluster >= 0 && before.fat_entry(0, uint32_t(cluster), was) && was == 0 && zeros) continue;
        fuzz::property_failed("sector %u changed, outside the directories that `%s' -> `%s' names (exit %d)", sector,
                              run.source, run.target, status);
    }
}

fuzz::sparse_image image;

void test(const uint8_t* data, size_t size) {
    if (!image.parse(data, size) || image.words().size() < 2) return;
    const std::string& source = image.words()[0];
    const std::string& target = image.words()[1];
    std::memset(&run.source, 0, sizeof run.source);
    std::memset(&run.target, 0, sizeof run.target);
    std::memcpy(run.source, source.data(), std::min(source.size(), sizeof run.source - 1));
    std::memcpy(run.target, target.data(), std::min(target.size(), sizeof run.target - 1));

    dos::fault_plan faults;
    faults.fail_absolute_write = image.param(0) % 8;
    faults.fail_absolute_read = image.param(1) % 64;
    if (!fuzz::boot_machine(image, run.program, faults)) return;
    fuzz::reset_library();
    source_parent = target_parent = source_parent_abs = target_parent_abs = nullptr;
    source_status = nullptr;

    keeping = true;
    int status = fuzz::run_until_exit(move, nullptr, true);
    keeping = false;
    while (kept_count > 0) __real_free(kept[--kept_count]);
    source_parent = target_parent = source_parent_abs = target_parent_abs = nullptr;
    dos::shut_down();

    // 0 moved, 1 refused or failed, 32 out of memory; relok never returns.
    if (status != 0 && status != 1 && status != 32)
        fuzz::property_failed("relok ended with %d for `%s' -> `%s'", status, run.source, run.target);
    check_move(image, status);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    test(data, size);
    // What the input took goes back: libFuzzer takes an imbalance for a leak.
    image.clear();
    return 0;
}
