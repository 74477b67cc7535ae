#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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
    cache_.reset(new cache_block[cache_sets * cache_ways]);
    // Left uninitialised on purpose: pages are touched only when blocks fill.
    cache_data_.reset(new uint8_t[size_t(cache_sets) * cache_ways * block_sectors * sector_size]);
    for (unsigned i = 0; i < cache_sets * cache_ways; ++i)
        cache_[i].data = cache_data_.get() + size_t(i) * block_sectors * sector_size;
}

void image_device::detach() {
    if (fd_ < 0) return;
    sync();
    ::close(fd_);  // releases the lock
    fd_ = -1;
    cache_.reset();
    cache_data_.reset();
}

namespace {
unsigned set_of(uint32_t first) { return ((first / 8) * 2654435761u) >> 26; }
}  // namespace

image_device::cache_block* image_device::cached(uint32_t first) {
    cache_block* set = &cache_[set_of(first) * cache_ways];
    for (unsigned way = 0; way < cache_ways; ++way)
        if (set[way].used != 0 && set[way].first == first) {
            set[way].used = ++clock_;
            return &set[way];
        }
    return nullptr;
}

image_device::cache_block& image_device::victim(uint32_t first) {
    cache_block* set = &cache_[set_of(first) * cache_ways];
    cache_block* oldest = &set[0];
    for (unsigned way = 1; way < cache_ways; ++way)
        if (set[way].used < oldest->used) oldest = &set[way];
    oldest->first = first;
    oldest->used = ++clock_;
    oldest->valid = 0;
    return *oldest;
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
    // Block by block: copy what the cache holds, fill the rest with one read.
    uint32_t done = 0;
    while (done < count) {
        uint32_t sector_now = sector + done;
        uint32_t first = sector_now - sector_now % block_sectors;
        unsigned offset = sector_now - first;
        unsigned take = std::min<uint32_t>(block_sectors - offset, count - done);
        uint8_t wanted = uint8_t(((1u << take) - 1) << offset);
        cache_block* block = cached(first);
        if (!block || (block->valid & wanted) != wanted) {
            if (!block) block = &victim(first);
            unsigned available = std::min<uint32_t>(block_sectors, readable_ - first);
            if (!transfer(fd_, false, block->data, size_t(available) * sector_size,
                          first_byte_ + uint64_t(first) * sector_size)) {
                block->used = 0;
                return disk_error_sector_not_found;
            }
            counters.image_sectors_read += available;
            block->valid = uint8_t((1u << available) - 1);
        }
        std::memcpy(out + size_t(done) * sector_size, block->data + size_t(offset) * sector_size,
                    size_t(take) * sector_size);
        done += take;
    }
    return 0;
}

uint16_t image_device::write(uint32_t sector, uint32_t count, const void* buffer) {
    if (fd_ < 0) return disk_error_unknown_unit;
    if (read_only_) return disk_error_write_protect;
    if (sector >= writable_ || count > writable_ - sector) return disk_error_sector_not_found;
    machine_state& m = machine();
    ++writes_;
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
        uint32_t first = (sector + i) - (sector + i) % block_sectors;
        if (cache_block* block = cached(first)) {
            unsigned offset = (sector + i) - first;
            std::memcpy(block->data + size_t(offset) * sector_size, data, sector_size);
            block->valid = uint8_t(block->valid | 1u << offset);
        }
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
