// Hostile images and command lines through the built programs. Each row
// builds an image, runs one program on it and checks what it printed, its
// exit status, its time, the sanitizers' silence and what became of the
// image: readers, read-only mappings and refusals leave it byte for byte as
// it was; writers on damaged volumes add no fsck.fat finding and keep every
// file that could be read before.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "fixture_image.hpp"
#include "platform/fat_format.hpp"
#include "platform/vfat.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

const std::map<std::string, std::string> programs = {
    {"relok", bin_path("relok")}, {"sprout", bin_path("sprout")}, {"dosstat", bin_path("dosstat")}};

// Generous for the sanitizer build on a loaded machine; a sound run takes
// a small fraction of it.
constexpr double time_limit_seconds = 5;
constexpr const char* fixed_clock = "clock=1999-12-31T23:58:00";

// ---------------------------------------------------------------- text

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string repeat(const std::string& text, size_t times) {
    std::string out;
    while (times-- > 0) out += text;
    return out;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

std::string with_slashes(std::string word) {
    for (char& c : word)
        if (c == '\\') c = '/';
    return word;
}

// Printable, without line breaks (a row reads a file as a directory and
// prints the names it finds), and distinct from every other file's bytes.
std::string content_for(const std::string& name, size_t size) {
    std::string out;
    for (unsigned i = 0; out.size() < size; ++i) out += name + " part " + std::to_string(i) + "; ";
    out.resize(size);
    return out;
}

// ---------------------------------------------------------------- images

// Where a fixture volume's pieces lie in the image file.
struct geometry {
    uint64_t volume_offset = 0;
    uint32_t fat_sector = 0, data_sector = 0, sectors_per_cluster = 1, clusters = 0;
    int fat_bits = 16;
};

geometry geometry_of(const fixture::volume_image& v, uint64_t volume_offset = 0) {
    return {volume_offset, v.first_fat_sector(), v.data_start(), v.layout().sectors_per_cluster, v.cluster_count(),
            v.layout().fat_bits};
}

// A file writers must leave readable: mtools path and first cluster.
struct kept_file {
    std::string path;
    uint16_t first_cluster;
    std::string content;
};

struct disk {
    std::string image;
    geometry geo;
    std::vector<kept_file> kept;
    int partition = 0;         // for mtools
    bool mtools_reads = true;  // false: mtools finds nothing on it, and takes seconds to say so
};

using image_builder = std::function<disk(const temp_dir&)>;

void patch(const std::string& image, uint64_t offset, const std::vector<uint8_t>& bytes) {
    std::fstream f(image, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(std::streamoff(offset));
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
std::vector<uint8_t> le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// The tree every damaged image starts from, at fixed clusters so damage can
// name them:
//   DIRA (10, 11)/ SUB1 (12)/ IN.TXT (13)
//                  F.TXT (20-22)
//   DIRB (14)/
//   DIRC (15)/ X (16)/ Y.TXT (17)
//   X (18)/
//   ROOT.TXT (30-33)
namespace tree {
constexpr uint16_t dira = 10, dira_next = 11, sub1 = 12, in_txt = 13, dirb = 14, dirc = 15, dirc_x = 16, y_txt = 17,
                   x = 18, f_txt = 20, f_txt_last = 22, root_txt = 30;
}

std::vector<kept_file> fill_tree(fixture::volume_image& v) {
    size_t cluster = v.bytes_per_cluster();
    std::vector<kept_file> kept = {
        {"DIRA/SUB1/IN.TXT", tree::in_txt, content_for("IN.TXT", 40)},
        {"DIRA/F.TXT", tree::f_txt, content_for("F.TXT", 2 * cluster + 100)},
        {"DIRC/X/Y.TXT", tree::y_txt, content_for("Y.TXT", 300)},
        {"ROOT.TXT", tree::root_txt, content_for("ROOT.TXT", 3 * cluster + 7)},
    };
    v.add_directory(0, "DIRA", {tree::dira, tree::dira_next});
    v.add_directory(tree::dira, "SUB1", {tree::sub1});
    v.add_file(tree::sub1, "IN.TXT", kept[0].content, fixture::attr_archive, {tree::in_txt});
    v.add_file(tree::dira, "F.TXT", kept[1].content, fixture::attr_archive, {20, 21, 22});
    v.add_directory(0, "DIRB", {tree::dirb});
    v.add_directory(0, "DIRC", {tree::dirc});
    v.add_directory(tree::dirc, "X", {tree::dirc_x});
    v.add_file(tree::dirc_x, "Y.TXT", kept[2].content, fixture::attr_archive, {tree::y_txt});
    v.add_directory(0, "X", {tree::x});
    v.add_file(0, "ROOT.TXT", kept[3].content, fixture::attr_archive, {30, 31, 32, 33});
    return kept;
}

// FAT16 of one-sector clusters (4,333 of them), and a FAT12 floppy.
fixture::volume_layout layout_for(int fat_bits) {
    return fat_bits == 12 ? fixture::floppy_1440k() : fixture::disk_fat16(4400);
}

fixture::entry raw_entry(const char* name, uint8_t attr, uint16_t cluster, uint32_t size = 0) {
    return fixture::entry{.name = fixture::fcb(name), .attr = attr, .first_cluster = cluster, .size = size};
}

disk healthy_disk(const temp_dir& dir) {
    fixture::volume_image v(layout_for(16));
    disk d{dir.path("c.img"), {}, fill_tree(v)};
    d.geo = geometry_of(v);
    v.write_to(d.image);
    return d;
}

// ---- damage on top of the tree

struct damage {
    const char* name;
    int fat_bits;
    std::function<void(fixture::volume_image&)> on_volume;                      // null: none
    std::function<void(const std::string&, const fixture::volume_image&)> on_file;  // after writing; null: none
    std::vector<std::string> paths;                                              // more for dosstat
    std::string moved = "C:/DIRA";                                               // what relok moves
    bool readers_only = false;
    bool partitioned = false;
    bool garbage_entries = false;  // a directory read from a file's bytes: entries may repeat
    bool mtools_reads = true;
    bool long_names = false;  // the programs run with the long-name driver loaded
};

disk damaged_disk(const temp_dir& dir, const damage& dm) {
    fixture::volume_image v(layout_for(dm.fat_bits));
    disk d{dir.path("c.img"), {}, fill_tree(v)};
    if (dm.on_volume) dm.on_volume(v);
    if (dm.partitioned) {
        v.write_partitioned(d.image, 63, 0, 1, {}, v.layout().total_sectors + 64);
        d.geo = geometry_of(v, 63 * 512);
        d.partition = 1;
    } else {
        v.write_to(d.image);
        d.geo = geometry_of(v);
    }
    if (dm.on_file) dm.on_file(d.image, v);
    d.mtools_reads = dm.mtools_reads;
    return d;
}

void boot_word(const std::string& image, uint64_t at, uint16_t value) { patch(image, at, le16(value)); }

// Raw VFAT slots for `name` in front of the next entry of `dir`, each one
// passed through `spoil` first.
void add_slots(fixture::volume_image& v, uint16_t dir, const std::string& name, uint8_t checksum,
               const std::function<void(unsigned, uint8_t*)>& spoil = nullptr) {
    dos::vfat::long_name long_name;
    for (char c : name) long_name.units[long_name.length++] = uint8_t(c);
    dos::long_name_slot slots[dos::vfat::max_slots];
    unsigned count = dos::vfat::make_slots(long_name, checksum, slots);
    for (unsigned i = 0; i < count; ++i) {
        auto* raw = reinterpret_cast<uint8_t*>(&slots[i]);
        if (spoil) spoil(i, raw);
        v.add_raw_entry(dir, raw);
    }
}

uint8_t checksum_of(const char* name) {
    auto fcb = fixture::fcb(name);
    return dos::short_name_checksum(fcb.data());
}

// Long names as other systems write them, and slots that lead nowhere: a
// wrong checksum, a gap in the sequence, impossible sequence numbers, units
// that are no characters, a run at the end of a directory with no entry.
void add_long_names(fixture::volume_image& v) {
    add_slots(v, 0, "Long Beta Folder", checksum_of("LONGBE~1"));
    v.add_directory(0, "LONGBE~1");
    add_slots(v, 0, "Long Alpha", uint8_t(checksum_of("LONGA~1") + 1));
    v.add_directory(0, "LONGA~1");
    add_slots(v, 0, "Gappy directory name here", checksum_of("GAPPY~1"), [](unsigned i, uint8_t* raw) {
        if (i == 1) raw[0] = 0x03;  // the run reads 2|40h, 3, 1
    });
    v.add_directory(0, "GAPPY~1");
    add_slots(v, tree::dira, "Odd", checksum_of("ODD"), [](unsigned, uint8_t* raw) { raw[0] = 0x40; });
    v.add_entry(tree::dira, raw_entry("ODD", fixture::attr_archive, 0));
    add_slots(v, tree::dira, std::string(200, 'w'), checksum_of("WIDE~1"), [](unsigned i, uint8_t* raw) {
        if (i == 0) raw[0] = 0x5F;  // sequence 31: more than 255 units
    });
    v.add_entry(tree::dira, raw_entry("WIDE~1", fixture::attr_archive, 0));
    add_slots(v, tree::dirc, "Surrogates", checksum_of("SURROG~1"), [](unsigned, uint8_t* raw) {
        raw[1] = 0x00, raw[2] = 0xD8, raw[3] = 0xFF, raw[4] = 0xDF, raw[5] = 0x00, raw[6] = 0x00;
    });
    v.add_directory(tree::dirc, "SURROG~1");
    add_slots(v, tree::dirb, "Nothing follows", 0x42);
}

const std::vector<damage>& damages() {
    using V = fixture::volume_image;
    using fixture::attr_archive;
    using fixture::attr_directory;
    static const std::vector<damage> list = {
        {"vfat_names_and_stray_slots", 16, add_long_names, nullptr,
         {"C:/Long Beta Folder", "C:/long beta folder/", "C:/Long Alpha", "C:/LONGA~1", "C:/Gappy directory name here",
          "C:/DIRA/Odd", "C:/DIRA/" + std::string(200, 'w'), "C:/DIRC/Surrogates", "C:/DIRB/Nothing follows"},
         "C:/Long Beta Folder", false, false, false, true, true},
        {"fat12_vfat_names_and_stray_slots", 12, add_long_names, nullptr, {"C:/Long Beta Folder"},
         "C:/LONGA~1", false, false, false, true, true},
        {"directory_chain_loops_on_itself", 16, [](V& v) { v.set_fat(tree::dira, tree::dira); }, nullptr, {}},
        {"directory_chain_loops_back", 16, [](V& v) { v.set_fat(tree::dira_next, tree::dira); }, nullptr, {}},
        {"fat12_directory_chain_loops_back", 12, [](V& v) { v.set_fat(tree::dira_next, tree::dira); }, nullptr, {}},
        {"file_chain_loops", 16, [](V& v) { v.set_fat(tree::f_txt_last, tree::f_txt); }, nullptr, {}},
        // DIRA/SUB1/UP is DIRA again: DIRA/SUB1/UP/SUB1/UP/... never ends.
        {"tree_cycle", 16,
         [](V& v) { v.add_entry(tree::sub1, raw_entry("UP", attr_directory, tree::dira)); }, nullptr,
         {"C:/DIRA/SUB1/UP", "C:/DIRA/SUB1/UP/F.TXT", "C:/DIRA/SUB1/UP/SUB1/UP/SUB1/UP/SUB1/IN.TXT"},
         "C:/DIRA/SUB1/UP"},
        {"entries_hold_cluster_0", 16,
         [](V& v) {
             v.add_entry(0, raw_entry("ZERO", attr_directory, 0));
             v.add_entry(0, raw_entry("ZERO.TXT", attr_archive, 0, 700));
         },
         nullptr, {"C:/ZERO", "C:/ZERO/ROOT.TXT", "C:/ZERO.TXT"}, "C:/ZERO"},
        {"entries_hold_cluster_1", 16,
         [](V& v) {
             v.add_entry(0, raw_entry("ONE", attr_directory, 1));
             v.add_entry(0, raw_entry("ONE.TXT", attr_archive, 1, 700));
         },
         nullptr, {"C:/ONE", "C:/ONE/X", "C:/ONE.TXT"}, "C:/ONE"},
        {"fat12_entries_hold_cluster_1", 12,
         [](V& v) {
             v.add_entry(0, raw_entry("ONE", attr_directory, 1));
             v.add_entry(0, raw_entry("ONE.TXT", attr_archive, 1, 700));
         },
         nullptr, {"C:/ONE", "C:/ONE/X", "C:/ONE.TXT"}, "C:/ONE"},
        {"entries_hold_clusters_past_the_end", 16,
         [](V& v) {
             v.add_entry(0, raw_entry("FAR", attr_directory, uint16_t(v.cluster_count() + 2)));
             v.add_entry(0, raw_entry("FARTHEST", attr_directory, 0xFFF0));
             v.add_entry(0, raw_entry("FAR.TXT", attr_archive, 0xFFEF, 700));
         },
         nullptr, {"C:/FAR", "C:/FAR/X", "C:/FARTHEST", "C:/FAR.TXT"}, "C:/FAR"},
        {"fat_chains_reach_cluster_0", 16,
         [](V& v) {
             v.set_fat(tree::dira, 0);
             v.set_fat(tree::f_txt, 0);
         },
         nullptr, {}},
        {"fat_chains_reach_cluster_1", 16,
         [](V& v) {
             v.set_fat(tree::dira, 1);
             v.set_fat(tree::f_txt, 1);
         },
         nullptr, {}},
        {"fat_chains_run_past_the_end", 16,
         [](V& v) {
             v.set_fat(tree::dira, uint16_t(v.cluster_count() + 2));
             v.set_fat(tree::f_txt, 0xFFEF);
         },
         nullptr, {}},
        {"fat12_chains_run_past_the_end", 12,
         [](V& v) {
             v.set_fat(tree::dira, 0xFEF);
             v.set_fat(tree::f_txt, uint16_t(v.cluster_count() + 2));
         },
         nullptr, {}},
        {"zero_fats", 16, nullptr, [](const std::string& i, const V&) { patch(i, 0x10, {0}); }, {}},
        {"root_entries_0", 16, nullptr, [](const std::string& i, const V&) { boot_word(i, 0x11, 0); }, {}},
        {"root_entries_65535", 16, nullptr, [](const std::string& i, const V&) { boot_word(i, 0x11, 0xFFFF); }, {}},
        {"fat12_root_entries_65535", 12, nullptr, [](const std::string& i, const V&) { boot_word(i, 0x11, 0xFFFF); },
         {}},
        {"total_sectors_0", 16, nullptr,
         [](const std::string& i, const V&) {
             boot_word(i, 0x13, 0);
             patch(i, 0x20, le32(0));
         },
         {}},
        {"total_sectors_far_past_the_file", 16, nullptr,
         [](const std::string& i, const V&) {
             boot_word(i, 0x13, 0);
             patch(i, 0x20, le32(0x7FFFFFFF));
         },
         {}, "C:/DIRA", false, false, false, false},
        // The tree is whole; the free clusters past it are not in the file.
        {"image_cut_after_the_tree", 16, nullptr,
         [](const std::string& i, const V& v) { fs::resize_file(i, uint64_t(v.cluster_sector(40)) * 512); }, {}},
        {"hidden_sectors_huge", 16, nullptr, [](const std::string& i, const V&) { patch(i, 0x1C, le32(0xFFFFFFFF)); },
         {}},
        {"sectors_per_cluster_0", 16, nullptr, [](const std::string& i, const V&) { patch(i, 0x0D, {0}); }, {}},
        {"partition_outside_the_file", 16, nullptr,
         [](const std::string& i, const V&) { patch(i, 0x1BE + 8, le32(10000000)); }, {}, "C:/DIRA", false, true},
        {"partition_runs_past_the_file", 16, nullptr,
         [](const std::string& i, const V&) { patch(i, 0x1BE + 12, le32(0xFFFFFF00)); }, {}, "C:/DIRA", false, true},
        {"one_sector_file", 16, nullptr, [](const std::string& i, const V&) { fs::resize_file(i, 512); }, {}},
        // Writers on these are another table's business; readers must answer.
        {"directory_cluster_marked_free", 16, [](V& v) { v.set_fat(tree::sub1, 0); }, nullptr, {}, "C:/DIRA", true},
        {"directory_cross_linked_with_a_file", 16,
         [](V& v) {
             v.add_entry(0, raw_entry("CROSS", attr_directory, tree::f_txt));
             v.add_entry(0, raw_entry("CROSS.TXT", attr_archive, tree::sub1, 512));
         },
         nullptr, {"C:/CROSS", "C:/CROSS/X", "C:/CROSS.TXT"}, "C:/DIRA", true, false, true},
    };
    return list;
}

// ---- images for single cases

// FAT16 of 64-sector clusters whose directory HUGE is one run of 520
// clusters (33,280 sectors, past what a signed 16-bit count holds); with
// `alias`, BIG.DAT, a file of 1,100 (70,400 sectors, past any 16-bit
// count), is also named BIGDIR as a directory. Only the first clusters are
// written: the rest of the 137 MB volume is a hole in the file.
constexpr uint32_t huge_sectors = 520 * 64, big_sectors = 1100 * 64;

disk huge_run_disk(const temp_dir& dir, bool alias) {
    constexpr uint16_t huge = 10, big = 700, clusters = 4200;
    fixture::volume_layout l;
    l.sectors_per_cluster = 64;
    l.sectors_per_fat = 17;  // enough for every cluster of the whole volume
    l.total_sectors = 1 + 2 * 17 + 32 + 64 * 9;  // clusters 2 to 10 held in memory
    fixture::volume_image v(l);
    auto run = [&](uint16_t first, uint32_t sectors) {
        uint16_t last = uint16_t(first + sectors / 64 - 1);
        for (uint16_t c = first; c < last; ++c) v.set_fat(c, uint16_t(c + 1));
        v.set_fat(last, v.end_of_chain());
    };
    v.add_directory(0, "HUGE", {huge});
    run(huge, huge_sectors);
    std::string in = content_for("IN.TXT", 5000);
    v.add_file(huge, "IN.TXT", in);
    v.add_directory(0, "DIRA");
    if (alias) {
        run(big, big_sectors);
        v.add_entry(0, raw_entry("BIG.DAT", fixture::attr_archive, big, big_sectors * 512));
        v.add_entry(0, raw_entry("BIGDIR", fixture::attr_directory, big));
    }
    disk d{dir.path("c.img"), geometry_of(v), {{"HUGE/IN.TXT", 2, in}}};
    d.geo.clusters = clusters;
    v.write_to(d.image);
    uint32_t total = v.data_start() + 64u * clusters;
    boot_word(d.image, 0x13, 0);
    patch(d.image, 0x20, le32(total));
    fs::resize_file(d.image, uint64_t(total) * 512);
    return d;
}

disk huge_run(const temp_dir& dir) { return huge_run_disk(dir, false); }
disk huge_run_aliased(const temp_dir& dir) { return huge_run_disk(dir, true); }

// LOOP: one cluster of 64 entries whose FAT entry names itself, full with
// `.`, `..` and 62 files, so no end mark stops a listing before the loop.
disk loop_disk(const temp_dir& dir) {
    fixture::volume_layout l;
    l.sectors_per_cluster = 4;
    l.total_sectors = 17000;  // 4,233 clusters: FAT16
    fixture::volume_image v(l);
    disk d{dir.path("c.img"), {}, fill_tree(v)};
    uint16_t loop = v.add_directory(0, "LOOP");
    for (int i = 1; i <= 62; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%02d.TXT", i);
        v.add_file(loop, name, content_for(name, 100));
    }
    v.set_fat(loop, loop);
    d.geo = geometry_of(v);
    v.write_to(d.image);
    return d;
}

// AAAAAAAA nested eight deep: the innermost directory's own path is 71
// characters, past what DOS names.
disk deep_disk(const temp_dir& dir) {
    fixture::volume_image v(layout_for(16));
    disk d{dir.path("c.img"), {}, fill_tree(v)};
    uint16_t parent = 0;
    for (int level = 0; level < 8; ++level) parent = v.add_directory(parent, "AAAAAAAA");
    d.geo = geometry_of(v);
    v.write_to(d.image);
    return d;
}

// mkfs.fat's own image of sectors or clusters that the machine does not serve.
image_builder mkfs_disk(const std::string& options, unsigned kilobytes) {
    return [options, kilobytes](const temp_dir& dir) {
        disk d{dir.path("c.img"), {}, {}};
        run_result made = run_shell("mkfs.fat -C " + options + " " + shell_quote(d.image) + " " +
                                    std::to_string(kilobytes));
        EXPECT_EQ(made.status, 0) << made.out << made.err;
        return d;
    };
}

// ---------------------------------------------------------------- checks

// Large images are mostly holes, and copied as such.
std::string snapshot(const std::string& image) {
    std::string copy = image + ".before";
    if (fs::file_size(image) <= (64u << 20)) {
        fs::copy_file(image, copy);
        return copy;
    }
    run_result r = run_shell("cp --sparse=always " + shell_quote(image) + " " + shell_quote(copy));
    EXPECT_EQ(r.status, 0) << r.err;
    return copy;
}

// The first offset where the two files differ; -1 when they are the same.
int64_t first_difference(const std::string& a, const std::string& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> p(1 << 20), q(1 << 20);
    for (int64_t offset = 0;;) {
        x.read(p.data(), std::streamsize(p.size()));
        y.read(q.data(), std::streamsize(q.size()));
        size_t n = size_t(x.gcount()), m = size_t(y.gcount());
        if (std::memcmp(p.data(), q.data(), std::min(n, m)) != 0)
            for (size_t i = 0; i < std::min(n, m); ++i)
                if (p[i] != q[i]) return offset + int64_t(i);
        if (n != m) return offset + int64_t(std::min(n, m));
        if (n == 0) return -1;
        offset += int64_t(n);
    }
}

run_result mtools_on(const disk& d, const std::string& command_line) {
    return mtools(d.image, "timeout 20 " + command_line, d.partition);
}

// fsck.fat -n without its banner, verdict and count line: what it found.
// Which kept files read back whole, by each reader: mtools, and our own walk
// of the first FAT from the fixture's geometry (for images mtools refuses).
struct readable {
    std::set<std::string> by_mtools, by_fat;
};

bool read_by_fat(const std::string& image, const geometry& g, const kept_file& f) {
    std::ifstream in(image, std::ios::binary);
    auto read = [&](uint64_t at, size_t n) {
        std::string bytes(n, '\0');
        in.clear();
        in.seekg(std::streamoff(g.volume_offset + at));
        in.read(bytes.data(), std::streamsize(n));
        return in.gcount() == std::streamsize(n) ? bytes : std::string();
    };
    size_t cluster_bytes = size_t(g.sectors_per_cluster) * 512;
    std::string got;
    uint32_t c = f.first_cluster;
    while (got.size() < f.content.size()) {
        if (c < 2 || c >= g.clusters + 2) return false;
        std::string data = read(uint64_t(g.data_sector + (c - 2) * g.sectors_per_cluster) * 512, cluster_bytes);
        if (data.empty()) return false;
        got += data;
        std::string entry = read(uint64_t(g.fat_sector) * 512 + (g.fat_bits == 16 ? c * 2 : c * 3 / 2), 2);
        if (entry.empty()) return false;
        unsigned word = uint8_t(entry[0]) | uint8_t(entry[1]) << 8;
        c = g.fat_bits == 16 ? word : c & 1 ? word >> 4 : word & 0xFFF;
    }
    return got.compare(0, f.content.size(), f.content) == 0;
}

// A path as mtools names it on drive x:, without the drive: "DIRA/SUB1".
std::string mtools_path(const std::string& dos_path) {
    std::string p = with_slashes(dos_path.rfind("C:", 0) == 0 ? dos_path.substr(2) : dos_path);
    while (!p.empty() && p[0] == '/') p.erase(0, 1);
    for (char& c : p) c = char(std::toupper(static_cast<unsigned char>(c)));
    return p;
}

// `moved`: a directory relok may have moved (from, to), so that what was
// under it is looked for under its new name too. One mcopy for them all:
// on some damaged images mtools takes seconds to start. The kept files'
// names differ, so each lands in a file of its own.
readable readable_files(const disk& d, const std::pair<std::string, std::string>& moved = {},
                        bool ask_mtools = true) {
    readable r;
    temp_dir out;
    std::string line = "mcopy -n";
    for (const kept_file& f : d.kept) {
        line += " " + shell_quote("x:/" + f.path);
        if (!moved.first.empty() && f.path.rfind(moved.first + "/", 0) == 0)
            line += " " + shell_quote("x:/" + moved.second + f.path.substr(moved.first.size()));
    }
    if (!d.kept.empty() && d.mtools_reads && ask_mtools) mtools_on(d, line + " " + shell_quote(out.path() + "/"));
    for (const kept_file& f : d.kept) {
        std::ifstream in(out.path(fs::path(f.path).filename().string()), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes == f.content) r.by_mtools.insert(f.path);
        if (read_by_fat(d.image, d.geo, f)) r.by_fat.insert(f.path);
    }
    return r;
}

// ---- dosstat's answers

// "dev=... name=N" and, for a full status, "fat=... extents=E F+C ...":
// every field in order, the sectors the sum of the extents.
bool is_status_text(const std::string& text, bool full) {
    static const char* const common[] = {"dev=", " ino=", " mode=", " links=", " uid=", " gid=", " rdev=",
                                         " size=", " atime=", " mtime=", " ctime=", " attr=0x", " name="};
    if (text.rfind(common[0], 0) != 0) return false;
    size_t at = 0;
    for (const char* key : common)
        if ((at = text.find(key, at)) == std::string::npos) return false;
    if (!full) return text.find(" fat=", at) == std::string::npos;
    size_t tail = text.find(" fat=", at);
    if (tail == std::string::npos) return false;
    std::istringstream words(text.substr(tail + 1));
    std::string word;
    const char* keys[] = {"fat=", "blksize=", "sectors=", "extents="};
    unsigned long values[4];
    for (int k = 0; k < 4; ++k) {
        if (!(words >> word) || word.rfind(keys[k], 0) != 0) return false;
        values[k] = std::stoul(word.substr(std::strlen(keys[k])));
    }
    unsigned long extents = 0, sectors = 0;
    while (words >> word) {
        size_t plus = word.find('+');
        if (plus == std::string::npos) return false;
        sectors += std::stoul(word.substr(plus + 1));
        ++extents;
    }
    return extents == values[3] && sectors == values[2];
}

// The value of `key` in a status line; "" when absent.
std::string field(const std::string& line, const std::string& key) {
    size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) return "";
    size_t from = at + key.size() + 2;
    return line.substr(from, line.find(' ', from) - from);
}

// The operands after dosstat's options.
std::vector<std::string> operands_of(const std::vector<std::string>& words) {
    std::vector<std::string> out;
    for (size_t i = 1; i < words.size(); ++i)
        if (words[i][0] != '+') out.push_back(words[i]);
    return out;
}

// Plain: a status line or a diagnostic for each operand, in order. +list:
// each operand's lines, then perhaps its diagnostic. +glob: lines for what
// the words expand to. No line twice in a listing or an expansion, nothing
// else on either stream, and exit status 1 exactly when a diagnostic was
// printed.
void expect_answers(const std::vector<std::string>& words, const run_result& got, const std::string& program,
                    bool distinct) {
    std::string mode = words.size() > 1 && words[1][0] == '+' ? words[1] : "";
    std::vector<std::string> out = lines_of(got.out), err = lines_of(got.err);
    EXPECT_EQ(got.status, err.empty() ? 0 : 1) << got.err.substr(0, 2000);
    size_t o = 0, e = 0;
    std::set<std::string> seen;
    auto diagnostic_for = [&](const std::string& operand) {
        std::string head = program + ": " + operand + ": ";
        if (e < err.size() && err[e].rfind(head, 0) == 0 && err[e].size() > head.size()) return ++e, true;
        return false;
    };
    auto one_entry = [&](size_t from) {
        size_t at = out[o].find(": dev=", from);
        EXPECT_TRUE(at != std::string::npos && is_status_text(out[o].substr(at + 2), false)) << out[o];
        EXPECT_TRUE(seen.insert(out[o]).second || !distinct) << "listed twice: " << out[o];
    };
    if (mode == "+glob") {
        for (; o < out.size(); ++o) one_entry(0);
        for (; e < err.size(); ++e) EXPECT_EQ(err[e].rfind(program + ": ", 0), 0u) << err[e];
    }
    for (const std::string& operand : mode == "+glob" ? std::vector<std::string>{} : operands_of(words)) {
        std::string head = operand + ": ";
        if (mode == "+list") {
            for (; o < out.size() && out[o].rfind(head, 0) == 0; ++o) one_entry(head.size());
            diagnostic_for(operand);
        } else if (o < out.size() && out[o].rfind(head, 0) == 0 && is_status_text(out[o].substr(head.size()), true)) {
            ++o;
        } else if (!diagnostic_for(operand)) {
            ADD_FAILURE() << operand.substr(0, 100) << ": neither a status nor a diagnostic\nout: "
                          << got.out.substr(0, 2000) << "\nerr: " << got.err.substr(0, 2000);
            return;
        }
    }
    EXPECT_EQ(o, out.size()) << "lines for no operand:\n" << got.out.substr(0, 2000);
    EXPECT_EQ(e, err.size()) << "diagnostics for no operand:\n" << got.err.substr(0, 2000);
}

// ---------------------------------------------------------------- the table

enum class outcome {
    refused,   // exit 1, the image byte for byte as it was
    answered,  // dosstat: an answer for each operand, the image as it was
    done,      // exit 0, nothing printed, fsck.fat clean
    coped,     // exit 0, or 1 with the program's own message; no new fsck.fat finding; kept files intact
};

struct ran;

struct row {
    std::string name;
    image_builder image;
    std::vector<std::string> words;  // the program's name, then its arguments
    outcome expect;
    std::string err = "";      // exact when set; {P} the program as started, {I} the image
    std::string err_has = "";  // a piece of standard error, when set
    std::function<void(const ran&)> check = nullptr;
    std::string drive_options = "";
    bool repeats = false;      // the same listing line may stand twice
    size_t argument_count = 0;  // when set, the last word stands again until there are this many
    bool long_names = false;    // the long-name driver is loaded
};

// Rows show by name: their words may run to megabytes.
void PrintTo(const row& r, std::ostream* os) { *os << r.name; }

struct ran {
    const row& r;
    const disk& d;
    const run_result& got;
    std::string before;  // the image's snapshot
};

std::string shown(const row& r) {
    std::string text;
    for (const std::string& w : r.words)
        text += (text.empty() ? "" : " ") + (w.size() > 60 ? w.substr(0, 60) + "..." : w);
    return r.argument_count ? std::to_string(r.argument_count) + " arguments: " + text : text;
}

class hostile : public ::testing::TestWithParam<row> {};

TEST_P(hostile, answers_cleanly_in_bounded_time) {
    const row& r = GetParam();
    SCOPED_TRACE(shown(r));
    temp_dir dir;
    disk d = r.image(dir);
    ASSERT_TRUE(fs::exists(d.image));
    std::string program = programs.at(r.words[0]);
    std::vector<std::string> words = r.words;
    while (words.size() < r.argument_count + 1) words.push_back(words.back());
    bool reader = r.words[0] == "dosstat" || r.drive_options.find("readonly") != std::string::npos;
    bool checked_writer = !reader && r.expect == outcome::coped;
    std::vector<std::string> findings_before;
    readable files_before;
    if (checked_writer) {
        findings_before = fsck_findings(d.image);
        files_before = readable_files(d);
    }
    std::string before = snapshot(d.image);

    // A program that hangs is stopped well before the runner's own limit.
    std::vector<std::string> argv = {"timeout", "-s", "KILL", "20", program};
    argv.insert(argv.end(), words.begin() + 1, words.end());
    auto start = std::chrono::steady_clock::now();
    run_result got = run_program(argv, {{"DOS_DRIVE_C", d.image + r.drive_options},
                                        {"DOS_TEST", fixed_clock},
                                        {"DOS_LFN", r.long_names ? "1" : "0"}});
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    EXPECT_LT(seconds, time_limit_seconds);
    EXPECT_LT(got.status, 128) << "killed by signal " << got.status - 128 << "\n" << got.err.substr(0, 3000);
    for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error"})
        EXPECT_EQ(got.err.find(report), std::string::npos) << got.err.substr(0, 5000);
    auto expand = [&](const std::string& text) { return replaced(replaced(text, "{P}", program), "{I}", d.image); };
    if (!r.err.empty()) {
        EXPECT_EQ(got.err, expand(r.err));
    }
    if (!r.err_has.empty()) {
        EXPECT_NE(got.err.find(expand(r.err_has)), std::string::npos) << got.err.substr(0, 2000);
    }

    auto untouched = [&] {
        int64_t changed = first_difference(before, d.image);
        if (changed < 0) return;
        std::string listing = mtools_on(d, "mdir -/ -a x:").out;
        ADD_FAILURE() << "image changed at byte " << changed << "; now:\n" << listing.substr(0, 3000);
    };
    if (reader || r.expect == outcome::refused) untouched();

    switch (r.expect) {
    case outcome::refused:
        EXPECT_EQ(got.status, 1) << got.err.substr(0, 2000);
        EXPECT_EQ(got.out, "");
        EXPECT_NE(got.err, "");
        break;
    case outcome::answered:
        // A drive the machine refuses to map is its own clear answer.
        if (got.err.rfind(program + ": DOS_DRIVE_C: " + d.image + ": ", 0) == 0 && lines_of(got.err).size() == 1) {
            EXPECT_EQ(got.status, 1);
            EXPECT_EQ(got.out, "");
        } else {
            expect_answers(words, got, program, !r.repeats);
        }
        break;
    case outcome::done: {
        EXPECT_EQ(got.status, 0) << got.err.substr(0, 2000);
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err, "");
        std::vector<std::string> findings = fsck_findings(d.image);
        EXPECT_TRUE(findings.empty()) << ::testing::PrintToString(findings);
        break;
    }
    case outcome::coped: {
        EXPECT_TRUE(got.status == 0 || got.status == 1) << got.status;
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.status == 0, got.err.empty()) << got.err.substr(0, 2000);
        for (const std::string& line : lines_of(got.err))
            EXPECT_EQ(line.rfind(program + ": ", 0), 0u) << line;
        if (!checked_writer) break;
        std::vector<std::string> findings = fsck_findings(d.image);
        std::vector<std::string> added;
        for (const std::string& f : findings)
            if (std::find(findings_before.begin(), findings_before.end(), f) == findings_before.end())
                added.push_back(f);
        EXPECT_LE(findings.size(), findings_before.size())
            << "fsck.fat found more; new lines: " << ::testing::PrintToString(added);
        std::pair<std::string, std::string> moved;
        if (r.words[0] == "relok") moved = {mtools_path(r.words[1]), mtools_path(r.words[2])};
        readable files_after = readable_files(d, moved, !files_before.by_mtools.empty());
        for (const std::string& path : files_before.by_mtools)
            EXPECT_TRUE(files_after.by_mtools.count(path)) << path << " no longer reads back through mtools";
        for (const std::string& path : files_before.by_fat)
            EXPECT_TRUE(files_after.by_fat.count(path)) << path << " no longer reads back through the FAT";
        break;
    }
    }
    if (r.check) r.check(ran{r, d, got, before});
}

// ---- rows for each damaged image: every program, each kind of question

std::vector<row> damage_rows() {
    std::vector<row> rows;
    for (const damage& dm : damages()) {
        image_builder image = [dm](const temp_dir& dir) { return damaged_disk(dir, dm); };
        std::string n = dm.name;
        std::vector<std::string> paths = {"dosstat", "C:/", "C:/DIRA", "C:/DIRA/SUB1/IN.TXT", "C:/DIRA/F.TXT",
                                          "C:/DIRA/NONE/X", "C:/ROOT.TXT", "C:/DIRC/X/Y.TXT"};
        paths.insert(paths.end(), dm.paths.begin(), dm.paths.end());
        std::vector<std::string> lists = {"dosstat", "+list", "C:/", "C:/DIRA", "C:/DIRA/SUB1"};
        for (const std::string& p : dm.paths) lists.push_back(p);
        rows.push_back({n + "_dosstat_paths", image, paths, outcome::answered});
        rows.push_back({n + "_dosstat_list", image, lists, outcome::answered, "", "", nullptr, "", dm.garbage_entries});
        rows.push_back({n + "_dosstat_glob", image, {"dosstat", "+glob", "+attributes=10", "**"}, outcome::answered, "",
                        "", nullptr, "", dm.garbage_entries});
        rows.push_back({n + "_dosstat_glob_files", image, {"dosstat", "+glob", "C:/**/*.TXT"}, outcome::answered, "",
                        "", nullptr, "", dm.garbage_entries});
        if (!dm.readers_only) {
            rows.push_back({n + "_sprout_p", image, {"sprout", "-p", "C:/DIRB/NEW/SUB", "C:/DIRA/SUB1/NEW"},
                            outcome::coped});
            rows.push_back({n + "_relok", image, {"relok", dm.moved, "C:/DIRB/MOVED"}, outcome::coped});
            rows.push_back({n + "_sprout_p_readonly", image, {"sprout", "-p", "C:/DIRB/NEW/SUB"}, outcome::refused, "",
                            "", nullptr, ",readonly"});
            rows.push_back({n + "_relok_readonly", image, {"relok", dm.moved, "C:/DIRB/MOVED"}, outcome::refused, "",
                            "", nullptr, ",readonly"});
        }
        if (dm.long_names) {
            for (size_t i = rows.size(); i-- > 0 && rows[i].name.rfind(n + "_", 0) == 0;) rows[i].long_names = true;
            rows.push_back({n + "_sprout_long", image,
                            {"sprout", "-p", "C:/Long Beta Folder/New Sub Folder", "C:/DIRB/Nothing follows/x"},
                            outcome::coped, "", "", nullptr, "", false, 0, true});
            rows.push_back({n + "_relok_long", image, {"relok", dm.moved, "C:/DIRB/Moved Long Name"}, outcome::coped,
                            "", "", nullptr, "", false, 0, true});
        }
    }
    return rows;
}

// ---- rows for single cases

std::string status_line_of(const std::string& out, const std::string& path) {
    for (const std::string& line : lines_of(out))
        if (line.rfind(path + ": dev=", 0) == 0) return line;
    return "";
}

// A long run is one extent of that many sectors (or pieces adding up to
// it), never a count cut to 16 bits.
void huge_runs_counted_whole(const ran& x) {
    const std::pair<const char*, uint32_t> runs[] = {
        {"C:/HUGE", huge_sectors}, {"C:/BIG.DAT", big_sectors}, {"C:/BIGDIR", big_sectors}};
    for (auto [path, sectors] : runs) {
        std::string line = status_line_of(x.got.out, path);
        if (line.empty()) continue;
        EXPECT_EQ(field(line, "sectors"), std::to_string(sectors)) << line;
    }
    EXPECT_NE(status_line_of(x.got.out, "C:/HUGE/IN.TXT"), "") << x.got.err;
}

void lists_in_txt(const ran& x) { EXPECT_NE(x.got.out.find("C:/HUGE: in.txt: dev="), std::string::npos) << x.got.out; }

std::string device_names_refused() {
    std::string err;
    for (const char* word : {"C:/CON", "C:/NUL", "C:/DIRA/AUX.TXT", "C:/PRN", "C:/DIRB/COM1", "C:/COM2.X", "C:/COM3",
                             "C:/COM4", "C:/DIRA/SUB1/LPT1", "C:/LPT2.DOC", "C:/LPT3", "C:/CLOCK$", "C:/dira/con.txt",
                             "C:/clock$.abc"})
        err += "{P}: cannot make directory `" + std::string(word) + "': File exists\n";
    return err;
}

// "C:\AAAAAAAA\AAAAAAAA\..." to exactly `length` characters.
std::string long_path(size_t length) {
    std::string word = "C:";
    while (word.size() < length) word += "\\AAAAAAAA";
    word.resize(length);
    return word;
}

std::string too_long(int k, size_t length) {
    return "{P}: argument " + std::to_string(k) + " is too long (" + std::to_string(length) +
           " characters; at most 65535)\n";
}

std::string too_many(size_t count) {
    return "{P}: too many arguments (" + std::to_string(count) + "; at most 32766)\n";
}

// The same move spelled with single separators, on a copy made before the
// run, gives the same bytes; mtools finds the directory under its new name.
void moved_like_single_separators(const ran& x) {
    std::string copy = x.d.image + ".single";
    fs::copy_file(x.before, copy);
    run_result single = run_program({programs.at("relok"), "C:\\DIRC\\X", "C:\\DIRA\\NEWD"},
                                    {{"DOS_DRIVE_C", copy}, {"DOS_TEST", fixed_clock}});
    ASSERT_EQ(single.status, 0) << single.err;
    EXPECT_EQ(first_difference(copy, x.d.image), -1);
    std::string listing = mtools_on(x.d, "mdir -/ -b x:").out;
    EXPECT_NE(listing.find("X:/DIRA/NEWD/Y.TXT\n"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("X:/DIRC/X"), std::string::npos) << listing;
    run_result y = mtools_on(x.d, "mtype x:/DIRA/NEWD/Y.TXT");
    EXPECT_EQ(y.out, x.d.kept[2].content);
}

// mtools lists `path' (a directory with its trailing slash).
std::function<void(const ran&)> listed(const std::string& path) {
    return [path](const ran& x) {
        std::string listing = mtools_on(x.d, "mdir -/ -b x:").out;
        EXPECT_NE(("\n" + listing).find("\n" + path + "\n"), std::string::npos) << listing;
    };
}

// Each entry at most once, never the cluster read round and round.
void loop_listed_once(const ran& x) {
    std::vector<std::string> out = lines_of(x.got.out);
    EXPECT_LE(out.size(), 64u);
    std::set<std::string> names;
    for (const std::string& line : out) {
        ASSERT_EQ(line.rfind("C:/LOOP: ", 0), 0u) << line;
        std::string name = line.substr(9, line.find(": dev=", 9) - 9);
        EXPECT_TRUE(names.insert(name).second) << "listed twice: " << name;
    }
}

// 32,766 operands, each answered.
void every_operand_answered(const ran& x) {
    EXPECT_EQ(x.got.status, 0) << x.got.err.substr(0, 500);
    EXPECT_EQ(lines_of(x.got.out).size(), 32766u);
}

std::vector<row> case_rows() {
    image_builder healthy = healthy_disk;
    const std::string refused_name = "{P}: cannot make directory `C:/ ': Invalid argument\n";
    const std::string wildcards = "wildcards (* and ?) are not allowed here";
    std::vector<row> rows = {
        // A directory of one long run; a file's longer run named as a directory.
        {"huge_run_dosstat", huge_run_aliased,
         {"dosstat", "C:/HUGE", "C:/HUGE/IN.TXT", "C:/HUGE/NONE", "C:/HUGE/NONE/X", "C:/BIG.DAT", "C:/BIGDIR",
          "C:/BIGDIR/X"},
         outcome::answered, "", "", huge_runs_counted_whole},
        {"huge_run_dosstat_list", huge_run_aliased, {"dosstat", "+list", "C:/HUGE", "C:/BIGDIR"}, outcome::answered, "",
         "", lists_in_txt},
        {"huge_run_dosstat_glob", huge_run_aliased, {"dosstat", "+glob", "C:/HUGE/*", "C:/BIGDIR/*"},
         outcome::answered},
        {"huge_run_relok", huge_run, {"relok", "C:/HUGE", "C:/DIRA/MOVED"}, outcome::done, "", "",
         listed("X:/DIRA/MOVED/IN.TXT")},
        {"huge_run_sprout_p", huge_run, {"sprout", "-p", "C:/HUGE/NEW/SUB"}, outcome::done, "", "",
         listed("X:/HUGE/NEW/SUB/")},

        // Words of 65,536 characters and more stop the program at once.
        {"long_word_dosstat", healthy, {"dosstat", std::string(65536, 'A')}, outcome::refused, too_long(1, 65536)},
        {"long_second_word_dosstat", healthy, {"dosstat", "C:/", "C:/" + std::string(131000, 'x')}, outcome::refused,
         too_long(2, 131003)},
        {"long_word_dosstat_list", healthy, {"dosstat", "+list", "C:/" + std::string(65533, 'x')}, outcome::refused,
         too_long(2, 65536)},
        {"long_word_sprout_p", healthy, {"sprout", "-p", long_path(65536)}, outcome::refused, too_long(2, 65536)},
        {"long_word_relok_source", healthy, {"relok", "C:/DIRA" + std::string(65536, '/'), "C:/DIRB/MOVED"},
         outcome::refused, too_long(1, 65543)},
        {"long_word_relok_target", healthy, {"relok", "C:/DIRA", "C:/DIRB/" + std::string(70000, 'M')},
         outcome::refused, too_long(2, 70008)},
        // One character short of the limit: the program's own answer.
        {"word_of_65535_dosstat", healthy, {"dosstat", "C:/" + std::string(65532, 'x')}, outcome::answered},
        {"word_of_65535_sprout_p", healthy, {"sprout", "-p", long_path(65535)}, outcome::refused,
         "{P}: cannot make directory `" + with_slashes(long_path(65535)) + "': File name too long\n"},

        // 32,767 words and more stop the program at once (the option parser's
        // 16-bit index must reach one past the last); 32,766 are served.
        {"too_many_words_dosstat", healthy, {"dosstat", "C:/"}, outcome::refused, too_many(32767), "", nullptr, "",
         false, 32767},
        {"far_too_many_words_dosstat", healthy, {"dosstat", "+list", "C:/"}, outcome::refused, too_many(40000), "",
         nullptr, "", false, 40000},
        {"too_many_words_sprout", healthy, {"sprout", "C:/DIRB/N"}, outcome::refused, too_many(32768), "", nullptr, "",
         false, 32768},
        {"too_many_words_sprout_p", healthy, {"sprout", "-p", "C:/DIRB/N/M"}, outcome::refused, too_many(32768), "",
         nullptr, "", false, 32768},
        {"most_words_dosstat", healthy, {"dosstat", "C:/DIRA"}, outcome::answered, "", "", every_operand_answered, "",
         false, 32766},

        // Names DOS refuses.
        {"blank_name_sprout", healthy, {"sprout", "C:\\ "}, outcome::refused, refused_name},
        {"blank_led_name_sprout", healthy, {"sprout", "C:\\DIRA\\ X"}, outcome::refused,
         "{P}: cannot make directory `C:/DIRA/ X': Invalid argument\n"},
        {"blank_led_name_sprout_p", healthy, {"sprout", "-p", "C:\\DIRB\\ X\\Y"}, outcome::refused, "",
         "{P}: cannot make directory `C:/DIRB/ X"},
        {"blank_led_name_relok", healthy, {"relok", "C:\\X", "C:\\DIRA\\ X"}, outcome::refused, "", "`C:/DIRA/ X'"},
        {"blank_name_relok", healthy, {"relok", "C:\\X", "C:\\DIRA\\ "}, outcome::refused},
        {"device_names_sprout", healthy,
         {"sprout", "C:\\CON", "C:\\NUL", "C:\\DIRA\\AUX.TXT", "C:\\PRN", "C:\\DIRB\\COM1", "C:\\COM2.X", "C:\\COM3",
          "C:\\COM4", "C:\\DIRA\\SUB1\\LPT1", "C:\\LPT2.DOC", "C:\\LPT3", "C:\\CLOCK$", "C:\\dira\\con.txt",
          "C:\\clock$.abc"},
         outcome::refused, device_names_refused()},
        {"device_name_sprout_p", healthy, {"sprout", "-p", "C:\\DIRA\\NUL.TXT"}, outcome::refused, "",
         "`C:/DIRA/NUL.TXT'"},
        {"device_name_as_parent_sprout_p", healthy, {"sprout", "-p", "C:\\CON\\SUB"}, outcome::refused},
        {"device_name_relok", healthy, {"relok", "C:\\X", "C:\\DIRA\\PRN"}, outcome::refused, "", "`C:/DIRA/PRN'"},
        {"device_name_with_extension_relok", healthy, {"relok", "C:\\X", "C:\\DIRA\\lpt1.txt"}, outcome::refused, "",
         "`C:/DIRA/lpt1.txt'"},
        {"clock_device_relok", healthy, {"relok", "C:\\X", "C:\\CLOCK$"}, outcome::refused, "", "`C:/CLOCK$'"},

        // Paths past DOS's limit: refused before anything is made.
        {"path_of_10000_characters_sprout_p", healthy, {"sprout", "-p", long_path(10000)}, outcome::refused,
         "{P}: cannot make directory `" + with_slashes(long_path(10000)) + "': File name too long\n"},
        {"path_past_the_limit_sprout_p_makes_no_parent", deep_disk,
         {"sprout", "-p", "C:" + repeat("\\AAAAAAAA", 6) + "\\BBBBBBBB\\CCCCCCCC\\DDDDDDDD"}, outcome::refused,
         "{P}: cannot make directory `C:" + repeat("/AAAAAAAA", 6) +
             "/BBBBBBBB/CCCCCCCC/DDDDDDDD': File name too long\n"},
        {"path_past_the_limit_sprout", deep_disk, {"sprout", "C:" + repeat("\\AAAAAAAA", 8) + "\\NEW"},
         outcome::refused, "{P}: cannot make directory `C:" + repeat("/AAAAAAAA", 8) + "/NEW': File name too long\n"},
        {"path_within_the_limit_sprout", deep_disk, {"sprout", "C:" + repeat("\\AAAAAAAA", 6) + "\\BBBBBBBB"},
         outcome::done, "", "", listed("X:/" + repeat("AAAAAAAA/", 6) + "BBBBBBBB/")},

        // Doubled separators name the same directories.
        {"doubled_separators_relok", healthy, {"relok", "C:\\DIRC\\X", "C://DIRA//NEWD"}, outcome::done, "", "",
         moved_like_single_separators},
        {"doubled_backslashes_relok", healthy, {"relok", "C:\\\\DIRC\\\\X", "C:\\DIRA\\\\NEWD"}, outcome::done, "", "",
         moved_like_single_separators},

        // Wildcards never pick what to move or make.
        {"wildcard_source_relok", healthy, {"relok", "C:\\DIRA\\SU?1", "C:\\DIRB\\MOVED"}, outcome::refused,
         "{P}: `C:/DIRA/SU?1': " + wildcards + "\n"},
        {"wildcard_target_relok", healthy, {"relok", "C:\\DIRA\\SUB1", "C:\\DIRB\\M*"}, outcome::refused, "",
         wildcards},
        {"wildcard_sprout_p", healthy, {"sprout", "-p", "C:\\DIRA\\SU?1"}, outcome::refused,
         "{P}: cannot make directory `C:/DIRA/SU?1': " + wildcards + "\n"},
        {"wildcard_sprout", healthy, {"sprout", "C:\\DIRA\\N*"}, outcome::refused,
         "{P}: cannot make directory `C:/DIRA/N*': " + wildcards + "\n"},
        {"wildcard_parent_sprout_p", healthy, {"sprout", "-p", "C:\\DIR?\\NEW"}, outcome::refused, "", wildcards},

        // A directory whose only cluster is followed by itself.
        {"loop_dosstat_list", loop_disk, {"dosstat", "+list", "C:/LOOP"}, outcome::answered,
         "{P}: C:/LOOP: Input/output error\n", "", loop_listed_once},
        {"loop_dosstat", loop_disk, {"dosstat", "C:/LOOP/F07.TXT", "C:/LOOP/F40.TXT", "C:/LOOP/NONE", "C:/LOOP"},
         outcome::answered},
        {"loop_dosstat_glob", loop_disk, {"dosstat", "+glob", "C:/LOOP/*"}, outcome::answered},
        {"loop_sprout", loop_disk, {"sprout", "C:/LOOP/NEW"}, outcome::coped},
        {"loop_sprout_p", loop_disk, {"sprout", "-p", "C:/LOOP/NEW/SUB"}, outcome::coped},
        {"loop_relok", loop_disk, {"relok", "C:/LOOP", "C:/DIRA/MOVED"}, outcome::coped},
        {"loop_relok_into", loop_disk, {"relok", "C:/DIRA/SUB1", "C:/LOOP/MOVED"}, outcome::coped},
    };

    // Geometries the machine does not serve, refused when the drive map is read.
    struct geometry_case {
        const char* name;
        image_builder image;
        std::string reason;
    } geometries[] = {
        {"sectors_of_1024", mkfs_disk("-S 1024", 4096), "sectors of 1024 bytes; only 512-byte sectors are served"},
        {"sectors_of_2048", mkfs_disk("-S 2048", 8192), "sectors of 2048 bytes; only 512-byte sectors are served"},
        {"sectors_of_4096", mkfs_disk("-S 4096 -F 16", 65536),
         "sectors of 4096 bytes; only 512-byte sectors are served"},
        // 4,200 clusters of 64 KiB: a sparse FAT16 of 275 MB.
        {"clusters_of_65536", mkfs_disk("-F 16 -s 128", 4200 * 64 + 200),
         "clusters of 65536 bytes; at most 32768 are served"},
    };
    for (const geometry_case& g : geometries) {
        std::string err = "{P}: DOS_DRIVE_C: {I}: " + g.reason + "\n";
        rows.push_back({std::string(g.name) + "_dosstat", g.image, {"dosstat", "C:/"}, outcome::refused, err});
        rows.push_back({std::string(g.name) + "_sprout", g.image, {"sprout", "C:/NEW"}, outcome::refused, err});
        rows.push_back({std::string(g.name) + "_relok", g.image, {"relok", "C:/A", "C:/B"}, outcome::refused, err});
    }
    return rows;
}

std::vector<row> all_rows() {
    std::vector<row> rows = case_rows();
    for (row& r : damage_rows()) rows.push_back(std::move(r));
    return rows;
}

INSTANTIATE_TEST_SUITE_P(rows, hostile, ::testing::ValuesIn(all_rows()),
                         [](const auto& info) { return info.param.name; });

// The fixture's base images are sound: damage in a row is the row's own.
TEST(hostile_images, start_clean) {
    temp_dir dir;
    for (const image_builder& build : {image_builder(healthy_disk), image_builder(deep_disk)}) {
        disk d = build(dir);
        std::vector<std::string> findings = fsck_findings(d.image);
        EXPECT_TRUE(findings.empty()) << d.image << ": " << ::testing::PrintToString(findings);
        readable r = readable_files(d);
        EXPECT_EQ(r.by_mtools.size(), d.kept.size());
        EXPECT_EQ(r.by_fat.size(), d.kept.size());
        fs::remove(d.image);
    }
}

}  // namespace

// The leak check the other runs skip: each program's loops over many words,
// lines and failures lose nothing (under the sanitizers; elsewhere the runs
// only have to succeed).
TEST(leaks, each_program_frees_what_its_loops_and_failures_take) {
    temp_dir dir;
    std::string image = dir.path("leak.img");
    ASSERT_EQ(run_shell("mkfs.fat -C " + shell_quote(image) + " 1440 >/dev/null").status, 0);
    const std::map<std::string, std::string> env = {{"DOS_DRIVE_C", image},
                                                    {"ASAN_OPTIONS", "detect_leaks=1:exitcode=99"}};
    auto expect_run = [&](std::vector<std::string> argv, int status, const std::string& input = "") {
        SCOPED_TRACE(argv[1]);
        argv[0] = programs.at(argv[0]);
        run_result r = run_program(argv, env, input);
        EXPECT_EQ(r.status, status) << r.err;
        EXPECT_EQ(r.err.find("LeakSanitizer"), std::string::npos) << r.err;
    };
    expect_run({"sprout", "-p", "C:/A/B/C", "C:/A/D", "C:/A/B/C/E/F", "C:/Q:X"}, 1);
    std::string lines;
    for (int i = 0; i < 200; ++i) lines += i % 3 ? "C:/A/B/C/\n" : "C:/A/NONE" + std::to_string(i) + "\n";
    expect_run({"dosstat", "+from=-"}, 1, lines);
    expect_run({"dosstat", "+json", "+from=-"}, 1, lines);
    expect_run({"dosstat", "+glob", "C:/**/*", "C:/NONE"}, 1);
    expect_run({"dosstat", "+list", "C:/A", "C:/A/B/", "C:/NONE"}, 1);
    expect_run({"relok", "C:/A/B", "C:/A/D/B"}, 0);
    expect_run({"relok", "C:/A", "C:/A/D/INSIDE"}, 1);
    EXPECT_EQ(fsck_check(image).status, 0);
}
