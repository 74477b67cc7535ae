// Disk images as tools make them today: FAT volumes in MBR partitions of any
// type code, in logical partitions, behind a protective MBR in a GPT, or at
// a byte offset; made by sfdisk and mkfs.fat, found by their boot sectors.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "machine_fixture.hpp"

namespace {

using env_map = std::map<std::string, std::string>;

// A 32 MiB disk file partitioned by sfdisk from `script`; mkfs.fat puts a
// FAT16 volume of `kilobytes` at each sector of `fat_at`.
std::string make_disk(const temp_dir& dir, const std::string& script, const std::vector<unsigned>& fat_at,
                      unsigned kilobytes = 8192) {
    std::string disk = dir.path("disk.img");
    run_result made = run_shell("truncate -s 32M " + shell_quote(disk) + " && printf %s " + shell_quote(script) +
                                " | sfdisk -q " + shell_quote(disk));
    EXPECT_EQ(made.status, 0) << made.err;
    for (unsigned at : fat_at) {
        run_result fat = run_shell("mkfs.fat -F 16 -s 1 -i 12345678 --offset " + std::to_string(at) + " " +
                                   shell_quote(disk) + " " + std::to_string(kilobytes));
        EXPECT_EQ(fat.status, 0) << fat.err;
    }
    return disk;
}

// The volume at sector `at` as a file of its own, for fsck.fat.
std::string volume_copy(const temp_dir& dir, const std::string& disk, unsigned at, unsigned kilobytes = 8192) {
    std::string copy = dir.path("volume.img");
    run_shell("dd status=none if=" + shell_quote(disk) + " of=" + shell_quote(copy) + " bs=512 skip=" +
              std::to_string(at) + " count=" + std::to_string(kilobytes * 2));
    return copy;
}

run_result sprout_on(const std::string& drive, const std::string& path) {
    return run_program({bin_path("sprout"), path}, {{"DOS_DRIVE_C", drive}, {"DOS_LFN", "1"}});
}

struct mapped_case {
    const char* name;
    const char* script;        // sfdisk's input
    std::vector<unsigned> fat;  // where mkfs.fat puts volumes
    const char* options;       // after the image in DOS_DRIVE_C
    unsigned expected;         // the sector of the volume that must be mapped
};

const mapped_case mapped[] = {
    {"mbr_type_0b", "start=2048,size=20480,type=b\n", {2048}, "", 2048},
    {"mbr_type_0c", "start=2048,size=20480,type=c\n", {2048}, "", 2048},
    {"mbr_type_83", "start=2048,size=20480,type=83\n", {2048}, "", 2048},
    {"mbr_type_ef", "start=2048,size=20480,type=ef\n", {2048}, "", 2048},
    // The first partition holds no FAT volume: the second one serves.
    {"mbr_second_holds_fat", "start=2048,size=4096,type=6\nstart=8192,size=20480,type=7\n", {8192}, "", 8192},
    {"logical_partition",
     "start=2048,size=4096,type=83\nstart=8192,size=40960,type=5\nstart=10240,size=4096,type=83\n"
     "start=16384,size=20480,type=6\n",
     {16384}, "", 16384},
    {"logical_named", "start=2048,size=4096,type=83\nstart=8192,size=40960,type=5\nstart=16384,size=20480,type=6\n",
     {16384}, ",partition=5", 16384},
    {"gpt_first_fat",
     "label: gpt\nstart=2048,size=4096,type=L\nstart=8192,size=20480,type=U\nstart=32768,size=4096,type=L\n", {8192},
     "", 8192},
    {"gpt_named", "label: gpt\nstart=2048,size=20480,type=L\nstart=24576,size=20480,type=U\n", {2048, 24576},
     ",partition=2", 24576},
};

TEST(partitions, a_fat_volume_is_found_by_its_boot_sector) {
    for (const mapped_case& c : mapped) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        std::string disk = make_disk(dir, c.script, c.fat);
        run_result r = sprout_on(disk + c.options, "C:/Found Here");
        ASSERT_EQ(r.status, 0) << r.err;
        std::string volume = volume_copy(dir, disk, c.expected);
        EXPECT_EQ(fsck_findings(volume), std::vector<std::string>{});
        EXPECT_NE(mtools_ok(volume, "mdir -/ -a x:").find("Found Here"), std::string::npos);
    }
}

// A GPT whose primary header is damaged is read from its backup.
TEST(partitions, a_damaged_gpt_header_falls_back_to_the_backup) {
    temp_dir dir;
    std::string disk = make_disk(dir, "label: gpt\nstart=2048,size=20480,type=U\n", {2048});
    {
        std::fstream f(disk, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(512 + 40);  // inside the header: its checksum no longer holds
        f.put('\x55');
    }
    ASSERT_EQ(sprout_on(disk, "C:/BACKUP").status, 0);
    EXPECT_NE(mtools_ok(volume_copy(dir, disk, 2048), "mdir -/ -a x:").find("BACKUP"), std::string::npos);
}

TEST(partitions, offset_maps_a_volume_at_any_byte) {
    temp_dir dir;
    std::string disk = dir.path("disk.img");
    run_shell("truncate -s 16M " + shell_quote(disk) + " && mkfs.fat -F 16 -s 1 --offset 4096 " + shell_quote(disk) +
              " 8192");
    run_result r = sprout_on(disk + ",offset=2097152", "C:/AT_OFFSET");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(mtools_ok(volume_copy(dir, disk, 4096), "mdir -/ -a x:").find("AT_OFFSET"), std::string::npos);
}

struct refused_case {
    const char* name;
    const char* script;
    const char* options;
    const char* message;  // after "DOS_DRIVE_C: IMG: "
};

const refused_case refused[] = {
    {"gpt_without_fat", "label: gpt\nstart=2048,size=4096,type=L\nstart=8192,size=4096,type=L\n", "",
     "GPT with 2 partitions, none FAT"},
    {"mbr_without_fat", "start=2048,size=4096,type=6\n", "", "the partition table with 1 partition, none FAT"},
    {"missing_logical", "start=2048,size=4096,type=6\n", ",partition=5", "partition 5 does not exist"},
    {"partition_and_offset", "start=2048,size=4096,type=6\n", ",partition=1,offset=1048576",
     "partition= and offset= name two places; give one"},
    {"named_without_fat", "label: gpt\nstart=2048,size=4096,type=L\n", ",partition=1",
     "partition 1 holds nothing (zeros), not FAT"},
};

TEST(partitions, messages_say_what_was_found) {
    for (const refused_case& c : refused) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        std::string disk = make_disk(dir, c.script, {});
        std::string before = file_bytes(disk);
        run_result r = sprout_on(disk + c.options, "C:/X");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("DOS_DRIVE_C: " + disk + ": " + c.message + "\n"), std::string::npos) << r.err;
        EXPECT_TRUE(file_bytes(disk) == before);
    }
}

}  // namespace
