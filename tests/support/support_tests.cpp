#include "fixture_image.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

using namespace fixture;

namespace {

// Path -> size (or "<DIR>") for everything mdir -/ -a lists, dot entries aside.
std::map<std::string, std::string> mdir_listing(const std::string& text) {
    static const std::regex header(R"(^Directory for X:(/.*?)/?$)");
    static const std::regex line(R"(^(.{8}) (.{3}) +(<DIR>|\d+) +\d{4}-\d\d-\d\d +\d\d:\d\d *(.*)$)");
    auto trim = [](std::string s) { return s.erase(s.find_last_not_of(' ') + 1); };
    std::map<std::string, std::string> out;
    std::string dir, text_line;
    std::istringstream in(text);
    while (std::getline(in, text_line)) {
        std::smatch m;
        if (std::regex_match(text_line, m, header)) {
            dir = m[1] == "/" ? "" : m[1].str();
        } else if (std::regex_match(text_line, m, line)) {
            std::string base = trim(m[1]), ext = trim(m[2]), long_name = trim(m[4]);
            if (base == "." || base == "..") continue;
            std::string name = !long_name.empty() ? long_name : ext.empty() ? base : base + "." + ext;
            out[dir + "/" + name] = m[3];
        }
    }
    return out;
}

std::string read_bytes(const std::string& path, std::streamoff offset, size_t count) {
    std::ifstream in(path, std::ios::binary);
    std::string out(count, '\0');
    in.seekg(offset).read(out.data(), static_cast<std::streamsize>(count));
    return in ? out : std::string();
}

std::string pattern(size_t size, int seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('A' + (i / 512 + seed) % 26);
    return s;
}

struct layout_case {
    const char* name;
    volume_layout layout;
};

std::vector<layout_case> layout_cases() {
    volume_layout labelled;
    labelled.volume_label = "FIXTURES";
    return {{"floppy FAT12", floppy_1440k()}, {"small FAT16", disk_fat16(8192)}, {"default FAT16", labelled}};
}

}  // namespace

TEST(fixture_image, peers_read_populated_volumes) {
    for (const auto& c : layout_cases()) {
        SCOPED_TRACE(c.name);
        temp_dir tmp;
        volume_image v(c.layout);
        std::map<std::string, std::string> expected;  // listing
        std::map<std::string, std::string> contents;  // mtype path -> bytes
        auto file = [&](uint16_t dir, const std::string& dir_path, const std::string& name, const std::string& data,
                        uint8_t attr = attr_archive, std::vector<uint16_t> clusters = {}) {
            v.add_file(dir, name, data, attr, std::move(clusters));
            expected[dir_path + "/" + name] = std::to_string(data.size());
            contents[dir_path + "/" + name] = data;
        };

        file(0, "", "README.TXT", "hello\r\n");
        file(0, "", "EMPTY.DAT", "");
        file(0, "", "HIDDEN.SYS", "h", attr_hidden | attr_system);
        // Fragmented, out of order, with free gaps between the pieces.
        auto spare = v.allocate(6);
        std::string frag = pattern(v.bytes_per_cluster() * 5 / 2, 3);
        file(0, "", "FRAG.BIN", frag, attr_archive, {spare[4], spare[1], spare[5]});
        v.add_file_with_vfat_name(0, "LONGFI~1.TXT", "Long File Name.txt", "long one");
        expected["/Long File Name.txt"] = "8";
        contents["/Long File Name.txt"] = "long one";

        uint16_t dir1 = v.add_directory(0, "DIR1");
        expected["/DIR1"] = "<DIR>";
        uint16_t sub = v.add_directory(dir1, "SUB");
        expected["/DIR1/SUB"] = "<DIR>";
        file(sub, "/DIR1/SUB", "NESTED.TXT", pattern(v.bytes_per_cluster() * 3 + 7, 0));
        // Enough entries to make SUB grow past its first cluster.
        for (uint32_t i = 0; i < v.bytes_per_cluster() / 32 + 4; ++i)
            file(sub, "/DIR1/SUB", "F" + std::to_string(i), std::to_string(i));

        v.add_index_file(dir1, {"ONE LONG NAME.TEXT", std::string(32, 'Z')});
        std::string index(96, '\0');
        index[0] = 2;
        index.replace(32, 18, "ONE LONG NAME.TEXT");
        index.replace(64, 32, std::string(32, 'Z'));
        expected["/DIR1/$!$INDEX.$!$"] = "96";
        contents["/DIR1/$!$INDEX.$!$"] = index;

        std::string img = tmp.path("vol.img");
        v.write_to(img);
        auto fsck = fsck_check(img);
        EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;

        auto dir = mtools(img, "mdir -/ -a x:");
        ASSERT_EQ(dir.status, 0) << dir.err;
        EXPECT_EQ(mdir_listing(dir.out), expected) << dir.out;
        if (!c.layout.volume_label.empty()) {
            EXPECT_NE(dir.out.find("Volume in drive X is FIXTURES"), std::string::npos);
        }

        for (const auto& [path, data] : contents) {
            auto type = mtools(img, "mtype " + shell_quote("x:" + path));
            EXPECT_EQ(type.status, 0) << path << type.err;
            EXPECT_TRUE(type.out == data) << path;
        }
    }
}

TEST(fixture_image, raw_damage_is_visible_to_fsck) {
    struct damage_case {
        const char* name;
        void (*apply)(volume_image&, uint16_t first);
    };
    const damage_case cases[] = {
        {"chain loops back", [](volume_image& v, uint16_t first) { v.set_fat(first + 1, first); }},
        {"chain points past the last cluster",
         [](volume_image& v, uint16_t first) { v.set_fat(first, static_cast<uint16_t>(v.cluster_count() + 5)); }},
        {"FAT copies differ", [](volume_image& v, uint16_t first) { v.set_fat_copy(1, first + 1, 0); }},
    };
    for (const auto& layout : {floppy_1440k(), disk_fat16(8192)}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (layout.fat_bits == 12 ? " FAT12" : " FAT16"));
            temp_dir tmp;
            volume_image v(layout);
            uint16_t first = v.add_file(0, "VICTIM.TXT", pattern(v.bytes_per_cluster() * 2, 0));
            c.apply(v, first);
            v.write_to(tmp.path("bad.img"));
            EXPECT_NE(fsck_check(tmp.path("bad.img")).status, 0);
        }
    }
}

TEST(fixture_image, partitioned_disks_read_through_mtools) {
    struct partition_case {
        const char* name;
        int slot;
        std::vector<extra_partition> others;
    };
    const partition_case cases[] = {
        {"alone in slot 1", 1, {}},
        {"after a FAT32 slot and an empty one", 3, {{1, 0x0B, 10000, 2000}, {2, 0x00, 0, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir tmp;
        volume_image v(disk_fat16(8192));
        v.add_file(0, "README.TXT", "partitioned\r\n");
        std::string img = tmp.path("disk.img");
        v.write_partitioned(img, 63, 0, c.slot, c.others, 8192 + 63);

        std::string table = read_bytes(img, 0x1BE + (c.slot - 1) * 16, 16);
        EXPECT_EQ(table.substr(4, 1), "\x04");
        EXPECT_EQ(table.substr(8), std::string("\x3F\0\0\0\x3F\x20\0\0", 8)) << "start and length";
        EXPECT_EQ(read_bytes(img, 63 * 512 + 0x1C, 4), std::string("\x3F\0\0\0", 4)) << "hidden sectors";

        auto dir = mtools(img, "mdir -/ x:", c.slot);
        ASSERT_EQ(dir.status, 0) << dir.err;
        EXPECT_EQ(mdir_listing(dir.out), (std::map<std::string, std::string>{{"/README.TXT", "13"}}));
        EXPECT_EQ(mtools(img, "mtype x:/README.TXT", c.slot).out, "partitioned\r\n");
    }
}

TEST(fixture_image, names_take_directory_form) {
    const std::pair<const char*, const char*> cases[] = {
        {"foo.txt", "FOO     TXT"}, {"README", "README     "}, {".", ".          "}, {"..", "..         "},
        {"$!$INDEX.$!$", "$!$INDEX$!$"}, {"lower  case", "lower  case"},
    };
    for (const auto& [text, stored] : cases) {
        auto name = fcb(text);
        EXPECT_EQ(std::string(name.begin(), name.end()), stored) << text;
    }
    for (const char* bad : {"TOOLONGNAME.TXT", "A.LONG", "A.B.C", ".TXT"}) EXPECT_THROW(fcb(bad), std::invalid_argument) << bad;
    EXPECT_EQ(short_index_name(1), "1.$!$");
    EXPECT_EQ(short_index_name(26), "1A.$!$");
    EXPECT_EQ(short_index_name(0x100), "100.$!$");
}

TEST(run_program, captures_streams_and_status) {
    struct shell_case {
        const char* command;
        const char* out;
        const char* err;
        int status;
    };
    const shell_case cases[] = {
        {"printf 'a\\nb'; printf 'oops\\n' >&2; exit 3", "a\nb", "oops\n", 3},
        {"printf done", "done", "", 0},
        {"printf partial; kill -9 $$", "partial", "", 128 + 9},
    };
    for (const auto& c : cases) {
        auto r = run_program({"/bin/sh", "-c", c.command});
        EXPECT_EQ(r.out, c.out) << c.command;
        EXPECT_EQ(r.err, c.err) << c.command;
        EXPECT_EQ(r.status, c.status) << c.command;
    }
    EXPECT_EQ(run_program({"/nonexistent/program"}).status, 127);
}

TEST(run_program, large_streams_do_not_deadlock) {
    auto r = run_shell("head -c 3000000 /dev/zero | tr '\\0' x; head -c 2000000 /dev/zero | tr '\\0' y >&2; exit 4");
    EXPECT_EQ(r.status, 4);
    EXPECT_TRUE(r.out == std::string(3000000, 'x')) << r.out.size();
    EXPECT_TRUE(r.err == std::string(2000000, 'y')) << r.err.size();

    std::string input = pattern(2 << 20, 1);
    auto echoed = run_program({"cat"}, {}, input);
    EXPECT_EQ(echoed.status, 0);
    EXPECT_TRUE(echoed.out == input) << echoed.out.size();
}

TEST(run_program, dos_variables_are_cleared_unless_asked_for) {
    setenv("DOS_LEAK", "leak", 1);
    setenv("_POSIX_OPTION_ORDER", "1", 1);
    setenv("KEEP_ME", "kept", 1);
    const std::vector<std::string> argv = {
        "/bin/sh", "-c", "echo ${DOS_LEAK-unset} ${_POSIX_OPTION_ORDER-unset} $KEEP_ME $DOS_SET $KEEP_ME2"};
    const std::map<std::string, std::string> overrides = {{"DOS_SET", "set"}, {"KEEP_ME2", "two"}};
    EXPECT_EQ(run_program(argv, overrides).out, "unset unset kept set two\n");
    EXPECT_EQ(run_program(argv, overrides, "", false).out, "leak 1 kept set two\n");
    EXPECT_EQ(run_program(argv, {{"DOS_LEAK", "mine"}}).out, "mine unset kept\n");
    unsetenv("DOS_LEAK");
    unsetenv("_POSIX_OPTION_ORDER");
    unsetenv("KEEP_ME");
}
