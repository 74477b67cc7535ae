// The host side of the machine: an image file, or one partition of it, seen
// as a disk of 512-byte sectors, behind a sector cache that holds writes back
// in ordered epochs. The FAT volume driver above knows nothing of files,
// locks or syncs; it reads, writes and places barriers.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/test_interface.hpp"

namespace dos::internal {

// Power cuts and failed write-outs, for tests only; shared by every image, as
// one power supply is.
struct write_out_faults {
    int64_t keep_writes = -1;  // only the first k sector write-outs reach the images
    uint32_t cut_epoch = 0;    // from 1: the write-out of this epoch is cut...
    std::string kept_of_epoch;  // ...keeping its sectors marked '1', in write-out order
    uint32_t fail_write = 0;   // the k-th sector write-out fails (EIO)
    // What happened, for the next plan.
    uint64_t sector_writes_seen = 0;
    std::vector<uint32_t> epoch_sizes;  // sectors of each epoch written out
    bool power_off = false;
};
write_out_faults& host_faults();

class image_device {
public:
    ~image_device();
    // `syncs`: false for scratch images (DOS_SYNC=0), where order holds only
    // against a killed process.
    void attach(int fd, uint64_t first_byte, uint32_t readable, bool read_only, bool syncs = true);
    void limit_writes(uint32_t sectors) { writable_ = sectors < readable_ ? sectors : readable_; }
    bool attached() const { return fd_ >= 0; }
    bool read_only() const { return read_only_; }
    uint32_t readable_sectors() const { return readable_; }

    // 0 or a disk error word. Reads past the end fail like a missing sector.
    uint16_t read(uint32_t sector, uint32_t count, void* buffer);

    // after_barrier: reaches the image after everything written before the
    // last barrier. any_time: bytes that nothing on the disk reaches yet (a
    // new cluster, its allocation), which may go out with any earlier epoch.
    enum class order : uint8_t { after_barrier, any_time };
    uint16_t write(uint32_t sector, uint32_t count, const void* buffer, order when = order::after_barrier);
    // Zero sectors. With any_time they are held as a run, which costs no
    // memory per sector; a sector written into the run later goes out with
    // its own bytes instead.
    uint16_t zero(uint32_t sector, uint32_t count, order when = order::after_barrier);
    // What is written after it reaches the image only once everything written
    // before it is durable. Costs nothing until the cache is written out.
    void barrier();
    // The same, but only against what was written any_time: what a new entry
    // needs before it, without ordering it after unrelated ordered writes.
    void barrier_after_any_time() { floor_ = floor_ > loose_top_ ? floor_ : loose_top_ + 1; }
    // Writes out every epoch in order and makes it durable: 0 or a disk error word.
    uint16_t flush();
    // Grows whenever epochs are written out: bytes that nothing reached may be
    // reachable on the disk now.
    uint64_t write_outs() const { return write_outs_; }
    // Grows with every write: what was read before may have changed.
    uint64_t write_generation() const { return writes_; }
    // The host's error behind the first failed write-out, 0 while none failed.
    int write_error() const { return write_error_; }
    void detach();

    drive_counters counters;

private:
    uint16_t write_out(uint32_t last_epoch);
    uint16_t make_room();
    bool write_epoch(uint32_t epoch);
    bool put_zeros(uint32_t sector, uint32_t count);

    // Read cache: aligned blocks of sectors, so a read of a run of sectors
    // costs one lookup and one copy per block.
    static constexpr unsigned block_sectors = 8;
    struct cache_block {
        uint32_t first = 0;  // first sector, a multiple of block_sectors
        uint32_t used = 0;   // 0: empty; else when it was last used
        uint8_t valid = 0;   // one bit per sector
        uint8_t* data = nullptr;
    };
    // Set-associative, least recently used block replaced: the FAT, root and
    // directory sectors of one walk never push each other out. The data is
    // one allocation that is touched only where blocks are filled.
    static constexpr unsigned cache_sets = 64, cache_ways = 4;
    std::unique_ptr<uint8_t[]> cache_data_;
    cache_block* cached(uint32_t first);
    uint16_t fill(cache_block& block, uint32_t from, uint32_t to);
    cache_block& victim(uint32_t first);
    uint32_t clock_ = 0;
    std::unique_ptr<cache_block[]> cache_;
    uint32_t next_sequential_ = 0xFFFFFFFF;  // the sector after the last read

    // Held writes: the newest bytes of each sector and the epoch they go out
    // with. Epochs below lo_ are durable; an ordered write goes to floor_ or later.
    struct held {
        uint32_t epoch;
        uint32_t slot;  // index of its 512 bytes in pool_, or none for zeros
    };
    const uint8_t* held_bytes(uint32_t slot) const;
    uint32_t take_slot();
    std::map<uint32_t, held> held_;
    std::map<uint32_t, uint32_t> epoch_sizes_;  // epoch -> sectors held for it
    std::vector<uint8_t> pool_;
    std::vector<uint32_t> free_slots_;
    uint32_t lo_ = 0, floor_ = 0, top_ = 0;
    // The latest epoch that an any_time write went to.
    uint32_t loose_top_ = 0;
    // Zeroed runs (first sector -> count), disjoint and never touching; all
    // of epoch lo_, written out first. A held sector inside one is newer:
    // its own bytes go out, at its own epoch, instead of the zeros.
    std::map<uint32_t, uint32_t> zeros_;
    bool zero_range_works_ = true;  // the host zeroes a range without writing it
    // Held bytes beyond this are written out early, in order, to bound memory.
    static constexpr size_t max_held_sectors = 4096;

    // Sectors read from the image, to count those read twice: zeroed pages
    // from the system, touched only where sectors are read.
    struct release {
        void operator()(uint64_t* p) const { std::free(p); }
    };
    std::unique_ptr<uint64_t[], release> read_map_;

    int fd_ = -1;
    uint64_t first_byte_ = 0;
    uint32_t readable_ = 0;
    uint32_t writable_ = 0;
    bool read_only_ = false;
    bool syncs_ = true;
    bool unsynced_ = false;
    int write_error_ = 0;
    uint64_t writes_ = 0;
    uint64_t write_outs_ = 0;
};

}  // namespace dos::internal
