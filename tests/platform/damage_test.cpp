// Damaged volumes: every service answers, with a DOS error or partial data,
// in bounded time, and nothing is written outside the volume.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "fixture_image.hpp"
#include "machine_fixture.hpp"
#include "platform/dos_services.hpp"

namespace {

using names = std::vector<std::string>;

// The fixture: a 1.44 MB FAT12 floppy (cluster c at sector 31 + c) holding
// FILE.TXT on clusters 40-42 and DIR on clusters 50-51: ".", "..",
// INNER.TXT (cluster 60) and 29 empty files F0-F28, full to its last slot so
// that a loop in its chain meets no end marker.
constexpr uint32_t volume_sectors = 2880;
// Bytes of other data appended after the volume when a kind's file_sectors is 0; at the end of the
// test they must come back unchanged.
constexpr uint32_t tail_sectors = 16;
// 1500 bytes over clusters 40-42, the last sector only partly used. The i / 512 term shifts the
// letter cycle by one in each sector, so a sector read from the wrong cluster gives different
// bytes instead of a copy that happens to match.
const std::string file_content = [] {
    std::string s;
    for (int i = 0; i < 1500; ++i) s += char('A' + i % 23 + i / 512);
    return s;
}();
// 300 bytes, so INNER.TXT fits in its one sector, cluster 60.
const std::string inner_content(300, 'i');

// The order find should report DIR's entries in. That is 32 entries of 32 bytes, which fills both
// 512-byte sectors of clusters 50 and 51.
names dir_listing() {
    names n{".", "..", "INNER.TXT"};
    for (int i = 0; i < 29; ++i) n.push_back("F" + std::to_string(i));
    return n;
}

// One row of the table: a damage to apply and the outcome expected for each service the test
// calls.
struct damage_kind {
    const char* name;
    void (*damage)(fixture::volume_image&);
    // Nonzero: the image file is cut or resized to exactly this many sectors, and no tail is
    // added.
    uint32_t file_sectors;  // 0: the volume and a tail of other bytes after it
    bool usable;            // the driver can serve the volume at all
    bool file_intact, inner_intact;
    bool dir_listed;  // DIR lists all it holds
    bool dir_grows;   // a new entry in DIR, which takes a new cluster, can be made
    // Compared only over this prefix. For example, file_chain_loops sets FAT[41] = 40, so clusters
    // 40 and 41 still read right and 1024 bytes must match.
    size_t file_prefix;  // leading bytes of FILE.TXT on clusters before the damage
    // The tree reaches a cluster the FAT calls free: the first allocation
    // stops the program instead, with nothing written.
    bool needs_disk_check = false;
};

// Used by the kinds whose damage is only the image length that build_image sets.
void no_damage(fixture::volume_image&) {}

// Positional fields: name, damage, file_sectors, usable, file_intact, inner_intact, dir_listed,
// dir_grows, file_prefix, then needs_disk_check, which defaults to false.
const damage_kind kinds[] = {
    {"none", no_damage, 0, true, true, true, true, true, 1500},
    {"file_chain_loops", [](fixture::volume_image& v) { v.set_fat(41, 40); }, 0, true, false, true, true, true, 1024},
    {"file_chain_points_to_itself", [](fixture::volume_image& v) { v.set_fat(40, 40); }, 0, true, false, true, true,
     true, 512},
    {"file_chain_past_the_last_cluster", [](fixture::volume_image& v) { v.set_fat(41, 3000); }, 0, true, false, true,
     true, true, 1024},
    {"file_chain_into_a_free_cluster", [](fixture::volume_image& v) { v.set_fat(41, 100); }, 0, true, false, true,
     true, true, 1024, true},
    {"file_chain_into_a_bad_cluster",
     [](fixture::volume_image& v) {
         // The chain goes 40 -> 41 -> 101, and 101 is then marked bad (0xFF7 in FAT12).
         v.set_fat(41, 101);
         v.set_fat(101, 0xFF7);
     },
     0, true, false, true, true, true, 1024},
    {"directory_chain_loops", [](fixture::volume_image& v) { v.set_fat(51, 50); }, 0, true, true, true, false, false,
     1500},
    {"directory_first_cluster_zero",
     [](fixture::volume_image& v) { dos::store_le16(v.entry_bytes({v.root_start(), 1}) + 26, 0); }, 0, true, true,
     false, false, false, 1500},
    {"directory_first_cluster_out_of_range",
     [](fixture::volume_image& v) { dos::store_le16(v.entry_bytes({v.root_start(), 1}) + 26, 3000); }, 0, true,
     true, false, false, false, 1500},
    {"sectors_per_cluster_zero", [](fixture::volume_image& v) { v.sector(0)[0x0D] = 0; }, 0, false, false, false,
     false, false, 0},
    {"sectors_per_cluster_three", [](fixture::volume_image& v) { v.sector(0)[0x0D] = 3; }, 0, false, false, false,
     false, false, 0},
    // Every free cluster inside the file is marked bad, so new clusters lie past its end.
    {"total_sectors_larger_than_the_image",
     [](fixture::volume_image& v) {
         // The boot sector's 16-bit total at offset 0x13 claims 1000 sectors more than the 2880
         // the image file holds.
         dos::store_le16(v.sector(0) + 0x13, volume_sectors + 1000);
         // Cluster c lies at sector 31 + c, so clusters 2 to 2848 are the ones whose sectors fall
         // inside the 2880-sector file.
         for (uint16_t c = 2; c < volume_sectors - 31; ++c)
             if (v.get_fat(c) == 0) v.set_fat(c, 0xFF7);
     },
     volume_sectors, true, true, true, true, false, 1500},
    {"image_shorter_than_its_volume", no_damage, 60, true, false, false, false, false, 0},
    {"image_ends_inside_the_root_directory", no_damage, 25, true, false, false, false, false, 0},
};

// Builds the shared fixture, applies the row's damage to the in-memory image, and only then fixes
// the file length. The length step therefore also cuts off any bytes the damage wrote.
std::string build_image(const temp_dir& dir, const damage_kind& kind) {
    fixture::volume_image v(fixture::floppy_1440k());
    v.add_file(0, "FILE.TXT", file_content, fixture::attr_archive, {40, 41, 42});
    uint16_t sub = v.add_directory(0, "DIR", {50, 51});
    v.add_file(sub, "INNER.TXT", inner_content, fixture::attr_archive, {60});
    for (int i = 0; i < 29; ++i) v.add_file(sub, "F" + std::to_string(i), "");
    kind.damage(v);
    std::string path = dir.path("damaged.img");
    std::vector<uint8_t>& bytes = v.bytes();
    // The tail pattern 0x5A ^ i is truncated to a byte, so it is not all zeros and any write over
    // it shows. Cutting to 60 sectors drops cluster 40 (sector 71) and everything after it.
    // Cutting to 25 ends inside the root directory (sectors 19-32).
    if (kind.file_sectors == 0)
        for (uint32_t i = 0; i < tail_sectors * 512; ++i) bytes.push_back(uint8_t(0x5A ^ i));
    else
        bytes.resize(size_t(kind.file_sectors) * 512);
    v.write_to(path);
    return path;
}

// A walk that stops by itself; `ended` is false when it had to be cut off.
struct walk_result {
    // The DOS error of find_first, or 0 when it found something.
    uint16_t error = 0;
    names listed;
    // A failing find_next sets this true. It stays false only when the limit cut the walk off.
    bool ended = false;
};
// Attribute mask 0x16 asks for hidden, system and directory entries as well as plain files. The
// 100000-entry limit keeps a search through a looping chain from running forever.
walk_result walk(const char* pattern) {
    constexpr size_t limit = 100000;
    dos::find_area area;
    // find_first and find_next put each match into this area; the loop copies the name out of it.
    dos::set_transfer_area(&area);
    walk_result r;
    dos::status s = dos::find_first(pattern, 0x16);
    r.error = s.error;
    // The loop runs until the search fails or the limit is reached.
    for (; s && r.listed.size() < limit; s = dos::find_next()) r.listed.push_back(area.name);
    r.ended = !s;
    return r;
}

struct read_result {
    uint16_t error = 0;
    std::string data;
};
// When the open fails, the result carries its error and no data. A later read error keeps the
// bytes read so far and stops.
read_result read_all(const char* path) {
    read_result r;
    dos::result<uint16_t> opened = dos::open_file(path, 0);
    if (!opened) return {opened.error, ""};
    char buffer[512];
    // A file here holds at most three sectors.
    for (int i = 0; i < 16; ++i) {
        // At most 16 reads of 512 bytes, far more than the three sectors FILE.TXT holds. A looping
        // chain therefore still ends here.
        dos::result<uint16_t> got = dos::read_file(opened.value, buffer, sizeof buffer);
        if (!got) {
            r.error = got.error;
            break;
        }
        // A zero-byte read is end of file.
        if (got.value == 0) break;
        r.data.append(buffer, got.value);
    }
    // Closes the handle even after a read error, so no handle stays open into the next step.
    dos::close_file(opened.value);
    return r;
}

// Writes 2000 bytes, which needs four sectors and so new clusters. Returns the write's error
// first, else the close's error. The handle is closed even when the write failed.
uint16_t write_and_close(uint16_t handle) {
    std::string data(2000, 'n');
    dos::result<uint16_t> put = dos::write_file(handle, data.data(), uint16_t(data.size()));
    dos::status closed = dos::close_file(handle);
    return !put ? put.error : closed.error;
}

class damaged_volume : public ::testing::TestWithParam<damage_kind> {};

TEST_P(damaged_volume, every_service_answers_and_nothing_is_written_outside_the_volume) {
    const damage_kind& k = GetParam();
    temp_dir dir;
    std::string image = build_image(dir, k);
    // The image as built, before boot. The death-test branch and the final checks compare against
    // it.
    const std::string original = file_bytes(image);
    booted_machine machine;
    // Boot must map even a damaged volume; the failures are expected from the services, not from
    // boot.
    ASSERT_EQ(machine.boot('C', image), "") << "a damaged volume is still mapped";
    auto started = std::chrono::steady_clock::now();

    // A service that fails has written nothing; one that only looks never writes.
    std::vector<uint16_t> errors;
    // Records each service's error in call order. When a service only reads, or when it failed, it
    // must leave the image byte for byte as it was before the call.
    auto step = [&](const char* what, bool only_looks, auto&& service) {
        std::string before = file_bytes(image);
        uint16_t error = service();
        errors.push_back(error);
        if (only_looks || error != 0) {
            EXPECT_TRUE(file_bytes(image) == before) << what << " (error " << error << ") changed the image";
        }
        return error;
    };

    // Filled by the look-only steps and checked after all steps have run.
    walk_result root, inner_dir;
    read_result file, inner;
    step("find in the root", true, [&] { return (root = walk("C:\\*.*")).error; });
    step("read FILE.TXT", true, [&] { return (file = read_all("C:\\FILE.TXT")).error; });
    step("read DIR\\INNER.TXT", true, [&] { return (inner = read_all("C:\\DIR\\INNER.TXT")).error; });
    step("find in DIR", true, [&] { return (inner_dir = walk("C:\\DIR\\*.*")).error; });
    // Only the row that links FILE.TXT to free cluster 100. make_directory must end the process
    // with status 1 inside a death-test child, so the parent's machine is still up. The expected
    // message is a regex, so each backslash of the path is doubled.
    if (k.needs_disk_check) {
        EXPECT_EXIT(dos::make_directory("C:\\DIR\\NEW"), ::testing::ExitedWithCode(1),
                    "drive C: needs a disk check: cluster 100 of C:\\\\FILE.TXT is marked free in the FAT");
        // With the child gone, the parent shuts down and the image must still equal the original
        // byte for byte.
        dos::shut_down();
        EXPECT_TRUE(file_bytes(image) == original);
        return;
    }
    // DIR is full to its last slot, so this entry has to grow DIR by a new cluster. On a looping
    // or unreachable chain it must fail.
    uint16_t mkdir_in_dir = step("mkdir DIR\\NEW", false, [] { return dos::make_directory("C:\\DIR\\NEW").error; });
    dos::result<uint16_t> created;
    uint16_t create_in_dir =
        step("create DIR\\NEW.TXT", false, [&] { return (created = dos::create_file("C:\\DIR\\NEW.TXT", 0)).error; });
    // The write only makes the new file take clusters; its error is not recorded in errors.
    if (created) write_and_close(created.value);
    step("rename DIR\\INNER.TXT", false,
         [] { return dos::rename_file("C:\\DIR\\INNER.TXT", "C:\\DIR\\MOVED.TXT").error; });
    step("delete DIR\\F0", false, [] { return dos::delete_file("C:\\DIR\\F0").error; });
    // A nonzero error means the rename failed and the file still has its old name, so the next
    // step deletes by that name.
    uint16_t renamed =
        step("rename FILE.TXT", false, [] { return dos::rename_file("C:\\FILE.TXT", "C:\\RENAMED.TXT").error; });
    step("delete the file", false,
         [&] { return dos::delete_file(renamed ? "C:\\FILE.TXT" : "C:\\RENAMED.TXT").error; });
    step("mkdir NEWROOT", false, [] { return dos::make_directory("C:\\NEWROOT").error; });
    step("create NEWROOT.TXT", false, [&] { return (created = dos::create_file("C:\\NEWROOT.TXT", 0)).error; });
    if (created) write_and_close(created.value);

    // Covers every step from the first find on; with 12 calls this bounds the time of the whole
    // run.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LT(seconds, 20.0);
    EXPECT_TRUE(root.ended && inner_dir.ended) << "a search did not end";

    // With an unusable driver, each of the 12 recorded steps must fail: 4 look-only and 8 writing.
    if (!k.usable) {
        for (size_t i = 0; i < errors.size(); ++i) EXPECT_NE(errors[i], 0) << "service " << i;
    } else {
        // The root listing is checked for every usable kind, including those that damage only
        // DIR's first-cluster field.
        EXPECT_EQ(root.listed, (names{"FILE.TXT", "DIR"}));
        if (k.file_intact) {
            EXPECT_EQ(file.error, 0);
            EXPECT_TRUE(file.data == file_content);
        } else {
            // Damaged data may be returned as long as it is not passed off as the whole file with
            // no error.
            EXPECT_TRUE(file.error != 0 || file.data != file_content);
        }
        // A loop in the chain must not produce more bytes than the file's size. For example, 40 ->
        // 41 -> 40 would otherwise repeat sectors.
        EXPECT_LE(file.data.size(), file_content.size());
        EXPECT_EQ(file.data.substr(0, k.file_prefix), file_content.substr(0, k.file_prefix));
        if (k.inner_intact) {
            EXPECT_EQ(inner.error, 0);
            EXPECT_TRUE(inner.data == inner_content);
        } else {
            EXPECT_TRUE(inner.error != 0 || inner.data != inner_content);
        }
        if (k.dir_listed) {
            EXPECT_EQ(inner_dir.listed, dir_listing());
        }
        if (k.dir_grows) {
            EXPECT_EQ(mkdir_in_dir, 0);
            EXPECT_EQ(create_in_dir, 0);
        } else {
            EXPECT_NE(mkdir_in_dir, 0);
            EXPECT_NE(create_in_dir, 0);
        }
    }
    // On the undamaged volume, all 12 steps must succeed.
    if (std::string(k.name) == "none") {
        for (size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(errors[i], 0) << "service " << i;
    }

    dos::shut_down();
    std::string after = file_bytes(image);
    // No write may extend the image file. This includes the row whose volume claims sectors past
    // the end of the file.
    ASSERT_EQ(after.size(), original.size()) << "the image file changed its length";
    // The 16 tail sectors start at byte 2880 * 512 and must be exactly as written.
    if (k.file_sectors == 0) {
        EXPECT_TRUE(after.compare(volume_sectors * 512, std::string::npos, original, volume_sectors * 512) == 0)
            << "bytes after the volume changed";
    }
    // A volume the driver cannot serve must not be touched at all.
    if (!k.usable) {
        EXPECT_TRUE(after == original);
    }
    if (std::string(k.name) == "none") {
        // fsck.fat checks the volume alone, without the tail.
        ASSERT_EQ(::truncate(image.c_str(), volume_sectors * 512), 0);
        run_result fsck = fsck_check(image);
        EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
    }
}

// Each instance is named after its row's name field.
INSTANTIATE_TEST_SUITE_P(kinds, damaged_volume, ::testing::ValuesIn(kinds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
