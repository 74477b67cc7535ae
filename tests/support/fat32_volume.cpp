#include "fat32_volume.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace fat32 {

namespace {

// The image read a block at a time: a 32 GiB volume has 64 MiB of FATs.
class image_file {
public:
    explicit image_file(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) throw std::runtime_error("cannot open " + path);
    }
    ~image_file() { ::close(fd_); }
    image_file(const image_file&) = delete;
    image_file& operator=(const image_file&) = delete;

    std::string read(uint64_t at, size_t bytes) const {
        std::string out(bytes, '\0');
        size_t done = 0;
        while (done < bytes) {
            ssize_t n = ::pread(fd_, out.data() + done, bytes - done, off_t(at + done));
            if (n <= 0) throw std::runtime_error("the image ends before byte " + std::to_string(at + bytes));
            done += size_t(n);
        }
        return out;
    }

private:
    int fd_;
};

uint32_t u16(const std::string& b, size_t at) { return uint8_t(b[at]) | uint32_t(uint8_t(b[at + 1])) << 8; }
uint32_t u32(const std::string& b, size_t at) { return u16(b, at) | u16(b, at + 2) << 16; }

std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%08Xh", v);
    return text;
}

// Calls `each(cluster, entry)` for every entry of a FAT copy that maps a
// cluster (0 and 1 included), a block at a time.
template <class Each>
void for_each_entry(const image_file& f, const layout& l, unsigned copy, Each each) {
    const uint32_t entries = l.clusters + 2;
    const uint32_t per_block = 1u << 18;
    for (uint32_t first = 0; first < entries; first += per_block) {
        uint32_t n = std::min(per_block, entries - first);
        std::string block = f.read(l.fat_at(copy) + uint64_t(first) * 4, size_t(n) * 4);
        for (uint32_t i = 0; i < n; ++i) each(first + i, u32(block, size_t(i) * 4));
    }
}

layout parse(const image_file& f, uint64_t offset) {
    std::string b = f.read(offset, 512);
    layout l;
    l.offset = offset;
    l.sector_bytes = u16(b, 0x0B);
    l.cluster_sectors = uint8_t(b[0x0D]);
    l.reserved = u16(b, 0x0E);
    l.fat_count = uint8_t(b[0x10]);
    l.total_sectors = u16(b, 0x13) ? u16(b, 0x13) : u32(b, 0x20);
    l.fat_sectors = u32(b, 0x24);
    l.ext_flags = uint16_t(u16(b, 0x28));
    l.root_cluster = u32(b, 0x2C);
    l.fsinfo_sector = u16(b, 0x30);
    l.backup_sector = u16(b, 0x32);
    bool sane = u16(b, 0x1FE) == 0xAA55 && u16(b, 0x11) == 0 && u16(b, 0x16) == 0 && l.fat_sectors &&
                l.cluster_sectors && l.fat_count && (l.sector_bytes == 512 || l.sector_bytes == 1024 ||
                                                     l.sector_bytes == 2048 || l.sector_bytes == 4096);
    uint64_t data = l.reserved + uint64_t(l.fat_count) * l.fat_sectors;
    if (!sane || data >= l.total_sectors) throw std::runtime_error("no FAT32 boot sector at byte " + std::to_string(offset));
    l.clusters = uint32_t((l.total_sectors - data) / l.cluster_sectors);
    return l;
}

}  // namespace

run_result make_image(const std::string& path, uint64_t kibibytes, const std::string& options) {
    return run_shell("mkfs.fat -F 32 -C -i 12345678 " + options + " " + shell_quote(path) + " " +
                     std::to_string(kibibytes));
}

run_result make_partitioned_disk(const std::string& path, const std::string& label, uint64_t sectors,
                                 const std::vector<partition>& partitions) {
    std::string script = "label: " + label + "\n";
    for (const partition& p : partitions)
        script += "start=" + std::to_string(p.start) + ",size=" + std::to_string(p.sectors) + ",type=" + p.type + "\n";
    std::string disk = shell_quote(path);
    std::string command = "rm -f " + disk + " && truncate -s " + std::to_string(sectors * 512) + " " + disk +
                          " && printf %s " + shell_quote(script) + " | sfdisk -q " + disk;
    for (const partition& p : partitions) {
        if (!p.fat_bits) continue;
        std::string start = std::to_string(p.start);
        std::string clusters = p.fat_bits == 12 ? "" : " -s 1";
        command += " && mkfs.fat -i 12345678 -F " + std::to_string(p.fat_bits) + clusters + " --offset " + start +
                   " -h " + start + " " + disk + " " + std::to_string(p.sectors / 2 - 32);
    }
    return run_shell("(" + command + ") >/dev/null");
}

void copy_volume(const std::string& disk, uint64_t start_sector, uint64_t sectors, const std::string& volume) {
    run_shell("rm -f " + shell_quote(volume) + " && dd status=none conv=sparse bs=1M iflag=skip_bytes,count_bytes if=" +
              shell_quote(disk) + " of=" + shell_quote(volume) + " skip=" + std::to_string(start_sector * 512) +
              " count=" + std::to_string(sectors * 512));
}

layout read_layout(const std::string& image, uint64_t offset) { return parse(image_file(image), offset); }

snapshot take_snapshot(const std::string& image, uint64_t offset) {
    image_file f(image);
    snapshot s;
    s.before = parse(f, offset);
    const layout& l = s.before;
    s.boot = f.read(offset, l.sector_bytes);
    s.backup_boot = l.backup_sector ? f.read(offset + uint64_t(l.backup_sector) * l.sector_bytes, l.sector_bytes) : "";
    for (unsigned copy = 0; copy < l.fat_count; ++copy)
        for_each_entry(f, l, copy, [&](uint32_t cluster, uint32_t entry) {
            uint32_t kept = cluster < 2 ? entry : entry & 0xF0000000;
            if (kept || cluster < 2) s.reserved_bits[uint64_t(copy) << 32 | cluster] = kept;
        });
    return s;
}

namespace {

report check_with(const std::string& image, uint64_t offset, const snapshot* before) {
    image_file f(image);
    layout l = parse(f, offset);
    report r;
    auto find = [&](const std::string& text) { r.findings.push_back(text); };

    std::string info = f.read(offset + uint64_t(l.fsinfo_sector) * l.sector_bytes, 512);
    if (u32(info, 0) != 0x41615252 || u32(info, 484) != 0x61417272 || u32(info, 508) != 0xAA550000)
        find("FSInfo sector " + std::to_string(l.fsinfo_sector) + " lacks its signatures");
    r.fsinfo_free = u32(info, 488);
    r.fsinfo_next = u32(info, 492);

    unsigned active = l.mirrored() ? 0 : l.active_fat();
    if (active >= l.fat_count) {
        find("ExtFlags " + hex(l.ext_flags) + " names FAT " + std::to_string(active) + " of " +
             std::to_string(l.fat_count));
        return r;
    }
    for_each_entry(f, l, active, [&](uint32_t cluster, uint32_t entry) {
        if (cluster >= 2 && (entry & 0x0FFFFFFF) == 0) ++r.free_entries;
    });
    if (r.fsinfo_free != 0xFFFFFFFF && r.fsinfo_free != r.free_entries)
        find("FSInfo free count " + std::to_string(r.fsinfo_free) + ", the FAT has " +
             std::to_string(r.free_entries) + " free");
    if (r.fsinfo_next != 0xFFFFFFFF && (r.fsinfo_next < 2 || r.fsinfo_next >= l.clusters + 2))
        find("FSInfo next-free hint " + hex(r.fsinfo_next) + " is no cluster (2 to " + std::to_string(l.clusters + 1) +
             ")");

    if (l.mirrored()) {
        const uint64_t fat_bytes = uint64_t(l.fat_sectors) * l.sector_bytes, block = 1 << 20;
        for (unsigned copy = 1; copy < l.fat_count; ++copy)
            for (uint64_t at = 0; at < fat_bytes; at += block) {
                size_t n = size_t(std::min(block, fat_bytes - at));
                std::string a = f.read(l.fat_at(0) + at, n), b = f.read(l.fat_at(copy) + at, n);
                if (a == b) continue;
                size_t byte = 0;
                while (a[byte] == b[byte]) ++byte;
                find("FAT copy " + std::to_string(copy + 1) + " differs from the first at entry " +
                     std::to_string((at + byte) / 4) + " with mirroring on");
                break;
            }
    }
    if (!before) return r;

    if (f.read(offset, l.sector_bytes) != before->boot) find("the boot sector changed");
    if (l.backup_sector &&
        f.read(offset + uint64_t(l.backup_sector) * l.sector_bytes, l.sector_bytes) != before->backup_boot)
        find("the backup boot sector (sector " + std::to_string(l.backup_sector) + ") changed");
    for (unsigned copy = 0; copy < l.fat_count; ++copy) {
        unsigned reported = 0;
        for_each_entry(f, l, copy, [&](uint32_t cluster, uint32_t entry) {
            uint32_t kept = cluster < 2 ? entry : entry & 0xF0000000;
            auto was = before->reserved_bits.find(uint64_t(copy) << 32 | cluster);
            uint32_t expected = was == before->reserved_bits.end() ? 0 : was->second;
            if (kept == expected || reported >= 5) return;
            ++reported;
            std::string what = cluster == 0 ? "FAT[0]" : cluster == 1 ? "FAT[1] (the dirty flags)"
                                                                      : "the top 4 bits of entry " + std::to_string(cluster);
            find(what + " in copy " + std::to_string(copy + 1) + ": " + hex(expected) + " before, " + hex(kept) + " now");
        });
    }
    return r;
}

}  // namespace

report check(const std::string& image, uint64_t offset) { return check_with(image, offset, nullptr); }
report check(const std::string& image, const snapshot& before) {
    return check_with(image, before.before.offset, &before);
}

std::string report::text() const {
    std::string out = "free entries " + std::to_string(free_entries) + ", FSInfo free " + hex(fsinfo_free) +
                      ", next " + hex(fsinfo_next) + "\n";
    for (const std::string& f : findings) out += f + "\n";
    return out;
}

cut_findings sort_fsck_findings(const std::vector<std::string>& findings) {
    cut_findings out;
    // A finding is its first line and the indented lines that go with it;
    // "A and\nB\n  share clusters." starts with two lines of its own.
    std::vector<std::string> grouped;
    for (const std::string& line : findings) {
        bool continues = !grouped.empty() && (line.rfind("  ", 0) == 0 || grouped.back().ends_with(" and"));
        if (continues) grouped.back() += "\n" + line;
        else grouped.push_back(line);
    }
    for (const std::string& g : grouped) {
        if (g.rfind("Free cluster summary wrong", 0) == 0 || g.rfind("Free cluster summary uninitialized", 0) == 0)
            out.stale_free_count.push_back(g);
        else if (g.rfind("FATs differ but appear to be intact", 0) == 0)
            out.copies_differ.push_back(g);
        else if (g.rfind("Reclaimed ", 0) == 0 && g.find(" unused cluster") != std::string::npos)
            out.unused_clusters.push_back(g);
        else
            out.serious.push_back(g);
    }
    return out;
}

std::string cut_findings::text() const {
    std::string out;
    for (const auto& [name, lines] : {std::pair{"stale free count", &stale_free_count},
                                      std::pair{"copies differ", &copies_differ},
                                      std::pair{"unused clusters", &unused_clusters}, std::pair{"serious", &serious}})
        for (const std::string& l : *lines) out += std::string(name) + ": " + l + "\n";
    return out;
}

}  // namespace fat32
