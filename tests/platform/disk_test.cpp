// Absolute disk access (INT 25h/26h) in both forms, the limits of the image
// and of the volume, the fault plan's failed calls and power cut, the
// counters, and the fixed clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "fixture_image.hpp"
#include "machine_fixture.hpp"
#include "platform/dos_services.hpp"

namespace {

constexpr uint8_t drive_c = 2, drive_d = 3;
// 1.44 MB / 512: the sector count of the floppy volume.
constexpr uint32_t floppy_sectors = 2880;
// Sectors from here on lie in free clusters of the floppy fixture.
constexpr uint32_t free_sector = 2000;

// The tail sectors are appended after the volume with the pattern 0xA5 ^ i, so they lie in the
// image file but outside the volume.
std::string floppy_with_files(const std::string& path, uint32_t tail_sectors = 0) {
    fixture::volume_image v(fixture::floppy_1440k());
    v.add_file(0, "HELLO.TXT", "hello, world");
    uint16_t sub = v.add_directory(0, "SUB");
    v.add_file(sub, "INNER.DAT", std::string(3000, 'i'));
    v.write_to(path);
    if (tail_sectors) {
        FILE* f = std::fopen(path.c_str(), "ab");
        std::vector<char> tail(size_t(tail_sectors) * 512);
        for (size_t i = 0; i < tail.size(); ++i) tail[i] = char(0xA5 ^ i);
        std::fwrite(tail.data(), 1, tail.size(), f);
        std::fclose(f);
    }
    return path;
}

// Copies count whole sectors starting at sector first. The byte offset lets a caller address a
// volume that begins inside a larger image.
std::vector<uint8_t> sector_bytes(const std::string& image_bytes, uint32_t first, uint32_t count,
                                  uint64_t offset = 0) {
    auto begin = image_bytes.begin() + long(offset + uint64_t(first) * 512);
    return std::vector<uint8_t>(begin, begin + long(count) * 512);
}

// Each byte depends on its position and on its sector index, so no two sectors of a run are equal.
// The seed gives each row (r.major, keep) its own data.
std::vector<uint8_t> pattern(uint32_t sectors, uint8_t seed) {
    std::vector<uint8_t> out(size_t(sectors) * 512);
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(seed + i * 13 + i / 512);
    return out;
}

// Register form: the starting sector travels as a 16-bit word, so this form cannot reach sectors
// past 65535.
dos::status read_register(uint8_t drive, uint32_t first, uint16_t count, void* buffer) {
    return dos::absolute_read(drive, count, uint16_t(first), buffer);
}
// Packet form: the count argument holds the disk_packet_form marker and the sector argument is 0.
// The packet carries a 32-bit first sector, the count and the buffer.
dos::status read_packet(uint8_t drive, uint32_t first, uint16_t count, void* buffer) {
    dos::disk_packet packet{first, count, buffer};
    return dos::absolute_read(drive, dos::disk_packet_form, 0, &packet);
}
// absolute_write takes a non-const pointer, so the const is cast away for the call.
dos::status write_register(uint8_t drive, uint32_t first, uint16_t count, const void* buffer) {
    return dos::absolute_write(drive, count, uint16_t(first), const_cast<void*>(buffer));
}
dos::status write_packet(uint8_t drive, uint32_t first, uint16_t count, const void* buffer) {
    dos::disk_packet packet{first, count, const_cast<void*>(buffer)};
    return dos::absolute_write(drive, dos::disk_packet_form, 0, &packet);
}

// One sector of an image file, without reading the whole of a large one.
std::vector<uint8_t> file_sector(const std::string& path, uint32_t sector) {
    std::vector<uint8_t> out(512);
    FILE* f = std::fopen(path.c_str(), "rb");
    // An empty vector stands for "could not read", both when the file will not open and when the
    // sector lies past its end.
    if (!f) return {};
    bool read = std::fseek(f, long(sector) * 512, SEEK_SET) == 0 && std::fread(out.data(), 1, 512, f) == 512;
    std::fclose(f);
    return read ? out : std::vector<uint8_t>{};
}

// A volume counts as consistent only when fsck.fat returns 0. Its output goes into the failure
// message.
void expect_clean(const std::string& image) {
    run_result fsck = fsck_check(image);
    EXPECT_EQ(fsck.status, 0) << image << "\n" << fsck.out << fsck.err;
}

// Each test gets its own temporary directory and machine; tests that boot more than once reuse
// that machine.
class absolute_disk : public ::testing::Test {
protected:
    temp_dir dir;
    booted_machine machine;
};

TEST_F(absolute_disk, both_forms_read_the_same_sectors) {
    std::string image = floppy_with_files(dir.path("c.img"));
    ASSERT_EQ(machine.boot('C', image), "");
    std::string bytes = file_bytes(image);
    struct span {
        uint32_t first;
        uint16_t count;
    };
    // The spans cover the boot sector, the first FAT copy (1-9), the 14 root sectors starting at
    // 19, 64 sectors from the first data sector 33, and the last sector, 2879.
    for (span s : {span{0, 1}, span{1, 9}, span{19, 14}, span{33, 64}, span{floppy_sectors - 1, 1}}) {
        // The two buffers start with different fill bytes. Equal contents afterwards therefore
        // show that both reads filled every byte.
        std::vector<uint8_t> by_register(size_t(s.count) * 512, 0xCC), by_packet(by_register.size(), 0x33);
        ASSERT_TRUE(read_register(drive_c, s.first, s.count, by_register.data())) << s.first;
        ASSERT_TRUE(read_packet(drive_c, s.first, s.count, by_packet.data())) << s.first;
        EXPECT_TRUE(by_register == sector_bytes(bytes, s.first, s.count)) << s.first;
        EXPECT_TRUE(by_packet == by_register) << s.first;
    }
}

TEST_F(absolute_disk, from_dos_4_a_volume_past_65535_sectors_needs_the_packet) {
    // One volume at the limit of a word, one just past it.
    std::string at_limit = dir.path("limit.img"), past = dir.path("past.img");
    // 65535 sectors is the largest count a 16-bit word holds, so every sector of C: can be reached
    // in register form. D: has one sector more.
    fixture::volume_image(fixture::disk_fat16(65535)).write_to(at_limit);
    fixture::volume_image(fixture::disk_fat16(65536)).write_to(past);
    struct row {
        uint8_t major, minor;
        bool past_refused;
    };
    // DOS 3.30 takes the register form on both volumes. 4.0 and 6.22 refuse it on D:, the volume
    // past a word, while the packet form works on every version.
    for (row r : {row{3, 30, false}, row{4, 0, true}, row{6, 22, true}}) {
        machine.config.major = r.major;
        machine.config.minor = r.minor;
        dos::drive_config c{at_limit}, d{past};
        machine.map('C', c).map('D', d);
        ASSERT_EQ(machine.boot(), "");
        std::string version = std::to_string(r.major) + "." + std::to_string(r.minor);
        for (uint8_t drive : {drive_c, drive_d}) {
            bool refused = r.past_refused && drive == drive_d;
            std::string image = drive == drive_c ? at_limit : past;
            // The last sector of each volume: 65534 on C:, 65535 on D:.
            uint32_t last = drive == drive_c ? 65534 : 65535;
            std::vector<uint8_t> by_register(2 * 512, 0xCC), by_packet(2 * 512);
            dos::status got = read_register(drive, 1, 2, by_register.data());
            ASSERT_TRUE(read_packet(drive, 1, 2, by_packet.data())) << version;
            if (refused) {
                EXPECT_NE(got.error, 0) << version;
                // A refused read must not touch the caller's buffer.
                EXPECT_TRUE(by_register == std::vector<uint8_t>(2 * 512, 0xCC)) << version;
            } else {
                EXPECT_TRUE(got) << version << " drive " << int(drive);
                EXPECT_TRUE(by_register == by_packet) << version;
            }
            // Writes take the same forms: the last sector is a free one.
            std::vector<uint8_t> data = pattern(1, r.major);
            // Kept to show that a refused register write leaves the sector as it was.
            std::vector<uint8_t> before = file_sector(image, last);
            got = write_register(drive, uint16_t(last), 1, data.data());
            EXPECT_EQ(bool(got), !refused) << version << " drive " << int(drive);
            if (refused) {
                EXPECT_TRUE(file_sector(image, last) == before) << version;
            }
            // The packet write must succeed on every version and drive. Reading it back goes
            // through the same packet path.
            ASSERT_TRUE(write_packet(drive, last, 1, data.data())) << version;
            std::vector<uint8_t> back(512);
            ASSERT_TRUE(read_packet(drive, last, 1, back.data()));
            EXPECT_TRUE(back == data);
        }
        dos::shut_down();
        // Each row writes D:'s last sector with data seeded by its major version. After shut-down,
        // that row's pattern must be on the image.
        EXPECT_TRUE(file_sector(past, 65535) == pattern(1, r.major));
    }
    expect_clean(at_limit);
    expect_clean(past);
}

TEST_F(absolute_disk, reads_end_at_the_end_of_the_image) {
    // C: a floppy image cut to 2000 sectors; D: a partition followed by
    // another partition's bytes.
    std::string cut = floppy_with_files(dir.path("cut.img"));
    // The image file now ends at sector 2000, while the boot sector still describes 2880 sectors.
    ASSERT_EQ(::truncate(cut.c_str(), 2000 * 512), 0);
    fixture::volume_image volume(fixture::floppy_1440k());
    std::string disk = dir.path("disk.img");
    // A second partition follows the volume directly, at sector 63 + 2880. Its 64 sectors are
    // filled with the 0x77 pattern, so reading past the volume would return non-fill bytes.
    volume.write_partitioned(disk, 63, 0, 1, {fixture::extra_partition{2, 0x06, 63 + floppy_sectors, 64}});
    {
        FILE* f = std::fopen(disk.c_str(), "r+b");
        std::vector<uint8_t> other = pattern(64, 0x77);
        std::fseek(f, long(63 + floppy_sectors) * 512, SEEK_SET);
        std::fwrite(other.data(), 1, other.size(), f);
        std::fclose(f);
    }
    dos::drive_config c{cut}, d{disk};
    // The rows for D: count sectors from the start of the volume, so the volume ends at
    // floppy_sectors even though the image goes on.
    d.partition = 1;
    machine.map('C', c).map('D', d);
    ASSERT_EQ(machine.boot(), "");

    struct row {
        uint8_t drive;
        uint32_t first;
        uint16_t count;
        bool packet;
        uint32_t readable;  // sectors of the request inside the image
    };
    // For example, C: 1999+2 in register form: sector 1999 is in the cut image and 2000 is not, so
    // readable is 1. D: floppy_sectors is refused although the image holds the other partition's
    // bytes there.
    const row rows[] = {
        {drive_c, 1999, 1, false, 1},
        {drive_c, 1998, 2, true, 2},
        {drive_c, 1999, 2, false, 1},
        {drive_c, 1999, 4, true, 1},
        {drive_c, 2000, 1, false, 0},
        {drive_c, 2700, 8, true, 0},
        {drive_d, floppy_sectors - 1, 1, true, 1},
        {drive_d, floppy_sectors - 1, 2, true, 1},
        {drive_d, floppy_sectors, 1, false, 0},
    };
    for (const row& r : rows) {
        std::vector<uint8_t> buffer(size_t(r.count) * 512, 0xCC);
        dos::status got = r.packet ? read_packet(r.drive, r.first, r.count, buffer.data())
                                   : read_register(r.drive, r.first, r.count, buffer.data());
        std::string where = std::string(1, char('A' + r.drive)) + ": " + std::to_string(r.first) + "+" +
                            std::to_string(r.count);
        // A request that lies wholly inside must succeed; only requests that cross or start past
        // the end are checked for an error.
        if (r.readable == r.count) {
            EXPECT_TRUE(got) << where;
            continue;
        }
        // A request that crosses the end is refused as a whole with sector-not-found. Whether its
        // readable part was copied is not checked; only the part past the end must still hold
        // 0xCC.
        EXPECT_EQ(got.error, dos::disk_error_sector_not_found) << where;
        // Nothing from past the end reached the buffer.
        EXPECT_TRUE(std::vector<uint8_t>(buffer.begin() + long(r.readable) * 512, buffer.end()) ==
                    std::vector<uint8_t>(size_t(r.count - r.readable) * 512, 0xCC))
            << where;
    }
}

TEST_F(absolute_disk, writes_stay_inside_the_volume_and_off_read_only_drives) {
    // C: a floppy volume with 8 sectors of other bytes after it; D: the same
    // image content mapped read-only.
    std::string image = floppy_with_files(dir.path("c.img"), 8);
    std::string locked = floppy_with_files(dir.path("d.img"));
    dos::drive_config c{image}, d{locked};
    d.read_only = true;
    machine.map('C', c).map('D', d);
    ASSERT_EQ(machine.boot(), "");
    std::string before = file_bytes(image), locked_before = file_bytes(locked);
    std::vector<uint8_t> data = pattern(2, 1);

    struct row {
        uint8_t drive;
        uint32_t first;
        uint16_t count;
        bool packet;
    };
    // Refused rows: the first sector past the volume; a write starting at the last sector that
    // runs one past it; sector 2887, inside the file's tail but outside the volume; and sector
    // 100000, which only the packet form can name.
    const row refused[] = {
        {drive_c, floppy_sectors, 1, false},
        {drive_c, floppy_sectors - 1, 2, false},
        {drive_c, floppy_sectors + 7, 1, true},
        {drive_c, 100000, 1, true},
    };
    for (const row& r : refused) {
        dos::status got = r.packet ? write_packet(r.drive, r.first, r.count, data.data())
                                   : write_register(r.drive, r.first, r.count, data.data());
        EXPECT_NE(got.error, 0) << r.first << "+" << r.count;
    }
    // None of the refused writes may change the volume or the tail.
    EXPECT_TRUE(file_bytes(image) == before);

    // On a read-only mapping, both forms are refused with write-protect, whatever the sector.
    EXPECT_EQ(write_register(drive_d, free_sector, 1, data.data()).error, dos::disk_error_write_protect);
    EXPECT_EQ(write_packet(drive_d, 0, 2, data.data()).error, dos::disk_error_write_protect);
    EXPECT_TRUE(file_bytes(locked) == locked_before);

    // The last sector of the volume takes a write; the bytes after it do not change.
    ASSERT_TRUE(write_register(drive_c, floppy_sectors - 1, 1, data.data()));
    // Shut-down writes out what was held back, so the file can be compared afterwards.
    dos::shut_down();
    std::string after = file_bytes(image);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_TRUE(sector_bytes(after, floppy_sectors - 1, 1) == std::vector<uint8_t>(data.begin(), data.begin() + 512));
    // Everything before the written sector and everything after the volume's end must be as
    // before.
    EXPECT_TRUE(after.compare(0, (floppy_sectors - 1) * 512, before, 0, (floppy_sectors - 1) * 512) == 0);
    EXPECT_TRUE(after.compare(floppy_sectors * 512, std::string::npos, before, floppy_sectors * 512) == 0);
    expect_clean(image);
}

TEST_F(absolute_disk, the_fault_plan_fails_the_chosen_calls) {
    // The plan names a call number per kind, counted from 1, and optionally the error word that
    // call returns. Without a word, as in write=4, the call fails with sector-not-found.
    struct row {
        const char* plan;   // DOS_TEST form
        const char* reads;  // per call: '+' done, '-' failed
        uint16_t read_word;
        const char* writes;
        uint16_t write_word;
    };
    const row rows[] = {
        {"read=2:0x0402", "+-++", 0x0402, "++++", 0},
        {"write=1:0x0300", "++++", 0, "-+++", 0x0300},
        {"write=4", "++++", 0, "+++-", dos::disk_error_sector_not_found},
        {"read=1:0x8002,write=3:0x020C", "-+++", 0x8002, "++-+", 0x020C},
    };
    for (const row& r : rows) {
        std::string image = floppy_with_files(dir.path("c.img"));
        // The plan is parsed into machine.config before boot, so it applies from this boot on.
        ASSERT_TRUE(dos::parse_fault_plan(r.plan, machine.config.faults)) << r.plan;
        ASSERT_EQ(machine.boot('C', image), "");
        std::string reads, writes;
        for (int i = 0; i < 4; ++i) {
            std::vector<uint8_t> buffer(512);
            // Four reads of sector 0; the plan's call numbers count these from 1.
            dos::status got = read_register(drive_c, 0, 1, buffer.data());
            reads += got ? '+' : '-';
            if (!got) {
                EXPECT_EQ(got.error, r.read_word) << r.plan;
            }
        }
        std::vector<uint8_t> data = pattern(4, 9);
        for (uint32_t i = 0; i < 4; ++i) {
            // Four single-sector packet writes to sectors 2000-2003.
            dos::status got = write_packet(drive_c, free_sector + i, 1, data.data() + i * 512);
            writes += got ? '+' : '-';
            if (!got) {
                EXPECT_EQ(got.error, r.write_word) << r.plan;
            }
        }
        EXPECT_EQ(reads, r.reads) << r.plan;
        EXPECT_EQ(writes, r.writes) << r.plan;
        dos::shut_down();
        std::string after = file_bytes(image);
        // A failed write must leave its free sector all zeros, as the fixture had it. A write that
        // succeeded must be on the image after shut-down.
        for (uint32_t i = 0; i < 4; ++i) {
            bool written = r.writes[i] == '+';
            std::vector<uint8_t> expected =
                written ? std::vector<uint8_t>(data.begin() + i * 512, data.begin() + (i + 1) * 512)
                        : std::vector<uint8_t>(512, 0);
            EXPECT_TRUE(sector_bytes(after, free_sector + i, 1) == expected) << r.plan << " write " << i + 1;
        }
        expect_clean(image);
        // The plan stays in machine.config across boots, so it is cleared before the next row.
        machine.config.faults = {};
    }
}

TEST_F(absolute_disk, a_power_cut_keeps_exactly_the_first_sector_writes) {
    // Six sector writes in four calls, then a new file's directory entry.
    struct call {
        uint32_t first;
        uint16_t count;
        bool packet;
    };
    const call calls[] = {{2000, 1, false}, {2010, 2, true}, {2020, 1, true}, {2030, 2, false}};
    // The six sector writes in the order the test checks them against keep. The two-sector calls
    // write their sectors in ascending order.
    const uint32_t order[] = {2000, 2010, 2011, 2020, 2030, 2031};
    // keep counts the sector writes that survive the cut. With 2, sectors 2000 and 2010 survive
    // and 2011 does not, which cuts inside a call. With 6, all data survives but not the new
    // entry. With 7, the entry survives too.
    for (int64_t keep : {int64_t(0), int64_t(1), int64_t(2), int64_t(4), int64_t(6), int64_t(7)}) {
        std::string image = floppy_with_files(dir.path("c.img"));
        // Faults from the previous pass are cleared before keep_writes is set.
        machine.config.faults = {};
        machine.config.faults.keep_writes = keep;
        ASSERT_EQ(machine.boot('C', image), "");
        // Each call writes from the start of data, so the sector within a call selects the
        // 512-byte slice it received.
        std::vector<uint8_t> data = pattern(2, uint8_t(keep));
        for (const call& c : calls) {
            dos::status got = c.packet ? write_packet(drive_c, c.first, c.count, data.data())
                                       : write_register(drive_c, c.first, c.count, data.data());
            // A write lost to the cut still reports success to the program.
            ASSERT_TRUE(got) << "keep " << keep << ": the program goes on";
        }
        // Within an epoch the sectors go out in ascending order; the entry
        // waits for all of them.
        dos::disk_barrier();
        dos::result<uint16_t> made = dos::create_file("C:\\AFTER.TXT", 0);
        ASSERT_TRUE(made);
        ASSERT_TRUE(dos::close_file(made.value));
        dos::shut_down();

        std::string after = file_bytes(image);
        for (int i = 0; i < 6; ++i) {
            uint32_t s = order[i];
            // The call start points end in 0, so s % 10 gives the sector within its call. For
            // example, 2011 gives 1 and 2000 gives 0.
            uint32_t within = s % 10;  // which sector of its call
            std::vector<uint8_t> expected =
                i < keep ? std::vector<uint8_t>(data.begin() + within * 512, data.begin() + (within + 1) * 512)
                         : std::vector<uint8_t>(512, 0);
            EXPECT_TRUE(sector_bytes(after, s, 1) == expected) << "keep " << keep << ", sector " << s;
        }
        // AFTER.TXT's entry goes out after all six data sectors, so it is listed only when at
        // least 7 writes survive.
        bool listed = mtools_ok(image, "mdir -b x:/").find("AFTER.TXT") != std::string::npos;
        EXPECT_EQ(listed, keep >= 7) << "keep " << keep;
        // Whatever was cut, fsck.fat must find a consistent volume.
        expect_clean(image);
    }
}

TEST_F(absolute_disk, counters_count_calls_sectors_and_image_traffic) {
    std::string c = floppy_with_files(dir.path("c.img")), d = floppy_with_files(dir.path("d.img"));
    dos::drive_config cd{c}, dd{d};
    machine.map('C', cd).map('D', dd);
    ASSERT_EQ(machine.boot(), "");
    // Starts the counts from zero after boot.
    dos::reset_counters();
    std::vector<uint8_t> buffer(8 * 512);
    // On C:, four reads of 4 + 2 + 4 + 1 = 11 sectors, and one write of 3 sectors.
    ASSERT_TRUE(read_register(drive_c, 100, 4, buffer.data()));
    ASSERT_TRUE(read_packet(drive_c, 200, 2, buffer.data()));
    ASSERT_TRUE(read_register(drive_c, 100, 4, buffer.data()));
    std::vector<uint8_t> data = pattern(3, 5);
    ASSERT_TRUE(write_packet(drive_c, free_sector, 3, data.data()));
    ASSERT_TRUE(read_register(drive_c, free_sector, 1, buffer.data()));
    // Reading back the written sector returns the new data before anything reaches the image.
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 512, buffer.begin()));
    dos::drive_counters on_c = dos::counters(drive_c);
    ASSERT_TRUE(read_register(drive_d, 300, 1, buffer.data()));
    dos::drive_counters on_d = dos::counters(drive_d);

    // absolute_* counters count calls and sectors as the program asked for them. image_* counters
    // count traffic to the file.
    EXPECT_EQ(on_c.absolute_reads, 4u);
    EXPECT_EQ(on_c.absolute_sectors_read, 11u);
    EXPECT_EQ(on_c.absolute_writes, 1u);
    EXPECT_EQ(on_c.absolute_sectors_written, 3u);
    // Held back until the program ends; read back from the cache meanwhile.
    EXPECT_EQ(on_c.image_sectors_written, 0u);
    EXPECT_EQ(on_c.syncs, 0u);
    // A lower bound only: sectors 100-103 and 200-201 must come from the image, but the repeated
    // read and the read-back may be served from the cache.
    EXPECT_GE(on_c.image_sectors_read, 6u) << "six sectors were never read before";
    // Each drive counts its own traffic.
    dos::drive_counters c_again = dos::counters(drive_c);
    EXPECT_EQ(c_again.absolute_reads, on_c.absolute_reads);
    EXPECT_EQ(c_again.image_sectors_read, on_c.image_sectors_read);
    EXPECT_EQ(on_d.absolute_reads, 1u);
    EXPECT_EQ(on_d.absolute_sectors_read, 1u);
    EXPECT_GE(on_d.image_sectors_read, 1u);
    // D: only read, so it has neither written calls nor image writes.
    EXPECT_EQ(on_d.absolute_writes + on_d.image_sectors_written, 0u);
    dos::shut_down();
    expect_clean(c);
}

// Directory entries as they lie in the image after shut-down.
struct raw_volume {
    std::string bytes;
    // Addresses sector s of the saved bytes at s * 512.
    const uint8_t* sector(uint32_t s) const { return reinterpret_cast<const uint8_t*>(bytes.data()) + s * 512; }
    // Scans the 14 root sectors 19-32, 16 entries each, for an 11-byte FCB name. Returns nullptr
    // when no entry has that name.
    const uint8_t* root_entry(const char* fcb_name) const {
        for (uint32_t s = 19; s < 33; ++s)
            for (int i = 0; i < 16; ++i)
                if (std::memcmp(sector(s) + i * 32, fcb_name, 11) == 0) return sector(s) + i * 32;
        return nullptr;
    }
};

TEST_F(absolute_disk, a_fixed_clock_stamps_entries_and_answers_the_clock_services) {
    std::string image = floppy_with_files(dir.path("c.img"));
    ASSERT_EQ(machine.boot('C', image), "");
    // The fields are year, month, day, hour, minute, second and hundredths.
    dos::set_clock({2024, 2, 29, 13, 45, 58, 37});
    dos::clock_date date = dos::get_date();
    dos::clock_time time = dos::get_time();
    EXPECT_EQ(date.year, 2024);
    EXPECT_EQ(date.month, 2);
    EXPECT_EQ(date.day, 29);
    EXPECT_EQ(date.weekday, 4);  // Thursday
    EXPECT_EQ(time.hour, 13);
    EXPECT_EQ(time.minute, 45);
    EXPECT_EQ(time.second, 58);
    EXPECT_EQ(time.hundredths, 37);
    // DOS packs time as hour << 11 | minute << 5 | seconds / 2, so 58 s becomes 29. Date is (year
    // - 1980) << 9 | month << 5 | day, so 2024 becomes 44.
    const uint16_t first_time = (13 << 11) | (45 << 5) | 29, first_date = (44 << 9) | (2 << 5) | 29;

    dos::result<uint16_t> made = dos::create_file("C:\\STAMPED.TXT", 0);
    ASSERT_TRUE(made);
    ASSERT_TRUE(dos::make_directory("C:\\NEWDIR"));
    // A later write is stamped when the file is closed.
    dos::set_clock({1999, 12, 31, 23, 59, 59});
    ASSERT_EQ(dos::write_file(made.value, "x", 1).value, 1);
    ASSERT_TRUE(dos::close_file(made.value));
    // 1999 - 1980 = 19, and 59 s / 2 rounds down to 29.
    const uint16_t later_time = (23 << 11) | (59 << 5) | 29, later_date = (19 << 9) | (12 << 5) | 31;

    dos::shut_down();
    raw_volume v{file_bytes(image)};
    const uint8_t* file = v.root_entry("STAMPED TXT");
    const uint8_t* made_dir = v.root_entry("NEWDIR     ");
    ASSERT_NE(file, nullptr);
    ASSERT_NE(made_dir, nullptr);
    // The file carries the clock at close, not at create. The directory keeps the clock from when
    // it was made.
    EXPECT_EQ(dos::load_le16(file + 22), later_time);
    EXPECT_EQ(dos::load_le16(file + 24), later_date);
    EXPECT_EQ(dos::load_le16(made_dir + 22), first_time);
    EXPECT_EQ(dos::load_le16(made_dir + 24), first_date);
    // The first data sector is 33 and holds cluster 2, one sector per cluster, so a cluster lies
    // at 33 + cluster - 2.
    const uint8_t* dot = v.sector(33 + dos::load_le16(made_dir + 26) - 2);
    // Both the "." and ".." entries of the new directory carry its creation stamp.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(dos::load_le16(dot + i * 32 + 22), first_time) << "dot entry " << i;
        EXPECT_EQ(dos::load_le16(dot + i * 32 + 24), first_date) << "dot entry " << i;
    }
    expect_clean(image);
}

// The host's time zone and its summer time are no part of a fixed clock.
TEST_F(absolute_disk, a_fixed_clock_ignores_the_host_time_zone) {
    std::string image = floppy_with_files(dir.path("c.img"));
    ASSERT_EQ(machine.boot('C', image), "");
    // The old TZ is saved so the host setting can be restored whether or not it was set.
    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    // 23:30 lies close to midnight, so any conversion through the zone, summer time included,
    // would move the hour and could change the day.
    dos::set_clock({2024, 7, 1, 23, 30, 0});
    dos::clock_date date = dos::get_date();
    dos::clock_time time = dos::get_time();
    // TZ is restored before the checks, so the host setting is back even when an expectation
    // fails.
    if (old)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
    EXPECT_EQ(date.day, 1);
    EXPECT_EQ(date.weekday, 1);  // Monday
    EXPECT_EQ(time.hour, 23);
}

}  // namespace
