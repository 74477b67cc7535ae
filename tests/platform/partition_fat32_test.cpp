// FAT32 and FAT16 volumes in partitions of every type code today's disks
// use, MBR primaries, logical partitions and GPT entries: found with no
// partition=, by partition=N and by offset=BYTES, and sprout's work there
// is the work mmd does, fsck.fat and the FAT32 checker content.
#include <gtest/gtest.h>

#include <regex>

#include "fat32_volume.hpp"
#include "machine_fixture.hpp"

namespace {

using fat32::partition;

struct disk_case {
    const char* name;
    const char* label;
    std::vector<partition> parts;
    uint64_t found;                                  // the start of the volume found with no partition=
    std::vector<std::pair<int, uint64_t>> numbered;  // partition=N and the start of its volume
};

// An empty partition first, then a FAT32 and a FAT16 volume, all of one type.
disk_case of_type(const char* name, const char* label, const char* type) {
    return {name, label, {{type, 2048, 4096, 0}, {type, 8192, 71680, 32}, {type, 81920, 8192, 16}}, 8192,
            {{2, 8192}, {3, 81920}}};
}

const disk_case disks[] = {
    of_type("mbr_0b", "dos", "b"),
    of_type("mbr_0c", "dos", "c"),
    of_type("mbr_0e", "dos", "e"),
    of_type("mbr_06", "dos", "6"),
    of_type("mbr_01", "dos", "1"),
    of_type("mbr_83", "dos", "83"),
    of_type("mbr_ef", "dos", "ef"),
    {"logical",
     "dos",
     {{"83", 2048, 4096, 0}, {"5", 8192, 163840, 0}, {"b", 10240, 4096, 0}, {"c", 16384, 71680, 32},
      {"e", 90112, 8192, 16}},
     16384,
     {{6, 16384}, {7, 90112}}},
    of_type("gpt_basic_data", "gpt", fat32::microsoft_basic_data),
    of_type("gpt_linux_data", "gpt", fat32::linux_data),
    of_type("gpt_efi_system", "gpt", fat32::efi_system),
};

void PrintTo(const disk_case& c, std::ostream* os) { *os << c.name; }

std::string names_of(const std::string& image) {
    std::string listing = mtools_ok(image, "mdir -/ -a x:");
    listing = std::regex_replace(listing, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} +[0-9]+:[0-9]{2}"), "");
    return std::regex_replace(listing, std::regex("Volume Serial Number is .*\n"), "");
}

class fat32_partitions : public ::testing::TestWithParam<disk_case> {};

TEST_P(fat32_partitions, are_found_and_written_as_mmd_writes) {
    const disk_case& c = GetParam();
    temp_dir dir;
    std::string pristine = dir.path("pristine.img");
    run_result made = fat32::make_partitioned_disk(pristine, c.label, 180224, c.parts);
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    auto at = [&](uint64_t start) {
        for (const partition& p : c.parts)
            if (p.start == start) return p;
        return partition{};
    };
    // One run: DOS_DRIVE_C's options, the volume it must reach, the mode.
    auto expect_found = [&](const std::string& options, uint64_t start, bool driver) {
        SCOPED_TRACE(options + (driver ? " with the driver" : " in plain DOS"));
        std::string disk = dir.path("disk.img");
        run_shell("cp --sparse=always " + shell_quote(pristine) + " " + shell_quote(disk));
        bool is_fat32 = at(start).fat_bits == 32;
        fat32::snapshot before;
        if (is_fat32) before = fat32::take_snapshot(disk, start * 512);
        std::string path = driver ? "C:/Found Here/A Longer Name" : "C:/FOUND/HERE";
        run_result r = run_program({bin_path("sprout"), "-p", path},
                                   {{"DOS_DRIVE_C", disk + options}, {"DOS_LFN", driver ? "1" : "0"}});
        ASSERT_EQ(r.status, 0) << r.err;
        if (is_fat32) {
            fat32::report checked = fat32::check(disk, before);
            EXPECT_TRUE(checked.clean()) << checked.text();
        }
        std::string ours = dir.path("ours.img"), theirs = dir.path("theirs.img");
        fat32::copy_volume(disk, start, at(start).sectors, ours);
        fat32::copy_volume(pristine, start, at(start).sectors, theirs);
        EXPECT_EQ(fsck_findings(ours), std::vector<std::string>{});
        std::string parent = path.substr(3, path.find('/', 3) - 3);
        mtools_ok(theirs, "mmd " + shell_quote("x:/" + parent) + " " + shell_quote("x:/" + path.substr(3)));
        EXPECT_EQ(names_of(ours), names_of(theirs));
        // The other volumes are as they were.
        for (const partition& p : c.parts) {
            if (!p.fat_bits || p.start == start) continue;
            fat32::copy_volume(disk, p.start, p.sectors, ours);
            fat32::copy_volume(pristine, p.start, p.sectors, theirs);
            EXPECT_TRUE(file_bytes(ours) == file_bytes(theirs)) << "the volume at " << p.start << " changed";
        }
    };
    for (bool driver : {false, true}) expect_found("", c.found, driver);
    bool driver = false;
    for (const auto& [number, start] : c.numbered) {
        expect_found(",partition=" + std::to_string(number), start, driver = !driver);
        expect_found(",offset=" + std::to_string(start * 512), start, driver = !driver);
    }
}

INSTANTIATE_TEST_SUITE_P(disks, fat32_partitions, ::testing::ValuesIn(disks),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
