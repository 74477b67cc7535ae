// Writes the seeds of every fuzz target into FOLDER/<target>/: fixture
// volumes (FAT12 and FAT16 trees, a directory of one contiguous run past
// 32,767 sectors, a looping directory chain, cross-linked directories,
// directory clusters marked free) turned into the sparse model's records,
// FAT32 trees built from records (clusters past 16 bits, directories whose
// clusters share a low word, a full root cluster, mirroring off), volumes
// behind GPT, logical, any-type and offset layouts, each with the words its
// target takes.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fixture_image.hpp"
#include "sparse_image.hpp"

namespace {

std::string out_folder;

void write_file(const std::string& target, const std::string& name, const std::vector<uint8_t>& bytes) {
    std::string dir = out_folder + "/" + target;
    ::mkdir(dir.c_str(), 0777);
    std::string path = dir + "/" + name;
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || std::fclose(out) != 0) {
        std::fprintf(stderr, "make_fuzz_seeds: cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

uint16_t fat_value(const std::vector<uint8_t>& image, const fuzz::geometry& g, uint32_t cluster) {
    const uint8_t* fat = image.data() + size_t(g.reserved_sectors) * fuzz::sector_bytes;
    if (g.fat_bits() == 16) return uint16_t(fat[cluster * 2] | fat[cluster * 2 + 1] << 8);
    uint16_t word = uint16_t(fat[cluster * 3 / 2] | fat[cluster * 3 / 2 + 1] << 8);
    return cluster & 1 ? uint16_t(word >> 4) : uint16_t(word & 0x0FFF);
}

// The records that rebuild a fixture volume: its geometry, its first FAT
// as chains, then patches for whatever still differs. The result is parsed
// back and compared sector by sector before it is used.
fuzz::model_writer model_of(const fixture::volume_image& v, uint8_t machine_byte = 0) {
    const fixture::volume_layout& l = v.layout();
    fuzz::geometry g;
    g.sectors_per_cluster = l.sectors_per_cluster;
    g.reserved_sectors = l.reserved_sectors;
    g.fat_count = l.fat_count;
    g.root_entries = l.root_entries;
    g.total_sectors = l.total_sectors;
    g.sectors_per_fat = l.sectors_per_fat;
    g.media = l.media;
    // A FAT that just fits is left to the model to fit, so that a mutated
    // size keeps a FAT of its own size.
    fuzz::geometry written = g;
    written.sectors_per_fat = 0;
    if (fuzz::fitted(written).sectors_per_fat != g.sectors_per_fat) written.sectors_per_fat = g.sectors_per_fat;
    fuzz::model_writer w(0, 0, machine_byte);
    w.geometry(written);
    const std::vector<uint8_t>& image = v.bytes();
    uint32_t entries = std::min<uint32_t>(g.cluster_count() + 2,
                                          g.fat_bits() == 16 ? g.sectors_per_fat * 256u : g.sectors_per_fat * 1024u / 3);
    for (uint32_t c = 2; c < entries;) {
        uint16_t value = fat_value(image, g, c);
        if (value == 0) {
            ++c;
            continue;
        }
        uint32_t n = 1;
        while (c + n < entries && fat_value(image, g, c + n - 1) == c + n) ++n;
        uint16_t last = fat_value(image, g, c + n - 1);
        if (last == 0) {
            --n;
            last = fat_value(image, g, c + n - 1);
        }
        uint16_t end = g.fat_bits() == 16 ? 0xFFFF : 0x0FFF;
        w.chain(uint16_t(c), uint16_t(n), last == end ? 0 : last);
        c += n;
    }
    fuzz::sparse_image built;
    built.parse(w.bytes().data(), w.bytes().size());
    for (uint32_t s = 0; s < l.total_sectors; ++s) {
        const uint8_t* want = image.data() + size_t(s) * fuzz::sector_bytes;
        const uint8_t* have = built.file_sector(s + built.volume_offset());
        if (std::memcmp(want, have, fuzz::sector_bytes) == 0) continue;
        unsigned first = 0, last = fuzz::sector_bytes - 1;
        while (want[first] == have[first]) ++first;
        while (want[last] == have[last]) --last;
        w.patch(s, uint16_t(first), want + first, uint16_t(last - first + 1));
    }
    built.parse(w.bytes().data(), w.bytes().size());
    for (uint32_t s = 0; s < l.total_sectors; ++s)
        if (std::memcmp(image.data() + size_t(s) * fuzz::sector_bytes, built.file_sector(s + built.volume_offset()),
                        fuzz::sector_bytes) != 0) {
            std::fprintf(stderr, "make_fuzz_seeds: sector %u does not rebuild\n", s);
            std::exit(1);
        }
    return w;
}

struct volume {
    std::string name;
    fuzz::model_writer model;
};

std::vector<uint16_t> run_of(uint16_t first, uint16_t count) {
    std::vector<uint16_t> clusters;
    for (uint16_t i = 0; i < count; ++i) clusters.push_back(uint16_t(first + i));
    return clusters;
}

// A FAT12 tree: nested directories, a fragmented file, a long-name index,
// an executable in the root.
fixture::volume_image fat12_tree() {
    fixture::volume_layout small;
    small.fat_bits = 12;
    small.sectors_per_cluster = 1;
    small.root_entries = 16;
    small.total_sectors = 96;
    fixture::volume_image v(small);
    uint16_t dir = v.add_directory(0, "DIR");
    uint16_t sub = v.add_directory(dir, "SUB");
    v.add_file(sub, "FILE.TXT", std::string(1500, 'x'), fixture::attr_archive, {40, 41, 50});
    v.add_index_file(dir, {"longfilename.txt"});
    v.add_file(dir, "1.$!$", "long");
    v.add_file(0, "RUN.EXE", "x");
    return v;
}

// A FAT16 tree with a long-name entry written by another system.
fixture::volume_image fat16_tree() {
    fixture::volume_image v(fixture::disk_fat16(8192));
    uint16_t a = v.add_directory(0, "A");
    uint16_t b = v.add_directory(a, "B");
    v.add_directory(0, "C");
    v.add_file(b, "NOTE.TXT", "note");
    v.add_file_with_vfat_name(a, "LONGNA~1", "Long name of a file", "body");
    v.add_directory(a, "KEEP");
    return v;
}

// BIG: one directory whose chain is a single run of 33,000 sectors.
fixture::volume_image huge_run() {
    fixture::volume_layout l = fixture::disk_fat16(40000);
    fixture::volume_image v(l);
    v.add_directory(0, "SMALL");
    uint16_t big = v.add_directory(0, "BIG", run_of(10, 33000));
    v.add_file(big, "INSIDE.TXT", "in");
    return v;
}

// LOOP: two full clusters whose chain comes back to its start.
fixture::volume_image looping() {
    fixture::volume_layout l = fixture::disk_fat16(4400);
    fixture::volume_image v(l);
    uint16_t loop = v.add_directory(0, "LOOP", {20, 21});
    for (int i = 0; i < 30; ++i) v.add_file(loop, "F" + std::to_string(i) + ".TXT", "");
    v.set_fat(21, 20);
    v.add_directory(0, "OTHER");
    return v;
}

// X and Y share their second cluster, which holds entries of both.
fixture::volume_image cross_linked() {
    fixture::volume_layout l = fixture::floppy_1440k();
    fixture::volume_image v(l);
    uint16_t x = v.add_directory(0, "X", {30, 32});
    uint16_t y = v.add_directory(0, "Y", {31});
    for (int i = 0; i < 16; ++i) v.add_file(x, "X" + std::to_string(i), "");
    v.set_fat(31, 32);
    v.add_directory(y, "UNDER");
    return v;
}

// F's only cluster and G's second cluster are marked free in the FAT.
fixture::volume_image marked_free() {
    fixture::volume_layout l = fixture::floppy_1440k();
    fixture::volume_image v(l);
    uint16_t f = v.add_directory(0, "F", {40});
    v.add_file(f, "IN.TXT", "in");
    uint16_t g = v.add_directory(0, "G", {41, 42});
    for (int i = 0; i < 16; ++i) v.add_file(g, "G" + std::to_string(i), "");
    v.add_directory(g, "DEEP");
    v.set_fat(40, 0);
    v.set_fat(42, 0);
    v.add_directory(0, "DEST");
    return v;
}

// A small FAT12 file that claims 8,192 sectors: the FAT width follows the claim.
fixture::volume_image claims_more() {
    fixture::volume_image v = fat12_tree();
    v.bytes()[0x13] = 0x00;
    v.bytes()[0x14] = 0x20;
    return v;
}

// A tree built from records alone on a template geometry: HUGE, whose chain
// is one run of `run` clusters, SUB below it, FILE.TXT in the root. On the
// 2 GB template 60,000 clusters make extents of 1,023 clusters each.
fuzz::model_writer native_tree(uint8_t template_index, uint16_t run) {
    fuzz::model_writer w(template_index);
    const char dot[] = ".          ", dotdot[] = "..         ";
    uint16_t sub = uint16_t(run + 3), file = uint16_t(run + 2);
    w.entry(0, 0, "HUGE       ", 0x10, 2, 0);
    w.entry(0, 1, "FILE    TXT", 0x20, file, 5);
    w.entry(2, 0, dot, 0x10, 2, 0);
    w.entry(2, 1, dotdot, 0x10, 0, 0);
    w.entry(2, 2, "SUB        ", 0x10, sub, 0);
    w.entry(sub, 0, dot, 0x10, sub, 0);
    w.entry(sub, 1, dotdot, 0x10, 2, 0);
    w.chain(2, run).chain(file, 1).chain(sub, 1);
    return w;
}

// CROWD: a directory of 2,000 sectors, every entry in use, on the 20 MB
// template; LONGDIR in the root carries long-name slots as other systems
// write them.
fuzz::model_writer crowded() {
    fuzz::model_writer w(5);
    const char dot[] = ".          ", dotdot[] = "..         ";
    fuzz::geometry g = fuzz::template_geometry(5);
    w.entry(0, 0, "CROWD      ", 0x10, 2, 0);
    w.entry(2, 0, dot, 0x10, 2, 0);
    w.entry(2, 1, dotdot, 0x10, 0, 0);
    w.entry(2, 2, "LAST    TXT", 0x20, 0, 0);
    // The second cluster of CROWD's run: sixteen files, then copies of it.
    for (uint16_t i = 0; i < 16; ++i) {
        char name[12];
        std::snprintf(name, sizeof name, "FILE%02u  TXT", unsigned(i));
        w.entry(3, i, name, 0x20, 0, 0);
    }
    uint32_t second = uint32_t(g.cluster_sector(3));
    w.repeat(second, second + 1, 1998);
    w.chain(2, 2000);

    // Two slots, last piece first, then the short entry they belong to.
    const char short_name[] = "LONGDI~1   ";
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i) sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + uint8_t(short_name[i]));
    const char* pieces[] = {"directory o", "Long name o"};
    for (int k = 0; k < 2; ++k) {
        uint8_t slot[32] = {};
        slot[0] = uint8_t(k == 0 ? 0x42 : 0x01);
        slot[11] = 0x0F;
        slot[13] = sum;
        for (int j = 0; j < 5; ++j) slot[1 + 2 * j] = uint8_t(pieces[k][j]);
        for (int j = 0; j < 6; ++j) slot[14 + 2 * j] = uint8_t(pieces[k][5 + j]);
        w.patch(g.root_start(), uint16_t(32 * (1 + k)), slot, sizeof slot);
    }
    w.entry(0, 3, short_name, 0x10, 2100, 0);
    w.entry(2100, 0, dot, 0x10, 2100, 0);
    w.entry(2100, 1, dotdot, 0x10, 0, 0);
    w.chain(2100, 1);
    w.entry(0, 4, "DEST       ", 0x10, 2101, 0);
    w.entry(2101, 0, dot, 0x10, 2101, 0);
    w.entry(2101, 1, dotdot, 0x10, 0, 0);
    w.chain(2101, 1);
    return w;
}

// FAT32 on a template (DOS 7.10): HUGE (a run of `run` clusters from
// `base`) holding SUB, FILE.TXT, and where the volume reaches past 16 bits
// LOW and HIGH, whose clusters differ only in the high word, with KEEP
// and INNER below them; `fill` files more in the root.
fuzz::model_writer fat32_tree(uint8_t template_index, uint32_t base, uint32_t run, unsigned fill = 0) {
    fuzz::model_writer w(template_index, 0, 0x05);
    const fuzz::geometry& g = fuzz::template_geometry(template_index);
    const char dot[] = ".          ", dotdot[] = "..         ";
    auto directory = [&](uint32_t parent, uint16_t index, const char* name, uint32_t cluster, uint32_t count) {
        w.entry32(parent, index, name, 0x10, cluster, 0);
        w.entry32(cluster, 0, dot, 0x10, cluster, 0);
        w.entry32(cluster, 1, dotdot, 0x10, parent == g.root_cluster ? 0 : parent, 0);
        w.chain32(cluster, count);
    };
    uint32_t root = g.root_cluster;
    directory(root, 0, "HUGE       ", base, run);
    w.entry32(root, 1, "FILE    TXT", 0x20, base + run, 5).chain32(base + run, 1);
    directory(base, 2, "SUB        ", base + run + 1, 1);
    uint16_t next = 2;
    uint32_t low = 0x100;
    if (low + 0x10001 < g.cluster_limit()) {
        directory(root, next++, "LOW        ", low, 1);
        directory(low, 2, "KEEP       ", low + 1, 1);
        directory(root, next++, "HIGH       ", low + 0x10000, 1);
        directory(low + 0x10000, 2, "INNER      ", low + 0x10001, 1);
    }
    for (unsigned i = 0; i < fill; ++i) {
        char name[12];
        std::snprintf(name, sizeof name, "FILL%02u  TXT", i % 100);
        w.entry32(root, next++, name, 0x20, 0, 0);
    }
    return w;
}

std::vector<volume> volumes() {
    std::vector<volume> out;
    out.push_back({"fat12_tree", model_of(fat12_tree())});
    out.push_back({"fat12_tree_dos3", model_of(fat12_tree(), 0x01)});
    out.push_back({"fat16_tree", model_of(fat16_tree())});
    out.push_back({"fat16_partitioned", model_of(fat16_tree(), 0x80)});
    out.push_back({"fat16_small_memory", model_of(fat16_tree(), 0x18)});
    out.push_back({"huge_run", model_of(huge_run())});
    out.push_back({"looping", model_of(looping())});
    out.push_back({"cross_linked", model_of(cross_linked())});
    out.push_back({"marked_free", model_of(marked_free())});
    out.push_back({"claims_more", model_of(claims_more())});
    out.push_back({"two_gigabytes", native_tree(7, 60000)});
    out.push_back({"crowded", crowded()});
    // Small runs on other templates, for the fuzzer to stretch.
    for (uint8_t t : {2, 3, 5, 8, 11}) out.push_back({"template" + std::to_string(t), native_tree(t, 40)});

    // FAT32: every template, the wide fields at work.
    out.push_back({"fat32_small", fat32_tree(12, 3, 40)});
    out.push_back({"fat32_full_root", fat32_tree(12, 3, 40, 14)});
    fuzz::model_writer high = fat32_tree(13, 0x10200, 300);
    // A chain entry with its top 4 bits set, FAT[1] with both clean bits off.
    high.fat32(0x10200, 0xF0010201).fat32(1, 0x03FFFFFF);
    out.push_back({"fat32_high_clusters", high});
    out.push_back({"fat32_two_gigabytes", fat32_tree(14, 0x30000, 2000)});
    out.push_back({"fat32_one_fat", fat32_tree(15, 8, 40)});
    out.push_back({"fat32_first_fat_alone", fat32_tree(16, 0x8000, 100)});

    // Partition tables: a FAT16 tree, and FAT32 behind GPT and in a logical partition.
    auto behind = [](fuzz::model_writer w, fuzz::partition_scheme scheme, uint8_t slot, uint8_t type, uint8_t passed,
                     uint32_t start) { return w.table(scheme, slot, type, passed, start); };
    out.push_back({"fat16_gpt", behind(model_of(fat16_tree()), fuzz::scheme_gpt, 1, 0, 0, 2048)});
    out.push_back({"fat16_gpt_damaged", behind(model_of(fat16_tree(), 0x05), fuzz::scheme_gpt_damaged, 0, 1, 1, 40)});
    out.push_back({"fat16_logical", behind(model_of(fat16_tree()), fuzz::scheme_logical, 1, 0x0E, 6, 100)});
    out.push_back({"fat16_any_type", behind(model_of(fat16_tree()), fuzz::scheme_mbr, 2, 0x83, 3, 63)});
    out.push_back({"fat16_offset", behind(model_of(fat16_tree()), fuzz::scheme_offset, 0, 0, 0, 100)});
    out.push_back({"fat32_gpt", behind(fat32_tree(12, 3, 40), fuzz::scheme_gpt, 0, 1, 0, 2048)});
    out.push_back({"fat32_logical", behind(fat32_tree(13, 0x10200, 30), fuzz::scheme_logical, 0, 0x0C, 5, 63)});
    return out;
}

void seed(const std::string& target, const volume& v, const std::vector<std::string>& words,
          const std::vector<uint16_t>& params = {}, const std::string& suffix = "") {
    fuzz::model_writer w = v.model;
    for (const std::string& word : words) w.word(word);
    for (uint16_t p : params) w.param(p);
    write_file(target, v.name + suffix, w.bytes());
}

void pattern_seed(const std::string& name, uint8_t flags, const std::string& pattern, const std::string& text) {
    std::vector<uint8_t> bytes{flags};
    bytes.insert(bytes.end(), pattern.begin(), pattern.end());
    bytes.push_back(0);
    bytes.insert(bytes.end(), text.begin(), text.end());
    write_file("pattern_fuzz", name, bytes);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_fuzz_seeds FOLDER\n");
        return 2;
    }
    out_folder = argv[1];
    ::mkdir(out_folder.c_str(), 0777);
    for (const volume& v : volumes()) {
        const std::string& n = v.name;
        if (n.rfind("fat12", 0) == 0 || n == "claims_more") {
            seed("status_fuzz", v, {"C:/DIR/SUB/FILE.TXT", "C:/DIR/longfilename.txt", "C:/DIR/SUB/../../RUN.EXE"});
            seed("stream_fuzz", v, {"C:/DIR", "C:/"}, {2});
            seed("expand_fuzz", v, {"C:/**/*", "C:/DIR/*.$!$", "?:/*.EXE"});
            seed("mkdir_fuzz", v, {"C:/NEW", "C:/DIR/SUB/NEW", "C:/NEW/INNER", "C:/DIR/longfilename.txt"}, {2});
            seed("relocate_fuzz", v, {"C:/DIR/SUB", "C:/MOVED"});
            seed("relocate_fuzz", v, {"C:\\DIR\\SUB\\", "C:/DIR/longdirectoryname"}, {0, 0}, "_long_target");
        } else if (n.rfind("fat32", 0) == 0) {
            seed("status_fuzz", v, {"C:/HUGE/SUB", "C:/FILE.TXT", "C:/HIGH/INNER", "C:/LOW/KEEP/.."});
            seed("stream_fuzz", v, {"C:/HUGE", "C:/"}, {3});
            seed("expand_fuzz", v, {"C:/**/*", "C:/H*/*"}, {0, 0x10});
            seed("mkdir_fuzz", v, {"C:/NEW", "C:/HIGH/NEW", "C:/LOW/NEW", "C:/LOW/NEW/DEEPER"}, {5});
            seed("relocate_fuzz", v, {"C:/LOW", "C:/HIGH/LOW"});
            seed("relocate_fuzz", v, {"C:/HIGH", "C:/LOW/HIGH"}, {}, "_high_into_low");
            seed("relocate_fuzz", v, {"C:/HUGE/SUB", "C:/SUB"}, {}, "_out_of_huge");
            seed("relocate_fuzz", v, {"C:/HIGH", "C:/HIGH/INNER/HIGH"}, {}, "_into_itself");
        } else if (n.rfind("fat16", 0) == 0) {
            seed("status_fuzz", v, {"C:/A/B/NOTE.TXT", "C:/A/LONGNA~1", "C:/C/../A/B"});
            seed("stream_fuzz", v, {"C:/A", "C:/A/B"}, {1});
            seed("expand_fuzz", v, {"C:/**", "C:/*/B/*.TXT"}, {0, 0x10});
            seed("mkdir_fuzz", v, {"C:/A/NEW", "C:/C/NEW", "C:/A/NEW/DEEPER", "C:/A/B/NOTE.TXT"}, {1});
            seed("relocate_fuzz", v, {"C:/A", "C:/C/A2"});
            seed("relocate_fuzz", v, {"C:/A/KEEP", "C:/C/KEEP"}, {2}, "_failed_write");
            seed("relocate_fuzz", v, {"C:/A", "C:/A/B/INSIDE"}, {}, "_into_itself");
        } else if (n == "huge_run") {
            seed("status_fuzz", v, {"C:/BIG/INSIDE.TXT", "C:/BIG/MISSING", "C:/BIG"});
            seed("stream_fuzz", v, {"C:/BIG", "C:/"}, {3});
            seed("expand_fuzz", v, {"C:/BIG/*", "C:/**/*.TXT"});
            seed("mkdir_fuzz", v, {"C:/BIG/NEW", "C:/SMALL/NEW"});
            seed("relocate_fuzz", v, {"C:/BIG", "C:/SMALL/BIG"});
            seed("relocate_fuzz", v, {"C:/SMALL", "C:/BIG/SMALL"}, {}, "_into_it");
        } else if (n == "looping") {
            seed("status_fuzz", v, {"C:/LOOP/MISSING", "C:/LOOP/F29.TXT", "C:/LOOP"});
            seed("stream_fuzz", v, {"C:/LOOP", "C:/"}, {40});
            seed("expand_fuzz", v, {"C:/LOOP/*", "C:/**"});
            seed("mkdir_fuzz", v, {"C:/LOOP/NEW", "C:/OTHER/NEW"});
            seed("relocate_fuzz", v, {"C:/OTHER", "C:/LOOP/OTHER"});
            seed("relocate_fuzz", v, {"C:/LOOP", "C:/OTHER/LOOP"}, {}, "_out_of_it");
        } else if (n == "cross_linked") {
            seed("status_fuzz", v, {"C:/X/X15", "C:/Y/X15", "C:/Y/UNDER"});
            seed("stream_fuzz", v, {"C:/X", "C:/Y"}, {20});
            seed("expand_fuzz", v, {"C:/?/*", "C:/**/UNDER"});
            seed("mkdir_fuzz", v, {"C:/X/NEW", "C:/Y/NEW", "C:/X/NEW2"});
            seed("relocate_fuzz", v, {"C:/Y/UNDER", "C:/X/UNDER2"});
        } else if (n == "marked_free") {
            seed("status_fuzz", v, {"C:/F/IN.TXT", "C:/G/DEEP", "C:/G/G15"});
            seed("stream_fuzz", v, {"C:/G", "C:/F"}, {17});
            seed("expand_fuzz", v, {"C:/*/*", "C:/G/**"});
            seed("mkdir_fuzz", v, {"C:/DEST/NEW", "C:/F/NEW", "C:/G/NEW"});
            seed("relocate_fuzz", v, {"C:/G/DEEP", "C:/DEST/DEEP"});
            seed("relocate_fuzz", v, {"C:/F", "C:/DEST/F"}, {}, "_free_source");
        } else if (n == "crowded") {
            seed("status_fuzz", v, {"C:/CROWD/LAST.TXT", "C:/CROWD/MISSING", "C:/LONGDI~1"});
            seed("stream_fuzz", v, {"C:/CROWD", "C:/"}, {1500});
            seed("expand_fuzz", v, {"C:/CROWD/*", "C:/*/FILE0?.TXT"});
            seed("mkdir_fuzz", v, {"C:/CROWD/NEW", "C:/LONGDI~1/NEW"});
            seed("relocate_fuzz", v, {"C:/LONGDI~1", "C:/DEST/MOVED"});
            seed("relocate_fuzz", v, {"C:/DEST", "C:/CROWD/DEST"}, {}, "_into_it");
        } else if (n == "two_gigabytes" || n.rfind("template", 0) == 0) {
            seed("status_fuzz", v, {"C:/HUGE/SUB", "C:/FILE.TXT", "C:/HUGE/MISSING"});
            seed("stream_fuzz", v, {"C:/HUGE"}, {1});
            seed("expand_fuzz", v, {"C:/**/*"});
            seed("mkdir_fuzz", v, {"C:/HUGE/NEW", "C:/HUGE/SUB/NEW"});
            seed("relocate_fuzz", v, {"C:/HUGE/SUB", "C:/SUB"});
        }
    }
    pattern_seed("star_dot", 0x08, "*.*", "name");
    pattern_seed("pathname", 0x02, "dir/*/x?", "dir/sub/xy");
    pattern_seed("escape_class", 0x04, "[a-c]\\*", "b*");
    pattern_seed("leading_dir", 0x10, "a*/", "abc/def");
    return 0;
}
