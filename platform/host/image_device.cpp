#include "image_device.hpp"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/dos_services.hpp"

namespace dos::internal {

namespace {
constexpr size_t sector_bytes = 512;
unsigned set_of(uint32_t first) { return ((first / 8) * 2654435761u) >> 26; }
// Most of what a new directory writes is zeros: such a sector is held
// without bytes of its own.
constexpr uint32_t zero_slot = 0xFFFFFFFF;
const uint8_t zero_sector[sector_bytes] = {};
// Written from where the host cannot zero a range itself: never touched, so
// it costs no memory.
const uint8_t zero_block[64 * 1024] = {};
bool is_zero(const uint8_t* data) { return std::memcmp(data, zero_sector, sector_bytes) == 0; }
}  // namespace

const uint8_t* image_device::held_bytes(uint32_t slot) const {
    return slot == zero_slot ? zero_sector : pool_.data() + size_t(slot) * sector_bytes;
}

uint32_t image_device::take_slot() {
    if (!free_slots_.empty()) {
        uint32_t slot = free_slots_.back();
        free_slots_.pop_back();
        return slot;
    }
    // Reserved whole at the first write: growing would copy every held
    // sector again. Untouched pages cost no memory.
    if (pool_.capacity() == 0) pool_.reserve(max_held_sectors * sector_bytes);
    uint32_t slot = uint32_t(pool_.size() / sector_bytes);
    pool_.resize(pool_.size() + sector_bytes);
    return slot;
}

write_out_faults& host_faults() {
    // Never destroyed: the machine's exit handler writes images out after
    // static objects made later than its registration are gone.
    static write_out_faults& faults = *new write_out_faults;
    return faults;
}

image_device::~image_device() { detach(); }

void image_device::attach(int fd, uint64_t first_byte, uint32_t readable, bool read_only, bool syncs) {
    fd_ = fd;
    first_byte_ = first_byte;
    readable_ = readable;
    writable_ = readable;
    read_only_ = read_only;
    syncs_ = syncs;
    cache_.reset(new cache_block[cache_sets * cache_ways]);
    // Left uninitialised on purpose: pages are touched only when blocks fill.
    cache_data_.reset(new uint8_t[size_t(cache_sets) * cache_ways * block_sectors * sector_bytes]);
    for (unsigned i = 0; i < cache_sets * cache_ways; ++i)
        cache_[i].data = cache_data_.get() + size_t(i) * block_sectors * sector_bytes;
    read_map_.reset(static_cast<uint64_t*>(std::calloc((size_t(readable) + 63) / 64 + 1, sizeof(uint64_t))));
}

void image_device::detach() {
    if (fd_ < 0) return;
    flush();
    ::close(fd_);  // releases the lock
    fd_ = -1;
    cache_.reset();
    cache_data_.reset();
    held_.clear();
    epoch_sizes_.clear();
    zeros_.clear();
    pool_ = {};
    free_slots_ = {};
    read_map_.reset();
    lo_ = floor_ = top_ = loose_top_ = 0;
    write_error_ = 0;
    unsynced_ = false;
}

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

static bool read_fully(int fd, void* buffer, size_t bytes, uint64_t at) {
    uint8_t* p = static_cast<uint8_t*>(buffer);
    while (bytes > 0) {
        ssize_t n = ::pread(fd, p, bytes, off_t(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        bytes -= size_t(n);
        at += uint64_t(n);
    }
    return true;
}

// Reads sectors [from, to) of the block's range from the image, with what
// is held back over them.
uint16_t image_device::fill(cache_block& block, uint32_t from, uint32_t to) {
    uint32_t first = block.first;
    if (!read_fully(fd_, block.data + size_t(from - first) * sector_bytes, size_t(to - from) * sector_bytes,
                    first_byte_ + uint64_t(from) * sector_bytes)) {
        block.used = 0;
        return disk_error_sector_not_found;
    }
    counters.image_sectors_read += to - from;
    for (uint32_t s = from; s < to && read_map_; ++s) {
        uint64_t& word = read_map_[s / 64];
        if (word & (uint64_t(1) << (s % 64))) counters.image_sectors_reread++;
        word |= uint64_t(1) << (s % 64);
    }
    // The image may still hold older bytes of sectors held back: the zeroed
    // runs first, the newer held sectors over them.
    auto z = zeros_.upper_bound(from);
    if (z != zeros_.begin()) --z;
    for (; z != zeros_.end() && z->first < to; ++z) {
        uint32_t a = std::max(z->first, from), b = std::min(z->first + z->second, to);
        if (a < b) std::memset(block.data + size_t(a - first) * sector_bytes, 0, size_t(b - a) * sector_bytes);
    }
    for (auto it = held_.lower_bound(from); it != held_.end() && it->first < to; ++it)
        std::memcpy(block.data + size_t(it->first - first) * sector_bytes, held_bytes(it->second.slot), sector_bytes);
    block.valid = uint8_t(block.valid | ((1u << (to - from)) - 1) << (from - first));
    return 0;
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
            // Each run of the wanted sectors the block lacks is read once. A
            // read that goes on from the last one also fills the block
            // after it, up to a sector the block holds: those come next. Any
            // other takes only what it asks for, so a run that touches a few
            // scattered sectors reads a few sectors, not a block for each.
            uint32_t block_end = first + std::min<uint32_t>(block_sectors, readable_ - first);
            uint32_t wanted_end = sector_now + take;
            auto holds = [&](uint32_t s) { return (block->valid >> (s - first) & 1) != 0; };
            for (uint32_t from = sector_now; from < wanted_end;) {
                if (holds(from)) {
                    ++from;
                    continue;
                }
                uint32_t to = from + 1;
                while (to < wanted_end && !holds(to)) ++to;
                if (to == wanted_end && sector_now == next_sequential_)
                    while (to < block_end && !holds(to)) ++to;
                if (uint16_t error = fill(*block, from, to)) return error;
                from = to;
            }
        }
        std::memcpy(out + size_t(done) * sector_bytes, block->data + size_t(offset) * sector_bytes,
                    size_t(take) * sector_bytes);
        done += take;
    }
    next_sequential_ = sector + count;
    return 0;
}

uint16_t image_device::write(uint32_t sector, uint32_t count, const void* buffer, order when) {
    if (fd_ < 0) return disk_error_unknown_unit;
    if (read_only_) return disk_error_write_protect;
    if (sector >= writable_ || count > writable_ - sector) return disk_error_sector_not_found;
    // After a failed write-out nothing more may reach the image: it would
    // land out of order.
    if (write_error_ != 0) return disk_error_write_fault;
    ++writes_;
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t s = sector + i;
        uint32_t epoch = when == order::any_time ? lo_ : floor_;
        auto it = held_.find(s);
        if (it != held_.end() && it->second.epoch < epoch) {
            // Ordered bytes over bytes of an older epoch. When no other sector
            // waits between the two epochs, the sector simply goes out later,
            // and what follows goes later still; else the older epochs go out
            // first.
            uint32_t older = it->second.epoch;
            bool others = false;
            for (auto e = epoch_sizes_.upper_bound(older); e != epoch_sizes_.end() && e->first <= epoch; ++e)
                others |= e->second > 0;
            if (others) {
                if (uint16_t error = write_out(older)) return error;
                epoch = floor_;
                it = held_.find(s);
            } else {
                if (--epoch_sizes_[older] == 0) epoch_sizes_.erase(older);
                epoch_sizes_[epoch]++;
                it->second.epoch = epoch;
                top_ = std::max(top_, epoch);
                floor_ = epoch + 1;
            }
        }
        if (it == held_.end()) {
            if (held_.size() >= max_held_sectors) {
                if (uint16_t error = make_room()) return error;
                epoch = when == order::any_time ? lo_ : floor_;
            }
            it = held_.emplace(s, held{epoch, zero_slot}).first;
            epoch_sizes_[epoch]++;
            top_ = std::max(top_, epoch);
        }
        if (when == order::any_time) loose_top_ = std::max(loose_top_, it->second.epoch);
        const uint8_t* data = in + size_t(i) * sector_bytes;
        uint32_t& slot = it->second.slot;
        if (is_zero(data)) {
            if (slot != zero_slot) free_slots_.push_back(slot);
            slot = zero_slot;
        } else {
            if (slot == zero_slot) slot = take_slot();
            std::memcpy(pool_.data() + size_t(slot) * sector_bytes, data, sector_bytes);
        }
        uint32_t first = s - s % block_sectors;
        if (cache_block* block = cached(first)) {
            unsigned offset = s - first;
            std::memcpy(block->data + size_t(offset) * sector_bytes, data, sector_bytes);
            block->valid = uint8_t(block->valid | 1u << offset);
        }
    }
    return 0;
}

uint16_t image_device::zero(uint32_t sector, uint32_t count, order when) {
    if (when != order::any_time) {
        for (uint32_t i = 0; i < count; ++i)
            if (uint16_t error = write(sector + i, 1, zero_sector, when)) return error;
        return 0;
    }
    if (fd_ < 0) return disk_error_unknown_unit;
    if (read_only_) return disk_error_write_protect;
    if (sector >= writable_ || count > writable_ - sector) return disk_error_sector_not_found;
    if (write_error_ != 0) return disk_error_write_fault;
    if (count == 0) return 0;
    ++writes_;
    uint32_t end = sector + count;
    // Held sectors of epoch lo_ are replaced by the run; those of later
    // epochs keep their epoch, as any write over them does.
    for (auto it = held_.lower_bound(sector); it != held_.end() && it->first < end;) {
        if (it->second.slot != zero_slot) free_slots_.push_back(it->second.slot);
        if (it->second.epoch == lo_) {
            if (--epoch_sizes_[lo_] == 0) epoch_sizes_.erase(lo_);
            it = held_.erase(it);
        } else {
            it->second.slot = zero_slot;
            loose_top_ = std::max(loose_top_, it->second.epoch);
            ++it;
        }
    }
    loose_top_ = std::max(loose_top_, lo_);
    uint32_t from = sector, to = end;
    auto it = zeros_.upper_bound(from);
    if (it != zeros_.begin() && std::prev(it)->first + std::prev(it)->second >= from) {
        --it;
        from = it->first;
        to = std::max(to, it->first + it->second);
        it = zeros_.erase(it);
    }
    while (it != zeros_.end() && it->first <= to) {
        to = std::max(to, it->first + it->second);
        it = zeros_.erase(it);
    }
    zeros_.emplace(from, to - from);
    for (uint32_t first = sector - sector % block_sectors; first < end; first += block_sectors) {
        cache_block* block = cached(first);
        if (!block) continue;
        uint32_t a = std::max(first, sector), b = std::min(first + block_sectors, end);
        std::memset(block->data + size_t(a - first) * sector_bytes, 0, size_t(b - a) * sector_bytes);
        block->valid = uint8_t(block->valid | ((1u << (b - a)) - 1) << (a - first));
    }
    return 0;
}

void image_device::barrier() { floor_ = held_.empty() && zeros_.empty() ? lo_ : top_ + 1; }

uint16_t image_device::flush() {
    if (fd_ < 0) return 0;
    return write_out(epoch_sizes_.empty() ? top_ : std::max(top_, epoch_sizes_.rbegin()->first));
}

// Writes out every epoch up to `last`, each durable before the next begins.
uint16_t image_device::write_out(uint32_t last_epoch) {
    if (write_error_ != 0) return disk_error_write_fault;
    while (!zeros_.empty() || (!epoch_sizes_.empty() && epoch_sizes_.begin()->first <= last_epoch)) {
        uint32_t epoch = zeros_.empty() ? epoch_sizes_.begin()->first : lo_;
        if (!write_epoch(epoch)) return disk_error_write_fault;
    }
    ++write_outs_;
    lo_ = std::max(lo_, last_epoch + 1);
    floor_ = std::max(floor_, lo_);
    top_ = std::max(top_, lo_);
    if (held_.empty()) top_ = floor_ = lo_;
    return 0;
}

// Held bytes past the limit: when most of them are of the lowest epoch (the
// new clusters of a run that makes directories), that epoch alone goes out.
// Nothing it holds is reached by what waits above it, so the driver's view of
// new and freed clusters stays true and more new bytes may join it.
uint16_t image_device::make_room() {
    auto lowest = epoch_sizes_.find(lo_);
    if (lowest == epoch_sizes_.end() || lowest->second * 2 < held_.size()) return write_out(top_);
    if (write_error_ != 0) return disk_error_write_fault;
    return write_epoch(lo_) ? 0 : disk_error_write_fault;
}

bool image_device::put_zeros(uint32_t sector, uint32_t count) {
    uint64_t at = first_byte_ + uint64_t(sector) * sector_bytes;
    uint64_t bytes = uint64_t(count) * sector_bytes;
    counters.image_sectors_written += count;
    unsynced_ = true;
    if (zero_range_works_) {
        int got;
        do
            got = ::fallocate(fd_, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, off_t(at), off_t(bytes));
        while (got != 0 && errno == EINTR);
        if (got == 0) {
            counters.image_writes++;
            return true;
        }
        // Any other failure is left to the writes, which report their own.
        if (errno == EOPNOTSUPP || errno == ENOSYS) zero_range_works_ = false;
    }
    while (bytes > 0) {
        size_t n = size_t(std::min<uint64_t>(bytes, sizeof zero_block));
        ssize_t got = ::pwrite(fd_, zero_block, n, off_t(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            write_error_ = got < 0 ? errno : ENOSPC;
            return false;
        }
        counters.image_writes++;
        at += uint64_t(got);
        bytes -= uint64_t(got);
    }
    return true;
}

// The zeroed runs first (they are all of the lowest epoch), then the epoch's
// sectors in ascending order, runs of neighbours in one call,
// then one sync.
bool image_device::write_epoch(uint32_t epoch) {
    write_out_faults& faults = host_faults();
    uint32_t written = 0;
    uint32_t run_first = 0, run_length = 0;
    std::vector<iovec> run;
    bool injecting = faults.keep_writes >= 0 || faults.cut_epoch != 0 || faults.fail_write != 0;
    uint32_t epoch_number = uint32_t(faults.epoch_sizes.size()) + 1;
    auto send = [&]() {
        if (run.empty()) return true;
        uint64_t at = first_byte_ + uint64_t(run_first) * sector_bytes;
        size_t next = 0;
        while (next < run.size()) {
            int n = int(std::min<size_t>(run.size() - next, IOV_MAX));
            ssize_t got = ::pwritev(fd_, run.data() + next, n, off_t(at));
            if (got < 0 && errno == EINTR) continue;
            if (got != ssize_t(size_t(n) * sector_bytes)) {
                // A short write here means a full disk or a broken device.
                write_error_ = got < 0 ? errno : ENOSPC;
                return false;
            }
            counters.image_writes++;
            next += size_t(n);
            at += uint64_t(n) * sector_bytes;
        }
        run.clear();
        return true;
    };
    // Whether the next sector write of the epoch reaches the image: 1, 0 when
    // the power is cut before it, -1 when it fails.
    auto admit = [&]() {
        uint32_t index = written++;
        if (!injecting) return 1;
        ++faults.sector_writes_seen;
        if (faults.fail_write != 0 && faults.sector_writes_seen == faults.fail_write) {
            write_error_ = EIO;
            return -1;
        }
        if (faults.keep_writes >= 0 && int64_t(faults.sector_writes_seen) > faults.keep_writes)
            faults.power_off = true;
        bool lost = faults.power_off;
        if (faults.cut_epoch != 0 && epoch_number == faults.cut_epoch)
            lost |= index >= faults.kept_of_epoch.size() || faults.kept_of_epoch[index] != '1';
        return lost ? 0 : 1;
    };
    auto queue = [&](uint32_t sector, const uint8_t* data) {
        if (run.empty() || sector != run_first + run_length) {
            if (!send()) return false;
            run_first = sector;
            run_length = 0;
        }
        run.push_back(iovec{const_cast<uint8_t*>(data), sector_bytes});
        run_length++;
        counters.image_sectors_written++;
        unsynced_ = true;
        return true;
    };
    // Sectors held inside a run get their own bytes, so only the gaps
    // between them are zeroed: every sector is written once.
    for (const auto& [first, count] : zeros_) {
        auto held = held_.lower_bound(first);
        for (uint32_t s = first, end = first + count; s < end;) {
            uint32_t stop = held != held_.end() && held->first < end ? held->first : end;
            if (stop > s && !injecting) {
                written += stop - s;
                if (!send() || !put_zeros(s, stop - s)) return false;
            }
            // Under a test's power cut each zeroed sector is a write of its own.
            for (; s < stop && injecting; ++s) {
                int kept = admit();
                if (kept < 0 || (kept > 0 && !queue(s, zero_sector))) return false;
            }
            s = stop + 1;
            if (held != held_.end()) ++held;
        }
    }
    zeros_.clear();
    for (auto it = held_.begin(); it != held_.end();) {
        if (it->second.epoch != epoch) {
            ++it;
            continue;
        }
        int kept = admit();
        if (kept < 0 || (kept > 0 && !queue(it->first, held_bytes(it->second.slot)))) return false;
        if (it->second.slot != zero_slot) free_slots_.push_back(it->second.slot);
        it = held_.erase(it);
    }
    if (!send()) return false;
    epoch_sizes_.erase(epoch);
    faults.epoch_sizes.push_back(written);
    if (faults.cut_epoch != 0 && epoch_number == faults.cut_epoch) faults.power_off = true;
    if (syncs_ && unsynced_) {
        counters.syncs++;
        if (::fdatasync(fd_) != 0 && errno != EINVAL) {
            write_error_ = errno;
            return false;
        }
    }
    unsynced_ = false;
    counters.epochs_written++;
    return true;
}

}  // namespace dos::internal
