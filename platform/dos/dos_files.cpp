// File and directory services of the volume driver: create, open, read,
// write, seek, close, delete, rename, attributes, make and remove directory.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/dos_tables.hpp"
#include "machine.hpp"
#include "platform/code_page.hpp"

namespace dos {
namespace internal {

namespace {

program_segment_prefix& psp() {
    return *reinterpret_cast<program_segment_prefix*>(memory_at(machine().psp_segment, 0));
}

// The system-file-table index behind a handle, or -1.
int file_index(uint16_t handle) {
    if (handle >= job_file_table_size) return -1;
    uint8_t index = psp().job_file_table[handle];
    if (index == jft_free || index >= machine().files.size() || !machine().files[index].in_use) return -1;
    return index;
}

// The cluster that holds byte offset `index * cluster bytes` of the file;
// with `grow`, the chain is extended to reach it.
fault cluster_at(drive& d, sft_file& f, uint32_t index, bool grow, uint32_t& out) {
    const volume& v = d.fat;
    if (f.first_cluster == 0) {
        if (!grow) return fault::damaged_volume;
        uint32_t c;
        fault why = allocate_cluster(d, c);
        if (why != fault::none) return why;
        f.first_cluster = c;
        f.cursor_cluster = c;
        f.cursor_index = 0;
    }
    uint32_t c = f.first_cluster;
    uint32_t at = 0;
    if (f.cursor_cluster != 0 && f.cursor_index <= index) {
        c = f.cursor_cluster;
        at = f.cursor_index;
    }
    for (uint32_t steps = 0; at < index; ++steps) {
        if (steps > v.cluster_limit) return fault::damaged_volume;
        uint32_t next;
        chain link = fat_get(d, c, next);
        if (link == chain::broken) return fault::damaged_volume;
        if (link == chain::end) {
            if (!grow) return fault::damaged_volume;
            fault why = allocate_cluster(d, next);
            if (why != fault::none) return why;
            if (!fat_set(d, c, next)) return fault::io_error;
        }
        c = next;
        ++at;
    }
    if (c < 2 || c >= v.cluster_limit) return fault::damaged_volume;
    f.cursor_cluster = c;
    f.cursor_index = index;
    out = c;
    return fault::none;
}

// Moves bytes between the file at its position and a buffer; returns the
// count moved, which is short when the chain or the disk ends.
uint32_t transfer(drive& d, sft_file& f, uint8_t* data, uint32_t count, bool writing, fault& why) {
    const volume& v = d.fat;
    uint32_t cluster_bytes = uint32_t(v.sectors_per_cluster) * sector_size;
    uint32_t done = 0;
    why = fault::none;
    while (done < count) {
        uint32_t pos = f.position;
        uint32_t c;
        why = cluster_at(d, f, pos / cluster_bytes, writing, c);
        if (why != fault::none) break;
        uint32_t in_cluster = pos % cluster_bytes;
        uint32_t sector = cluster_first_sector(v, c) + in_cluster / sector_size;
        uint32_t in_sector = in_cluster % sector_size;
        uint32_t n = std::min<uint32_t>(count - done, sector_size - in_sector);
        uint8_t buffer[sector_size];
        bool whole = writing && in_sector == 0 && n == sector_size;
        if (!whole && d.device.read(sector, 1, buffer) != 0) {
            why = fault::io_error;
            break;
        }
        if (writing) {
            std::memcpy(buffer + in_sector, data + done, n);
            if (volume_write(d, sector, 1, whole ? data + done : buffer) != 0) {
                why = fault::io_error;
                break;
            }
        } else {
            std::memcpy(data + done, buffer + in_sector, n);
        }
        done += n;
        f.position += n;
    }
    return done;
}

fault update_entry(drive& d, sft_file& f) {
    uint8_t sector[sector_size];
    if (d.device.read(f.entry_sector, 1, sector) != 0) return fault::io_error;
    dir_entry& e = reinterpret_cast<dir_entry*>(sector)[f.entry_index];
    uint16_t time, date;
    stamp(time, date);
    f.time = time;
    f.date = date;
    e.attribute = uint8_t(e.attribute | attr_archive);
    e.time = time;
    e.date = date;
    set_first_cluster(d.fat, e, f.first_cluster);
    e.size = f.size;
    return volume_write(d, f.entry_sector, 1, sector) == 0 ? fault::none : fault::io_error;
}

// Cuts or extends the file to its position.
fault set_length(drive& d, sft_file& f) {
    const volume& v = d.fat;
    uint32_t cluster_bytes = uint32_t(v.sectors_per_cluster) * sector_size;
    uint32_t target = f.position;
    if (target > f.size) {
        // Extend with zeros.
        uint8_t zeros[sector_size] = {};
        f.position = f.size;
        while (f.position < target) {
            fault why;
            uint32_t n = std::min<uint32_t>(target - f.position, sector_size);
            if (transfer(d, f, zeros, n, true, why) != n) {
                f.size = std::max(f.size, f.position);
                return why == fault::none ? fault::disk_full : why;
            }
        }
        f.size = target;
        return fault::none;
    }
    uint32_t keep = (target + cluster_bytes - 1) / cluster_bytes;
    if (keep == 0) {
        fault why = f.first_cluster ? free_chain(d, f.first_cluster) : fault::none;
        f.first_cluster = 0;
        f.cursor_cluster = 0;
        f.cursor_index = 0;
        f.size = 0;
        return why;
    }
    uint32_t last;
    fault why = cluster_at(d, f, keep - 1, false, last);
    if (why != fault::none) return why;
    uint32_t rest;
    if (fat_get(d, last, rest) == chain::next) {
        if (!fat_set(d, last, end_of_chain(v))) return fault::io_error;
        why = free_chain(d, rest);
    }
    f.size = target;
    return why;
}

drive& drive_of(const sft_file& f) { return *mapped_drive(f.drive); }

}  // namespace

// A free handle and system-file-table entry, or a fault.
fault reserve_handle(uint16_t& handle, unsigned& index) {
    program_segment_prefix& p = psp();
    int free_handle = -1;
    for (unsigned h = 0; h < job_file_table_size && free_handle < 0; ++h)
        if (p.job_file_table[h] == jft_free) free_handle = int(h);
    int free_entry = -1;
    for (unsigned i = 0; i < machine().files.size() && free_entry < 0; ++i)
        if (!machine().files[i].in_use) free_entry = int(i);
    if (free_handle < 0 || free_entry < 0) return fault::too_many_open_files;
    handle = uint16_t(free_handle);
    index = unsigned(free_entry);
    return fault::none;
}

uint16_t open_handle(uint16_t handle, unsigned index, uint8_t drive, const found_entry& found, uint8_t access) {
    sft_file& f = machine().files[index];
    f = sft_file{};
    f.in_use = true;
    f.drive = drive;
    f.access = access;
    f.entry_sector = found.where.sector;
    f.entry_index = found.where.index;
    std::memcpy(f.name, found.entry.name, 11);
    f.attribute = found.entry.attribute;
    f.time = found.entry.time;
    f.date = found.entry.date;
    f.first_cluster = first_cluster_of(mapped_drive(drive)->fat, found.entry);
    f.size = found.entry.size;
    psp().job_file_table[handle] = uint8_t(index);
    publish_open_file(index);
    return handle;
}

bool writes_refused(const drive& d) { return d.read_only || d.device.read_only(); }

// A device named in a path: the device itself, never a file. CON is the
// console; the others are NUL-like here, as no port or printer is attached.
result<uint16_t> open_device(const uint8_t name[11], uint8_t access) {
    uint16_t handle;
    unsigned index;
    if (fault why = reserve_handle(handle, index); why != fault::none) return {fail(why), 0};
    sft_file& f = machine().files[index];
    f = sft_file{};
    f.in_use = f.console = f.opened_by_name = true;
    f.discards = std::memcmp(name, "CON     ", 8) != 0;
    f.access = access;
    std::memcpy(f.name, name, 8);
    std::memset(f.name + 8, ' ', 3);
    psp().job_file_table[handle] = uint8_t(index);
    publish_open_file(index);
    return {0, handle};
}

dir_entry new_entry(const uint8_t name[11], uint8_t attribute) {
    dir_entry e{};
    std::memcpy(e.name, name, 11);
    e.attribute = attribute;
    uint16_t time, date;
    stamp(time, date);
    e.time = time;
    e.date = date;
    return e;
}


fault make_directory_cluster(drive& d, uint32_t parent_cluster, uint32_t& cluster) {
    fault why = allocate_cluster(d, cluster);
    if (why != fault::none) return why;
    dir_entry self = new_entry(reinterpret_cast<const uint8_t*>(".          "), attr_directory);
    set_first_cluster(d.fat, self, cluster);
    dir_entry parent = self;
    std::memcpy(parent.name, "..         ", 11);
    set_first_cluster(d.fat, parent, parent_cluster);
    uint8_t first[sector_size] = {};
    std::memcpy(first, &self, sizeof self);
    std::memcpy(first + sizeof self, &parent, sizeof parent);
    // The whole cluster zeroed as one run, the first sector written over it.
    if (zero_cluster(d, cluster) != fault::none ||
        volume_write(d, cluster_first_sector(d.fat, cluster), 1, first) != 0) {
        free_chain(d, cluster);
        return fault::io_error;
    }
    return fault::none;
}

std::string shut_down_files() {
    machine_state& m = machine();
    if (!m.booted) return "";
    for (uint16_t h = 0; h < job_file_table_size; ++h)
        if (file_index(h) >= 0 && !m.files[size_t(file_index(h))].console) close_file(h);
    // Search handles end with the program, as its files do.
    m.searches.fill(long_search{});
    std::string failures;
    for (drive& d : m.drives) {
        if (!d.mapped) continue;
        d.device.flush();
        if (int error = d.device.write_error())
            failures += m.program + ": cannot write " + d.path + ": " + std::strerror(error) + "\n";
    }
    return failures;
}

}  // namespace internal

using namespace internal;

result<uint16_t> open_host_file(const char* path) {
    machine_state& m = machine();
    std::string host_path;
    code_page::to_utf8(path, m.code_page, host_path);
    uint16_t handle;
    unsigned index;
    if (fault why = reserve_handle(handle, index); why != fault::none) return {fail(why), 0};
    int fd = ::open(host_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int why = errno;
        return {fail(why == ENOENT ? fault::not_found : why == ENOTDIR ? fault::path_not_found
                     : why == EACCES || why == EISDIR ? fault::access_denied : fault::io_error), 0};
    }
    sft_file& f = m.files[index];
    f = sft_file{};
    f.in_use = f.console = f.opened_by_name = true;
    f.host_fd = fd;
    std::memcpy(f.name, "HOST       ", 11);
    psp().job_file_table[handle] = uint8_t(index);
    publish_open_file(index);
    return {0, handle};
}

result<uint16_t> create_file(const char* path, uint16_t attributes) {
    machine().int21_calls[0x3C]++;
    resolved_path where;
    fault why = resolve_path(path, false, where);
    if (why != fault::none) return {fail(why), 0};
    if (!where.has_name) return {fail(fault::path_not_found), 0};
    if (where.device) return open_device(where.name, 2);
    drive& d = *mapped_drive(where.drive);
    honour_interruption();
    if (writes_refused(d)) return {fail(fault::read_only_drive), 0};
    uint16_t handle;
    unsigned index;
    if ((why = reserve_handle(handle, index)) != fault::none) return {fail(why), 0};

    uint8_t attribute = uint8_t((attributes & (attr_read_only | attr_hidden | attr_system)) | attr_archive);
    found_entry found;
    why = find_entry(d, where.parent_cluster, where.name, found);
    if (why == fault::none) {
        if (found.entry.attribute & (attr_directory | attr_volume)) return {fail(fault::exists), 0};
        if (found.entry.attribute & attr_read_only) return {fail(fault::read_only_entry), 0};
        uint32_t old_chain = first_cluster_of(d.fat, found.entry);
        dir_entry e = new_entry(found.entry.name, attribute);
        std::memcpy(e.reserved, found.entry.reserved, sizeof e.reserved);
        // Below FAT32 the word at 14h is not a cluster's: it stays as found.
        if (d.fat.fat_bits != 32) e.first_cluster_high = found.entry.first_cluster_high;
        if ((why = write_entry(d, found.where, e)) != fault::none) return {fail(why), 0};
        if (old_chain >= 2) free_chain(d, old_chain);
        found.entry = e;
    } else if (why == fault::not_found) {
        dir_entry e = new_entry(where.name, attribute);
        if ((why = add_entry(d, where.parent_cluster, e, found.where)) != fault::none) return {fail(why), 0};
        found.entry = e;
    } else {
        return {fail(why), 0};
    }
    return {0, open_handle(handle, index, where.drive, found, 2)};
}

result<uint16_t> open_file(const char* path, uint8_t access) {
    machine().int21_calls[0x3D]++;
    access &= 0x07;
    if (access > 2) return {fail(fault::access_denied, error_invalid_access), 0};
    resolved_path where;
    fault why = resolve_path(path, false, where);
    if (why != fault::none) return {fail(why), 0};
    if (!where.has_name) return {fail(fault::not_found), 0};
    if (where.device) return open_device(where.name, access);
    drive& d = *mapped_drive(where.drive);
    found_entry found;
    if ((why = find_entry(d, where.parent_cluster, where.name, found)) != fault::none) return {fail(why), 0};
    if (found.entry.attribute & (attr_directory | attr_volume)) return {fail(fault::access_denied), 0};
    if (access != 0 && (found.entry.attribute & attr_read_only)) return {fail(fault::read_only_entry), 0};
    if (access != 0 && writes_refused(d)) return {fail(fault::read_only_drive), 0};
    uint16_t handle;
    unsigned index;
    if ((why = reserve_handle(handle, index)) != fault::none) return {fail(why), 0};
    return {0, open_handle(handle, index, where.drive, found, access)};
}

status close_file(uint16_t handle) {
    machine_state& m = machine();
    m.int21_calls[0x3E]++;
    int index = file_index(handle);
    if (index < 0) return failed(fault::invalid_handle);
    sft_file& f = m.files[size_t(index)];
    program_segment_prefix& p = *reinterpret_cast<program_segment_prefix*>(memory_at(m.psp_segment, 0));
    p.job_file_table[handle] = jft_free;
    if (f.console) {
        if (f.host_fd >= 0) ::close(f.host_fd);
        if (f.opened_by_name) {
            f = sft_file{};
            publish_open_file(unsigned(index));
        }
        return {};
    }
    fault why = f.modified ? update_entry(drive_of(f), f) : fault::none;
    f = sft_file{};
    publish_open_file(unsigned(index));
    if (why != fault::none) return failed(why);
    return {};
}

result<uint16_t> read_file(uint16_t handle, void* buffer, uint16_t count) {
    machine_state& m = machine();
    m.int21_calls[0x3F]++;
    int index = file_index(handle);
    if (index < 0) return {fail(fault::invalid_handle), 0};
    sft_file& f = m.files[size_t(index)];
    if (f.console) {
        bool host_file = f.host_fd >= 0;
        if ((handle > 2 && !host_file) || f.discards) return {0, 0};
        // The host's terminals and pipes speak UTF-8; the program, its code
        // page. A sequence cut by the read waits for the rest.
        std::string& held = host_file ? f.host_input : m.console_input;
        uint16_t room = uint16_t(count > held.size() ? count - held.size() : 0);
        if (room == 0 && count > 0) room = 1;
        std::string text = held;
        text.resize(held.size() + room);
        ssize_t n = ::read(host_file ? f.host_fd : 0, text.data() + held.size(), room);
        if (n < 0) return {fail(fault::io_error), 0};
        text.resize(held.size() + size_t(n < 0 ? 0 : n));
        size_t tail = n > 0 ? code_page::incomplete_utf8_tail(text) : 0;
        held = text.substr(text.size() - tail);
        text.resize(text.size() - tail);
        std::string converted;
        if (!code_page::is_ascii(text)) {
            code_page::from_utf8_lossy(text, m.code_page, converted);
            text.swap(converted);
        }
        std::memcpy(buffer, text.data(), std::min<size_t>(text.size(), count));
        return {0, uint16_t(std::min<size_t>(text.size(), count))};
    }
    if (f.access == 1) return {fail(fault::access_denied), 0};
    uint32_t available = f.position < f.size ? f.size - f.position : 0;
    uint32_t wanted = std::min<uint32_t>(count, available);
    fault why;
    uint32_t done = transfer(drive_of(f), f, static_cast<uint8_t*>(buffer), wanted, false, why);
    publish_open_file(unsigned(index));
    if (done == 0 && why != fault::none) return {fail(why), 0};
    return {0, uint16_t(done)};
}

result<uint16_t> write_file(uint16_t handle, const void* buffer, uint16_t count) {
    machine_state& m = machine();
    m.int21_calls[0x40]++;
    int index = file_index(handle);
    if (index < 0) return {fail(fault::invalid_handle), 0};
    sft_file& f = m.files[size_t(index)];
    if (f.console) {
        if (f.discards) return {0, count};
        // The host's terminal speaks UTF-8; the program, its code page.
        std::string_view view(static_cast<const char*>(buffer), count);
        std::string text;
        if (!code_page::is_ascii(view)) {
            code_page::to_utf8(view, m.code_page, text);
            view = text;
        }
        int fd = handle == 2 ? 2 : 1;
        const char* p = view.data();
        size_t left = view.size();
        while (left > 0) {
            ssize_t n = ::write(fd, p, left);
            if (n <= 0) break;
            p += n;
            left -= size_t(n);
        }
        return {0, left == 0 ? count : uint16_t(0)};
    }
    if (f.access == 0) return {fail(fault::access_denied), 0};
    drive& d = drive_of(f);
    if (writes_refused(d)) return {fail(fault::read_only_drive), 0};
    f.modified = true;
    fault why = fault::none;
    uint32_t done = 0;
    if (count == 0) {
        why = set_length(d, f);
    } else {
        if (f.position > f.size) {
            uint32_t target = f.position;
            why = set_length(d, f);
            f.position = target;
        }
        if (why == fault::none) {
            done = transfer(d, f, static_cast<uint8_t*>(const_cast<void*>(buffer)), count, true, why);
            f.size = std::max(f.size, f.position);
        }
    }
    publish_open_file(unsigned(index));
    if (done == 0 && count != 0 && why != fault::none && why != fault::disk_full) return {fail(why), 0};
    if (count == 0 && why != fault::none) return {fail(why), 0};
    return {0, uint16_t(done)};
}

result<uint32_t> seek_file(uint16_t handle, uint8_t method, int32_t offset) {
    machine_state& m = machine();
    m.int21_calls[0x42]++;
    int index = file_index(handle);
    if (index < 0) return {fail(fault::invalid_handle), 0};
    sft_file& f = m.files[size_t(index)];
    if (method > 2) return {fail(fault::not_supported), 0};
    if (f.console) return {0, 0};
    uint32_t base = method == 0 ? 0 : method == 1 ? f.position : f.size;
    f.position = uint32_t(int64_t(base) + offset);
    publish_open_file(unsigned(index));
    return {0, f.position};
}

status delete_file(const char* path) {
    machine().int21_calls[0x41]++;
    resolved_path where;
    fault why = resolve_path(path, false, where);
    if (why != fault::none) return failed(why);
    if (!where.has_name) return failed(fault::not_found);
    if (where.device) return failed(fault::access_denied);
    drive& d = *mapped_drive(where.drive);
    found_entry found;
    if ((why = find_entry(d, where.parent_cluster, where.name, found)) != fault::none) return failed(why);
    if (found.entry.attribute & (attr_directory | attr_volume)) return failed(fault::access_denied);
    if (found.entry.attribute & attr_read_only) return failed(fault::read_only_entry);
    if (writes_refused(d)) return failed(fault::read_only_drive);
    // The entry goes first: a cut after it leaves lost clusters, never an
    // entry that points at free ones.
    if ((why = delete_entry(d, where.parent_cluster, found.where)) != fault::none) return failed(why);
    if (uint32_t chain = first_cluster_of(d.fat, found.entry); chain >= 2) free_chain(d, chain);
    return {};
}

status rename_file(const char* old_path, const char* new_path) {
    machine().int21_calls[0x56]++;
    resolved_path from, to;
    fault why = resolve_path(old_path, false, from);
    if (why != fault::none) return failed(why);
    if ((why = resolve_path(new_path, false, to)) != fault::none) return failed(why);
    if ((why = rename_paths_fault(from, to)) != fault::none) return failed(why);
    drive& d = *mapped_drive(from.drive);
    found_entry old_entry, clash;
    if ((why = find_entry(d, from.parent_cluster, from.name, old_entry)) != fault::none) return failed(why);
    if (old_entry.entry.attribute & attr_volume) return failed(fault::access_denied);
    why = find_entry(d, to.parent_cluster, to.name, clash);
    if (why == fault::none) return failed(fault::exists);
    if (why != fault::not_found) return failed(why);
    // DOS renames a directory only in place; moving one is what relok is for.
    if ((old_entry.entry.attribute & attr_directory) && from.parent_cluster != to.parent_cluster)
        return failed(fault::access_denied);
    if ((old_entry.entry.attribute & attr_directory) && !fits_as_directory(to)) return failed(fault::path_too_long);
    if (writes_refused(d)) return failed(fault::read_only_drive);
    // New entry first, then the old one goes: at every moment the object has
    // an entry.
    dir_entry e = old_entry.entry;
    std::memcpy(e.name, to.name, 11);
    slot added;
    if ((why = add_entry(d, to.parent_cluster, e, added)) != fault::none) return failed(why);
    // The new entry is on the disk before the old one goes.
    volume_barrier(d);
    if ((why = delete_entry(d, from.parent_cluster, old_entry.where)) != fault::none) return failed(why);
    return {};
}

result<uint16_t> get_attributes(const char* path) {
    machine().int21_calls[0x43]++;
    resolved_path where;
    fault why = resolve_path(path, false, where);
    if (why != fault::none) return {fail(why), 0};
    if (where.device) return {0, 0};  // a device is found in any directory
    drive& d = *mapped_drive(where.drive);
    if (!where.has_name) {
        if (where.components.empty()) return {0, attr_directory};
        // A directory named by "." or ".." or a trailing separator: ask its parent.
        std::string text = std::string(1, char('A' + where.drive)) + ":\\" + directory_text(where.components);
        if ((why = resolve_path(text.c_str(), false, where)) != fault::none) return {fail(why), 0};
    }
    found_entry found;
    if ((why = find_entry(d, where.parent_cluster, where.name, found)) != fault::none) return {fail(why), 0};
    return {0, found.entry.attribute};
}

status set_attributes(const char* path, uint16_t attributes) {
    machine().int21_calls[0x43]++;
    resolved_path where;
    fault why = resolve_path(path, false, where);
    if (why != fault::none) return failed(why);
    if (!where.has_name || where.device) return failed(fault::access_denied);
    drive& d = *mapped_drive(where.drive);
    found_entry found;
    if ((why = find_entry(d, where.parent_cluster, where.name, found)) != fault::none) return failed(why);
    if (writes_refused(d)) return failed(fault::read_only_drive);
    constexpr uint8_t changeable = attr_read_only | attr_hidden | attr_system | attr_archive;
    found.entry.attribute = uint8_t((found.entry.attribute & ~changeable) | (attributes & changeable));
    if ((why = write_entry(d, found.where, found.entry)) != fault::none) return failed(why);
    return {};
}

status make_directory(const char* path) {
    machine().int21_calls[0x39]++;
    resolved_path where;
    fault why = resolve_path(path, false, where);
    if (why != fault::none) return failed(why);
    if (!where.has_name || where.device) return failed(fault::exists);
    if (!fits_as_directory(where)) return failed(fault::path_too_long);
    drive& d = *mapped_drive(where.drive);
    found_entry found;
    why = find_entry(d, where.parent_cluster, where.name, found);
    if (why == fault::none) return failed(fault::exists);
    if (why != fault::not_found) return failed(why);
    honour_interruption();
    if (writes_refused(d)) return failed(fault::read_only_drive);

    // The new directory's cluster, with "." and "..", and its FAT entry are on
    // the disk before the entry that names it.
    uint32_t cluster;
    if ((why = make_directory_cluster(d, where.parent_cluster, cluster)) != fault::none) return failed(why);
    dir_entry e = new_entry(where.name, attr_directory);
    set_first_cluster(d.fat, e, cluster);
    slot added;
    if ((why = add_entry(d, where.parent_cluster, e, added)) != fault::none) {
        free_chain(d, cluster);
        return failed(why);
    }
    return {};
}

status remove_directory(const char* path) {
    machine().int21_calls[0x3A]++;
    resolved_path where;
    fault why = resolve_path(path, false, where);
    if (why != fault::none) return failed(why);
    if (!where.has_name || where.device) return failed(fault::access_denied);
    drive& d = *mapped_drive(where.drive);
    found_entry found;
    why = find_entry(d, where.parent_cluster, where.name, found);
    if (why == fault::not_found) return failed(fault::path_not_found);
    if (why != fault::none) return failed(why);
    if (!(found.entry.attribute & attr_directory)) return failed(fault::not_a_directory);
    std::vector<std::string> full = where.components;
    full.push_back(fcb_to_text(found.entry.name));
    if (directory_text(full) == d.current_directory) return failed(fault::current_directory);
    if (found.entry.attribute & attr_read_only) return failed(fault::read_only_entry);
    if (writes_refused(d)) return failed(fault::read_only_drive);
    uint32_t chain = first_cluster_of(d.fat, found.entry);
    if (!directory_is_empty(d, chain, why))
        return failed(why == fault::none ? fault::directory_not_empty : why);
    if ((why = delete_entry(d, where.parent_cluster, found.where)) != fault::none) return failed(why);
    free_chain(d, chain);
    return {};
}

}  // namespace dos
