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
constexpr size_t field_sizes[record_kinds] = {8, 13, 6, 4, 22, 10, 1, 2};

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
    };
}

}  // namespace

uint32_t geometry::cluster_count() const {
    uint32_t spc = sectors_per_cluster ? sectors_per_cluster : 1;
    return total_sectors > data_start() ? (total_sectors - data_start()) / spc : 0;
}

int geometry::fat_bits() const { return cluster_count() < 4085 ? 12 : 16; }

int64_t geometry::cluster_sector(uint32_t cluster) const {
    return int64_t(data_start()) + (int64_t(cluster) - 2) * int64_t(sectors_per_cluster);
}

geometry fitted(geometry g) {
    if (g.sectors_per_fat != 0) return g;
    g.sectors_per_fat = 1;
    while (g.data_start() < g.total_sectors) {
        uint32_t entries = g.cluster_count() + 2;
        uint32_t bytes = g.fat_bits() == 16 ? entries * 2 : (entries * 3 + 1) / 2;
        uint32_t needed = std::min<uint32_t>((bytes + sector_bytes - 1) / sector_bytes, 0xFFFF);
        if (needed <= g.sectors_per_fat) break;
        g.sectors_per_fat = uint16_t(needed);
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

bool sparse_image::set_fat_entry(uint32_t copy, uint32_t cluster, uint16_t value) {
    const geometry& g = geometry_;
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
        word = value;
    else if (cluster & 1)
        word = uint16_t((word & 0x000F) | (value & 0x0FFF) << 4);
    else
        word = uint16_t((word & 0xF000) | (value & 0x0FFF));
    b0 = uint8_t(word);
    b1 = uint8_t(word >> 8);
    return true;
}

void sparse_image::set_chain(uint32_t first, uint32_t count, uint16_t last_value) {
    uint16_t end = fat_bits_ == 16 ? 0xFFFF : 0x0FFF;
    uint32_t stop = std::min<uint32_t>(first + count, 0x10000);
    auto value_of = [&](uint32_t c) { return c + 1 < first + count ? uint16_t(c + 1) : last_value ? last_value : end; };
    for (uint32_t copy = 0; copy < geometry_.fat_count; ++copy) {
        uint32_t budget_stop = uint32_t(std::min<uint64_t>(stop, uint64_t(first) + fat_entries_left_));
        if (budget_stop <= first) return;
        fat_entries_left_ -= budget_stop - first;
        if (fat_bits_ == 12) {
            for (uint32_t c = first; c < budget_stop; ++c)
                if (!set_fat_entry(copy, c, value_of(c))) break;
            continue;
        }
        // Sixteen-bit entries never straddle sectors: a sector at a time.
        uint32_t limit = std::min<uint32_t>(budget_stop, uint32_t(geometry_.sectors_per_fat) * (sector_bytes / 2));
        uint32_t base = geometry_.reserved_sectors + copy * geometry_.sectors_per_fat;
        for (uint32_t c = first; c < limit;) {
            uint8_t* sector = touch(base + c / (sector_bytes / 2));
            if (!sector) break;
            uint32_t sector_end = std::min(limit, (c / (sector_bytes / 2) + 1) * (sector_bytes / 2));
            for (; c < sector_end; ++c) {
                uint16_t v = value_of(c);
                sector[c % (sector_bytes / 2) * 2] = uint8_t(v);
                sector[c % (sector_bytes / 2) * 2 + 1] = uint8_t(v >> 8);
            }
        }
    }
}

void sparse_image::apply_boot_sector() {
    const geometry& g = geometry_;
    uint8_t* b = touch(0);
    const uint8_t jump[] = {0xEB, 0x3C, 0x90};
    std::memcpy(b, jump, 3);
    std::memcpy(b + 3, "MSDOS5.0", 8);
    put16(b + 0x0B, sector_bytes);
    b[0x0D] = g.sectors_per_cluster;
    put16(b + 0x0E, g.reserved_sectors);
    b[0x10] = g.fat_count;
    put16(b + 0x11, g.root_entries);
    put16(b + 0x13, g.total_sectors < 0x10000 ? uint16_t(g.total_sectors) : 0);
    b[0x15] = g.media;
    put16(b + 0x16, g.sectors_per_fat);
    put16(b + 0x18, 63);
    put16(b + 0x1A, 255);
    put32(b + 0x1C, machine_.partitioned ? partition_start : 0);
    put32(b + 0x20, g.total_sectors < 0x10000 ? 0 : g.total_sectors);
    b[0x24] = 0x80;
    b[0x26] = 0x29;
    put32(b + 0x27, 0x12345678);
    std::memcpy(b + 0x2B, "NO NAME    ", 11);
    std::memcpy(b + 0x36, g.fat_bits() == 16 ? "FAT16   " : "FAT12   ", 8);
    b[510] = 0x55;
    b[511] = 0xAA;
    uint16_t end = g.fat_bits() == 16 ? 0xFFFF : 0x0FFF;
    set_chain(0, 1, uint16_t((end & 0xFF00) | g.media));
    set_chain(1, 1, end);

    if (machine_.partitioned) {
        mbr_.fill(0);
        uint8_t* p = mbr_.data() + 0x1BE;
        p[0] = 0x80;
        p[4] = g.fat_bits() == 12 ? 0x01 : g.total_sectors < 0x10000 ? 0x04 : 0x06;
        put32(p + 8, partition_start);
        put32(p + 12, g.total_sectors);
        mbr_[510] = 0x55;
        mbr_[511] = 0xAA;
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
        auto kind = record_kind(in.u8() % record_kinds);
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
            int64_t sector;
            if (directory == 0) {
                if (g.root_sectors() == 0) break;
                index = uint16_t(index % (g.root_sectors() * 16));
                sector = g.root_start() + index / 16;
            } else {
                uint32_t per_cluster = (g.sectors_per_cluster ? g.sectors_per_cluster : 1) * 16u;
                index = uint16_t(index % per_cluster);
                sector = g.cluster_sector(directory) + index / 16;
            }
            uint8_t* s = sector >= 0 && sector <= UINT32_MAX ? touch(uint32_t(sector)) : nullptr;
            if (!s) break;
            uint8_t* e = s + (index % 16) * 32;
            std::memset(e, 0, 32);
            std::memcpy(e, name, 11);
            e[11] = attribute;
            put16(e + 22, default_time);
            put16(e + 24, default_date);
            put16(e + 26, cluster);
            put32(e + 28, file_size);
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

    uint64_t volume = g.total_sectors;
    uint64_t sectors = size_mode < 128 ? volume + size_mode : volume * (256 - size_mode) / 128;
    file_sectors_ = uint32_t(std::max<uint64_t>(sectors, 1) + volume_offset());
    return true;
}

const uint8_t* sparse_image::file_sector(uint32_t sector) const {
    uint32_t offset = volume_offset();
    if (machine_.partitioned && sector == 0) return mbr_.data();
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
    if (machine_.partitioned &&
        ::pwrite(memory_file, mbr_.data(), sector_bytes, 0) != ssize_t(sector_bytes))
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
