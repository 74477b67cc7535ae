#include "sparse_image.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace fuzz {

namespace {

// Sectors one input may set, and sectors one input may copy: enough for a
// FAT of 65535 entries in two copies, small enough for thousands of runs a
// second.
constexpr uint32_t max_set_sectors = 4096;
constexpr uint32_t max_repeated_sectors = 2048;
constexpr uint16_t default_time = (12 << 11) | (30 << 5) | 5;
constexpr uint16_t default_date = ((1990 - 1980) << 9) | (6 << 5) | 15;

const sector_data zero_sector{};

struct version_choice {
    uint8_t major, minor;
};
// Packet form from 4.0, register form below; no IOCTL below 3.0 and no
// remote query below 3.1.
constexpr version_choice versions[8] = {{6, 22}, {3, 30}, {4, 0}, {5, 0}, {3, 0}, {7, 10}, {2, 11}, {3, 10}};
constexpr uint32_t memories[4] = {600 * 1024, 128 * 1024, 32 * 1024, 8 * 1024};

void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, uint16_t(v));
    put16(p + 2, uint16_t(v >> 16));
}

class input_reader {
public:
    input_reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool left(size_t n) const { return size_ - at_ >= n; }
    size_t remaining() const { return size_ - at_; }
    size_t position() const { return at_; }
    uint8_t u8() { return data_[at_++]; }
    uint16_t u16() {
        uint16_t v = uint16_t(data_[at_] | data_[at_ + 1] << 8);
        at_ += 2;
        return v;
    }
    uint32_t u32() {
        uint32_t v = uint32_t(u16());
        return v | uint32_t(u16()) << 16;
    }
    const uint8_t* take(size_t n) {
        const uint8_t* p = data_ + at_;
        at_ += n;
        return p;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Field sizes of each record kind after its tag; a patch and a word carry
// their bytes after these.
constexpr size_t field_sizes[record_end] = {8, 13, 6, 4, 22, 10, 1, 2, 31, 12, 8, 26, 8};

record_kind kind_of(uint8_t tag) {
    return (tag & 0xF8) == wide_tag ? record_kind(record_kinds + (tag & 7) % wide_kinds) : record_kind(tag % record_kinds);
}

uint32_t crc32(const uint8_t* p, size_t n) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = crc >> 1 ^ (0xEDB88320 & (0u - (crc & 1)));
    }
    return ~crc;
}

// Partition type GUIDs as GPT stores them: basic data, EFI system, Linux.
constexpr uint8_t gpt_types[3][16] = {
    {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44, 0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7},
    {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11, 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B},
    {0xAF, 0x3D, 0xC6, 0x0F, 0x83, 0x84, 0x72, 0x47, 0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4},
};
constexpr uint32_t gpt_entries = 128, gpt_entry_sectors = gpt_entries * 128 / sector_bytes;
// Partitions in front of the volume's in the same table: 8 sectors each, no FAT in them.
constexpr uint32_t decoy_sectors = 8;
constexpr uint32_t first_ebr = 63;

std::vector<geometry> make_templates() {
    auto g = [](uint8_t spc, uint16_t reserved, uint8_t fats, uint16_t root, uint32_t total, uint16_t spf,
                uint8_t media) {
        geometry x;
        x.sectors_per_cluster = spc;
        x.reserved_sectors = reserved;
        x.fat_count = fats;
        x.root_entries = root;
        x.total_sectors = total;
        x.sectors_per_fat = spf;
        x.media = media;
        return fitted(x);
    };
    auto g32 = [](uint8_t spc, uint16_t reserved, uint8_t fats, uint32_t total, uint16_t ext_flags,
                  uint32_t root_cluster, uint16_t backup, uint32_t free_count) {
        geometry x;
        x.fat32 = true;
        x.sectors_per_cluster = spc;
        x.reserved_sectors = reserved;
        x.fat_count = fats;
        x.root_entries = 0;
        x.total_sectors = total;
        x.ext_flags = ext_flags;
        x.root_cluster = root_cluster;
        x.backup_boot_sector = backup;
        x.free_count = free_count;
        x.next_free = 3;
        return fitted(x);
    };
    return {
        g(1, 1, 2, 224, 2880, 9, 0xF0),     // 1.44 MB floppy
        g(2, 1, 2, 112, 720, 2, 0xFD),      // 360 KB floppy
        g(1, 1, 2, 16, 96, 0, 0xF8),        // tiny FAT12
        g(1, 1, 2, 512, 4200, 0, 0xF8),     // FAT16 just past the width rule
        g(1, 1, 2, 512, 4100, 0, 0xF8),     // FAT12 just below it
        g(1, 1, 2, 512, 40000, 0, 0xF8),    // 20 MB FAT16 of one-sector clusters: runs past 32,767 sectors
        g(4, 4, 2, 512, 262144, 0, 0xF8),   // 128 MB, total in the 32-bit field
        g(64, 1, 2, 512, 4190000, 0, 0xF8), // 2 GB: 65,460 clusters of 32 KB
        g(8, 1, 2, 1024, 65535, 0, 0xF8),   // the largest 16-bit total
        g(2, 1, 1, 64, 8000, 0, 0xF8),      // one FAT
        g(16, 1, 2, 512, 1048576, 0, 0xF8), // 512 MB
        g(1, 32, 2, 512, 70000, 0, 0xF8),   // more clusters than FAT16 numbers
        // FAT32 by the BPB, whatever the count.
        g32(1, 32, 2, 20000, 0, 2, 6, free_count_counted),         // small, mirrored
        g32(1, 32, 2, 70000, 0x81, 2, 6, free_count_counted),      // 65,525+ clusters, FAT 1 alone in use
        g32(8, 32, 2, 4000000, 0, 2, 6, 0xFFFFFFFF),               // 2 GB of 4 KB clusters, count unknown
        g32(1, 8, 1, 3000, 0, 5, 0, free_count_counted),           // one FAT, no backup, root at 5
        g32(2, 32, 2, 140000, 0x80, 2, 6, free_count_counted),     // FAT 0 alone in use
    };
}

}  // namespace

uint32_t geometry::cluster_count() const {
    uint32_t spc = sectors_per_cluster ? sectors_per_cluster : 1;
    return total_sectors > data_start() ? (total_sectors - data_start()) / spc : 0;
}

int geometry::fat_bits() const { return fat32 ? 32 : cluster_count() < 4085 ? 12 : 16; }

uint32_t geometry::cluster_limit() const {
    uint64_t bytes = uint64_t(sectors_per_fat) * sector_bytes;
    int bits = fat_bits();
    uint64_t holds = bits == 32 ? bytes / 4 : bits == 16 ? bytes / 2 : bytes * 2 / 3;
    uint64_t highest = bits == 32 ? 0x0FFFFFF6 : bits == 16 ? 0xFFF0 : 0xFF0;
    return uint32_t(std::min<uint64_t>({uint64_t(cluster_count()) + 2, holds, highest}));
}

int64_t geometry::cluster_sector(uint32_t cluster) const {
    return int64_t(data_start()) + (int64_t(cluster) - 2) * int64_t(sectors_per_cluster);
}

geometry fitted(geometry g) {
    if (g.sectors_per_fat != 0) return g;
    g.sectors_per_fat = 1;
    while (g.data_start() < g.total_sectors) {
        uint32_t entries = g.cluster_count() + 2;
        uint32_t bytes = g.fat_bits() == 32 ? entries * 4 : g.fat_bits() == 16 ? entries * 2 : (entries * 3 + 1) / 2;
        uint32_t needed = (bytes + sector_bytes - 1) / sector_bytes;
        if (!g.fat32) needed = std::min<uint32_t>(needed, 0xFFFF);
        if (needed <= g.sectors_per_fat) break;
        g.sectors_per_fat = needed;
    }
    return g;
}

namespace {
const std::vector<geometry>& templates() {
    static const std::vector<geometry> table = make_templates();
    return table;
}
}  // namespace

const geometry& template_geometry(uint8_t index) { return templates()[index % templates().size()]; }

size_t template_count() { return templates().size(); }

uint8_t* sparse_image::touch(uint32_t volume_sector) {
    if (volume_sector >= max_volume_sectors) return nullptr;
    // Chains set one FAT sector's entries one after the other.
    if (volume_sector == last_touched_) return last_bytes_;
    auto found = sectors_.find(volume_sector);
    if (found == sectors_.end()) {
        if (budget_ >= max_set_sectors) return nullptr;
        ++budget_;
        found = sectors_.emplace(volume_sector, zero_sector).first;
    }
    last_touched_ = volume_sector;
    last_bytes_ = found->second.data();
    return last_bytes_;
}

bool sparse_image::set_fat_entry(uint32_t copy, uint32_t cluster, uint32_t value) {
    const geometry& g = geometry_;
    if (fat_bits_ == 32) {
        uint64_t at = uint64_t(cluster) * 4;
        if (at + 3 >= uint64_t(g.sectors_per_fat) * sector_bytes) return false;
        uint64_t sector = g.reserved_sectors + uint64_t(copy) * g.sectors_per_fat + at / sector_bytes;
        uint8_t* s = sector <= UINT32_MAX ? touch(uint32_t(sector)) : nullptr;
        if (!s) return false;
        put32(s + at % sector_bytes, value);
        return true;
    }
    uint32_t at = fat_bits_ == 16 ? cluster * 2 : cluster * 3 / 2;
    if (at + 1 >= uint32_t(g.sectors_per_fat) * sector_bytes) return false;
    uint32_t base = (g.reserved_sectors + copy * g.sectors_per_fat) * sector_bytes + at;
    uint8_t* low = touch(base / sector_bytes);
    uint8_t* high = low ? touch((base + 1) / sector_bytes) : nullptr;
    if (!high) return false;
    uint8_t& b0 = low[base % sector_bytes];
    uint8_t& b1 = high[(base + 1) % sector_bytes];
    uint16_t word = uint16_t(b0 | b1 << 8);
    if (fat_bits_ == 16)
        word = uint16_t(value);
    else if (cluster & 1)
        word = uint16_t((word & 0x000F) | (value & 0x0FFF) << 4);
    else
        word = uint16_t((word & 0xF000) | (value & 0x0FFF));
    b0 = uint8_t(word);
    b1 = uint8_t(word >> 8);
    return true;
}

void sparse_image::set_chain(uint32_t first, uint32_t count, uint32_t last_value) {
    uint32_t end = fat_bits_ == 32 ? 0x0FFFFFFF : fat_bits_ == 16 ? 0xFFFF : 0x0FFF;
    uint64_t after = uint64_t(first) + count;
    uint64_t stop = std::min<uint64_t>(after, fat_bits_ == 32 ? 0x10000000 : 0x10000);
    // Sixteen-bit values wrap as they always did.
    auto value_of = [&](uint32_t c) -> uint32_t {
        uint32_t v = c + 1 < after ? c + 1 : last_value ? last_value : end;
        return fat_bits_ == 32 ? v : uint16_t(v);
    };
    for (uint32_t copy = 0; copy < geometry_.fat_count; ++copy) {
        uint32_t budget_stop = uint32_t(std::min<uint64_t>(stop, uint64_t(first) + fat_entries_left_));
        if (budget_stop <= first) return;
        fat_entries_left_ -= budget_stop - first;
        if (fat_bits_ == 12) {
            for (uint32_t c = first; c < budget_stop; ++c)
                if (!set_fat_entry(copy, c, value_of(c))) break;
            continue;
        }
        // Sixteen- and 32-bit entries never straddle sectors: a sector at a time.
        uint32_t per_sector = sector_bytes * 8 / uint32_t(fat_bits_);
        uint32_t limit = uint32_t(std::min<uint64_t>(budget_stop, uint64_t(geometry_.sectors_per_fat) * per_sector));
        uint64_t base = geometry_.reserved_sectors + uint64_t(copy) * geometry_.sectors_per_fat;
        for (uint32_t c = first; c < limit;) {
            uint64_t at = base + c / per_sector;
            uint8_t* sector = at <= UINT32_MAX ? touch(uint32_t(at)) : nullptr;
            if (!sector) break;
            uint32_t sector_end = uint32_t(std::min<uint64_t>(limit, (uint64_t(c / per_sector) + 1) * per_sector));
            for (; c < sector_end; ++c) {
                uint32_t v = value_of(c);
                if (fat_bits_ == 32)
                    put32(sector + c % per_sector * 4, v);
                else
                    put16(sector + c % per_sector * 2, uint16_t(v));
            }
        }
    }
}

void sparse_image::set_entry(uint32_t directory, uint16_t index, const uint8_t* name, uint8_t attribute,
                             uint32_t cluster, uint32_t file_size) {
    const geometry& g = geometry_;
    int64_t sector;
    if (directory == 0 && !g.fat32) {
        if (g.root_sectors() == 0) return;
        index = uint16_t(index % (g.root_sectors() * 16));
        sector = g.root_start() + index / 16;
    } else {
        if (directory == 0) directory = g.root_cluster;
        uint32_t per_cluster = (g.sectors_per_cluster ? g.sectors_per_cluster : 1) * 16u;
        index = uint16_t(index % per_cluster);
        sector = g.cluster_sector(directory) + index / 16;
    }
    uint8_t* s = sector >= 0 && sector <= UINT32_MAX ? touch(uint32_t(sector)) : nullptr;
    if (!s) return;
    uint8_t* e = s + (index % 16) * 32;
    std::memset(e, 0, 32);
    std::memcpy(e, name, 11);
    e[11] = attribute;
    if (g.fat32) put16(e + 20, uint16_t(cluster >> 16));
    put16(e + 22, default_time);
    put16(e + 24, default_date);
    put16(e + 26, uint16_t(cluster));
    put32(e + 28, file_size);
}

void sparse_image::apply_boot_sector() {
    const geometry& g = geometry_;
    uint8_t* b = touch(0);
    const uint8_t jump[] = {0xEB, uint8_t(g.fat32 ? 0x58 : 0x3C), 0x90};
    std::memcpy(b, jump, 3);
    std::memcpy(b + 3, "MSDOS5.0", 8);
    put16(b + 0x0B, sector_bytes);
    b[0x0D] = g.sectors_per_cluster;
    put16(b + 0x0E, g.reserved_sectors);
    b[0x10] = g.fat_count;
    put16(b + 0x11, g.root_entries);
    put16(b + 0x13, g.total_sectors < 0x10000 ? uint16_t(g.total_sectors) : 0);
    b[0x15] = g.media;
    put16(b + 0x16, g.fat32 ? 0 : uint16_t(g.sectors_per_fat));
    put16(b + 0x18, 63);
    put16(b + 0x1A, 255);
    put32(b + 0x1C, volume_offset());
    put32(b + 0x20, g.total_sectors < 0x10000 ? 0 : g.total_sectors);
    uint8_t* tail = b + 0x24;  // the extended fields: after the FAT32 BPB there
    if (g.fat32) {
        put32(b + 0x24, g.sectors_per_fat);
        put16(b + 0x28, g.ext_flags);
        put32(b + 0x2C, g.root_cluster);
        put16(b + 0x30, g.fsinfo_sector);
        put16(b + 0x32, g.backup_boot_sector);
        tail = b + 0x40;
    }
    tail[0] = 0x80;
    tail[2] = 0x29;
    put32(tail + 3, 0x12345678);
    std::memcpy(tail + 7, "NO NAME    ", 11);
    std::memcpy(tail + 18, g.fat32 ? "FAT32   " : g.fat_bits() == 16 ? "FAT16   " : "FAT12   ", 8);
    b[510] = 0x55;
    b[511] = 0xAA;
    uint32_t end = g.fat32 ? 0x0FFFFFFF : g.fat_bits() == 16 ? 0xFFFF : 0x0FFF;
    set_chain(0, 1, g.fat32 ? 0x0FFFFF00 | g.media : (end & 0xFF00) | g.media);
    set_chain(1, 1, end);
    if (!g.fat32) return;

    if (g.root_cluster >= 2 && g.root_cluster < g.cluster_limit()) set_chain(g.root_cluster, 1, 0);
    auto write_fsinfo = [&](uint32_t sector) {
        uint8_t* f = sector > 0 && sector < g.reserved_sectors ? touch(sector) : nullptr;
        if (!f) return;
        put32(f, 0x41615252);
        put32(f + 0x1E4, 0x61417272);
        put32(f + 0x1E8, g.free_count);
        put32(f + 0x1EC, g.next_free);
        put32(f + 0x1FC, 0xAA550000);
    };
    write_fsinfo(g.fsinfo_sector);
    uint32_t backup = g.backup_boot_sector;
    if (backup > 0 && backup < g.reserved_sectors && backup != g.fsinfo_sector) {
        sector_data boot;
        std::memcpy(boot.data(), touch(0), sector_bytes);
        if (uint8_t* copy = touch(backup)) std::memcpy(copy, boot.data(), sector_bytes);
        if (backup + 1 != g.fsinfo_sector) write_fsinfo(backup + 1);
    }
}

// The count written where the geometry asks the model to count: every entry
// of the active FAT up to the driver's limit whose low 28 bits are 0.
void sparse_image::count_free() {
    const geometry& g = geometry_;
    if (!g.fat32 || g.free_count != free_count_counted) return;
    uint32_t limit = g.cluster_limit();
    uint32_t fsinfo = g.fsinfo_sector;
    auto found = sectors_.find(fsinfo);
    if (fsinfo == 0 || fsinfo >= g.reserved_sectors || found == sectors_.end() || limit <= 2) return;
    uint32_t active = g.ext_flags & 0x80 ? g.ext_flags & 0x0F : 0;
    uint64_t first = g.reserved_sectors + uint64_t(active) * g.sectors_per_fat;
    uint64_t last = first + (uint64_t(limit) * 4 + sector_bytes - 1) / sector_bytes;
    uint32_t free = limit - 2;
    for (auto at = sectors_.lower_bound(uint32_t(std::min<uint64_t>(first, UINT32_MAX)));
         at != sectors_.end() && at->first < last; ++at) {
        for (unsigned i = 0; i < sector_bytes / 4; ++i) {
            uint64_t cluster = (at->first - first) * (sector_bytes / 4) + i;
            const uint8_t* p = at->second.data() + i * 4;
            uint32_t value = uint32_t(p[0] | p[1] << 8 | p[2] << 16) | uint32_t(p[3] & 0x0F) << 24;
            if (cluster >= 2 && cluster < limit && value != 0) --free;
        }
    }
    put32(found->second.data() + 0x1E8, free);
}

void sparse_image::apply_table() {
    const geometry& g = geometry_;
    uint32_t start = table_.start;
    uint32_t volume_end = start + g.total_sectors;
    auto sector = [&](uint32_t at) -> uint8_t* {
        if (at >= file_sectors_ || (at >= start && at < volume_end)) return nullptr;
        return outside_.try_emplace(at, zero_sector).first->second.data();
    };
    auto mbr_entry = [&](uint8_t* table_sector, unsigned slot, uint8_t type, uint32_t first, uint32_t count) {
        uint8_t* p = table_sector + 0x1BE + slot * 16;
        p[0] = slot == 0 ? 0x80 : 0x00;
        p[4] = type;
        put32(p + 8, first);
        put32(p + 12, count);
        table_sector[510] = 0x55;
        table_sector[511] = 0xAA;
    };
    uint8_t fat_type = g.fat32 ? 0x0C : g.fat_bits() == 12 ? 0x01 : g.total_sectors < 0x10000 ? 0x04 : 0x06;
    uint8_t type = table_.type ? table_.type : fat_type;
    // A decoy partition of no FAT: an NTFS boot sector's name and nothing else.
    auto decoy = [&](uint32_t first) {
        if (uint8_t* d = sector(first)) std::memcpy(d + 3, "NTFS    ", 8);
    };
    uint8_t* mbr = nullptr;
    switch (table_.scheme) {
    case scheme_mbr:
        mbr = sector(0);
        for (unsigned i = 0; i < table_.slot; ++i) {
            mbr_entry(mbr, i, 0x07, 1 + i * decoy_sectors, decoy_sectors);
            decoy(1 + i * decoy_sectors);
        }
        mbr_entry(mbr, table_.slot, type, start, g.total_sectors);
        break;
    case scheme_logical: {
        mbr = sector(0);
        mbr_entry(mbr, 0, 0x0F, first_ebr, volume_end - first_ebr);
        // Each EBR: its logical partition, then the link to the next EBR;
        // the volume's EBR is the sector in front of it.
        for (unsigned i = 0; i <= table_.slot; ++i) {
            bool last = i == table_.slot;
            uint32_t ebr = last ? start - 1 : first_ebr + i * (1 + decoy_sectors);
            uint8_t* e = sector(ebr);
            if (!e) break;
            mbr_entry(e, 0, last ? type : 0x07, 1, last ? g.total_sectors : decoy_sectors);
            e[0x1BE] = 0;
            if (last) break;
            decoy(ebr + 1);
            uint32_t next = i + 1 == table_.slot ? start - 1 : ebr + 1 + decoy_sectors;
            mbr_entry(e, 1, 0x05, next - first_ebr, volume_end - next);
        }
        break;
    }
    case scheme_gpt:
    case scheme_gpt_damaged: {
        uint32_t disk_end = file_sectors_ - 1;
        mbr = sector(0);
        mbr_entry(mbr, 0, 0xEE, 1, disk_end);
        mbr[0x1BE] = 0;
        std::array<uint8_t, gpt_entries * 128> entries{};
        auto entry = [&](unsigned slot, const uint8_t* type_guid, uint64_t first, uint64_t last) {
            uint8_t* e = entries.data() + slot * 128;
            std::memcpy(e, type_guid, 16);
            e[16] = uint8_t(slot + 1);  // unique GUID
            e[31] = 0x4D;
            put32(e + 32, uint32_t(first));
            put32(e + 36, uint32_t(first >> 32));
            put32(e + 40, uint32_t(last));
            put32(e + 44, uint32_t(last >> 32));
        };
        for (unsigned i = 0; i < table_.slot; ++i) {
            uint32_t first = 2 + gpt_entry_sectors + i * decoy_sectors;
            entry(i, gpt_types[2], first, first + decoy_sectors - 1);
            decoy(first);
        }
        entry(table_.slot, gpt_types[table_.type % 3], start, uint64_t(volume_end) - 1);
        uint32_t entries_crc = crc32(entries.data(), entries.size());
        auto header = [&](uint32_t at, uint32_t other, uint32_t table_at) {
            uint8_t* h = sector(at);
            if (!h) return;
            for (uint32_t i = 0; i < gpt_entry_sectors; ++i)
                if (uint8_t* t = sector(table_at + i)) std::memcpy(t, entries.data() + i * sector_bytes, sector_bytes);
            std::memcpy(h, "EFI PART", 8);
            put32(h + 8, 0x00010000);
            put32(h + 12, 92);
            put32(h + 24, at);
            put32(h + 32, other);
            put32(h + 40, 2 + gpt_entry_sectors);
            put32(h + 48, disk_end - gpt_entry_sectors - 1);
            h[56] = 0x5A;  // disk GUID
            put32(h + 72, table_at);
            put32(h + 80, gpt_entries);
            put32(h + 84, 128);
            put32(h + 88, entries_crc);
            put32(h + 16, crc32(h, 92));
        };
        header(1, disk_end, 2);
        if (volume_end + gpt_entry_sectors <= disk_end) header(disk_end, 1, disk_end - gpt_entry_sectors);
        if (uint8_t* primary = sector(1); primary && table_.scheme == scheme_gpt_damaged) primary[16] ^= 0xFF;
        break;
    }
    default:
        break;
    }
}

void sparse_image::clear() { *this = sparse_image{}; }

bool sparse_image::parse(const uint8_t* data, size_t size) {
    clear();
    if (size < 3) return false;
    geometry_ = template_geometry(data[0]);
    uint8_t size_mode = data[1];
    uint8_t m = data[2];
    machine_.major = versions[m & 7].major;
    machine_.minor = versions[m & 7].minor;
    machine_.memory_bytes = memories[(m >> 3) & 3];
    machine_.read_only = m & 0x20;
    machine_.removable = m & 0x40;
    machine_.partitioned = m & 0x80;

    // First the geometry and the words, then the contents in input order:
    // a helper lays its bytes out by the geometry wherever the record stands.
    input_reader in(data + 3, size - 3);
    std::vector<std::pair<uint8_t, size_t>> contents;
    while (in.left(1)) {
        auto kind = kind_of(in.u8());
        size_t start = in.position();
        if (!in.left(field_sizes[kind])) break;
        switch (kind) {
        case record_geometry: {
            geometry g;
            g.sectors_per_cluster = in.u8();
            g.reserved_sectors = in.u16();
            g.fat_count = in.u8();
            g.root_entries = in.u16();
            g.total_sectors = std::min(in.u32(), max_volume_sectors);
            g.sectors_per_fat = in.u16();
            g.media = in.u8();
            geometry_ = fitted(g);
            break;
        }
        case record_geometry32: {
            geometry g;
            g.fat32 = true;
            g.root_entries = 0;
            g.sectors_per_cluster = in.u8();
            g.reserved_sectors = in.u16();
            g.fat_count = in.u8();
            g.total_sectors = std::min(in.u32(), max_volume_sectors);
            g.sectors_per_fat = std::min(in.u32(), max_volume_sectors);
            g.ext_flags = in.u16();
            g.root_cluster = in.u32();
            g.fsinfo_sector = in.u16();
            g.backup_boot_sector = in.u16();
            g.free_count = in.u32();
            g.next_free = in.u32();
            g.media = in.u8();
            geometry_ = fitted(g);
            break;
        }
        case record_table: {
            table_.scheme = partition_scheme(in.u8() % scheme_count);
            table_.slot = in.u8();
            table_.type = in.u8();
            table_.passed = in.u8();
            table_.start = in.u32();
            machine_.partitioned = true;
            break;
        }
        case record_word: {
            size_t declared = in.u8();
            size_t length = std::min(declared, in.remaining());
            const uint8_t* text = in.take(length);
            if (words_.size() < max_words) words_.emplace_back(reinterpret_cast<const char*>(text), length);
            break;
        }
        case record_param: {
            uint16_t v = in.u16();
            if (params_.size() < max_params) params_.push_back(v);
            break;
        }
        case record_patch: {
            in.take(6);
            size_t declared = in.u16();
            in.take(std::min(declared, in.remaining()));
            contents.emplace_back(kind, start);
            break;
        }
        default:
            in.take(field_sizes[kind]);
            contents.emplace_back(kind, start);
            break;
        }
    }

    if (machine_.partitioned) {
        // Room in front of the volume for the table and the partitions before it.
        uint32_t slot = table_.slot, least = 1;
        switch (table_.scheme) {
        case scheme_mbr:
            slot %= 4;
            least = 1 + slot * decoy_sectors;
            break;
        case scheme_logical:
            slot %= 4;
            least = first_ebr + slot * (1 + decoy_sectors) + 1;
            break;
        case scheme_gpt:
        case scheme_gpt_damaged:
            slot %= 8;
            least = 2 + gpt_entry_sectors + slot * decoy_sectors;
            break;
        default:
            break;
        }
        table_.slot = uint8_t(slot);
        table_.start = std::min(std::max(table_.start, least), max_partition_start);
    }
    fat_bits_ = geometry_.fat_bits();
    apply_boot_sector();
    const geometry& g = geometry_;
    uint32_t repeated = 0;
    for (auto [kind, start] : contents) {
        input_reader r(data + 3 + start, size - 3 - start);
        switch (kind) {
        case record_patch: {
            uint32_t sector = r.u32();
            uint32_t offset = r.u16() % sector_bytes;
            size_t declared = r.u16();
            size_t length = std::min(declared, r.remaining());
            const uint8_t* bytes = r.take(length);
            for (size_t i = 0; i < length; ++i) {
                uint64_t at = uint64_t(sector) * sector_bytes + offset + i;
                uint8_t* s = at / sector_bytes <= UINT32_MAX ? touch(uint32_t(at / sector_bytes)) : nullptr;
                if (!s) break;
                s[at % sector_bytes] = bytes[i];
            }
            break;
        }
        case record_chain: {
            uint32_t first = r.u16(), count = r.u16(), last = r.u16();
            set_chain(first, count, uint16_t(last));
            break;
        }
        case record_fat: {
            uint16_t cluster = r.u16(), value = r.u16();
            if (value == 0) {
                for (uint32_t copy = 0; copy < g.fat_count && fat_entries_left_ > 0; ++copy, --fat_entries_left_)
                    set_fat_entry(copy, cluster, 0);
            } else {
                set_chain(cluster, 1, value);
            }
            break;
        }
        case record_entry: {
            uint16_t directory = r.u16(), index = r.u16();
            const uint8_t* name = r.take(11);
            uint8_t attribute = r.u8();
            uint16_t cluster = r.u16();
            uint32_t file_size = r.u32();
            set_entry(directory, index, name, attribute, cluster, file_size);
            break;
        }
        case record_entry32: {
            uint32_t directory = r.u32();
            uint16_t index = r.u16();
            const uint8_t* name = r.take(11);
            uint8_t attribute = r.u8();
            uint32_t cluster = r.u32(), file_size = r.u32();
            set_entry(directory, index, name, attribute, cluster, file_size);
            break;
        }
        case record_chain32: {
            uint32_t first = r.u32(), count = r.u32(), last = r.u32();
            set_chain(first, count, last);
            break;
        }
        case record_fat32: {
            uint32_t cluster = r.u32(), value = r.u32();
            for (uint32_t copy = 0; copy < g.fat_count && fat_entries_left_ > 0; ++copy, --fat_entries_left_)
                set_fat_entry(copy, cluster, value);
            break;
        }
        case record_repeat: {
            uint32_t from = r.u32(), to = r.u32(), count = r.u16();
            sector_data copy = zero_sector;
            if (auto found = sectors_.find(from); found != sectors_.end()) copy = found->second;
            for (uint32_t i = 0; i < count && repeated < max_repeated_sectors; ++i, ++repeated) {
                uint8_t* s = uint64_t(to) + i <= UINT32_MAX ? touch(to + i) : nullptr;
                if (!s) break;
                std::memcpy(s, copy.data(), sector_bytes);
            }
            break;
        }
        default:
            break;
        }
    }

    count_free();
    uint64_t volume = g.total_sectors;
    uint64_t sectors = size_mode < 128 ? volume + size_mode : volume * (256 - size_mode) / 128;
    file_sectors_ = uint32_t(std::max<uint64_t>(sectors, 1) + volume_offset());
    // The backup GPT at the disk's end.
    if (machine_.partitioned && (table_.scheme == scheme_gpt || table_.scheme == scheme_gpt_damaged))
        file_sectors_ += gpt_entry_sectors + 1;
    if (machine_.partitioned) apply_table();
    return true;
}

const uint8_t* sparse_image::file_sector(uint32_t sector) const {
    uint32_t offset = volume_offset();
    if (auto table = outside_.find(sector); table != outside_.end()) return table->second.data();
    if (sector < offset) return zero_sector.data();
    auto found = sectors_.find(sector - offset);
    return found == sectors_.end() ? zero_sector.data() : found->second.data();
}

namespace {
int memory_file = -1;
}

std::string sparse_image::materialise() {
    if (memory_file < 0) {
        memory_file = ::memfd_create("fuzz-volume", MFD_CLOEXEC);
        if (memory_file < 0) return "";
    }
    // Emptied first, so every page of the last input goes back to the host.
    if (::ftruncate(memory_file, 0) != 0 || ::ftruncate(memory_file, off_t(file_sectors_) * sector_bytes) != 0)
        return "";
    // Runs of consecutive sectors go out in one write each.
    std::vector<uint8_t> run;
    uint32_t run_first = 0;
    auto flush = [&]() {
        bool ok = run.empty() || ::pwrite(memory_file, run.data(), run.size(), off_t(run_first) * sector_bytes) ==
                                     ssize_t(run.size());
        run.clear();
        return ok;
    };
    for (const auto& [sector, bytes] : sectors_) {
        uint32_t at = sector + volume_offset();
        if (at >= file_sectors_) break;
        if (!run.empty() && (at != run_first + run.size() / sector_bytes || run.size() >= 256 * sector_bytes) &&
            !flush())
            return "";
        if (run.empty()) run_first = at;
        run.insert(run.end(), bytes.begin(), bytes.end());
    }
    if (!flush()) return "";
    for (const auto& [sector, bytes] : outside_)
        if (::pwrite(memory_file, bytes.data(), sector_bytes, off_t(sector) * sector_bytes) != ssize_t(sector_bytes))
            return "";
    return "/proc/self/fd/" + std::to_string(memory_file);
}

bool sparse_image::read_back(uint32_t sector, uint8_t* out) const {
    if (memory_file < 0 || sector >= file_sectors_) return false;
    return ::pread(memory_file, out, sector_bytes, off_t(sector) * sector_bytes) == ssize_t(sector_bytes);
}

std::vector<uint32_t> sparse_image::changed_sectors() const {
    std::vector<uint32_t> changed;
    if (memory_file < 0) return changed;
    struct stat st;
    off_t end = off_t(file_sectors_) * sector_bytes;
    // A file that changed its length changed past its old end.
    if (::fstat(memory_file, &st) != 0 || st.st_size != end) changed.push_back(file_sectors_);
    std::vector<uint8_t> buffer(64 * sector_bytes);
    off_t at = 0;
    while (at < end) {
        off_t data = ::lseek(memory_file, at, SEEK_DATA);
        if (data < 0 || data >= end) break;
        off_t hole = std::min(::lseek(memory_file, data, SEEK_HOLE), end);
        data -= data % sector_bytes;
        while (data < hole) {
            size_t n = size_t(std::min<off_t>(hole - data, off_t(buffer.size())));
            n -= n % sector_bytes;
            if (n == 0) n = sector_bytes;
            if (::pread(memory_file, buffer.data(), n, data) != ssize_t(n)) break;
            for (size_t i = 0; i < n; i += sector_bytes) {
                uint32_t sector = uint32_t((data + off_t(i)) / sector_bytes);
                if (std::memcmp(buffer.data() + i, file_sector(sector), sector_bytes) != 0) changed.push_back(sector);
            }
            data += off_t(n);
        }
        at = hole;
    }
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    return changed;
}

model_writer::model_writer(uint8_t template_index, uint8_t size_mode, uint8_t machine_byte) {
    bytes_ = {template_index, size_mode, machine_byte};
}

void model_writer::put16(uint16_t v) {
    bytes_.push_back(uint8_t(v));
    bytes_.push_back(uint8_t(v >> 8));
}

void model_writer::put32(uint32_t v) {
    put16(uint16_t(v));
    put16(uint16_t(v >> 16));
}

model_writer& model_writer::geometry(const fuzz::geometry& g) {
    bytes_.push_back(record_geometry);
    bytes_.push_back(g.sectors_per_cluster);
    put16(g.reserved_sectors);
    bytes_.push_back(g.fat_count);
    put16(g.root_entries);
    put32(g.total_sectors);
    put16(g.sectors_per_fat);
    bytes_.push_back(g.media);
    return *this;
}

model_writer& model_writer::patch(uint32_t sector, uint16_t offset, const uint8_t* bytes, uint16_t length) {
    bytes_.push_back(record_patch);
    put32(sector);
    put16(offset);
    put16(length);
    bytes_.insert(bytes_.end(), bytes, bytes + length);
    return *this;
}

model_writer& model_writer::chain(uint16_t first, uint16_t count, uint16_t last_value) {
    bytes_.push_back(record_chain);
    put16(first);
    put16(count);
    put16(last_value);
    return *this;
}

model_writer& model_writer::fat(uint16_t cluster, uint16_t value) {
    bytes_.push_back(record_fat);
    put16(cluster);
    put16(value);
    return *this;
}

model_writer& model_writer::entry(uint16_t directory_cluster, uint16_t index, const char name11[11],
                                  uint8_t attribute, uint16_t cluster, uint32_t size) {
    bytes_.push_back(record_entry);
    put16(directory_cluster);
    put16(index);
    bytes_.insert(bytes_.end(), name11, name11 + 11);
    bytes_.push_back(attribute);
    put16(cluster);
    put32(size);
    return *this;
}

model_writer& model_writer::repeat(uint32_t from, uint32_t to, uint16_t count) {
    bytes_.push_back(record_repeat);
    put32(from);
    put32(to);
    put16(count);
    return *this;
}

model_writer& model_writer::geometry32(const fuzz::geometry& g) {
    bytes_.push_back(wide_tag + (record_geometry32 - record_kinds));
    bytes_.push_back(g.sectors_per_cluster);
    put16(g.reserved_sectors);
    bytes_.push_back(g.fat_count);
    put32(g.total_sectors);
    put32(g.sectors_per_fat);
    put16(g.ext_flags);
    put32(g.root_cluster);
    put16(g.fsinfo_sector);
    put16(g.backup_boot_sector);
    put32(g.free_count);
    put32(g.next_free);
    bytes_.push_back(g.media);
    return *this;
}

model_writer& model_writer::chain32(uint32_t first, uint32_t count, uint32_t last_value) {
    bytes_.push_back(wide_tag + (record_chain32 - record_kinds));
    put32(first);
    put32(count);
    put32(last_value);
    return *this;
}

model_writer& model_writer::fat32(uint32_t cluster, uint32_t value) {
    bytes_.push_back(wide_tag + (record_fat32 - record_kinds));
    put32(cluster);
    put32(value);
    return *this;
}

model_writer& model_writer::entry32(uint32_t directory_cluster, uint16_t index, const char name11[11],
                                    uint8_t attribute, uint32_t cluster, uint32_t size) {
    bytes_.push_back(wide_tag + (record_entry32 - record_kinds));
    put32(directory_cluster);
    put16(index);
    bytes_.insert(bytes_.end(), name11, name11 + 11);
    bytes_.push_back(attribute);
    put32(cluster);
    put32(size);
    return *this;
}

model_writer& model_writer::table(partition_scheme scheme, uint8_t slot, uint8_t type, uint8_t passed,
                                  uint32_t start) {
    bytes_.push_back(wide_tag + (record_table - record_kinds));
    bytes_.push_back(scheme);
    bytes_.push_back(slot);
    bytes_.push_back(type);
    bytes_.push_back(passed);
    put32(start);
    return *this;
}

model_writer& model_writer::word(const std::string& text) {
    size_t length = std::min<size_t>(text.size(), 255);
    bytes_.push_back(record_word);
    bytes_.push_back(uint8_t(length));
    bytes_.insert(bytes_.end(), text.begin(), text.begin() + long(length));
    return *this;
}

model_writer& model_writer::param(uint16_t value) {
    bytes_.push_back(record_param);
    put16(value);
    return *this;
}

}  // namespace fuzz
