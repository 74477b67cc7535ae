// Fixture images for the long-name tools, booted in-process: the example
// tree that the expansion and stream tests share, and index-file helpers.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "../filestatus/status_fixture.hpp"
#include "fixture_image.hpp"
#include "machine_fixture.hpp"
#include "platform/dos_services.hpp"

namespace longname_fixture {

// Index records 1..count; numbers not given get a filler that no test looks for.
inline std::vector<std::string> index_records(const std::map<unsigned, std::string>& named, unsigned count) {
    std::vector<std::string> records;
    for (unsigned n = 1; n <= count; ++n) {
        auto it = named.find(n);
        records.push_back(it != named.end() ? it->second : "UNUSED.FILLER." + std::to_string(n));
    }
    return records;
}

// A hidden index file of exactly these bytes, for counts and lengths that
// add_index_file cannot write (65535, a record cut short).
inline void add_raw_index(fixture::volume_image& v, uint16_t dir, const std::string& bytes) {
    v.add_file(dir, "$!$INDEX.$!$", bytes, fixture::attr_hidden | fixture::attr_archive);
}

inline std::string index_header(uint16_t count) {
    std::string header(32, '\0');
    header[0] = char(count & 0xFF);
    header[1] = char(count >> 8);
    return header;
}

inline std::string index_record(const std::string& name) {
    std::string record = name;
    record.resize(32, '\0');
    return record;
}

// c:/top: ".", "..", a.c, b.h, 2.$!$ (averylongname.c), read-only run.exe,
// hidden hid.c, the hidden index, sub1, sub2, 1.$!$ (averylongdirectory);
// sub1: x.c, y.txt, deep/d.c; sub2: z.c and the system file sys.c;
// averylongdirectory: w.c;
// the root: top, root.c.
inline fixture::volume_image example_tree() {
    fixture::volume_image v(fixture::disk_fat16(8000));
    uint16_t top = v.add_directory(0, "TOP");
    v.add_file(0, "ROOT.C", "root");
    v.add_file(top, "A.C", "int a;\n");
    v.add_file(top, "B.H", "b");
    v.add_file(top, "2.$!$", "long name\n");
    v.add_file(top, "RUN.EXE", "MZ", fixture::attr_read_only | fixture::attr_archive);
    v.add_file(top, "HID.C", "hidden", fixture::attr_hidden | fixture::attr_archive);
    v.add_index_file(top, {"AVERYLONGDIRECTORY", "AVERYLONGNAME.C"});
    uint16_t sub1 = v.add_directory(top, "SUB1");
    uint16_t sub2 = v.add_directory(top, "SUB2");
    uint16_t longdir = v.add_directory(top, "1.$!$");
    v.add_file(sub1, "X.C", "x");
    v.add_file(sub1, "Y.TXT", "y");
    uint16_t deep = v.add_directory(sub1, "DEEP");
    v.add_file(deep, "D.C", "d");
    v.add_file(sub2, "Z.C", "z");
    v.add_file(sub2, "SYS.C", "s", fixture::attr_system | fixture::attr_archive);
    v.add_file(longdir, "W.C", "w");
    return v;
}

// Entries as the platform lists each directory of the example tree.
inline const std::vector<std::string> top_listing = {
    ".", "..", "a.c", "b.h", "averylongname.c", "run.exe", "hid.c", "$!$index.$!$", "sub1", "sub2",
    "averylongdirectory"};

// Images written to a temporary directory and booted; the machine shuts
// down before the directory goes.
struct machine {
    temp_dir dir;
    booted_machine booted;

    std::string add(char letter, const fixture::volume_image& volume) {
        std::string path = dir.path(std::string(1, letter) + ".img");
        volume.write_to(path);
        dos::drive_config drive;
        drive.image = path;
        booted.map(letter, drive);
        return path;
    }
    void boot(const std::string& cwd = "") {
        booted.config.current_directories = cwd;
        ASSERT_EQ(booted.boot(), "");
    }
    void shut_down() { dos::shut_down(); }
};

// A machine with the long-name driver loaded or not. The status library
// asks once a run whether the driver is there and keeps its drive records,
// so its state starts afresh here and is forgotten after, as for a new run.
struct machine_in_mode : machine {
    explicit machine_in_mode(bool long_names) {
        reset_status_library();
        booted.config.long_names = long_names;
    }
    ~machine_in_mode() {
        shut_down();
        reset_status_library();
    }
};

// The largest block DOS could hand out now: equal before and after an
// operation when every block it took went back and the arena coalesced.
inline uint16_t largest_free_block() {
    dos::result<uint16_t> probe = dos::allocate_memory(0xFFFF);
    EXPECT_FALSE(probe) << "a block of 0FFFFh paragraphs was granted";
    if (probe) dos::free_memory(probe.value);
    return probe.value;
}

}  // namespace longname_fixture
