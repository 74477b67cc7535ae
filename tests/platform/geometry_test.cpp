// The boot sector read alike by the machine's driver and the status library,
// and as fsck.fat and mtools read it: the FAT width at 4,084 and 4,085
// clusters, and roots of 2,048 entries or of a count that is no multiple of
// 16. Through the built programs, on volumes made by mkfs.fat.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "machine_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using env_map = std::map<std::string, std::string>;

struct geometry_case {
    const char* name;
    unsigned kilobytes;
    const char* mkfs_options;
    uint32_t drop_sectors;  // taken off the volume's end after mkfs.fat
    unsigned fat_bits;
    uint32_t clusters;  // 0: not checked
    uint16_t root_entries;
};

// mkfs.fat makes no FAT16 of fewer than 4,087 clusters; two sectors off the
// end of one leave 4,085. With -a it keeps a root entry count that is no
// multiple of 16.
const geometry_case cases[] = {
    {"fat12_4084_clusters", 2080, "-F 12 -s 1 -R 20 -r 512", 0, 12, 4084, 512},
    {"fat16_4085_clusters", 2076, "-F 16 -s 1 -R 1 -r 512 -g 1/1", 2, 16, 4085, 512},
    {"root_2048_entries", 8192, "-F 16 -s 1 -r 2048", 0, 16, 0, 2048},
    {"root_509_entries", 8192, "-a -F 16 -s 1 -r 509", 0, 16, 0, 509},
    {"root_221_entries", 8192, "-a -F 16 -s 2 -r 221", 0, 16, 0, 221},
};

uint16_t get16(const std::string& bytes, size_t at) {
    return uint16_t(uint8_t(bytes[at]) | uint8_t(bytes[at + 1]) << 8);
}

void put16(const std::string& path, size_t at, uint16_t value) {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(long(at));
    char bytes[2] = {char(value & 0xFF), char(value >> 8)};
    f.write(bytes, 2);
}

std::string make_image(const temp_dir& dir, const geometry_case& c) {
    std::string image = make_fat_image(dir, "c.img", c.kilobytes, c.mkfs_options);
    if (c.drop_sectors) {
        uint16_t total = get16(file_bytes(image), 0x13);
        put16(image, 0x13, uint16_t(total - c.drop_sectors));
        fs::resize_file(image, uint64_t(total - c.drop_sectors) * 512);
    }
    return image;
}

// A root entry count that is no multiple of 16 is laid out rounded up by
// fsck.fat, as the driver does, but fsck.fat 4.2 then refuses the volume and
// mtools 4.0 truncates the root (its data area begins a sector early). The
// peers are given the volume with the count rounded up, which moves nothing.
uint16_t peer_count(uint16_t entries) { return uint16_t((entries + 15) / 16 * 16); }

std::string peer_view(const temp_dir& dir, const std::string& image) {
    uint16_t entries = get16(file_bytes(image), 0x11);
    if (entries == peer_count(entries)) return image;
    std::string copy = dir.path("peer.img");
    fs::copy_file(image, copy, fs::copy_options::overwrite_existing);
    put16(copy, 0x11, peer_count(entries));
    return copy;
}

void peer_write(const std::string& image, const std::string& command_line) {
    uint16_t entries = get16(file_bytes(image), 0x11);
    put16(image, 0x11, peer_count(entries));
    mtools_ok(image, command_line);
    put16(image, 0x11, entries);
}

void expect_clean(const temp_dir& dir, const std::string& image, const std::string& after) {
    std::string peer = peer_view(dir, image);
    run_result fsck = fsck_check(peer);
    EXPECT_EQ(fsck.status, 0) << after << "\n" << fsck.out << fsck.err;
    EXPECT_EQ(fsck_findings(peer), std::vector<std::string>{}) << after;
}

std::string content_for(const std::string& name, size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = char('A' + (i * 7 + name.size() + i / 512) % 26);
    return out;
}

// dosstat's answer for one path: its FAT width and the bytes its extents hold.
struct stat_answer {
    unsigned fat = 0;
    std::string bytes;
};

stat_answer read_extents(const std::string& image, const std::string& line) {
    static const std::regex shape(R"( fat=(\d+) .* extents=\d+((?: \d+\+\d+)*)\n?$)");
    std::smatch m;
    if (!std::regex_search(line, m, shape)) return {};
    stat_answer a;
    a.fat = unsigned(std::stoul(m[1]));
    std::string all = file_bytes(image);
    static const std::regex extent(R"((\d+)\+(\d+))");
    std::string list = m[2];
    for (std::sregex_iterator e(list.begin(), list.end(), extent), end; e != end; ++e) {
        uint64_t first = std::stoull((*e)[1]), count = std::stoull((*e)[2]);
        if ((first + count) * 512 > all.size()) return {};
        a.bytes += all.substr(first * 512, count * 512);
    }
    return a;
}

run_result run_tool(const std::string& tool, const std::string& image, const std::vector<std::string>& args,
                    env_map env) {
    std::vector<std::string> argv{bin_path(tool)};
    argv.insert(argv.end(), args.begin(), args.end());
    env["DOS_DRIVE_C"] = image;
    return run_program(argv, env);
}

// A file's status through dosstat, its extents read back from the image.
void expect_extents_hold(const std::string& image, const std::string& path, const std::string& content,
                         unsigned fat_bits, const env_map& env) {
    run_result got = run_tool("dosstat", image, {path}, env);
    ASSERT_EQ(got.status, 0) << path << ": " << got.err;
    stat_answer a = read_extents(image, got.out);
    EXPECT_EQ(a.fat, fat_bits) << got.out;
    ASSERT_GE(a.bytes.size(), content.size()) << got.out;
    EXPECT_TRUE(a.bytes.compare(0, content.size(), content) == 0) << path << " extents miss the file: " << got.out;
}

TEST(geometry, programs_read_every_volume_as_fsck_and_mtools_do) {
    for (const geometry_case& c : cases) {
        // The test runner's default is DOS_LFN=0: the driver is asked for by name.
        for (const char* lfn : {"0", "1"}) {
            SCOPED_TRACE(std::string(c.name) + " DOS_LFN=" + lfn);
            env_map env{{"DOS_LFN", lfn}};
            temp_dir dir;
            std::string image = make_image(dir, c);
            std::string boot = file_bytes(image).substr(0, 512);
            ASSERT_EQ(get16(boot, 0x11), c.root_entries);

            // The outside view: fsck.fat's width and count, mtools writing by it.
            run_result verbose = run_shell("fsck.fat -n -v " + shell_quote(peer_view(dir, image)));
            EXPECT_NE(verbose.out.find(std::to_string(c.fat_bits) + " bit entries"), std::string::npos) << verbose.out;
            if (c.clusters) {
                EXPECT_NE(verbose.out.find(" " + std::to_string(c.clusters) + " data clusters"), std::string::npos)
                    << verbose.out;
            }
            std::string src = dir.path("src");
            fs::create_directories(src);
            std::string data = content_for("DATA.BIN", 5000), inner = content_for("INNER.BIN", 3300);
            std::ofstream(src + "/DATA.BIN", std::ios::binary) << data;
            std::ofstream(src + "/INNER.BIN", std::ios::binary) << inner;
            peer_write(image, "mmd x:/DIRB x:/DIRC");
            peer_write(image, "mcopy -Q " + shell_quote(src + "/DATA.BIN") + " x:/");
            peer_write(image, "mcopy -Q " + shell_quote(src + "/INNER.BIN") + " x:/DIRB/");
            expect_clean(dir, image, "mtools");

            run_result made = run_tool("sprout", image, {"-p", "C:/NEW/ONE/TWO", "C:/NEW/THREE", "C:/DIRB/SUB"}, env);
            EXPECT_EQ(made.status, 0) << made.err;
            expect_clean(dir, image, "sprout");
            std::string listing = mtools_ok(peer_view(dir, image), "mdir -/ -b x:/NEW x:/DIRB");
            for (const char* p : {"X:/NEW/ONE/TWO/", "X:/NEW/THREE/", "X:/DIRB/SUB/", "X:/DIRB/INNER.BIN"})
                EXPECT_NE(listing.find(p), std::string::npos) << p << " in\n" << listing;

            expect_extents_hold(image, "C:/DATA.BIN", data, c.fat_bits, env);
            expect_extents_hold(image, "C:/DIRB/INNER.BIN", inner, c.fat_bits, env);
            run_result glob = run_tool("dosstat", image, {"+glob", "C:/*"}, env);
            EXPECT_EQ(glob.status, 0) << glob.err;
            EXPECT_EQ(glob.out.rfind("c:/data.bin: ", 0), 0u) << glob.out;

            run_result moved = run_tool("relok", image, {"C:/DIRB", "C:/DIRC/B2"}, env);
            EXPECT_EQ(moved.status, 0) << moved.out << moved.err;
            expect_clean(dir, image, "relok");
            EXPECT_TRUE(mtools_ok(peer_view(dir, image), "mtype x:/DIRC/B2/INNER.BIN") == inner);
            expect_extents_hold(image, "C:/DIRC/B2/INNER.BIN", inner, c.fat_bits, env);
        }
    }
}

}  // namespace
