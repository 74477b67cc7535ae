// The memory arena (functions 48h, 49h, 4Ah) and DOS's own tables, read the
// way a DOS program finds them: PSP, job file table, List of Lists and the
// chain of system-file-table blocks.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "fixture_image.hpp"
#include "machine_fixture.hpp"
#include "platform/dos_services.hpp"

namespace {

std::string small_image(const temp_dir& dir) {
    std::string path = dir.path("a.img");
    fixture::volume_image(fixture::floppy_1440k()).write_to(path);
    return path;
}

class arena : public ::testing::Test {
protected:
    temp_dir dir;
    booted_machine machine;

    void boot(uint32_t bytes, const dos::fault_plan& faults = {}) {
        machine.config.memory_bytes = bytes;
        machine.config.faults = faults;
        ASSERT_EQ(machine.boot('A', small_image(dir)), "");
    }
    static uint16_t allocate(uint16_t paragraphs) {
        dos::result<uint16_t> got = dos::allocate_memory(paragraphs);
        EXPECT_TRUE(got) << paragraphs << " paragraphs refused, error " << got.error;
        return got.value;
    }
};

TEST_F(arena, holds_exactly_the_configured_bytes) {
    for (uint32_t bytes : {4096u, 65536u, 600u * 1024, 1000u * 1024}) {
        boot(bytes);
        uint16_t paragraphs = uint16_t(bytes / 16);
        dos::result<uint16_t> too_big = dos::allocate_memory(0xFFFF);
        EXPECT_EQ(too_big.error, dos::error_insufficient_memory);
        EXPECT_EQ(too_big.value, paragraphs) << bytes;
        uint16_t all = allocate(paragraphs);
        // Every byte of the block is there, and writing all of it leaves the
        // PSP that lies below the arena alone.
        uint8_t* first = dos::linear_address(all, 0);
        uint8_t* last = dos::linear_address(uint16_t(all + paragraphs - 1), 15);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(last, nullptr);
        ASSERT_EQ(last - first, ptrdiff_t(bytes) - 1);
        uint8_t* psp = dos::linear_address(dos::get_current_psp(), 0);
        std::vector<uint8_t> psp_before(psp, psp + 256);
        std::memset(first, 0xA5, bytes);
        EXPECT_TRUE(std::vector<uint8_t>(psp, psp + 256) == psp_before);
        dos::result<uint16_t> none = dos::allocate_memory(1);
        EXPECT_EQ(none.error, dos::error_insufficient_memory);
        EXPECT_EQ(none.value, 0);
        ASSERT_TRUE(dos::free_memory(all));
        EXPECT_EQ(allocate(1), all);
        dos::shut_down();
    }
}

TEST_F(arena, first_fit_takes_the_lowest_free_address) {
    boot(64 * 1024);
    uint16_t a = allocate(100), b = allocate(200), c = allocate(100);
    EXPECT_EQ(b, a + 100);
    EXPECT_EQ(c, b + 200);
    ASSERT_TRUE(dos::free_memory(b));
    EXPECT_EQ(allocate(50), b);
    EXPECT_EQ(allocate(160), c + 100);  // the 150 left at b + 50 are too few
    EXPECT_EQ(allocate(150), b + 50);   // an exact fit
    ASSERT_TRUE(dos::free_memory(a));
    EXPECT_EQ(allocate(10), a);

    // Refused: the answer is the largest free block, wherever it lies.
    uint16_t rest = uint16_t(64 * 1024 / 16 - (c + 260 - a));
    dos::result<uint16_t> refused = dos::allocate_memory(uint16_t(rest + 1));
    EXPECT_EQ(refused.error, dos::error_insufficient_memory);
    EXPECT_EQ(refused.value, rest);
}

TEST_F(arena, resizes_in_place) {
    boot(64 * 1024);
    uint16_t a = allocate(100), b = allocate(100), c = allocate(100);

    dos::result<uint16_t> blocked = dos::resize_memory(a, 101);
    EXPECT_EQ(blocked.error, dos::error_insufficient_memory);
    EXPECT_EQ(blocked.value, 100);  // the most it can have with b in the way

    ASSERT_TRUE(dos::free_memory(b));
    ASSERT_TRUE(dos::resize_memory(a, 150));  // into the free neighbour
    EXPECT_EQ(allocate(60), c + 100);
    EXPECT_EQ(allocate(50), a + 150);

    ASSERT_TRUE(dos::resize_memory(a, 20));  // the tail it gives back is free
    EXPECT_EQ(allocate(130), a + 20);
    blocked = dos::resize_memory(a, 21);
    EXPECT_EQ(blocked.error, dos::error_insufficient_memory);
    EXPECT_EQ(blocked.value, 20);

    // The last block may grow to the end of the arena and no further.
    uint16_t last = c + 160;
    uint16_t to_end = uint16_t(a + 64 * 1024 / 16 - last);
    uint16_t tail = allocate(1);
    EXPECT_EQ(tail, last);
    blocked = dos::resize_memory(tail, uint16_t(to_end + 1));
    EXPECT_EQ(blocked.error, dos::error_insufficient_memory);
    EXPECT_EQ(blocked.value, to_end);
    EXPECT_TRUE(dos::resize_memory(tail, to_end));
    EXPECT_EQ(dos::allocate_memory(1).error, dos::error_insufficient_memory);
}

TEST_F(arena, a_segment_that_is_no_block_is_refused) {
    boot(64 * 1024);
    uint16_t a = allocate(100), b = allocate(100);
    ASSERT_TRUE(dos::free_memory(b));
    for (uint16_t segment : {uint16_t(0), uint16_t(a + 1), b, uint16_t(a - 1), uint16_t(0xFFFF)}) {
        EXPECT_EQ(dos::free_memory(segment).error, dos::error_invalid_block) << segment;
        EXPECT_EQ(dos::resize_memory(segment, 10).error, dos::error_invalid_block) << segment;
    }
    // Nothing above was freed or moved.
    EXPECT_EQ(allocate(100), b);
    EXPECT_TRUE(dos::free_memory(a));
}

TEST_F(arena, the_fault_plan_refuses_chosen_allocations) {
    struct row {
        uint32_t refuse;
        bool later;
        const char* outcome;  // per allocation: '+' granted, '-' refused
    };
    const row rows[] = {
        {0, false, "++++++"},
        {1, false, "-+++++"},
        {3, false, "++-+++"},
        {3, true, "++----"},
        {6, true, "+++++-"},
    };
    for (const row& r : rows) {
        dos::fault_plan plan;
        plan.refuse_block = r.refuse;
        plan.refuse_later_blocks = r.later;
        boot(64 * 1024, plan);
        std::string outcome;
        std::vector<uint16_t> granted;
        for (int i = 0; i < 6; ++i) {
            dos::result<uint16_t> got = dos::allocate_memory(10);
            outcome += got ? '+' : '-';
            if (got) {
                granted.push_back(got.value);
            } else {
                EXPECT_EQ(got.error, dos::error_insufficient_memory);
            }
        }
        EXPECT_EQ(outcome, r.outcome) << "refuse " << r.refuse << (r.later ? "+" : "");
        // A refused allocation takes no memory.
        for (size_t i = 1; i < granted.size(); ++i) EXPECT_EQ(granted[i], granted[i - 1] + 10);
        dos::shut_down();
    }
}

// A DOS program's walk from a handle to its system-file-table entry, by the
// documented offsets only.
struct table_walk {
    static uint8_t* job_file_table_byte(uint16_t handle) {
        uint8_t* psp = dos::linear_address(dos::get_current_psp(), 0);
        if (!psp || handle >= dos::load_le16(psp + 0x32)) return nullptr;
        uint8_t* jft = dos::linear_address(dos::load_le16(psp + 0x36), dos::load_le16(psp + 0x34));
        return jft ? jft + handle : nullptr;
    }
    struct place {
        int block = -1, slot = -1;
        uint8_t* entry = nullptr;
    };
    static place entry(unsigned index) {
        unsigned size = dos::get_version().major < 4 ? 53 : 59;
        uint8_t* lol = dos::linear_address(dos::get_list_of_lists());
        if (!lol) return {};
        uint16_t offset = dos::load_le16(lol + 4), segment = dos::load_le16(lol + 6);
        for (int block = 0; block < 16 && offset != 0xFFFF; ++block) {
            uint8_t* header = dos::linear_address(segment, offset);
            if (!header) return {};
            uint16_t count = dos::load_le16(header + 4);
            if (index < count) return {block, int(index), header + 6 + index * size};
            index -= count;
            offset = dos::load_le16(header);
            segment = dos::load_le16(header + 2);
        }
        return {};
    }
    static place of_handle(uint16_t handle) {
        uint8_t* byte = job_file_table_byte(handle);
        return byte && *byte != 0xFF ? entry(*byte) : place{};
    }
};

struct version_row {
    uint8_t major, minor;
};

class dos_tables : public ::testing::TestWithParam<version_row> {
protected:
    temp_dir dir;
    booted_machine machine;
    std::string image;
    uint32_t root_start = 0;
    static constexpr uint16_t target_time = (9 << 11) | (8 << 5) | 3;
    static constexpr uint16_t target_date = ((2001 - 1980) << 9) | (2 << 5) | 3;

    void SetUp() override {
        fixture::volume_image v(fixture::floppy_1440k());
        for (const char* name : {"A.TXT", "B.TXT", "C.TXT", "D.TXT"}) v.add_file(0, name, "abc");
        std::string content(700, 't');
        v.add_file(0, "TARGET.DAT", content, fixture::attr_read_only | fixture::attr_archive, {77, 78});
        // The builder stamps its default time; this entry gets its own.
        uint8_t* e = v.entry_bytes({v.root_start(), 4});
        ASSERT_EQ(std::memcmp(e, "TARGET  DAT", 11), 0);
        dos::store_le16(e + 22, target_time);
        dos::store_le16(e + 24, target_date);
        root_start = v.root_start();
        image = dir.path("c.img");
        v.write_to(image);
        machine.config.major = GetParam().major;
        machine.config.minor = GetParam().minor;
        machine.config.faults.clock = dos::fixed_clock{2024, 2, 29, 13, 45, 58};
        ASSERT_EQ(machine.boot('C', image), "");
        ASSERT_EQ(dos::get_version().major, GetParam().major);
    }
};

TEST_P(dos_tables, a_handle_leads_to_its_file_entry) {
    std::vector<uint16_t> handles;
    for (const char* name : {"C:\\A.TXT", "C:\\B.TXT", "C:\\C.TXT", "C:\\D.TXT", "C:\\TARGET.DAT"}) {
        dos::result<uint16_t> opened = dos::open_file(name, 0);
        ASSERT_TRUE(opened) << name;
        handles.push_back(opened.value);
    }
    uint16_t target = handles.back();
    ASSERT_EQ(*table_walk::job_file_table_byte(target), 7);
    table_walk::place at = table_walk::of_handle(target);
    ASSERT_NE(at.entry, nullptr);
    EXPECT_EQ(at.block, 1);
    EXPECT_EQ(at.slot, 2);
    const uint8_t* e = at.entry;
    EXPECT_EQ(dos::load_le16(e + 0x00), 1);  // handles referring to it
    EXPECT_EQ(e[0x04], 0x21);
    uint16_t info = dos::load_le16(e + 0x05);
    EXPECT_EQ(info & 0x80, 0) << "a file, not a character device";
    EXPECT_EQ(info & 0x3F, 2) << "drive C:";
    EXPECT_NE(info & 0x40, 0) << "not written since it was opened";
    EXPECT_EQ(dos::load_le16(e + 0x0B), 77);
    EXPECT_EQ(dos::load_le16(e + 0x0D), target_time);
    EXPECT_EQ(dos::load_le16(e + 0x0F), target_date);
    EXPECT_EQ(dos::load_le32(e + 0x11), 700u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e + 0x20), 11), "TARGET  DAT");
    EXPECT_EQ(dos::load_le16(e + 0x31), dos::get_current_psp());

    // The four before it are entries 3 to 6: two in the first block, two in the second.
    for (unsigned i = 0; i < 4; ++i) {
        table_walk::place p = table_walk::of_handle(handles[i]);
        EXPECT_EQ(p.block, i < 2 ? 0 : 1);
        ASSERT_NE(p.entry, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.entry + 0x20), 1), std::string(1, char('A' + i)));
        EXPECT_EQ(dos::load_le16(p.entry + 0x0B), 2 + i);
    }
    for (uint16_t h : handles) ASSERT_TRUE(dos::close_file(h));
    for (uint16_t h : handles) EXPECT_EQ(*table_walk::job_file_table_byte(h), 0xFF);
    EXPECT_EQ(dos::load_le16(e + 0x00), 0) << "a closed file's entry is free";
    EXPECT_EQ(*table_walk::job_file_table_byte(19), 0xFF);
}

TEST_P(dos_tables, the_entry_follows_writes_and_reopening) {
    dos::result<uint16_t> made = dos::create_file("C:\\NEW.DAT", 0);
    ASSERT_TRUE(made);
    uint8_t* e = table_walk::of_handle(made.value).entry;
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(dos::load_le32(e + 0x11), 0u);
    EXPECT_EQ(dos::load_le16(e + 0x0B), 0);
    std::string data(3000, 'w');
    ASSERT_EQ(dos::write_file(made.value, data.data(), uint16_t(data.size())).value, 3000);
    EXPECT_EQ(dos::load_le32(e + 0x11), 3000u);
    uint16_t first = dos::load_le16(e + 0x0B);
    EXPECT_GE(first, 2);
    EXPECT_EQ(dos::load_le16(e + 0x05) & 0x40, 0) << "written";
    ASSERT_TRUE(dos::close_file(made.value));
    EXPECT_EQ(*table_walk::job_file_table_byte(made.value), 0xFF);

    dos::result<uint16_t> again = dos::open_file("C:\\NEW.DAT", 0);
    ASSERT_TRUE(again);
    e = table_walk::of_handle(again.value).entry;
    ASSERT_NE(e, nullptr);
    uint16_t stamp_time = (13 << 11) | (45 << 5) | (58 / 2);
    uint16_t stamp_date = ((2024 - 1980) << 9) | (2 << 5) | 29;
    EXPECT_EQ(dos::load_le32(e + 0x11), 3000u);
    EXPECT_EQ(dos::load_le16(e + 0x0B), first);
    EXPECT_EQ(dos::load_le16(e + 0x0D), stamp_time);
    EXPECT_EQ(dos::load_le16(e + 0x0F), stamp_date);
    EXPECT_EQ(e[0x04], 0x20);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e + 0x20), 11), "NEW     DAT");
    ASSERT_TRUE(dos::close_file(again.value));

    // The directory entry on the disk says the same.
    dos::shut_down();
    std::string bytes = file_bytes(image);
    const uint8_t* root = reinterpret_cast<const uint8_t*>(bytes.data()) + size_t(root_start) * 512;
    const uint8_t* entry = nullptr;
    for (int i = 0; i < 224 && !entry; ++i)
        if (std::memcmp(root + i * 32, "NEW     DAT", 11) == 0) entry = root + i * 32;
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(dos::load_le16(entry + 26), first);
    EXPECT_EQ(dos::load_le32(entry + 28), 3000u);
    EXPECT_EQ(dos::load_le16(entry + 22), stamp_time);
    EXPECT_EQ(dos::load_le16(entry + 24), stamp_date);
    run_result fsck = fsck_check(image);
    EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
}

TEST_P(dos_tables, the_standard_handles_lead_to_the_console) {
    uint8_t* console = table_walk::of_handle(0).entry;
    for (uint16_t h = 0; h < 3; ++h) {
        table_walk::place at = table_walk::of_handle(h);
        ASSERT_NE(at.entry, nullptr) << h;
        EXPECT_EQ(at.entry, console) << h;
        EXPECT_NE(dos::load_le16(at.entry + 0x05) & 0x80, 0) << "a character device";
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(at.entry + 0x20), 11), "CON        ") << h;
    }
}

INSTANTIATE_TEST_SUITE_P(versions, dos_tables,
                         ::testing::Values(version_row{3, 30}, version_row{4, 0}, version_row{6, 22}),
                         [](const auto& info) {
                             return "dos_" + std::to_string(info.param.major) + "_" +
                                    std::to_string(info.param.minor);
                         });

}  // namespace
