// The status questions end to end: the root record, the copies, the drive
// rules (fixed, removable by the clock, remote, service media), the DOS
// version's choice of absolute-disk form, the record size rule, and the
// sectors a question reads.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "platform/dos_services.hpp"
#include "status_fixture.hpp"

namespace {

struct owned {
    file_status* record;
    ~owned() { dos_block_free(record); }
};

TEST(status, of_the_root_and_its_short_copy) {
    status_machine m;
    fixture::volume_image v(fixture::disk_fat16(8000));
    uint16_t dos_dir = v.add_directory(0, "DOS");
    v.add_file(dos_dir, "FILE.TXT", std::string(5000, 'x'));
    m.add('C', v);
    m.boot();
    for (const char* root : {"C:/", "C:/DOS/..", "\\", "c:\\dos\\.."}) {
        owned r{path_status_record(root)};
        ASSERT_NE(r.record, nullptr) << root;
        EXPECT_EQ(r.record->inode, 1);
        EXPECT_EQ(r.record->mode, root_mode);
        EXPECT_EQ(r.record->attribute, 0);
        EXPECT_EQ(r.record->links, 1);
        EXPECT_EQ(r.record->size, 0u);
        EXPECT_EQ(r.record->device, 2);
        EXPECT_EQ(r.record->rdev, 2);
        EXPECT_EQ(r.record->modification_time, root_time);
        EXPECT_EQ(r.record->extent_count, 1);
        EXPECT_EQ(extent_at(*r.record, 0).first_sector, v.root_start());
        EXPECT_EQ(extent_at(*r.record, 0).sector_count, v.root_sectors());
        EXPECT_STREQ(r.record->name, "");
    }
    owned full{path_status_record("C:/DOS/FILE.TXT")};
    ASSERT_NE(full.record, nullptr);
    file_status copy;
    std::memset(&copy, 0xAB, sizeof copy);
    ASSERT_EQ(path_status("C:/DOS/FILE.TXT", &copy), 0);
    EXPECT_EQ(std::memcmp(&copy, full.record, file_status_fixed_size - 2), 0);
    EXPECT_EQ(copy.extent_count, 1);
    EXPECT_EQ(copy.size, 5000u);

    std::memset(&copy, 0xAB, sizeof copy);
    file_status untouched = copy;
    EXPECT_EQ(path_status("C:/DOS/NONE", &copy), -1);
    EXPECT_EQ(errno, 2);
    EXPECT_EQ(std::memcmp(&copy, &untouched, sizeof copy), 0);

    dos::reset_counters();
    EXPECT_EQ(path_status(nullptr, &copy), -1);
    EXPECT_EQ(errno, 22);
    EXPECT_EQ(path_status("C:/", nullptr), -1);
    EXPECT_EQ(errno, 22);
    EXPECT_EQ(path_status_record(nullptr), nullptr);
    EXPECT_EQ(errno, 22);
    for (int f = 0; f < 256; ++f) EXPECT_EQ(dos::service_calls(uint8_t(f)), 0u) << f;

    EXPECT_EQ(path_status_record("1:/DOS"), nullptr);  // not a drive letter
    EXPECT_EQ(errno, 2);
}

TEST(status, reads_a_fixed_drive_boot_sector_once_and_each_directory_sector_once) {
    status_machine m;
    fixture::volume_image v(fixture::disk_fat16(8000));
    uint16_t a = v.add_directory(0, "A");
    uint16_t b = v.add_directory(a, "B");
    v.add_file(b, "FILE", "data");
    m.add('C', v);
    m.boot();
    dos::reset_counters();
    owned first{path_status_record("C:/A/B/FILE")};
    ASSERT_NE(first.record, nullptr);
    // Boot sector, a root chunk, then for A and B their FAT window and one
    // chunk each, and FILE's FAT window.
    EXPECT_EQ(dos::counters(2).absolute_reads, 7u);
    owned second{path_status_record("C:/A/B/FILE")};
    EXPECT_EQ(dos::counters(2).absolute_reads, 13u);
}

// With the walk's sectors kept, the same question reads nothing again and
// answers alike; a sector_write makes the next question see the change; a
// removable drive is read at every question; turned off, reads return.
TEST(status, kept_sectors_answer_alike_until_a_write) {
    status_machine m;
    fixture::volume_image v(fixture::disk_fat16(8000));
    uint16_t b = v.add_directory(v.add_directory(0, "A"), "B");
    uint16_t data = v.allocate(1)[0];
    v.link_chain({data});
    fixture::location file = v.add_entry(b, {.name = fixture::fcb("FILE"), .first_cluster = data, .size = 4});
    m.add('C', v);
    fixture::volume_image floppy(fixture::floppy_1440k());
    floppy.add_file(floppy.add_directory(0, "A"), "F.TXT", "x");
    m.add('A', floppy);
    m.boot();
    dos::set_clock({1990, 6, 15, 12, 0, 10});  // the floppy's geometry holds
    keep_walk_sectors(true);
    auto reads = [](uint8_t drive) { return dos::counters(drive).absolute_reads; };
    auto ask = [](const char* path) {
        owned r{path_status_record(path)};
        EXPECT_NE(r.record, nullptr) << path;
        return r.record ? std::string(reinterpret_cast<const char*>(r.record),
                                      file_status_fixed_size + r.record->extent_count * sizeof(extent))
                        : std::string();
    };

    std::string first = ask("C:/A/B/FILE");
    uint64_t before = reads(2);
    EXPECT_EQ(ask("C:/A/B/FILE"), first);
    EXPECT_EQ(reads(2), before) << "read again";

    uint8_t sector[512];
    ASSERT_EQ(sector_read(2, file.sector, 1, sector), 0);
    sector[file.index * 32 + 28] = 9;
    ASSERT_EQ(sector_write(2, file.sector, 1, sector), 0);
    owned edited{path_status_record("C:/A/B/FILE")};
    ASSERT_NE(edited.record, nullptr);
    EXPECT_EQ(edited.record->size, 9u);

    ask("A:/A/F.TXT");
    before = reads(0);
    ask("A:/A/F.TXT");
    EXPECT_GT(reads(0), before) << "a removable drive kept";

    keep_walk_sectors(false);
    before = reads(2);
    ask("C:/A/B/FILE");
    EXPECT_GT(reads(2), before);
}

TEST(status, rereads_a_removable_medium_by_the_clock) {
    status_machine m;
    m.add('A', fixture::volume_image(fixture::floppy_1440k()));
    m.boot();
    struct step {
        int minute, second;
        uint64_t boot_reads;  // after the question
    } steps[] = {
        {0, 10, 1}, {0, 11, 1}, {0, 12, 1}, {0, 14, 2}, {0, 15, 2}, {1, 15, 3}, {1, 16, 3},
    };
    dos::reset_counters();
    for (const step& s : steps) {
        dos::set_clock({1990, 6, 15, 12, s.minute, s.second});
        owned r{path_status_record("A:/")};
        ASSERT_NE(r.record, nullptr);
        EXPECT_EQ(dos::counters(0).absolute_reads, s.boot_reads) << s.minute << ":" << s.second;
    }
}

TEST(status, has_none_for_remote_and_service_drives) {
    status_machine m;
    dos::drive_config remote;
    remote.remote = true;
    m.add('D', fixture::volume_image(fixture::disk_fat16(8000)), remote);
    fixture::volume_layout service = fixture::disk_fat16(8000);
    service.media = 0x23;
    m.add('E', fixture::volume_image(service));
    m.boot();
    file_status buffer;
    std::memset(&buffer, 0x5A, sizeof buffer);
    file_status before = buffer;
    EXPECT_EQ(path_status("D:/", &buffer), -1);
    EXPECT_EQ(errno, 2);
    EXPECT_EQ(std::memcmp(&buffer, &before, sizeof buffer), 0);
    EXPECT_NE(drive_table[3]->flags & DI_REMOTE, 0);
    EXPECT_EQ(path_status("E:/", &buffer), -1);
    EXPECT_NE(drive_table[4]->flags & DI_SERVICE, 0);
}

TEST(status, chooses_the_absolute_disk_form_by_the_dos_version) {
    // A file past sector 65535: only the packet form can reach it.
    fixture::volume_layout layout = fixture::disk_fat16(140000);
    fixture::volume_image v(layout);
    std::vector<uint16_t> low = v.allocate(1);
    v.add_file(0, "LOW.TXT", "low", fixture::attr_archive, low);
    uint16_t far_cluster = uint16_t((70000 - v.data_start()) / layout.sectors_per_cluster + 2);
    v.add_file(0, "HIGH.TXT", "high", fixture::attr_archive, {far_cluster});
    uint16_t high_dir = v.add_directory(0, "HIGHDIR", {uint16_t(far_cluster + 1)});
    v.add_file(high_dir, "X", "");
    struct row {
        uint8_t major, minor;
        bool high_dir_found;
    } rows[] = {{3, 30, false}, {4, 0, true}, {6, 22, true}};
    for (const row& r : rows) {
        status_machine m;
        m.add('C', v);
        m.machine.config.major = r.major;
        m.machine.config.minor = r.minor;
        m.boot();
        owned high{path_status_record("C:/HIGH.TXT")};  // its entry is in the root, low on the disk
        EXPECT_NE(high.record, nullptr);
        owned inside{path_status_record("C:/HIGHDIR/X")};
        EXPECT_EQ(inside.record != nullptr, r.high_dir_found) << int(r.major);
        uint8_t sector[512];
        EXPECT_EQ(sector_read(2, 70000, 1, sector) == 0, r.high_dir_found);
        EXPECT_EQ(sector_read(2, 100, 1, sector), 0);
    }
}

// FAT32 drives answer INT 25h/26h with 0207h under DOS 7.10: such a drive is
// read and written through 7305h from its first refusal on, any other keeps
// INT 25h/26h; before the version is known nothing is tried again.
TEST(status, reaches_fat32_drives_through_7305h) {
    status_machine m;
    std::string fat32 = make_fat_image(m.dir, "c.img", 33792, "-F 32 -s 1");
    std::string fat16 = make_fat_image(m.dir, "d.img", 16384, "-F 16");
    mtools_ok(fat32, "mmd x:/DIR");
    m.machine.map('C', {.image = fat32}).map('D', {.image = fat16});
    m.machine.config.major = 7;
    m.machine.config.minor = 10;
    m.boot();
    uint8_t before[512];
    EXPECT_EQ(sector_read(2, 0, 1, before), dos::error_fat32_absolute);
    owned dir{path_status_record("C:/DIR")};
    ASSERT_NE(dir.record, nullptr);
    EXPECT_EQ(dir.record->fat_width, 32);
    EXPECT_TRUE(drive_table[2]->flags & DI_EXTENDED);
    owned root{path_status_record("D:/")};
    ASSERT_NE(root.record, nullptr);
    EXPECT_FALSE(drive_table[3]->flags & DI_EXTENDED);

    // A sector past 65535 written and read back, the boot sector as mkfs.fat left it.
    uint8_t boot[512], sector[512], back[512];
    ASSERT_EQ(sector_read(2, 0, 1, boot), 0);
    EXPECT_EQ(std::memcmp(boot, file_bytes(fat32).data(), 512), 0);
    uint32_t last = 67583;
    std::memset(sector, 0x5A, sizeof sector);
    ASSERT_EQ(sector_write(2, last, 1, sector), 0);
    ASSERT_EQ(sector_read(2, last, 1, back), 0);
    EXPECT_EQ(std::memcmp(back, sector, sizeof back), 0);
}

TEST(status, records_shrink_with_memory_down_to_one_extent) {
    status_machine m;
    fixture::volume_image v(fixture::floppy_1440k());
    uint16_t split = v.add_directory(0, "SPLIT", {20, 30});
    v.add_file(split, "IN.TXT", "x");
    m.add('A', v);
    m.machine.config.memory_bytes = 64 + 64;  // the drive record, then a 64-byte status record
    m.boot();
    owned last{path_status_record("A:/SPLIT")};
    ASSERT_NE(last.record, nullptr);
    EXPECT_EQ(extent_capacity, 1);
    EXPECT_EQ(last.record->extent_count, 1);
    dos_block_free(last.record);
    last.record = nullptr;
    EXPECT_EQ(path_status_record("A:/SPLIT/IN.TXT"), nullptr);
}

TEST(status, cluster_shift_and_fat_width_follow_the_boot_sector) {
    struct row {
        uint8_t sectors_per_cluster;
        uint16_t shift;
    } shifts[] = {{1, 0}, {2, 1}, {3, 1}, {4, 2}, {64, 6}};
    for (const row& r : shifts) {
        status_machine m;
        fixture::volume_layout layout = fixture::disk_fat16(20000);
        fixture::volume_image v(layout);
        v.bytes()[0x0D] = r.sectors_per_cluster;
        m.add('C', v);
        m.boot();
        drive_current_directory("C:/");
        drive_record(2);
        ASSERT_EQ(drive_geometry(3), 1);
        EXPECT_EQ(current_drive_info->cluster_shift, r.shift) << int(r.sectors_per_cluster);
    }
    // Exactly 4,084 clusters is FAT12, as fsck.fat and mtools count.
    for (uint32_t clusters : {4083u, 4084u, 4085u}) {
        status_machine m;
        fixture::volume_layout layout;
        layout.fat_bits = clusters < 4085 ? 12 : 16;
        layout.sectors_per_cluster = 1;
        layout.sectors_per_fat = 16;
        layout.total_sectors = 1 + 2 * 16 + 32 + clusters;
        m.add('C', fixture::volume_image(layout));
        m.boot();
        owned root{path_status_record("C:/")};
        ASSERT_NE(root.record, nullptr);
        EXPECT_EQ(root.record->fat_width, clusters < 4085 ? 12 : 16) << clusters;
    }
}

TEST(status, refuses_boot_sectors_it_cannot_use) {
    struct row {
        const char* name;
        size_t offset;
        uint8_t value;
        bool answers;
    } rows[] = {
        {"signature 0000h accepted", 510, 0x00, true},
        {"other signature", 511, 0x00, false},
        // 1,024 and other sizes DOS knows are refused when the map is read.
        {"bytes per sector 768", 0x0C, 0x03, false},
        {"sectors per FAT 0", 0x16, 0x00, false},
    };
    for (const row& r : rows) {
        status_machine m;
        fixture::volume_image v(fixture::disk_fat16(8000));
        v.bytes()[r.offset] = r.value;
        if (r.offset == 510) v.bytes()[511] = 0;
        if (r.offset == 0x16) v.bytes()[0x17] = 0;
        m.add('C', v);
        m.boot();
        owned root{path_status_record("C:/")};
        EXPECT_EQ(root.record != nullptr, r.answers) << r.name;
    }
}

}  // namespace
