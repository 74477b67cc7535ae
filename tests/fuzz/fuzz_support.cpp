#include "fuzz_support.hpp"

#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filestatus/status_core.hpp"
#include "volume_reader.hpp"

// Present in sanitizer builds only.
extern "C" {
void __lsan_disable() __attribute__((weak));
void __lsan_enable() __attribute__((weak));
}

namespace {
std::jmp_buf* exit_jump = nullptr;
int exit_status = 0;
}  // namespace

// The code under test ends the process on refusal and on exhausted memory;
// inside run_until_exit that end comes back to the caller instead.
extern "C" {
[[noreturn]] void __real_exit(int status);
[[noreturn]] void __real__exit(int status);

[[noreturn]] void __wrap_exit(int status) {
    if (std::jmp_buf* jump = exit_jump) {
        exit_jump = nullptr;
        exit_status = status;
        std::longjmp(*jump, 1);
    }
    __real_exit(status);
}

[[noreturn]] void __wrap__exit(int status) {
    if (std::jmp_buf* jump = exit_jump) {
        exit_jump = nullptr;
        exit_status = status;
        std::longjmp(*jump, 1);
    }
    __real__exit(status);
}
}

namespace fuzz {

bool boot_machine(sparse_image& image, const char* program, const dos::fault_plan& faults, bool long_names) {
    std::string path = image.materialise();
    if (path.empty()) return false;
    const machine_choice& m = image.machine();
    dos::machine_config config;
    dos::drive_config drive;
    drive.image = path;
    drive.partition = image.partition_passed();
    drive.offset = image.offset_passed();
    drive.read_only = m.read_only;
    drive.removable = m.removable;
    config.drives[2] = drive;
    config.major = m.major;
    config.minor = m.minor;
    config.memory_bytes = m.memory_bytes;
    config.program = program;
    config.long_names = long_names;
    config.faults = faults;
    config.faults.clock = dos::fixed_clock{2024, 2, 29, 12, 34, 56};
    return dos::boot(config).empty();
}

void reset_library() {
    for (drive_info*& d : drive_table) d = nullptr;
    current_drive_info = nullptr;
    dos_version_word = 0;
}

namespace {
int run_jumping_back(void (*body)(void*), void* context) {
    std::jmp_buf jump;
    if (setjmp(jump) != 0) return exit_status;
    exit_jump = &jump;
    body(context);
    exit_jump = nullptr;
    return -1;
}
}  // namespace

int run_until_exit(void (*body)(void*), void* context, bool machine_may_stop) {
    bool quiet = machine_may_stop && __lsan_disable && __lsan_enable;
    if (quiet) __lsan_disable();
    int status = run_jumping_back(body, context);
    if (quiet) __lsan_enable();
    return status;
}

void property_failed(const char* format, ...) {
    std::fprintf(stderr, "fuzz property failed: ");
    va_list values;
    va_start(values, format);
    std::vfprintf(stderr, format, values);
    va_end(values);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::abort();
}

void run_reader(sparse_image& image, void (*body)(void*), void* context, const char* what, bool long_names) {
    if (!boot_machine(image, "dosstat", {}, long_names)) return;
    reset_library();
    int status = run_until_exit(body, context);
    if (status != -1 && status != 32) property_failed("%s ended the process with %d", what, status);
    dos::shut_down();
    expect_unchanged(image);
}

void expect_unchanged(const sparse_image& image) {
    std::vector<uint32_t> changed = image.changed_sectors();
    if (!changed.empty())
        property_failed("%zu sectors of the file changed, the first %u, where nothing may be written", changed.size(),
                        changed.front());
}

namespace {
uint32_t get32(const uint8_t* p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16) | uint32_t(p[3]) << 24; }

// Free entries of the active FAT among clusters [2, limit), one FAT sector.
uint32_t free_in(const volume_view& v, const uint8_t* bytes, uint64_t first_cluster) {
    uint32_t free = 0;
    for (unsigned i = 0; i < sector_bytes / 4; ++i) {
        uint64_t c = first_cluster + i;
        if (c >= 2 && c < v.cluster_limit && (get32(bytes + i * 4) & 0x0FFFFFFF) == 0) ++free;
    }
    return free;
}
}  // namespace

bool kept_fsinfo(const volume_view& v, sector_source& before) {
    if (v.fat_bits != 32 || v.fsinfo_sector == 0 || v.fsinfo_sector >= v.reserved) return false;
    const uint8_t* f = before.sector(v.fsinfo_sector);
    return f && get32(f) == 0x41615252 && get32(f + 0x1E4) == 0x61417272 && get32(f + 0x1FC) == 0xAA550000;
}

void expect_writes_in_volume(const sparse_image& image, const std::vector<uint32_t>& changed) {
    if (changed.empty()) return;
    uint32_t offset = image.volume_offset();
    model_source before(image);
    file_source after(image);
    volume_view v = view_volume(image.file_sector(offset), image.file_sectors() - offset);
    uint32_t reserved = v.reserved ? v.reserved : 1;
    bool fsinfo = kept_fsinfo(v, before);
    for (uint32_t s : changed) {
        if (s < offset) property_failed("sector %u in front of the volume changed", s);
        if (s - offset >= v.total) property_failed("sector %u past the volume's %u sectors changed", s - offset, v.total);
        if (s - offset < reserved && !(fsinfo && s - offset == v.fsinfo_sector))
            property_failed("reserved sector %u changed", s - offset);
    }
    expect_fat32_kept(image, changed, image.file_sectors() - offset >= v.total);
    if (image.file_sectors() - offset < v.total || v.fat_count < 2) return;
    if (v.fat_bits == 32 && !v.mirrored) return;
    uint32_t fat_end = v.reserved + v.fat_count * v.sectors_per_fat;
    std::vector<const uint8_t*> was(v.fat_count), is(v.fat_count);
    for (uint32_t s : changed) {
        uint32_t sector = s - offset;
        if (sector < v.reserved || sector >= fat_end) continue;
        uint32_t index = (sector - v.reserved) % v.sectors_per_fat;
        for (uint32_t copy = 0; copy < v.fat_count; ++copy) {
            was[copy] = before.sector(v.fat_start(copy) + index);
            is[copy] = after.sector(v.fat_start(copy) + index);
            if (!was[copy] || !is[copy]) return;
        }
        for (unsigned b = 0; b < sector_bytes; ++b) {
            bool agreed = true, agree = true;
            for (uint32_t copy = 1; copy < v.fat_count; ++copy) {
                agreed &= was[copy][b] == was[0][b];
                agree &= is[copy][b] == is[0][b];
            }
            if (agreed && !agree)
                property_failed("FAT copies that agreed now differ in byte %u of FAT sector %u", b, index);
        }
    }
}

void expect_fat32_kept(const sparse_image& image, const std::vector<uint32_t>& changed, bool writes_done) {
    uint32_t offset = image.volume_offset();
    volume_view v = view_volume(image.file_sector(offset), image.file_sectors() - offset);
    if (changed.empty() || v.fat_bits != 32 || !v.usable) return;
    model_source before(image);
    file_source after(image);
    uint64_t fat_end = v.reserved + uint64_t(v.fat_count) * v.sectors_per_fat;
    uint64_t active_start = v.fat_start(v.active_fat), active_end = active_start + v.sectors_per_fat;
    bool fsinfo = kept_fsinfo(v, before);
    int64_t free_change = 0;
    for (uint32_t s : changed) {
        if (s < offset) continue;
        uint32_t sector = s - offset;
        const uint8_t* was = before.sector(sector);
        const uint8_t* is = after.sector(sector);
        if (!was || !is) continue;
        if (fsinfo && sector == v.fsinfo_sector) {
            for (unsigned b = 0; b < sector_bytes; ++b)
                if (was[b] != is[b] && (b < 0x1E8 || b >= 0x1F0))
                    property_failed("byte %03X of FSInfo changed, not its count or hint", b);
            continue;
        }
        if (sector < v.reserved || sector >= fat_end) continue;
        uint32_t copy = (sector - v.reserved) / v.sectors_per_fat;
        uint64_t first_cluster = uint64_t((sector - v.reserved) % v.sectors_per_fat) * (sector_bytes / 4);
        if (!v.mirrored && copy != v.active_fat)
            property_failed("sector %u of FAT %u changed while FAT %u alone is in use", sector, copy, v.active_fat);
        for (unsigned i = 0; i < sector_bytes / 4; ++i) {
            uint32_t a = get32(was + i * 4), b = get32(is + i * 4);
            if (a == b) continue;
            uint64_t cluster = first_cluster + i;
            if (cluster < 2)
                property_failed("FAT entry %u of copy %u went from %08X to %08X", unsigned(cluster), copy, a, b);
            if ((a ^ b) & 0xF0000000)
                property_failed("the top 4 bits of FAT entry %u of copy %u went from %08X to %08X",
                                unsigned(cluster), copy, a, b);
        }
        if (sector >= active_start && sector < active_end)
            free_change += int64_t(free_in(v, is, first_cluster)) - int64_t(free_in(v, was, first_cluster));
    }
    if (!fsinfo || !writes_done) return;
    // The free count before the run, counted over the sectors the model set.
    uint32_t count_before = get32(before.sector(v.fsinfo_sector) + 0x1E8);
    const uint8_t* now = after.sector(v.fsinfo_sector);
    if (!now) return;
    uint32_t count_after = get32(now + 0x1E8);
    if (count_before == 0xFFFFFFFF) {
        if (count_after != 0xFFFFFFFF) property_failed("an unknown free count became %u", count_after);
        return;
    }
    uint64_t clusters = v.cluster_limit - 2, used = 0;
    uint64_t last_sector = active_start + (uint64_t(v.cluster_limit) * 4 + sector_bytes - 1) / sector_bytes;
    for (uint64_t s = before.next_nonzero(uint32_t(active_start)); s < last_sector;
         s = before.next_nonzero(uint32_t(s + 1))) {
        const uint8_t* bytes = before.sector(uint32_t(s));
        if (!bytes) break;
        uint64_t first_cluster = (s - active_start) * (sector_bytes / 4);
        uint32_t in_range = 0;
        for (unsigned i = 0; i < sector_bytes / 4; ++i)
            if (first_cluster + i >= 2 && first_cluster + i < v.cluster_limit) ++in_range;
        used += in_range - free_in(v, bytes, first_cluster);
    }
    int64_t true_before = int64_t(clusters - used), true_after = true_before + free_change;
    if (int64_t(count_before) == true_before && int64_t(count_after) != true_after)
        property_failed("FSInfo counts %u free clusters, the FAT %lld (true before the run: %u)", count_after,
                        static_cast<long long>(true_after), count_before);
}

bool names_device(const char* path) {
    static const char* const devices[] = {"CON     ", "NUL     ", "AUX     ", "PRN     ", "COM1    ", "COM2    ",
                                          "COM3    ", "COM4    ", "LPT1    ", "LPT2    ", "LPT3    ", "CLOCK$  "};
    const char* p = path;
    if (p[0] != '\0' && p[1] == ':') p += 2;
    while (*p) {
        while (*p == '/' || *p == '\\') ++p;
        const char* end = p;
        while (*end && *end != '/' && *end != '\\') ++end;
        char field[8];
        std::memset(field, ' ', sizeof field);
        unsigned n = 0;
        for (const char* q = p; q < end && *q != '.'; ++q)
            if (n < sizeof field) field[n++] = *q >= 'a' && *q <= 'z' ? char(*q - 'a' + 'A') : *q;
        for (const char* device : devices)
            if (end > p && std::memcmp(field, device, sizeof field) == 0) return true;
        p = end;
    }
    return false;
}

}  // namespace fuzz
