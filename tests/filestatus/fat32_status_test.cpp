// dosstat on FAT32 volumes that mkfs.fat made and mtools filled: the whole
// first cluster as ino, the root as a chain, 28-bit entries, and damage
// answered as on FAT16; checked against a reader of the image's own.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "machine_fixture.hpp"

namespace {

const std::string dosstat = bin_path("dosstat");
using env_map = std::map<std::string, std::string>;
using extent_list = std::vector<std::pair<uint32_t, uint32_t>>;  // first sector, count

constexpr uint32_t fat32_end = 0x0FFFFFF8, fat32_bad = 0x0FFFFFF7;

// The volume as the test reads it: boot sector, FAT and directories, by the
// FAT32 layout alone.
class fat32_reader {
public:
    explicit fat32_reader(const std::string& path) : path_(path) {
        std::string boot = read(0, 512);
        auto u8 = [&](size_t at) { return uint32_t(uint8_t(boot[at])); };
        auto u16 = [&](size_t at) { return u8(at) | u8(at + 1) << 8; };
        auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
        spc = u8(0x0D);
        fat_start = u16(0x0E);
        fat_count = u8(0x10);
        fat_size = u32(0x24);
        root_cluster = u32(0x2C);
        fsinfo = u16(0x30);
        data_start = fat_start + fat_count * fat_size;
        uint32_t total = u16(0x13) ? u16(0x13) : u32(0x20);
        cluster_limit = (total - data_start) / spc + 2;
    }

    struct object {
        std::string short_path, long_path;  // "/D/F.TXT", by short names and by long names
        uint32_t cluster = 0, size = 0;
        uint8_t attribute = 0;
    };

    uint32_t fat_entry(uint32_t c) const { return u32_at(fat_start * 512ull + c * 4ull); }
    // Every copy, the top 4 bits as given.
    void set_fat_entry(uint32_t c, uint32_t value) const {
        for (uint32_t k = 0; k < fat_count; ++k) write_u32((fat_start + k * fat_size) * 512ull + c * 4ull, value);
    }
    // Where mtools allocates next: after this cluster.
    void set_next_free_hint(uint32_t c) const { write_u32(fsinfo * 512ull + 0x1EC, c); }

    std::vector<uint32_t> chain(uint32_t c) const {
        std::vector<uint32_t> out;
        while (c >= 2 && c < cluster_limit && out.size() < cluster_limit) {
            out.push_back(c);
            c = fat_entry(c) & 0x0FFFFFFF;
        }
        return out;
    }
    extent_list extents(uint32_t first) const {
        extent_list out;
        for (uint32_t c : chain(first)) {
            uint32_t sector = data_start + (c - 2) * spc;
            if (!out.empty() && out.back().first + out.back().second == sector)
                out.back().second += spc;
            else
                out.emplace_back(sector, spc);
        }
        return out;
    }

    // Every object under the root, depth first, "." and ".." left out.
    std::vector<object> tree() const {
        std::vector<object> out;
        walk(root_cluster, "", "", out);
        return out;
    }

    uint32_t spc, fat_start, fat_count, fat_size, root_cluster, fsinfo, data_start, cluster_limit;

private:
    std::string read(uint64_t at, size_t n) const {
        std::ifstream in(path_, std::ios::binary);
        in.seekg(std::streamoff(at));
        std::string bytes(n, '\0');
        in.read(bytes.data(), std::streamsize(n));
        return bytes;
    }
    uint32_t u32_at(uint64_t at) const {
        std::string b = read(at, 4);
        return uint32_t(uint8_t(b[0])) | uint32_t(uint8_t(b[1])) << 8 | uint32_t(uint8_t(b[2])) << 16 |
               uint32_t(uint8_t(b[3])) << 24;
    }
    void write_u32(uint64_t at, uint32_t value) const {
        std::fstream io(path_, std::ios::binary | std::ios::in | std::ios::out);
        io.seekp(std::streamoff(at));
        char b[4] = {char(value), char(value >> 8), char(value >> 16), char(value >> 24)};
        io.write(b, 4);
    }

    void walk(uint32_t first, const std::string& short_dir, const std::string& long_dir, std::vector<object>& out) const {
        std::string bytes;
        for (uint32_t c : chain(first)) bytes += read((data_start + (c - 2) * spc) * 512ull, spc * 512);
        std::string long_name;  // ASCII long names only, as the test writes them
        for (size_t at = 0; at + 32 <= bytes.size(); at += 32) {
            const auto* e = reinterpret_cast<const uint8_t*>(bytes.data() + at);
            if (e[0] == 0) break;
            if (e[0] == 0xE5) {
                long_name.clear();
                continue;
            }
            if (e[11] == 0x0F) {
                std::string part;
                for (int off : {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30}) {
                    if (e[off] == 0 && e[off + 1] == 0) break;
                    part += char(e[off]);
                }
                long_name = (e[0] & 0x40) ? part : part + long_name;
                continue;
            }
            std::string name(reinterpret_cast<const char*>(e), 8), ext(reinterpret_cast<const char*>(e) + 8, 3);
            name.erase(name.find_last_not_of(' ') + 1);
            ext.erase(ext.find_last_not_of(' ') + 1);
            std::string short_name = ext.empty() ? name : name + "." + ext;
            std::string shown = long_name.empty() ? short_name : long_name;
            long_name.clear();
            if ((e[11] & 0x08) || short_name == "." || short_name == "..") continue;
            object o;
            o.short_path = short_dir + "/" + short_name;
            o.long_path = long_dir + "/" + shown;
            o.attribute = e[11];
            o.cluster = uint32_t(e[26] | e[27] << 8) | uint32_t(e[20] | e[21] << 8) << 16;
            o.size = uint32_t(e[28] | e[29] << 8 | e[30] << 16) | uint32_t(e[31]) << 24;
            out.push_back(o);
            if (e[11] & 0x10) walk(o.cluster, o.short_path, o.long_path, out);
        }
    }

    std::string path_;
};

// A dosstat line's fields by name, and its extents.
struct status_fields {
    std::map<std::string, std::string> field;
    extent_list extents;
    uint32_t number(const std::string& key) const {
        auto it = field.find(key);
        return it == field.end() ? ~0u : uint32_t(std::stoul(it->second, nullptr, key == "mode" ? 8 : 0));
    }
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

status_fields parse(const std::string& line) {
    status_fields s;
    std::istringstream words(line.substr(line.find(": dev=") + 2));
    for (std::string word; words >> word;) {
        size_t eq = word.find('='), plus = word.find('+');
        if (eq != std::string::npos)
            s.field[word.substr(0, eq)] = word.substr(eq + 1);
        else if (plus != std::string::npos)
            s.extents.emplace_back(std::stoul(word.substr(0, plus)), std::stoul(word.substr(plus + 1)));
    }
    return s;
}

run_result run_dosstat(const std::string& image, const std::vector<std::string>& paths, const std::string& lfn) {
    std::vector<std::string> argv{dosstat};
    argv.insert(argv.end(), paths.begin(), paths.end());
    return run_program(argv, {{"DOS_DRIVE_C", image}, {"DOS_VERSION", "7.10"}, {"DOS_LFN", lfn}});
}

std::string write_local(const temp_dir& dir, const std::string& name, size_t size) {
    std::string path = dir.path(name);
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = char('a' + i % 26);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// Files and directories below and above cluster 65535: a root that grows
// over both, long names, a file broken by a hole and by a directory put in
// its way, a chain across FAT windows (1,152 entries each), and two
// directories whose clusters share their low word (`twin` and `twin` + 65536).
// mtools allocates after FSInfo's hint, which puts each where it is wanted.
void fill(const std::string& image, const temp_dir& dir, uint32_t twin) {
    fat32_reader reader(image);
    ASSERT_LT(twin + 65536 + 64, reader.cluster_limit);
    size_t cluster = reader.spc * 512;
    std::string small = write_local(dir, "small", 100), medium = write_local(dir, "medium", 3 * cluster + 5);
    std::string wide = write_local(dir, "wide", 1300 * cluster), empty = write_local(dir, "empty", 0);
    reader.set_next_free_hint(twin - 1);
    mtools_ok(image, "mmd x:/TWINLOW");
    reader.set_next_free_hint(2);
    mtools_ok(image, "mmd x:/LOWDIR x:/LOWDIR/SUB 'x:/A long directory name'");
    for (int k = 0; k < 24; ++k)
        mtools_ok(image, "mcopy -Q " + small + " 'x:/root file number " + std::to_string(k) + ".txt'");
    mtools_ok(image, "mcopy -Q " + medium + " x:/LOWDIR/A.DAT");
    mtools_ok(image, "mcopy -Q " + medium + " x:/LOWDIR/B.DAT");
    mtools_ok(image, "mcopy -Q " + small + " x:/LOWDIR/C.DAT");
    mtools_ok(image, "mdel x:/LOWDIR/B.DAT");
    reader.set_next_free_hint(2);
    mtools_ok(image, "mcopy -Q " + wide + " 'x:/LOWDIR/SUB/spanning windows.bin'");
    reader.set_next_free_hint(twin + 65536 - 1);
    mtools_ok(image, "mmd x:/TWINHIGH 'x:/TWINHIGH/Deep long name' x:/TWINHIGH/DEEP2");
    mtools_ok(image, "mcopy -Q " + medium + " 'x:/TWINHIGH/Deep long name/high file.dat'");
    mtools_ok(image, "mcopy -Q " + empty + " x:/TWINHIGH/DEEP2/EMPTY.TXT");
    for (int k = 0; k < 40; ++k)
        mtools_ok(image, "mcopy -Q " + small + " 'x:/late root file " + std::to_string(k) + ".txt'");
}

struct volume_case {
    const char* name;
    unsigned kilobytes;
    const char* options;
    uint32_t twin;
};

const volume_case volumes[] = {
    {"33 MiB, 512-byte clusters", 33792, "-F 32 -s 1", 600},
    {"1 GiB sparse, default clusters", 1048576, "-F 32", 600},
};

TEST(dosstat_fat32, gives_the_whole_cluster_and_the_chains_an_independent_reader_finds) {
    for (const volume_case& v : volumes) {
        SCOPED_TRACE(v.name);
        temp_dir dir;
        std::string image = make_fat_image(dir, "f32.img", v.kilobytes, v.options);
        fill(image, dir, v.twin);
        ASSERT_EQ(fsck_check(image).status, 0) << fsck_check(image).out;
        fat32_reader reader(image);
        std::vector<fat32_reader::object> tree = reader.tree();

        // The fill means nothing unless it reached past 16 bits, over a
        // fragmented root, with a low word shared.
        std::map<uint32_t, int> low_words;
        uint32_t highest = 0;
        for (const auto& o : tree) {
            highest = std::max(highest, o.cluster);
            if (o.attribute & 0x10) ++low_words[o.cluster & 0xFFFF];
        }
        EXPECT_GT(highest, 65535u);
        EXPECT_EQ(low_words[v.twin], 2);
        extent_list root_extents = reader.extents(reader.root_cluster);
        EXPECT_GT(root_extents.size(), 1u);

        for (const std::string lfn : {"1", "0"}) {
            SCOPED_TRACE("DOS_LFN=" + lfn);
            std::vector<std::string> paths{"C:/"};
            for (const auto& o : tree) paths.push_back("C:" + (lfn == "1" ? o.long_path : o.short_path));
            run_result got = run_dosstat(image, paths, lfn);
            EXPECT_EQ(got.err, "");
            EXPECT_EQ(got.status, 0);
            std::vector<std::string> lines = lines_of(got.out);
            ASSERT_EQ(lines.size(), paths.size()) << got.out;

            status_fields root = parse(lines[0]);
            EXPECT_EQ(root.number("ino"), 1u);
            EXPECT_EQ(root.number("fat"), 32u);
            EXPECT_EQ(root.number("gid"), 0u);
            EXPECT_EQ(root.number("mode"), 040600u);
            EXPECT_EQ(root.extents, root_extents);
            for (size_t i = 0; i < tree.size(); ++i) {
                const auto& o = tree[i];
                SCOPED_TRACE(o.long_path);
                ASSERT_EQ(lines[i + 1].rfind(paths[i + 1] + ": dev=", 0), 0u) << lines[i + 1];
                status_fields s = parse(lines[i + 1]);
                EXPECT_EQ(s.number("ino"), o.cluster);
                EXPECT_EQ(s.number("gid"), 0u);
                EXPECT_EQ(s.number("fat"), 32u);
                EXPECT_EQ(s.number("size"), o.size);
                EXPECT_EQ(s.number("attr"), o.attribute);
                EXPECT_EQ(s.extents, reader.extents(o.cluster));
                EXPECT_EQ(s.number("sectors"), reader.chain(o.cluster).size() * reader.spc);
            }
        }

        // +json carries the same whole cluster.
        run_result json = run_program({dosstat, "+json", "C:/TWINHIGH", "C:/TWINLOW"},
                                      {{"DOS_DRIVE_C", image}, {"DOS_VERSION", "7.10"}});
        EXPECT_EQ(json.err, "");
        EXPECT_NE(json.out.find("\"ino\":" + std::to_string(v.twin + 65536) + ",\"mode\":16768,\"links\":1,\"uid\":0,\"gid\":0,"),
                  std::string::npos) << json.out;
        EXPECT_NE(json.out.find("\"ino\":" + std::to_string(v.twin) + ",\"mode\""), std::string::npos) << json.out;
        EXPECT_NE(json.out.find("\"fat\":32,"), std::string::npos) << json.out;
    }
}

// Damage as on FAT16: a loop is an input/output error, a free or bad mark
// ends a chain, and the top 4 bits of an entry are no part of it; the root,
// a chain here, is no exception.
TEST(dosstat_fat32, answers_looping_and_broken_chains_as_on_fat16) {
    temp_dir dir;
    std::string pristine = make_fat_image(dir, "pristine.img", 33792, "-F 32 -s 1");
    fill(pristine, dir, 600);
    fat32_reader base(pristine);
    uint32_t wide = 0, sub = 0;
    std::string wide_short;
    for (const auto& o : base.tree()) {
        if (o.short_path == "/LOWDIR/SUB") sub = o.cluster;
        if (o.long_path == "/LOWDIR/SUB/spanning windows.bin") {
            wide = o.cluster;
            wide_short = "C:" + o.short_path;
        }
    }
    std::vector<uint32_t> wide_chain = base.chain(wide), root_chain = base.chain(base.root_cluster);
    ASSERT_GT(wide_chain.size(), 1200u);
    ASSERT_GT(root_chain.size(), 2u);
    const std::string wide_path = "C:/LOWDIR/SUB/spanning windows.bin";

    struct damage_case {
        const char* name;
        std::function<void(const fat32_reader&)> damage;
        std::string path;
        int answer;  // 0 found, 5 input/output error
        size_t clusters;  // of the path's chain when found
    } cases[] = {
        {"directory chain loops", [&](const fat32_reader& r) { r.set_fat_entry(sub, sub); }, "C:/LOWDIR/SUB", 5, 0},
        {"below a loop", [&](const fat32_reader& r) { r.set_fat_entry(sub, sub); }, wide_path, 5, 0},
        {"file chain loops far on",
         [&](const fat32_reader& r) { r.set_fat_entry(wide_chain[1250], wide_chain[3]); }, wide_path, 5, 0},
        {"free mark ends the chain", [&](const fat32_reader& r) { r.set_fat_entry(wide_chain[1199], 0); }, wide_path, 0,
         1200},
        {"bad mark ends the chain", [&](const fat32_reader& r) { r.set_fat_entry(wide_chain[9], fat32_bad); }, wide_path,
         0, 10},
        {"top bits are ignored",
         [&](const fat32_reader& r) {
             for (size_t i = 0; i + 1 < wide_chain.size(); i += 7) r.set_fat_entry(wide_chain[i], wide_chain[i + 1] | 0xF0000000);
             r.set_fat_entry(wide_chain.back(), 0xFFFFFFFF);
         },
         wide_path, 0, wide_chain.size()},
        {"root chain loops",
         [&](const fat32_reader& r) { r.set_fat_entry(root_chain.back(), root_chain[1]); }, "C:/", 5, 0},
        {"below a looping root",
         [&](const fat32_reader& r) { r.set_fat_entry(root_chain.back(), root_chain[1]); }, "C:/LOWDIR", 5, 0},
        {"root ends at its end mark", [&](const fat32_reader& r) { r.set_fat_entry(root_chain[0], fat32_end); }, "C:/",
         0, 1},
    };
    for (const damage_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string image = dir.path("damaged.img");
        std::filesystem::copy_file(pristine, image, std::filesystem::copy_options::overwrite_existing);
        fat32_reader r(image);
        c.damage(r);
        for (const std::string lfn : {"1", "0"}) {
            SCOPED_TRACE("DOS_LFN=" + lfn);
            std::string path = c.path;
            if (lfn == "0" && path == wide_path) path = wide_short;
            run_result got = run_dosstat(image, {path}, lfn);
            if (c.answer == 5) {
                EXPECT_EQ(got.err, dosstat + ": " + path + ": Input/output error\n");
                EXPECT_EQ(got.status, 1);
                continue;
            }
            EXPECT_EQ(got.err, "");
            ASSERT_EQ(got.status, 0);
            status_fields s = parse(lines_of(got.out).at(0));
            uint32_t first = path == "C:/" ? r.root_cluster : wide;
            extent_list expected = r.extents(first);
            EXPECT_EQ(r.chain(first).size(), c.clusters);
            EXPECT_EQ(s.extents, expected);
            EXPECT_EQ(s.number("sectors"), c.clusters * r.spc);
            EXPECT_EQ(s.number("ino"), path == "C:/" ? 1u : wide);
        }
    }
}

}  // namespace
