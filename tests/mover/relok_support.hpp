// What the relok tests share: images that mkfs.fat makes and mtools fills,
// the tree and listing that mtools reads back, a small FAT reader for what
// mtools hides, and running relok with its statistics.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fixture_image.hpp"
#include "machine_fixture.hpp"
#include "power_cut.hpp"

namespace relok_test {

namespace fs = std::filesystem;

const std::string relok_path = bin_path("relok");
using env_map = std::map<std::string, std::string>;

// ---------------------------------------------------------------- images

enum class medium { floppy12, disk16, partitioned16 };

inline std::string medium_name(medium m) {
    return m == medium::floppy12 ? "fat12_floppy" : m == medium::disk16 ? "fat16_disk" : "partitioned_disk";
}
inline void PrintTo(medium m, std::ostream* os) { *os << medium_name(m); }

// The name of a (case, with the driver) instance: the case's name, marked
// when the long-name driver is loaded.
struct case_and_mode_name {
    template <class Info>
    std::string operator()(const Info& info) const {
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_with_the_driver" : "");
    }
};

struct disk {
    std::string image;
    int partition = 0;          // what mtools needs to find the volume
    uint64_t volume_offset = 0; // bytes before the boot sector
    unsigned entries_per_cluster = 16;
};

constexpr uint32_t partition_start = 63;
constexpr unsigned disk_kilobytes = 4400;  // FAT16 (4365 clusters) of 2-sector clusters

// The bytes of a file from `offset` on.
inline std::string read_file(const std::string& path, uint64_t offset = 0) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(0, std::ios::end);
    uint64_t size = uint64_t(in.tellg());
    std::string bytes(size > offset ? size - offset : 0, '\0');
    in.seekg(std::streamoff(offset));
    in.read(bytes.data(), std::streamsize(bytes.size()));
    return bytes;
}

inline disk make_disk(const temp_dir& dir, medium m, const std::string& name) {
    disk d;
    if (m == medium::floppy12) {
        d.image = make_fat_image(dir, name, 1440, "");
        return d;
    }
    d.entries_per_cluster = 32;
    if (m == medium::disk16) {
        d.image = make_fat_image(dir, name, disk_kilobytes, "-F 16 -s 2");
        return d;
    }
    // One FAT16 partition behind a partition table; mtools refuses a volume
    // that fills its partition exactly, so the partition has some slack.
    d.image = dir.path(name);
    d.partition = 1;
    d.volume_offset = uint64_t(partition_start) * 512;
    uint32_t partition_sectors = disk_kilobytes * 2 + 64;
    std::ofstream(d.image, std::ios::binary).close();
    fs::resize_file(d.image, uint64_t(partition_start + partition_sectors) * 512);
    run_result made = run_shell("mkfs.fat -i 12345678 -F 16 -s 2 --offset " + std::to_string(partition_start) +
                                " -h " + std::to_string(partition_start) + " " + shell_quote(d.image) + " " +
                                std::to_string(disk_kilobytes));
    EXPECT_EQ(made.status, 0) << made.err;
    uint8_t entry[16] = {0, 1, 1, 0, 0x04, 0xFE, 0xFF, 0xFF};
    for (int i = 0; i < 4; ++i) {
        entry[8 + i] = uint8_t(partition_start >> (8 * i));
        entry[12 + i] = uint8_t(partition_sectors >> (8 * i));
    }
    std::fstream f(d.image, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(446);
    f.write(reinterpret_cast<const char*>(entry), 16);
    f.seekp(510);
    f.write("\x55\xAA", 2);
    return d;
}

// Compared a block at a time: the test process stays small, and every
// program it starts is forked from it.
inline bool same_bytes(const std::string& a, const std::string& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> p(1 << 16), q(1 << 16);
    while (x && y) {
        x.read(p.data(), std::streamsize(p.size()));
        y.read(q.data(), std::streamsize(q.size()));
        if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), size_t(x.gcount())) != 0) return false;
    }
    return !x && !y;
}

inline disk copy_of(const disk& d, const std::string& image) {
    fs::copy_file(d.image, image, fs::copy_options::overwrite_existing);
    disk c = d;
    c.image = image;
    return c;
}

inline std::string mt(const disk& d, const std::string& command_line) {
    return mtools_ok(d.image, command_line, d.partition);
}

// fsck.fat reads no partition table: it gets the volume on its own.
inline run_result fsck_volume(const disk& d) {
    if (d.partition == 0) return fsck_check(d.image);
    temp_dir dir;
    std::ofstream(dir.path("volume.img"), std::ios::binary) << read_file(d.image, d.volume_offset);
    return fsck_check(dir.path("volume.img"));
}

// fsck.fat -a on the volume until fsck.fat -n finds nothing, as a user
// repairs after a power cut: a directory reachable twice takes two passes
// (the first truncates the second path, the next deletes it). False when it
// never comes clean.
inline bool repair_volume(const disk& d);

// What fsck.fat finds on the volume, empty when it is clean: a clean run
// prints its version line and one summary line, and some findings leave
// its status 0.
inline std::string volume_findings(const disk& d) {
    run_result r = fsck_volume(d);
    size_t lines = size_t(std::count(r.out.begin(), r.out.end(), '\n'));
    bool clean = r.status == 0 && lines == 2 && r.out.find(" files, ") != std::string::npos && r.err.empty();
    return clean ? "" : "status " + std::to_string(r.status) + "\n" + r.out + r.err;
}

inline bool repair_volume(const disk& d) {
    for (int pass = 0; pass < 4; ++pass) {
        if (volume_findings(d).empty()) return true;
        if (d.partition == 0) {
            fsck_repair(d.image);
            continue;
        }
        temp_dir dir;
        std::string volume = dir.path("volume.img");
        std::ofstream(volume, std::ios::binary) << read_file(d.image, d.volume_offset);
        fsck_repair(volume);
        std::fstream out(d.image, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(std::streamoff(d.volume_offset));
        out << read_file(volume);
    }
    return volume_findings(d).empty();
}

// 245 characters: 19 slots.
const std::string nineteen_slots = [] {
    std::string name;
    while (name.size() < 245) name += "Annual Report Archive ";
    name.resize(245);
    return name;
}();

// mmove cannot grow a directory for that many slots at once: mtools commands
// that grow DEST beforehand.
const std::string grow_dest = [] {
    std::string made = "mmd", removed = "mrd";
    for (int i = 0; i < 40; ++i) {
        made += " x:/DEST/G" + std::to_string(i);
        removed += " x:/DEST/G" + std::to_string(i);
    }
    return made + " && " + removed;
}();

// ---------------------------------------------------------------- filling

// Host files for mcopy live here; names are upper case so that mtools
// stores plain 8.3 entries without long-name slots.
struct filler {
    const disk& d;
    std::string host;
    int made = 0;

    std::string host_dir() {
        std::string dir = host + "/" + std::to_string(made++);
        fs::create_directories(dir);
        return dir;
    }
    static std::string host_file(const std::string& dir, const std::string& name, const std::string& content) {
        std::ofstream(dir + "/" + name, std::ios::binary) << content;
        return dir + "/" + name;
    }
    void dirs(const std::vector<std::string>& paths) {
        std::string line = "mmd";
        for (const auto& p : paths) line += " " + shell_quote("x:/" + p);
        mt(d, line);
    }
    void mdel(const std::vector<std::string>& paths) {
        std::string line = "mdel";
        for (const auto& p : paths) line += " " + shell_quote("x:/" + p);
        mt(d, line);
    }
    void file(const std::string& dir, const std::string& name, const std::string& content) {
        mt(d, "mcopy -Q " + shell_quote(host_file(host_dir(), name, content)) + " " + shell_quote("x:/" + dir + "/"));
    }
    // PREFIX001.TXT ... in order, so each lands in the next free slot.
    void files(const std::string& dir, const std::string& prefix, int count) {
        std::string line = "mcopy -Q", from = host_dir();
        for (int i = 1; i <= count; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "%s%03d.TXT", prefix.c_str(), i);
            line += " " + shell_quote(host_file(from, name, std::string(size_t(i % 5) * 97, char('a' + i % 26)) + name));
        }
        mt(d, line + " " + shell_quote("x:/" + dir + "/"));
    }
    // The tree that moves: files over several clusters, a hidden read-only
    // system file, an empty directory and a directory of many entries.
    void subtree(const std::string& dir) {
        dirs({dir + "/SUB", dir + "/SUB/DEEP"});
        file(dir, "F.TXT", "first file\r\n");
        std::string big;
        for (int i = 0; i < 9000; ++i) big += char('A' + i * 7 % 26);
        file(dir, "BIG.BIN", big);
        files(dir + "/SUB", "S", 40);
        file(dir + "/SUB", "HID.SYS", "hidden\r\n");
        mt(d, "mattrib +h +s +r " + shell_quote("x:/" + dir + "/SUB/HID.SYS"));
    }
};

// ---------------------------------------------------------------- reading

// Every file and directory, by path in upper case, with its content; mtools
// copies the whole tree out, so a path it reaches is a path DOS reaches.
using tree = std::map<std::string, std::string>;
const std::string dir_mark = "<DIR>";

inline std::string upper(std::string s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

inline tree tree_of(const disk& d) {
    temp_dir out;
    mtools(d.image, "mcopy -s -n -Q x:/ " + shell_quote(out.path() + "/"), d.partition);
    tree t;
    size_t root = out.path().size() + 1;
    for (const auto& e : fs::recursive_directory_iterator(out.path())) {
        std::string rel = upper(e.path().string().substr(root));
        t[rel] = e.is_directory() ? dir_mark : read_file(e.path().string());
    }
    return t;
}

// The tree with the subtree at `from` found at `to` instead.
inline tree moved(const tree& t, const std::string& from, const std::string& to) {
    tree out;
    std::string f = upper(from), prefix = f + "/";
    for (const auto& [path, content] : t) {
        if (path == f) out[upper(to)] = content;
        else if (path.rfind(prefix, 0) == 0) out[upper(to) + path.substr(f.size())] = content;
        else out[path] = content;
    }
    return out;
}

// Names, sizes, dates and attributes of everything, as mtools lists them;
// free space is left out, since a directory that grew for the placeholder
// keeps its cluster.
inline std::string listing(const disk& d) {
    std::istringstream in(mt(d, "mdir -/ -a x: && mattrib -/ x:/"));
    std::string out, line;
    while (std::getline(in, line))
        if (line.find("bytes free") == std::string::npos) out += line + "\n";
    return out;
}

// A small FAT reader of our own, for what mtools hides: mtools resolves
// ".." from the path text, not from the entry. FAT32 too: its root is a
// chain, and entries hold the high word of their cluster at 14h.
struct volume_reader {
    std::string bytes;
    unsigned spc, reserved, fats, root_entries;
    uint32_t spf, total, root_start, data_start, root_cluster = 0;
    int fat_bits;

    explicit volume_reader(const disk& d) : bytes(read_file(d.image, d.volume_offset)) {
        spc = u8(13);
        reserved = u16(14);
        fats = u8(16);
        root_entries = u16(17);
        total = u16(19) ? u16(19) : u32(32);
        spf = u16(22) ? u16(22) : u32(36);
        root_start = reserved + fats * spf;
        data_start = root_start + (root_entries * 32 + 511) / 512;
        fat_bits = u16(22) == 0 ? 32 : (total - data_start) / spc >= 4085 ? 16 : 12;
        if (fat_bits == 32) root_cluster = u32(44);
    }
    unsigned u8(uint64_t at) const { return static_cast<unsigned char>(bytes.at(at)); }
    unsigned u16(uint64_t at) const { return u8(at) | u8(at + 1) << 8; }
    uint32_t u32(uint64_t at) const { return u16(at) | uint32_t(u16(at + 2)) << 16; }

    uint32_t next(uint32_t cluster) const {
        uint64_t fat = uint64_t(reserved) * 512;
        if (fat_bits == 32) return u32(fat + uint64_t(cluster) * 4) & 0x0FFFFFFF;
        if (fat_bits == 16) return u16(fat + cluster * 2);
        unsigned v = u16(fat + cluster * 3 / 2);
        return cluster & 1 ? v >> 4 : v & 0xFFF;
    }
    // Byte offsets (from the volume) of a directory's entries; 0 = root.
    std::vector<uint64_t> slots(uint32_t cluster) const {
        std::vector<uint64_t> out;
        if (cluster == 0 && fat_bits == 32) cluster = root_cluster;
        if (cluster == 0) {
            for (unsigned i = 0; i < root_entries; ++i) out.push_back(uint64_t(root_start) * 512 + i * 32);
            return out;
        }
        uint32_t end = fat_bits == 32 ? 0x0FFFFFF0u : fat_bits == 16 ? 0xFFF0u : 0xFF0u;
        for (unsigned guard = 0; cluster >= 2 && cluster < end && guard < 70000; ++guard) {
            uint64_t first = (data_start + uint64_t(cluster - 2) * spc) * 512;
            for (unsigned i = 0; i < spc * 16; ++i) out.push_back(first + i * 32);
            cluster = next(cluster);
        }
        return out;
    }
    // The live entry of an 8.3 path such as "DEST/NEWNAME/..".
    std::optional<uint64_t> find(const std::string& path) const {
        uint32_t dir = 0;
        std::optional<uint64_t> found;
        std::istringstream parts(path);
        for (std::string part; std::getline(parts, part, '/');) {
            auto name = fixture::fcb(part);
            found.reset();
            for (uint64_t at : slots(dir)) {
                if (u8(at) == 0) break;
                if (u8(at) == 0xE5 || u8(at + 11) == 0x0F) continue;
                if (std::memcmp(bytes.data() + at, name.data(), 11) == 0) {
                    found = at;
                    break;
                }
            }
            if (!found) return found;
            dir = cluster_at(*found);
        }
        return found;
    }
    uint32_t cluster_at(uint64_t entry) const {
        return u16(entry + 26) | (fat_bits == 32 ? uint32_t(u16(entry + 20)) << 16 : 0);
    }
    uint32_t cluster_of(const std::string& path) const {
        if (path.empty()) return 0;
        auto at = find(path);
        return at ? cluster_at(*at) : ~0u;
    }
};

inline std::string parent_path(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

// ---------------------------------------------------------------- running

struct dos_stats {
    unsigned absolute_reads = 0, absolute_writes = 0, sectors_written = 0, blocks = 0;
    unsigned syncs = 0, sectors_read_again = 0;
    std::vector<uint32_t> epochs;  // sectors of each epoch written out
};

// The number after `key` in `line`, or 0.
inline unsigned number_after(const std::string& line, const std::string& key) {
    size_t at = line.find(key);
    return at == std::string::npos ? 0 : unsigned(std::stoul(line.substr(at + key.size())));
}

// Splits DOS_STATS lines off standard error; a run without them would
// make every count zero.
inline dos_stats take_stats(run_result& r) {
    dos_stats s;
    bool seen = false;
    s.epochs = epochs_in_stats(r.err);
    std::istringstream in(r.err);
    std::string rest, line;
    while (std::getline(in, line)) {
        if (line.rfind("DOS_STATS", 0) != 0) {
            rest += line + "\n";
            continue;
        }
        seen = true;
        s.sectors_written += number_after(line, "written ");
        s.absolute_reads += number_after(line, "INT 25h ");
        s.absolute_writes += number_after(line, "INT 26h ");
        s.blocks += number_after(line, " 48h=");
        s.syncs += number_after(line, "syncs ");
        s.sectors_read_again += number_after(line, "sectors read again ");
    }
    r.err = rest;
    EXPECT_TRUE(seen) << "no DOS_STATS lines";
    return s;
}

inline run_result relok(const std::string& image, const std::vector<std::string>& args, env_map env = {}) {
    std::vector<std::string> argv{relok_path};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!image.empty()) env.emplace("DOS_DRIVE_C", image);
    return run_program(argv, env);
}

inline std::string said(const std::string& message) { return relok_path + ": " + message + "\n"; }

inline bool is_one_message(const std::string& err) {
    std::string head = relok_path + ": ";
    return err.size() > head.size() + 1 && err.rfind(head, 0) == 0 && err.find('\n') == err.size() - 1;
}
}  // namespace relok_test
