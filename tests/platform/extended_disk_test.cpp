// The services FAT32 came with (INT 21h 7302h, 7303h, 7305h) on FAT16 and
// FAT32 images made by mkfs.fat, INT 25h/26h and 36h beside them, and the
// version that decides whether a FAT32 image is served at all.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "fat32_volume.hpp"
#include "machine_fixture.hpp"
#include "platform/dos_services.hpp"

namespace {

constexpr uint8_t drive_c = 2, drive_d = 3;

struct volume_kind {
    const char* name;
    unsigned kilobytes;
    const char* options;  // for mkfs.fat
    int fat_bits;
};
// The smallest FAT32 volume of 512-byte clusters, and a FAT16 one.
const volume_kind kinds[] = {{"FAT16", 8192, "-F 16 -s 1", 16}, {"FAT32", 33792, "-F 32 -s 1", 32}};

// A fresh volume with a directory and a file in it: some clusters in use.
std::string filled_image(const temp_dir& dir, const volume_kind& kind, const std::string& name) {
    std::string image = make_fat_image(dir, name, kind.kilobytes, kind.options);
    std::string host = dir.path("data.bin");
    {
        FILE* f = std::fopen(host.c_str(), "wb");
        std::string data(3000, 'd');
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
    }
    mtools_ok(image, "mmd x:/SUB");
    mtools_ok(image, "mcopy " + shell_quote(host) + " x:/SUB/DATA.BIN");
    return image;
}

std::vector<uint8_t> file_sectors(const std::string& path, uint32_t first, uint32_t count) {
    std::vector<uint8_t> out(size_t(count) * 512);
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return {};
    bool read =
        std::fseek(f, long(first) * 512, SEEK_SET) == 0 && std::fread(out.data(), 1, out.size(), f) == out.size();
    std::fclose(f);
    return read ? out : std::vector<uint8_t>{};
}

void patch_file(const std::string& path, uint64_t at, const void* bytes, size_t size) {
    FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, long(at), SEEK_SET);
    std::fwrite(bytes, 1, size, f);
    std::fclose(f);
}

std::vector<uint8_t> pattern(uint32_t sectors, uint8_t seed) {
    std::vector<uint8_t> out(size_t(sectors) * 512);
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(seed + i * 7 + i / 512);
    return out;
}

// A number that follows `before` in a peer tool's report; ~0 when missing.
uint32_t number_after(const std::string& text, const std::string& before) {
    std::smatch m;
    std::regex re(before + "\\s*(\\d+)");
    if (!std::regex_search(text, m, re)) {
        ADD_FAILURE() << "no `" << before << "' in:\n" << text;
        return ~0u;
    }
    return uint32_t(std::stoul(m[1]));
}

// What fsck.fat -n -v and minfo say of a volume.
struct peer_view {
    uint32_t reserved, fat_sectors, data_sector, clusters, used;
    uint32_t root_sector = 0;                       // FAT12/16
    uint32_t root_cluster = 0, fsinfo = 0, backup = 0, ext_flags = 0;  // FAT32
};

peer_view peers_of(const std::string& image, int fat_bits) {
    run_result fsck = run_shell("fsck.fat -n -v " + shell_quote(image));
    EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
    peer_view v{};
    v.reserved = number_after(fsck.out, "First FAT starts at byte \\d+ \\(sector");
    v.fat_sectors = number_after(fsck.out, "bytes per FAT \\(=");
    v.data_sector = number_after(fsck.out, "Data area starts at byte \\d+ \\(sector");
    v.clusters = number_after(fsck.out, "files, \\d+/");
    v.used = number_after(fsck.out, "files,");
    if (fat_bits == 32) {
        std::string info = mtools_ok(image, "minfo x:");
        v.root_cluster = number_after(info, "rootCluster=");
        v.fsinfo = number_after(info, "infoSector location=");
        v.backup = number_after(info, "backup boot sector=");
        std::smatch m;
        std::regex flags("Extended flags=0x([0-9a-fA-F]+)");
        EXPECT_TRUE(std::regex_search(info, m, flags)) << info;
        if (!m.empty()) v.ext_flags = uint32_t(std::stoul(m[1], nullptr, 16));
    } else {
        v.root_sector = number_after(fsck.out, "Root directory starts at byte \\d+ \\(sector");
    }
    return v;
}

class extended_services : public ::testing::TestWithParam<volume_kind> {
protected:
    temp_dir dir;
    booted_machine machine;
};

TEST_P(extended_services, report_what_the_boot_sector_fsck_and_minfo_say) {
    const volume_kind& kind = GetParam();
    std::string image = filled_image(dir, kind, "c.img");
    peer_view peers = peers_of(image, kind.fat_bits);
    uint32_t free = peers.clusters - peers.used;
    if (kind.fat_bits == 32) {
        // FSInfo's counts may be stale: they are no answer to these services.
        uint8_t stale[8] = {0x39, 0x30, 0, 0, 0x10, 0, 0, 0};
        patch_file(image, uint64_t(peers.fsinfo) * 512 + 0x1E8, stale, sizeof stale);
    }
    ASSERT_EQ(machine.boot('C', image), "");

    for (uint8_t drive : {uint8_t(0), uint8_t(drive_c + 1)}) {
        SCOPED_TRACE("DL " + std::to_string(drive));
        dos::extended_dpb_buffer buffer;
        std::memset(&buffer, 0xCC, sizeof buffer);
        ASSERT_TRUE(dos::get_extended_dpb(drive, &buffer, sizeof buffer));
        const dos::extended_dpb& dpb = buffer.dpb;
        EXPECT_EQ(buffer.size, 0x3D);
        EXPECT_EQ(dpb.drive, drive_c);
        EXPECT_EQ(dpb.bytes_per_sector, 512);
        EXPECT_EQ(dpb.cluster_mask, 0);
        EXPECT_EQ(dpb.cluster_shift, 0);
        EXPECT_EQ(dpb.first_fat, peers.reserved);
        EXPECT_EQ(dpb.fat_count, 2);
        EXPECT_EQ(dpb.media, 0xF8);
        EXPECT_EQ(uint32_t(dpb.free_count) | uint32_t(dpb.free_count_high) << 16, free);
        EXPECT_EQ(dpb.first_data_sector32, peers.data_sector);
        EXPECT_EQ(dpb.highest_cluster32, peers.clusters + 1);
        EXPECT_EQ(dpb.sectors_per_fat32, peers.fat_sectors);
        EXPECT_EQ(dpb.root_cluster, peers.root_cluster);
        EXPECT_EQ(dpb.device.segment + dpb.device.offset + dpb.next.segment + dpb.next.offset, 0);
        if (kind.fat_bits == 32) {
            EXPECT_EQ(dpb.sectors_per_fat, 0) << "the mark of a FAT32 drive";
            EXPECT_EQ(dpb.root_entries, 0);
            EXPECT_EQ(dpb.highest_cluster, 0xFFFF) << "66513 does not fit";
            EXPECT_EQ(dpb.fsinfo_sector, peers.fsinfo);
            EXPECT_EQ(dpb.backup_boot_sector, peers.backup);
            EXPECT_EQ(dpb.ext_flags, peers.ext_flags);
        } else {
            EXPECT_EQ(dpb.sectors_per_fat, peers.fat_sectors);
            EXPECT_EQ(dpb.root_entries, 512);
            EXPECT_EQ(dpb.root_sector, peers.root_sector);
            EXPECT_EQ(dpb.first_data_sector, peers.data_sector);
            EXPECT_EQ(dpb.highest_cluster, peers.clusters + 1);
            EXPECT_EQ(dpb.fsinfo_sector, 0xFFFF);
            EXPECT_EQ(dpb.backup_boot_sector, 0xFFFF);
        }
    }

    dos::extended_free_space space;
    std::memset(&space, 0xCC, sizeof space);
    space.level = 0;
    ASSERT_TRUE(dos::get_extended_free_space("C:\\", &space, sizeof space));
    EXPECT_EQ(space.size, 0x2C);
    EXPECT_EQ(space.level, 0);
    EXPECT_EQ(space.sectors_per_cluster, 1u);
    EXPECT_EQ(space.bytes_per_sector, 512u);
    EXPECT_EQ(space.total_clusters, peers.clusters);
    EXPECT_EQ(space.total_units, peers.clusters);
    EXPECT_EQ(space.total_sectors, peers.clusters);
    EXPECT_EQ(space.available_clusters, free);
    EXPECT_EQ(space.available_units, free);
    EXPECT_EQ(space.available_sectors, free);

    // 36h: on FAT32 in clusters made larger until the counts fit a word.
    dos::result<dos::disk_space> classic = dos::get_disk_free_space(0);
    ASSERT_TRUE(classic);
    unsigned scale = kind.fat_bits == 32 ? 2 : 1;
    EXPECT_EQ(classic.value.sectors_per_cluster, scale);
    EXPECT_EQ(classic.value.bytes_per_sector, 512);
    EXPECT_EQ(classic.value.total_clusters, peers.clusters / scale);
    EXPECT_EQ(classic.value.free_clusters, free / scale);

    // A new directory takes a cluster: the count follows the FAT.
    ASSERT_TRUE(dos::make_directory("C:\\NEW"));
    ASSERT_TRUE(dos::get_extended_free_space("c:", &space, sizeof space));
    EXPECT_EQ(space.available_clusters, free - 1);

    // Refusals: short buffers, a root without its drive, a drive not mapped.
    dos::extended_dpb_buffer buffer;
    EXPECT_EQ(dos::get_extended_dpb(0, &buffer, sizeof buffer - 1).error, dos::error_bad_length);
    EXPECT_EQ(dos::get_extended_dpb(drive_d + 1, &buffer, sizeof buffer).error, dos::error_invalid_drive);
    EXPECT_EQ(dos::get_extended_free_space("C:\\", &space, sizeof space - 1).error, dos::error_bad_length);
    EXPECT_EQ(dos::get_extended_free_space("\\", &space, sizeof space).error, dos::error_not_ready);
    EXPECT_EQ(dos::get_extended_free_space("D:\\", &space, sizeof space).error, dos::error_invalid_drive);
    EXPECT_EQ(dos::get_extended_free_space("C:\\SUB", &space, sizeof space).error, dos::error_path_not_found);
    dos::shut_down();
    if (kind.fat_bits == 16) {
        EXPECT_EQ(fsck_findings(image), std::vector<std::string>{});
    }
}

TEST_P(extended_services, extended_access_reads_and_writes_where_int_25h_26h_reach) {
    const volume_kind& kind = GetParam();
    std::string image = filled_image(dir, kind, "c.img");
    uint32_t sectors = kind.kilobytes * 2;
    ASSERT_EQ(machine.boot('C', image), "");
    dos::reset_counters();

    struct span {
        uint32_t first;
        uint16_t count;
    };
    // The boot sector and FAT, the first data sectors, the volume's end.
    for (span s : {span{0, 2}, span{40, 8}, span{sectors - 3, 3}}) {
        std::vector<uint8_t> got(size_t(s.count) * 512, 0xCC);
        dos::disk_packet packet{s.first, s.count, got.data()};
        ASSERT_TRUE(dos::extended_absolute_access(drive_c + 1, packet, 0)) << s.first;
        EXPECT_TRUE(got == file_sectors(image, s.first, s.count)) << s.first;
    }
    // Free clusters at the volume's end take a write, the kind of data a hint
    // only; DL 0 names the current drive.
    std::vector<uint8_t> data = pattern(2, 3);
    dos::disk_packet out{sectors - 2, 2, data.data()};
    ASSERT_TRUE(dos::extended_absolute_access(0, out, 0x6000 | dos::extended_access_write));
    std::vector<uint8_t> back(2 * 512);
    dos::disk_packet in{sectors - 2, 2, back.data()};
    ASSERT_TRUE(dos::extended_absolute_access(0, in, 0));
    EXPECT_TRUE(back == data);

    // INT 25h/26h: the same sectors on FAT16; on FAT32 refused before anything is read or written.
    std::vector<uint8_t> by_int25(512, 0xCC), by_register(512, 0xCC);
    dos::disk_packet packet{sectors - 1, 1, by_int25.data()};
    dos::status read = dos::absolute_read(drive_c, dos::disk_packet_form, 0, &packet);
    dos::status read_register = dos::absolute_read(drive_c, 1, uint16_t(sectors - 1), by_register.data());
    std::vector<uint8_t> other = pattern(1, 9);
    dos::disk_packet write_packet{sectors - 4, 1, other.data()};
    dos::status write = dos::absolute_write(drive_c, dos::disk_packet_form, 0, &write_packet);
    dos::drive_counters counted = dos::counters(drive_c);
    if (kind.fat_bits == 32) {
        EXPECT_EQ(read.error, dos::error_fat32_absolute);
        EXPECT_EQ(read_register.error, dos::error_fat32_absolute);
        EXPECT_EQ(write.error, dos::error_fat32_absolute);
        EXPECT_TRUE(by_int25 == std::vector<uint8_t>(512, 0xCC));
        EXPECT_TRUE(by_register == by_int25);
        EXPECT_EQ(counted.absolute_reads, 4u);
        EXPECT_EQ(counted.absolute_writes, 1u);
    } else {
        EXPECT_TRUE(read);
        EXPECT_TRUE(read_register);
        EXPECT_TRUE(write);
        EXPECT_TRUE(by_int25 == std::vector<uint8_t>(data.begin() + 512, data.end())) << "7305h wrote it";
        EXPECT_TRUE(by_register == by_int25);
        EXPECT_EQ(counted.absolute_reads, 6u);
        EXPECT_EQ(counted.absolute_writes, 2u);
    }
    EXPECT_EQ(counted.absolute_sectors_read, 2u + 8 + 3 + 2 + (kind.fat_bits == 32 ? 0 : 2));
    dos::shut_down();
    EXPECT_TRUE(file_sectors(image, sectors - 2, 2) == data);
    EXPECT_EQ(file_sectors(image, sectors - 4, 1) == other, kind.fat_bits == 16);
    EXPECT_EQ(fsck_findings(image), std::vector<std::string>{});
}

TEST_P(extended_services, extended_access_shares_the_fault_plan_the_read_only_refusal_and_the_order) {
    const volume_kind& kind = GetParam();
    std::string image = filled_image(dir, kind, "c.img");
    std::string locked = filled_image(dir, kind, "d.img");
    uint32_t sectors = kind.kilobytes * 2;
    std::string locked_before = file_bytes(locked);
    // The second read and the first write fail as the plan says, whichever
    // service makes them; only the first sector write reaches the image.
    ASSERT_TRUE(dos::parse_fault_plan("read=2:0x0402,write=1:0x0300,keep_writes=1", machine.config.faults));
    dos::drive_config c{image}, d{locked};
    d.read_only = true;
    machine.map('C', c).map('D', d);
    ASSERT_EQ(machine.boot(), "");

    std::vector<uint8_t> buffer(512);
    dos::disk_packet first{0, 1, buffer.data()};
    if (kind.fat_bits == 16)
        EXPECT_TRUE(dos::absolute_read(drive_c, dos::disk_packet_form, 0, &first));
    else
        EXPECT_TRUE(dos::extended_absolute_access(drive_c + 1, first, 0));
    EXPECT_EQ(dos::extended_absolute_access(drive_c + 1, first, 0).error, 0x0402);
    EXPECT_TRUE(dos::extended_absolute_access(drive_c + 1, first, 0));

    std::vector<uint8_t> data = pattern(3, 5);
    dos::disk_packet refused{sectors - 3, 1, data.data()};
    EXPECT_EQ(dos::extended_absolute_access(drive_c + 1, refused, dos::extended_access_write).error, 0x0300);
    for (uint32_t i = 0; i < 2; ++i) {
        dos::disk_packet one{sectors - 2 + i, 1, data.data() + (i + 1) * 512};
        EXPECT_TRUE(dos::extended_absolute_access(drive_c + 1, one, dos::extended_access_write)) << i;
    }
    dos::disk_packet on_locked{sectors - 1, 1, data.data()};
    EXPECT_EQ(dos::extended_absolute_access(drive_d + 1, on_locked, dos::extended_access_write).error,
              dos::disk_error_write_protect);
    dos::drive_counters counted = dos::counters(drive_c);
    EXPECT_EQ(counted.absolute_reads, 3u);
    EXPECT_EQ(counted.absolute_writes, 3u);
    EXPECT_EQ(counted.absolute_sectors_written, 2u);
    dos::shut_down();

    EXPECT_TRUE(file_sectors(image, sectors - 3, 1) == std::vector<uint8_t>(512, 0)) << "the failed write";
    EXPECT_TRUE(file_sectors(image, sectors - 2, 1) == std::vector<uint8_t>(data.begin() + 512, data.begin() + 1024));
    EXPECT_TRUE(file_sectors(image, sectors - 1, 1) == std::vector<uint8_t>(512, 0)) << "past the power cut";
    EXPECT_TRUE(file_bytes(locked) == locked_before);
}

INSTANTIATE_TEST_SUITE_P(volumes, extended_services, ::testing::ValuesIn(kinds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(dos_versions, the_fat32_services_come_with_dos_7_10_its_default) {
    temp_dir dir;
    std::string image = filled_image(dir, kinds[0], "c.img");
    std::string before = file_bytes(image);
    struct row {
        uint8_t major, minor;
        bool served;
    };
    for (row r : {row{6, 22, false}, row{7, 0, false}, row{7, 10, true}, row{8, 0, true}}) {
        std::string version = std::to_string(r.major) + "." + std::to_string(r.minor);
        booted_machine machine;
        machine.config.major = r.major;
        machine.config.minor = r.minor;
        ASSERT_EQ(machine.boot('C', image), "") << version;
        std::vector<uint8_t> data = pattern(1, 1);
        dos::disk_packet packet{kinds[0].kilobytes * 2 - 1, 1, data.data()};
        dos::extended_dpb_buffer dpb;
        dos::extended_free_space space{};
        uint16_t expected = r.served ? 0 : dos::error_invalid_function;
        EXPECT_EQ(dos::get_extended_dpb(0, &dpb, sizeof dpb).error, expected) << version;
        EXPECT_EQ(dos::get_extended_free_space("C:\\", &space, sizeof space).error, expected) << version;
        if (!r.served) {
            EXPECT_EQ(dos::extended_absolute_access(0, packet, dos::extended_access_write).error, expected) << version;
            EXPECT_EQ(dos::counters(drive_c).absolute_writes, 0u) << version;
        }
        EXPECT_TRUE(dos::get_disk_free_space(0)) << version;
        dos::shut_down();
        if (!r.served) {
            EXPECT_TRUE(file_bytes(image) == before) << version;
        }
    }
    booted_machine machine;
    ASSERT_EQ(machine.boot('C', image), "");
    EXPECT_EQ(dos::get_version().major, 7);
    EXPECT_EQ(dos::get_version().minor, 10);
}

// Through the built programs: a FAT32 image is a drive from DOS 7.10 on, with
// the long-name driver or without it; an older DOS refuses it untouched.
TEST(dos_versions, a_fat32_image_is_served_from_7_10_and_refused_before) {
    temp_dir dir;
    std::string image = filled_image(dir, kinds[1], "f32.img");
    for (const char* lfn : {"1", "0"}) {
        SCOPED_TRACE(std::string("DOS_LFN=") + lfn);
        std::string name = std::string(lfn) == "1" ? "C:/SUB/Made Here" : "C:/SUB/MADE";
        run_result r = run_program({bin_path("sprout"), name}, {{"DOS_DRIVE_C", image}, {"DOS_LFN", lfn}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(fsck_findings(image), std::vector<std::string>{});
        std::string listing = mtools_ok(image, "mdir -/ -a x:/SUB");
        EXPECT_NE(listing.find(std::string(lfn) == "1" ? "Made Here" : "MADE"), std::string::npos) << listing;

        std::string before = file_bytes(image);
        r = run_program({bin_path("sprout"), "C:/OLD"},
                        {{"DOS_DRIVE_C", image}, {"DOS_LFN", lfn}, {"DOS_VERSION", "6.22"}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, bin_path("sprout") + ": DOS_DRIVE_C: " + image +
                             ": holds FAT32, not a FAT12 or FAT16 volume\n");
        EXPECT_TRUE(file_bytes(image) == before);
    }
}

// In a partitioned disk an older DOS passes over a FAT32 volume to the first
// FAT16 one, and names what it found when asked for the FAT32 one.
TEST(dos_versions, before_7_10_a_fat32_partition_is_passed_over) {
    temp_dir dir;
    std::string disk = dir.path("disk.img");
    const std::vector<fat32::partition> parts = {{"c", 2048, 71680, 32}, {"e", 81920, 8192, 16}};
    run_result made = fat32::make_partitioned_disk(disk, "dos", 98304, parts);
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    std::string before = file_bytes(disk);
    const std::map<std::string, std::string> old_dos = {{"DOS_VERSION", "6.22"}, {"DOS_LFN", "1"}};
    auto with_drive = [&](const std::string& value) {
        auto env = old_dos;
        env["DOS_DRIVE_C"] = value;
        return env;
    };
    run_result r = run_program({bin_path("sprout"), "C:/X"}, with_drive(disk + ",partition=1"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, bin_path("sprout") + ": DOS_DRIVE_C: " + disk + ": partition 1 holds FAT32, not FAT12 or FAT16\n");
    EXPECT_TRUE(file_bytes(disk) == before);

    r = run_program({bin_path("sprout"), "C:/Old DOS"}, with_drive(disk));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string fat16 = dir.path("fat16.img");
    fat32::copy_volume(disk, 81920, 8192, fat16);
    EXPECT_EQ(fsck_findings(fat16), std::vector<std::string>{});
    EXPECT_NE(mtools_ok(fat16, "mdir -/ -a x:").find("Old DOS"), std::string::npos);
    EXPECT_TRUE(file_bytes(disk).compare(2048 * 512, 71680 * 512, before, 2048 * 512, 71680 * 512) == 0)
        << "the FAT32 volume changed";
}

}  // namespace
