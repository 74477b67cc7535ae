#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "machine.hpp"

namespace dos::internal {

image_device::~image_device() { detach(); }

void image_device::attach(int fd, uint64_t first_byte, uint32_t readable, bool read_only) {
    fd_ = fd;
    first_byte_ = first_byte;
    readable_ = readable;
    writable_ = readable;
    read_only_ = read_only;
    cache_.reset(new cache_line[cache_lines]);
}

void image_device::detach() {
    if (fd_ < 0) return;
    sync();
    ::close(fd_);  // releases the lock
    fd_ = -1;
    cache_.reset();
}

image_device::cache_line& image_device::line_for(uint32_t sector) { return cache_[sector % cache_lines]; }

void image_device::drop_cache() {
    if (!cache_) return;
    for (unsigned i = 0; i < cache_lines; ++i) cache_[i].valid = false;
}

static bool transfer(int fd, bool writing, void* buffer, size_t bytes, uint64_t at) {
    uint8_t* p = static_cast<uint8_t*>(buffer);
    while (bytes > 0) {
        ssize_t n = writing ? ::pwrite(fd, p, bytes, off_t(at)) : ::pread(fd, p, bytes, off_t(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        bytes -= size_t(n);
        at += uint64_t(n);
    }
    return true;
}

uint16_t image_device::read(uint32_t sector, uint32_t count, void* buffer) {
    if (fd_ < 0) return disk_error_unknown_unit;
    if (sector >= readable_ || count > readable_ - sector) return disk_error_sector_not_found;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    // Serve cached sectors; read each run of missing ones with one call.
    uint32_t i = 0;
    while (i < count) {
        cache_line& line = line_for(sector + i);
        if (line.valid && line.sector == sector + i) {
            std::memcpy(out + size_t(i) * sector_size, line.data, sector_size);
            ++i;
            continue;
        }
        uint32_t run = 1;
        while (i + run < count) {
            cache_line& next = line_for(sector + i + run);
            if (next.valid && next.sector == sector + i + run) break;
            ++run;
        }
        uint8_t* dest = out + size_t(i) * sector_size;
        if (!transfer(fd_, false, dest, size_t(run) * sector_size,
                      first_byte_ + uint64_t(sector + i) * sector_size))
            return disk_error_sector_not_found;
        counters.image_sectors_read += run;
        for (uint32_t k = 0; k < run; ++k) {
            cache_line& fill = line_for(sector + i + k);
            fill.sector = sector + i + k;
            fill.valid = true;
            std::memcpy(fill.data, dest + size_t(k) * sector_size, sector_size);
        }
        i += run;
    }
    return 0;
}

uint16_t image_device::write(uint32_t sector, uint32_t count, const void* buffer) {
    if (fd_ < 0) return disk_error_unknown_unit;
    if (read_only_) return disk_error_write_protect;
    if (sector >= writable_ || count > writable_ - sector) return disk_error_sector_not_found;
    machine_state& m = machine();
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    // One sector at a time, so that a simulated power cut keeps exactly the
    // sectors written before it.
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* data = in + size_t(i) * sector_size;
        ++m.sector_writes_seen;
        bool lost = m.faults.keep_writes >= 0 && int64_t(m.sector_writes_seen) > m.faults.keep_writes;
        if (!lost) {
            if (!transfer(fd_, true, const_cast<uint8_t*>(data), sector_size,
                          first_byte_ + uint64_t(sector + i) * sector_size))
                return disk_error_general;
            counters.image_sectors_written++;
            dirty_ = true;
        }
        cache_line& line = line_for(sector + i);
        line.sector = sector + i;
        line.valid = true;
        std::memcpy(line.data, data, sector_size);
    }
    return 0;
}

void image_device::sync() {
    if (fd_ < 0 || !dirty_) return;
    ::fdatasync(fd_);
    counters.syncs++;
    dirty_ = false;
}

}  // namespace dos::internal
