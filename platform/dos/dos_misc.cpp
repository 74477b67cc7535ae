// Small services: drives, their free space and current directories, transfer area, clock,
// version, IOCTL, the resident status call, terminate, absolute disk access,
// the directory-chain check.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "machine.hpp"

namespace dos {

using namespace internal;

namespace {
std::tm now() {
    const fault_plan& plan = machine().faults;
    std::tm tm{};
    if (plan.clock) {
        tm.tm_year = plan.clock->year - 1900;
        tm.tm_mon = plan.clock->month - 1;
        tm.tm_mday = plan.clock->day;
        tm.tm_hour = plan.clock->hour;
        tm.tm_min = plan.clock->minute;
        tm.tm_sec = plan.clock->second;
        std::tm copy = tm;
        ::timegm(&copy);  // the weekday, in UTC: summer time never moves the day
        tm.tm_wday = copy.tm_wday;
        return tm;
    }
    return local_now(machine().zone);
}
}  // namespace

namespace internal {
void stamp(uint16_t& time, uint16_t& date) {
    std::tm tm = now();
    int year = tm.tm_year + 1900 < 1980 ? 0 : tm.tm_year + 1900 - 1980;
    date = uint16_t((year & 0x7F) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
    time = uint16_t(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
}
}  // namespace internal

void disk_reset() {
    machine_state& m = machine();
    m.int21_calls[0x0D]++;
    // DOS keeps no buffers of its own here: what it writes and what raw
    // writes change meet in the one disk cache below. Reset orders nothing;
    // a program that needs order asks for a barrier.
}

void disk_barrier() {
    for (drive& d : machine().drives)
        if (d.mapped) volume_barrier(d);
}

uint8_t current_drive() {
    machine_state& m = machine();
    m.int21_calls[0x19]++;
    return m.current_drive;
}

void set_transfer_area(void* area) {
    machine_state& m = machine();
    m.int21_calls[0x1A]++;
    m.transfer_area = area;
}

void* get_transfer_area() {
    machine_state& m = machine();
    m.int21_calls[0x2F]++;
    return m.transfer_area;
}

clock_date get_date() {
    machine().int21_calls[0x2A]++;
    std::tm tm = now();
    return {uint16_t(tm.tm_year + 1900), uint8_t(tm.tm_mon + 1), uint8_t(tm.tm_mday), uint8_t(tm.tm_wday)};
}

clock_time get_time() {
    machine().int21_calls[0x2C]++;
    std::tm tm = now();
    uint8_t hundredths = machine().faults.clock ? uint8_t(machine().faults.clock->hundredths) : 0;
    return {uint8_t(tm.tm_hour), uint8_t(tm.tm_min), uint8_t(tm.tm_sec), hundredths};
}

version_word get_version() {
    machine_state& m = machine();
    m.int21_calls[0x30]++;
    return m.version;
}

result<uint16_t> ioctl_removable(uint8_t drive_number) {
    machine_state& m = machine();
    m.int21_calls[0x44]++;
    drive* d = mapped_drive(drive_number == 0 ? m.current_drive : uint8_t(drive_number - 1));
    if (!d) return {fail(fault::invalid_drive, error_invalid_drive), 0};
    if (d->remote) return {fail(fault::not_supported, error_invalid_function), 0};
    return {0, uint16_t(d->removable ? 0 : 1)};
}

namespace {
// The drive a drive-number register names: 0 the current drive, 1 A:.
drive* numbered_drive(uint8_t drive_number) {
    return mapped_drive(drive_number == 0 ? machine().current_drive : uint8_t(drive_number - 1));
}

// The free clusters, counted from the FAT for every service that reports
// them: FSInfo's count may be stale.
bool count_free_clusters(drive& d, uint32_t& free) {
    free = 0;
    for (uint32_t c = 2; c < d.fat.cluster_limit; ++c) {
        uint32_t value;
        if (!fat_entry(d, c, value)) return false;
        if (value == 0) ++free;
    }
    return true;
}

// A drive whose FAT services can answer, with its free count; else the failure.
uint16_t counted_drive(uint8_t drive_number, drive*& d, uint32_t& free) {
    d = numbered_drive(drive_number);
    if (!d) return fail(fault::invalid_drive, error_invalid_drive);
    if (d->remote || !d->fat.usable) return fail(fault::not_supported, error_invalid_function);
    if (!count_free_clusters(*d, free)) return fail(fault::io_error, error_invalid_function);
    return 0;
}
}  // namespace

result<disk_space> get_disk_free_space(uint8_t drive_number) {
    machine().int21_calls[0x36]++;
    drive* d;
    uint32_t free, total;
    if (uint16_t error = counted_drive(drive_number, d, free)) return {error, {}};
    total = d->fat.cluster_limit - 2;
    // DOS 7.10 reports a FAT32 drive in larger clusters, up to 32 KiB, until
    // the counts fit their words, and caps them there: at most 2 GiB - 32 KiB.
    uint32_t sectors_per_cluster = d->fat.sectors_per_cluster;
    while (total > 0xFFFF && sectors_per_cluster < max_cluster_bytes / sector_size) {
        sectors_per_cluster *= 2;
        total /= 2;
        free /= 2;
    }
    disk_space space;
    space.sectors_per_cluster = uint16_t(sectors_per_cluster);
    space.bytes_per_sector = uint16_t(sector_size);
    space.total_clusters = uint16_t(std::min<uint32_t>(total, 0xFFFF));
    space.free_clusters = uint16_t(std::min<uint32_t>(free, 0xFFFF));
    return {0, space};
}

status get_extended_free_space(const char* root, extended_free_space* out, uint16_t length) {
    machine_state& m = machine();
    m.int21_calls[0x73]++;
    if (!serves_fat32(m.version)) return failed(fault::not_supported, error_invalid_function);
    char letter = root[0];
    if (letter >= 'a' && letter <= 'z') letter = char(letter - 'a' + 'A');
    if (letter < 'A' || letter > 'Z' || root[1] != ':') return failed(fault::invalid_drive, error_not_ready);
    if ((root[2] != '\\' && root[2] != '\0') || (root[2] == '\\' && root[3] != '\0'))
        return failed(fault::path_not_found);
    if (length < sizeof(extended_free_space)) return failed(fault::not_supported, error_bad_length);
    drive* d;
    uint32_t free;
    if (uint16_t error = counted_drive(uint8_t(letter - 'A' + 1), d, free)) return status{error, {}};
    uint32_t total = d->fat.cluster_limit - 2, per_cluster = d->fat.sectors_per_cluster;
    std::memset(out, 0, sizeof *out);
    out->size = uint16_t(sizeof *out);
    out->sectors_per_cluster = per_cluster;
    out->bytes_per_sector = sector_size;
    out->available_clusters = out->available_units = free;
    out->total_clusters = out->total_units = total;
    out->available_sectors = free * per_cluster;
    out->total_sectors = total * per_cluster;
    return {};
}

status get_extended_dpb(uint8_t drive_number, extended_dpb_buffer* buffer, uint16_t length) {
    machine_state& m = machine();
    m.int21_calls[0x73]++;
    if (!serves_fat32(m.version)) return failed(fault::not_supported, error_invalid_function);
    if (length < sizeof(extended_dpb_buffer)) return failed(fault::not_supported, error_bad_length);
    drive* d;
    uint32_t free;
    if (uint16_t error = counted_drive(drive_number, d, free)) return status{error, {}};
    boot_sector boot;
    if (d->device.read(0, 1, &boot) != 0) return failed(fault::io_error, error_general_failure);
    const fat_geometry g = derive_geometry(boot);
    const volume& v = d->fat;
    bool fat32 = g.fat_bits == 32;
    auto word = [](uint32_t value) { return uint16_t(std::min<uint32_t>(value, 0xFFFF)); };
    std::memset(buffer, 0, sizeof *buffer);
    buffer->size = uint16_t(sizeof(extended_dpb));
    extended_dpb& dpb = buffer->dpb;
    dpb.drive = d->number;
    dpb.unit = d->number;
    dpb.bytes_per_sector = uint16_t(sector_size);
    dpb.cluster_mask = uint8_t(v.sectors_per_cluster - 1);
    while ((1u << dpb.cluster_shift) < v.sectors_per_cluster) ++dpb.cluster_shift;
    dpb.first_fat = uint16_t(g.first_fat);
    dpb.fat_count = v.fat_count;
    dpb.root_entries = fat32 ? 0 : v.root_entries;
    dpb.first_data_sector = word(v.data_start);
    dpb.highest_cluster = word(v.cluster_limit - 1);
    dpb.sectors_per_fat = uint16_t(fat32 ? 0 : g.fat_size);
    dpb.root_sector = uint16_t(fat32 ? 0 : g.root_start);
    dpb.media = v.media;
    dpb.next_free = word(v.next_free);
    dpb.free_count = uint16_t(free);
    dpb.free_count_high = uint16_t(free >> 16);
    dpb.ext_flags = fat32 ? uint16_t(reinterpret_cast<const fat32_boot_sector&>(boot).ext_flags) : uint16_t(0);
    dpb.fsinfo_sector = fat32 ? g.fsinfo_sector : uint16_t(0xFFFF);
    dpb.backup_boot_sector = fat32 ? g.backup_boot_sector : uint16_t(0xFFFF);
    dpb.first_data_sector32 = v.data_start;
    dpb.highest_cluster32 = v.cluster_limit - 1;
    dpb.sectors_per_fat32 = g.fat_size;
    dpb.root_cluster = fat32 ? g.root_cluster : 0;
    dpb.next_free32 = v.next_free;
    return {};
}

result<uint16_t> ioctl_remote(uint8_t drive_number) {
    machine_state& m = machine();
    m.int21_calls[0x44]++;
    drive* d = mapped_drive(drive_number == 0 ? m.current_drive : uint8_t(drive_number - 1));
    if (!d) return {fail(fault::invalid_drive, error_invalid_drive), 0};
    return {0, uint16_t(d->remote ? 0x1000 : 0x0000)};
}

result<void*> resident_status(const char*) {
    machine().int21_calls[0x44]++;
    // No resident status service is loaded in this machine.
    return {fail(fault::not_supported, error_invalid_function), nullptr};
}

status get_current_directory(uint8_t drive_number, char* buffer64) {
    machine_state& m = machine();
    m.int21_calls[0x47]++;
    drive* d = mapped_drive(drive_number == 0 ? m.current_drive : uint8_t(drive_number - 1));
    if (!d) return failed(fault::invalid_drive, error_invalid_drive);
    std::memset(buffer64, 0, 64);
    std::memcpy(buffer64, d->current_directory.data(), std::min<size_t>(d->current_directory.size(), 63));
    return {};
}

status true_name(const char* path, char* buffer128) {
    machine().int21_calls[0x60]++;
    resolved_path where;
    fault why = canonical_form(path, true, where);
    if (why != fault::none) return failed(why);
    std::string text = std::string(1, char('A' + where.drive)) + ":";
    if (where.device) {
        std::string base(reinterpret_cast<const char*>(where.name), 8);
        text += '/';
        text += base.substr(0, base.find(' '));
    } else {
        std::vector<std::string> names = where.components;
        if (where.has_name) names.push_back(fcb_to_text(where.name));
        text += '\\';
        text += directory_text(names);
    }
    std::memset(buffer128, 0, 128);
    std::memcpy(buffer128, text.data(), std::min<size_t>(text.size(), 127));
    return {};
}

status change_directory(const char* path) {
    machine().int21_calls[0x3B]++;
    resolved_path where;
    fault why = resolve_path(path, false, where);
    if (why != fault::none) return failed(why);
    drive& d = *mapped_drive(where.drive);
    std::vector<std::string> components = where.components;
    if (where.has_name) {
        found_entry found;
        why = find_entry(d, where.parent_cluster, where.name, found);
        if (why == fault::not_found) return failed(fault::path_not_found);
        if (why != fault::none) return failed(why);
        if (!(found.entry.attribute & attr_directory)) return failed(fault::not_a_directory);
        components.push_back(fcb_to_text(found.entry.name));
    }
    std::string text = directory_text(components);
    // DOS keeps a current directory of at most 63 characters.
    if (text.size() > 63) return failed(fault::path_not_found);
    d.current_directory = text;
    return {};
}

void terminate(uint8_t return_code) {
    machine().int21_calls[0x4C]++;
    // DOS closes the program's files; the C streams are left as they are.
    std::string failures = shut_down_files();
    if (!failures.empty() && return_code == 0) return_code = 1;
    if (machine().booted && machine().print_stats) failures = stats_report() + failures;
    if (!failures.empty()) {
        ssize_t ignored = ::write(2, failures.data(), failures.size());
        (void)ignored;
    }
    if (int signal_number = held_interruption()) end_by_signal(signal_number);
    ::_exit(return_code);
}

namespace {
// Decodes the register or packet form of INT 25h/26h.
bool absolute_request(drive& d, uint16_t cx, uint16_t dx, void* ds_bx, disk_packet& request, uint16_t& error) {
    if (cx == disk_packet_form) {
        request = *static_cast<const disk_packet*>(ds_bx);
        return true;
    }
    // From DOS 4.0 a volume of more sectors than a word can number needs the packet.
    if (machine().version.major >= 4 && d.fat.total_sectors > 0xFFFF) {
        error = disk_error_unknown_media;
        return false;
    }
    request = disk_packet{dx, cx, ds_bx};
    return true;
}

// One absolute read or write, for INT 25h/26h and 7305h alike: counted,
// failed where the fault plan says, refused on a read-only drive, and
// written in the order the caller chose.
status absolute_transfer(drive& d, const disk_packet& request, bool write) {
    machine_state& m = machine();
    uint8_t* buffer = static_cast<uint8_t*>(request.buffer);
    uint16_t error;
    if (!write) {
        ++m.absolute_reads_seen;
        d.device.counters.absolute_reads++;
        if (m.faults.fail_absolute_read == m.absolute_reads_seen)
            return failed(fault::io_error, m.faults.read_error_word);
        if ((error = d.device.read(request.first_sector, request.count, buffer)) != 0)
            return failed(fault::io_error, error);
        d.device.counters.absolute_sectors_read += request.count;
        return {};
    }
    ++m.absolute_writes_seen;
    d.device.counters.absolute_writes++;
    if (m.faults.fail_absolute_write == m.absolute_writes_seen)
        return failed(fault::io_error, m.faults.write_error_word);
    if (d.read_only) return failed(fault::read_only_drive, disk_error_write_protect);
    // Raw writes edit structures in an order that callers choose for safety,
    // with barriers where it matters (disk_barrier).
    if ((error = volume_write(d, request.first_sector, request.count, buffer, true)) != 0)
        return failed(fault::io_error, error);
    d.device.counters.absolute_sectors_written += request.count;
    return {};
}

status absolute_access(uint8_t drive_number, uint16_t cx, uint16_t dx, void* ds_bx, bool write) {
    drive* d = mapped_drive(drive_number);
    if (!d) return failed(fault::invalid_drive, disk_error_unknown_unit);
    if (d->fat.fat_bits == 32) return failed(fault::not_supported, error_fat32_absolute);
    disk_packet request;
    uint16_t error = 0;
    if (!absolute_request(*d, cx, dx, ds_bx, request, error)) return failed(fault::io_error, error);
    return absolute_transfer(*d, request, write);
}
}  // namespace

status absolute_read(uint8_t drive_number, uint16_t cx, uint16_t dx, void* ds_bx) {
    machine().int25_calls++;
    return absolute_access(drive_number, cx, dx, ds_bx, false);
}

status absolute_write(uint8_t drive_number, uint16_t cx, uint16_t dx, void* ds_bx) {
    machine().int26_calls++;
    return absolute_access(drive_number, cx, dx, ds_bx, true);
}

status extended_absolute_access(uint8_t drive_number, disk_packet& packet, uint16_t si) {
    machine_state& m = machine();
    m.int21_calls[0x73]++;
    if (!serves_fat32(m.version)) return failed(fault::not_supported, error_invalid_function);
    drive* d = numbered_drive(drive_number);
    if (!d) return failed(fault::invalid_drive, disk_error_unknown_unit);
    return absolute_transfer(*d, packet, (si & extended_access_write) != 0);
}

namespace {
result<bool> chain_answer(const std::string& what, char* finding, size_t finding_size) {
    if (finding_size > 0) {
        size_t n = std::min(what.size(), finding_size - 1);
        std::memcpy(finding, what.data(), n);
        finding[n] = '\0';
    }
    return {0, what.empty()};
}
}  // namespace

result<bool> check_directory_chain(uint8_t drive_number, uint32_t cluster, char* finding, size_t finding_size) {
    if (finding_size > 0) finding[0] = '\0';
    drive* d = mapped_drive(drive_number);
    if (!d) return {fail(fault::invalid_drive, error_invalid_drive), false};
    if (!d->fat.usable) return {fail(fault::damaged_volume), false};
    if (cluster < 2) return {0, true};  // a root
    return chain_answer(directory_chain_problem(*d, cluster), finding, finding_size);
}

result<bool> check_edited_directory(uint8_t drive_number, uint32_t cluster, uint32_t parent, char* finding,
                                    size_t finding_size) {
    if (finding_size > 0) finding[0] = '\0';
    drive* d = mapped_drive(drive_number);
    if (!d) return {fail(fault::invalid_drive, error_invalid_drive), false};
    if (!d->fat.usable) return {fail(fault::damaged_volume), false};
    if (cluster < 2) return {0, true};  // a root
    std::string what;
    if (fault f = edited_directory_problem(*d, cluster, parent, what); f != fault::none) return {fail(f), false};
    return chain_answer(what, finding, finding_size);
}

fault last_fault() { return machine().last_fault; }

}  // namespace dos
