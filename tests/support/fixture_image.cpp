#include "fixture_image.hpp"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>

namespace fixture {

namespace {

void put16(uint8_t* p, uint16_t v) { p[0] = v & 0xFF; p[1] = v >> 8; }
void put32(uint8_t* p, uint32_t v) { put16(p, v & 0xFFFF); put16(p + 2, v >> 16); }
uint16_t get16(const uint8_t* p) { return p[0] | p[1] << 8; }

bool is_free_slot(const uint8_t* raw) { return raw[0] == 0x00 || raw[0] == 0xE5; }

void encode_entry(uint8_t* raw, const entry& e) {
    std::memset(raw, 0, 32);
    std::copy(e.name.begin(), e.name.end(), raw);
    raw[11] = e.attr;
    put16(raw + 22, e.time);
    put16(raw + 24, e.date);
    put16(raw + 26, e.first_cluster);
    put32(raw + 28, e.size);
}

uint8_t short_name_checksum(const std::array<uint8_t, 11>& name) {
    uint8_t sum = 0;
    for (uint8_t c : name) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + c);
    return sum;
}

// CHS as BIOS partition tables hold it, saturated past cylinder 1023.
void put_chs(uint8_t* p, uint32_t lba, uint16_t heads, uint16_t spt) {
    uint32_t cylinder = lba / (heads * spt);
    uint32_t head = lba / spt % heads;
    uint32_t sector = lba % spt + 1;
    if (cylinder > 1023) cylinder = 1023, head = 254, sector = 63;
    p[0] = static_cast<uint8_t>(head);
    p[1] = static_cast<uint8_t>(sector | ((cylinder >> 2) & 0xC0));
    p[2] = static_cast<uint8_t>(cylinder & 0xFF);
}

void write_file(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

volume_layout floppy_1440k() {
    volume_layout l;
    l.fat_bits = 12;
    l.sectors_per_cluster = 1;
    l.root_entries = 224;
    l.total_sectors = 2880;
    l.sectors_per_fat = 9;
    l.media = 0xF0;
    l.sectors_per_track = 18;
    l.heads = 2;
    return l;
}

volume_layout disk_fat16(uint32_t total_sectors) {
    volume_layout l;
    l.total_sectors = total_sectors;
    l.sectors_per_cluster = 1;
    while (total_sectors / l.sectors_per_cluster > 65000 && l.sectors_per_cluster < 128) l.sectors_per_cluster *= 2;
    return l;
}

uint16_t dos_date(int year, int month, int day) {
    return static_cast<uint16_t>((year - 1980) << 9 | month << 5 | day);
}

uint16_t dos_time(int hour, int minute, int second) {
    return static_cast<uint16_t>(hour << 11 | minute << 5 | second / 2);
}

uint32_t mst7_seconds(uint16_t time, uint16_t date) {
    std::tm tm{};
    tm.tm_year = 80 + (date >> 9);
    tm.tm_mon = ((date >> 5) & 15) - 1;
    tm.tm_mday = date & 31;
    tm.tm_hour = time >> 11;
    tm.tm_min = (time >> 5) & 63;
    tm.tm_sec = (time & 31) * 2;
    return static_cast<uint32_t>(::timegm(&tm) + 7 * 3600);
}

std::array<uint8_t, 11> fcb(std::string_view name) {
    std::array<uint8_t, 11> out;
    out.fill(' ');
    if (name == "." || name == "..") {
        std::copy(name.begin(), name.end(), out.begin());
        return out;
    }
    if (name.size() == 11 && name.find('.') == std::string_view::npos) {
        std::copy(name.begin(), name.end(), out.begin());
        return out;
    }
    size_t dot = name.find('.');
    std::string_view base = name.substr(0, dot);
    std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3 || ext.find('.') != std::string_view::npos)
        throw std::invalid_argument("not an 8.3 name: " + std::string(name));
    auto upper = [](char c) { return static_cast<uint8_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); };
    for (size_t i = 0; i < base.size() && i < 8; ++i) out[i] = upper(base[i]);
    for (size_t i = 0; i < ext.size() && i < 3; ++i) out[8 + i] = upper(ext[i]);
    return out;
}

std::string short_index_name(unsigned n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    do hex.insert(hex.begin(), digits[n % 16]); while (n /= 16);
    return hex + ".$!$";
}

volume_image::volume_image(const volume_layout& layout) : layout_(layout) {
    if (layout_.fat_bits != 12 && layout_.fat_bits != 16) throw std::invalid_argument("fat_bits must be 12 or 16");
    if (layout_.sectors_per_fat == 0) {
        layout_.sectors_per_fat = 1;
        while (data_start() < layout_.total_sectors) {
            uint32_t clusters = (layout_.total_sectors - data_start()) / layout_.sectors_per_cluster;
            uint32_t fat_bytes = layout_.fat_bits == 12 ? ((clusters + 2) * 3 + 1) / 2 : (clusters + 2) * 2;
            auto needed = static_cast<uint16_t>((fat_bytes + 511) / 512);
            if (needed <= layout_.sectors_per_fat) break;
            layout_.sectors_per_fat = needed;
        }
    }
    if (data_start() >= layout_.total_sectors) throw std::invalid_argument("no room for data clusters");
    cluster_count_ = (layout_.total_sectors - data_start()) / layout_.sectors_per_cluster;
    image_.assign(size_t{layout_.total_sectors} * 512, 0);
    claimed_.assign(cluster_count_ + 2, false);

    uint8_t* b = image_.data();
    const uint8_t jump[] = {0xEB, 0x3C, 0x90};
    std::memcpy(b, jump, 3);
    std::memcpy(b + 3, "MSDOS5.0", 8);
    put16(b + 0x0B, 512);
    b[0x0D] = layout_.sectors_per_cluster;
    put16(b + 0x0E, layout_.reserved_sectors);
    b[0x10] = layout_.fat_count;
    put16(b + 0x11, layout_.root_entries);
    put16(b + 0x13, layout_.total_sectors < 0x10000 ? static_cast<uint16_t>(layout_.total_sectors) : 0);
    b[0x15] = layout_.media;
    put16(b + 0x16, layout_.sectors_per_fat);
    put16(b + 0x18, layout_.sectors_per_track);
    put16(b + 0x1A, layout_.heads);
    put32(b + 0x1C, layout_.hidden_sectors);
    put32(b + 0x20, layout_.total_sectors < 0x10000 ? 0 : layout_.total_sectors);
    b[0x24] = layout_.media == 0xF8 ? 0x80 : 0x00;
    b[0x26] = 0x29;
    put32(b + 0x27, layout_.serial);
    std::array<uint8_t, 11> label;
    std::string label_text = (layout_.volume_label.empty() ? "NO NAME" : layout_.volume_label) + std::string(11, ' ');
    std::copy_n(label_text.begin(), 11, label.begin());
    std::copy(label.begin(), label.end(), b + 0x2B);
    std::memcpy(b + 0x36, layout_.fat_bits == 12 ? "FAT12   " : "FAT16   ", 8);
    b[510] = 0x55;
    b[511] = 0xAA;

    set_fat(0, static_cast<uint16_t>(end_of_chain() & (0xFF00 | layout_.media)));
    set_fat(1, end_of_chain());
    if (!layout_.volume_label.empty()) add_entry(0, entry{.name = label, .attr = attr_label});
}

uint8_t* volume_image::sector(uint32_t s) {
    if (s >= layout_.total_sectors) throw std::out_of_range("sector past the end of the volume");
    return image_.data() + size_t{s} * 512;
}

uint32_t volume_image::cluster_sector(uint16_t cluster) const {
    return data_start() + (cluster - 2u) * layout_.sectors_per_cluster;
}

void volume_image::check_cluster(uint16_t cluster) const {
    if (cluster < 2 || cluster >= cluster_count_ + 2) throw std::out_of_range("cluster outside the data area");
}

void volume_image::set_fat_copy(int copy, uint16_t cluster, uint16_t value) {
    uint8_t* fat = sector(first_fat_sector() + copy * layout_.sectors_per_fat);
    size_t fat_bytes = layout_.sectors_per_fat * 512u;
    if (layout_.fat_bits == 16) {
        if (cluster * 2u + 1 >= fat_bytes) throw std::out_of_range("FAT entry past the FAT");
        put16(fat + cluster * 2, value);
        return;
    }
    size_t at = cluster + cluster / 2;
    if (at + 1 >= fat_bytes) throw std::out_of_range("FAT entry past the FAT");
    uint16_t word = get16(fat + at);
    word = cluster & 1 ? (word & 0x000F) | (value << 4) : (word & 0xF000) | (value & 0x0FFF);
    put16(fat + at, word);
}

void volume_image::set_fat(uint16_t cluster, uint16_t value) {
    for (int copy = 0; copy < layout_.fat_count; ++copy) set_fat_copy(copy, cluster, value);
}

uint16_t volume_image::get_fat(uint16_t cluster, int copy) const {
    const uint8_t* fat = image_.data() + (first_fat_sector() + copy * layout_.sectors_per_fat) * size_t{512};
    size_t at = layout_.fat_bits == 16 ? cluster * 2u : cluster + cluster / 2u;
    if (copy < 0 || copy >= layout_.fat_count || at + 1 >= layout_.sectors_per_fat * 512u)
        throw std::out_of_range("FAT entry past the FAT");
    if (layout_.fat_bits == 16) return get16(fat + cluster * 2);
    uint16_t word = get16(fat + cluster + cluster / 2);
    return cluster & 1 ? word >> 4 : word & 0x0FFF;
}

bool volume_image::is_end_of_chain(uint16_t value) const {
    return layout_.fat_bits == 12 ? value >= 0xFF8 : value >= 0xFFF8;
}

void volume_image::claim(const std::vector<uint16_t>& clusters) {
    for (uint16_t c : clusters)
        if (c < claimed_.size()) claimed_[c] = true;
}

void volume_image::link_chain(const std::vector<uint16_t>& clusters) {
    claim(clusters);
    for (size_t i = 0; i < clusters.size(); ++i)
        set_fat(clusters[i], i + 1 < clusters.size() ? clusters[i + 1] : end_of_chain());
}

std::vector<uint16_t> volume_image::allocate(size_t count) {
    std::vector<uint16_t> out;
    for (uint32_t c = 2; c < cluster_count_ + 2 && out.size() < count; ++c)
        if (!claimed_[c] && get_fat(static_cast<uint16_t>(c)) == 0) out.push_back(static_cast<uint16_t>(c));
    if (out.size() < count) throw std::runtime_error("volume full");
    claim(out);
    return out;
}

std::vector<location> volume_image::directory_slots(uint16_t dir_cluster) const {
    std::vector<location> slots;
    auto add_sectors = [&](uint32_t first, uint32_t count) {
        for (uint32_t s = first; s < first + count; ++s)
            for (int i = 0; i < 16; ++i) slots.push_back({s, i});
    };
    if (dir_cluster == 0) {
        add_sectors(root_start(), root_sectors());
        return slots;
    }
    for (uint16_t c : chain_of(dir_cluster)) add_sectors(cluster_sector(c), layout_.sectors_per_cluster);
    return slots;
}

std::vector<uint16_t> volume_image::chain_of(uint16_t first) const {
    // Bounded: a test may have made the chain loop or leave the data area.
    std::vector<uint16_t> chain;
    for (uint32_t c = first; c >= 2 && c < cluster_count_ + 2 && chain.size() < cluster_count_;
         c = get_fat(static_cast<uint16_t>(c))) {
        chain.push_back(static_cast<uint16_t>(c));
        if (is_end_of_chain(get_fat(static_cast<uint16_t>(c)))) break;
    }
    return chain;
}

uint8_t* volume_image::entry_bytes(location at) { return sector(at.sector) + at.index * 32; }

std::vector<location> volume_image::free_run(uint16_t dir_cluster, size_t count) {
    for (;;) {
        auto slots = directory_slots(dir_cluster);
        size_t run = 0;
        for (size_t i = 0; i < slots.size(); ++i) {
            run = is_free_slot(entry_bytes(slots[i])) ? run + 1 : 0;
            if (run == count) return {slots.begin() + static_cast<long>(i + 1 - count), slots.begin() + static_cast<long>(i + 1)};
        }
        if (dir_cluster == 0) throw std::runtime_error("root directory full");
        uint16_t grown = allocate(1)[0];
        std::fill_n(sector(cluster_sector(grown)), bytes_per_cluster(), 0);
        auto chain = chain_of(dir_cluster);
        if (chain.empty()) throw std::out_of_range("directory cluster outside the data area");
        set_fat(chain.back(), grown);
        set_fat(grown, end_of_chain());
    }
}

location volume_image::add_entry(uint16_t dir_cluster, const entry& e) {
    location at = free_run(dir_cluster, 1)[0];
    encode_entry(entry_bytes(at), e);
    return at;
}

location volume_image::add_raw_entry(uint16_t dir_cluster, const uint8_t raw[32]) {
    location at = free_run(dir_cluster, 1)[0];
    std::memcpy(entry_bytes(at), raw, 32);
    return at;
}

void volume_image::write_content(const std::vector<uint16_t>& clusters, std::string_view content) {
    if (content.size() > clusters.size() * size_t{bytes_per_cluster()})
        throw std::invalid_argument("content does not fit the given clusters");
    for (size_t i = 0; i < clusters.size(); ++i) {
        check_cluster(clusters[i]);
        uint8_t* dest = sector(cluster_sector(clusters[i]));
        std::fill_n(dest, bytes_per_cluster(), 0);
        size_t from = i * bytes_per_cluster();
        if (from < content.size())
            std::memcpy(dest, content.data() + from, std::min<size_t>(bytes_per_cluster(), content.size() - from));
    }
}

uint16_t volume_image::add_directory(uint16_t parent, std::string_view name, std::vector<uint16_t> clusters) {
    if (clusters.empty()) clusters = allocate(1);
    link_chain(clusters);
    write_content(clusters, {});
    uint16_t self = clusters.front();
    entry dot{.name = fcb("."), .attr = attr_directory, .first_cluster = self};
    encode_entry(sector(cluster_sector(self)), dot);
    entry dotdot{.name = fcb(".."), .attr = attr_directory, .first_cluster = parent};
    encode_entry(sector(cluster_sector(self)) + 32, dotdot);
    add_entry(parent, entry{.name = fcb(name), .attr = attr_directory, .first_cluster = self});
    return self;
}

uint16_t volume_image::add_file(uint16_t parent, std::string_view name, std::string_view content, uint8_t attr,
                                std::vector<uint16_t> clusters) {
    if (clusters.empty()) clusters = allocate((content.size() + bytes_per_cluster() - 1) / bytes_per_cluster());
    link_chain(clusters);
    write_content(clusters, content);
    uint16_t first = clusters.empty() ? 0 : clusters.front();
    add_entry(parent, entry{.name = fcb(name), .attr = attr, .first_cluster = first,
                            .size = static_cast<uint32_t>(content.size())});
    return first;
}

uint16_t volume_image::add_file_with_vfat_name(uint16_t parent, std::string_view short_name,
                                               std::string_view long_name, std::string_view content) {
    static const int char_offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    auto short_fcb = fcb(short_name);
    size_t slots = (long_name.size() + 12) / 13;
    if (slots == 0 || slots > 20) throw std::invalid_argument("long name must have 1..255 characters");
    auto run = free_run(parent, slots + 1);
    // Slots are stored last piece first, so the one nearest the short entry holds the start.
    for (size_t k = 0; k < slots; ++k) {
        uint8_t* raw = entry_bytes(run[slots - 1 - k]);
        std::memset(raw, 0, 32);
        raw[0] = static_cast<uint8_t>((k + 1) | (k + 1 == slots ? 0x40 : 0));
        raw[11] = attr_long_name;
        raw[13] = short_name_checksum(short_fcb);
        for (int j = 0; j < 13; ++j) {
            size_t i = k * 13 + j;
            uint16_t ch = i < long_name.size() ? static_cast<uint8_t>(long_name[i]) : i == long_name.size() ? 0 : 0xFFFF;
            put16(raw + char_offsets[j], ch);
        }
    }
    auto clusters = allocate((content.size() + bytes_per_cluster() - 1) / bytes_per_cluster());
    link_chain(clusters);
    write_content(clusters, content);
    uint16_t first = clusters.empty() ? 0 : clusters.front();
    encode_entry(entry_bytes(run.back()),
                 entry{.name = short_fcb, .first_cluster = first, .size = static_cast<uint32_t>(content.size())});
    return first;
}

uint16_t volume_image::add_index_file(uint16_t dir, const std::vector<std::string>& long_names,
                                      int16_t header_count_override) {
    std::string content((long_names.size() + 1) * 32, '\0');
    auto count = static_cast<uint16_t>(header_count_override < 0 ? long_names.size() : header_count_override);
    put16(reinterpret_cast<uint8_t*>(content.data()), count);
    for (size_t i = 0; i < long_names.size(); ++i) {
        if (long_names[i].size() > 32) throw std::invalid_argument("index names hold at most 32 bytes");
        content.replace((i + 1) * 32, long_names[i].size(), long_names[i]);
    }
    auto clusters = allocate((content.size() + bytes_per_cluster() - 1) / bytes_per_cluster());
    add_file(dir, "$!$INDEX.$!$", content, attr_hidden | attr_archive, clusters);
    return clusters.front();
}

void volume_image::write_to(const std::string& path) const { write_file(path, image_); }

void volume_image::write_partitioned(const std::string& path, uint32_t start_lba, uint8_t partition_type, int slot,
                                     std::vector<extra_partition> others, uint32_t partition_sectors) const {
    if (partition_type == 0)
        partition_type = layout_.fat_bits == 12 ? 0x01 : layout_.total_sectors < 0x10000 ? 0x04 : 0x06;
    others.push_back({slot, partition_type, start_lba, partition_sectors ? partition_sectors : layout_.total_sectors});
    uint64_t end_sector = uint64_t{start_lba} + layout_.total_sectors;
    for (const auto& p : others) end_sector = std::max<uint64_t>(end_sector, uint64_t{p.start_lba} + p.sectors);
    std::vector<uint8_t> disk(end_sector * 512, 0);
    for (const auto& p : others) {
        if (p.slot < 1 || p.slot > 4) throw std::invalid_argument("partition slot must be 1..4");
        uint8_t* e = disk.data() + 0x1BE + (p.slot - 1) * 16;
        e[0] = &p == &others.back() ? 0x80 : 0x00;
        put_chs(e + 1, p.start_lba, layout_.heads, layout_.sectors_per_track);
        e[4] = p.type;
        put_chs(e + 5, p.start_lba + p.sectors - 1, layout_.heads, layout_.sectors_per_track);
        put32(e + 8, p.start_lba);
        put32(e + 12, p.sectors);
    }
    disk[510] = 0x55;
    disk[511] = 0xAA;
    std::copy(image_.begin(), image_.end(), disk.begin() + size_t{start_lba} * 512);
    put32(disk.data() + size_t{start_lba} * 512 + 0x1C, start_lba);
    write_file(path, disk);
}

}  // namespace fixture
