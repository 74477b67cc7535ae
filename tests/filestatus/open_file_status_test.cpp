// The status of open handles, read from DOS's own tables under the DOS 3
// and DOS 4+ layouts of the system file table.
#include <gtest/gtest.h>

#include <cstring>

#include "filestatus/open_file_status.hpp"
#include "platform/c_runtime.hpp"
#include "platform/dos_services.hpp"
#include "status_fixture.hpp"

namespace {

struct version_row {
    uint8_t major, minor;
};

class handle_status_under : public ::testing::TestWithParam<version_row> {
protected:
    status_machine m;
    void SetUp() override {
        fixture::volume_image v(fixture::floppy_1440k());
        v.add_file(0, "OLD.TXT", "twelve bytes", fixture::attr_archive | fixture::attr_read_only);
        m.add('A', v);
        m.machine.config.major = GetParam().major;
        m.machine.config.minor = GetParam().minor;
        m.boot();
        dos::set_clock({1990, 6, 15, 12, 30, 10});
    }
};

TEST_P(handle_status_under, reports_files_devices_and_refusals) {
    // Five files: the fifth lands in system-file-table entry 7, the third
    // entry of the second block (entries 0-2 are AUX, CON and PRN).
    const char* names[] = {"A:/a.txt", "A:/b.txt", "A:/c.txt", "A:/d.txt", "A:/averylongname.exe"};
    int handles[5];
    for (int i = 0; i < 5; ++i) {
        handles[i] = crt::open(names[i], crt::o_wronly | crt::o_creat | crt::o_trunc, 0777);
        ASSERT_GE(handles[i], 0) << names[i];
    }
    file_status s;
    std::memset(&s, 0xEE, sizeof s);
    ASSERT_EQ(handle_status(int16_t(handles[4]), &s), 0);
    EXPECT_STREQ(s.name, "AVERYLON.EXE");
    EXPECT_EQ(s.mode, 0x81C0);
    EXPECT_EQ(s.inode, 0);
    EXPECT_EQ(s.size, 0u);
    EXPECT_EQ(s.device, 0);
    EXPECT_EQ(s.rdev, 0);
    EXPECT_EQ(s.links, 1);
    EXPECT_EQ(s.block_size, 512);
    EXPECT_EQ(s.attribute, 0x20);
    EXPECT_EQ(s.modification_time, 645478210u);  // 1990-06-15 12:30:10
    EXPECT_EQ(s.extent_count, 0);
    ASSERT_EQ(handle_status(int16_t(handles[0]), &s), 0);
    EXPECT_STREQ(s.name, "A.TXT");
    EXPECT_EQ(s.mode, 0x8180);

    int old = crt::open("A:/OLD.TXT", crt::o_rdonly);
    ASSERT_GE(old, 0);
    ASSERT_EQ(handle_status(int16_t(old), &s), 0);
    EXPECT_EQ(s.mode, 0x8100);  // read-only: no write bit
    EXPECT_EQ(s.size, 12u);
    EXPECT_GE(s.inode, 2);

    for (int16_t console : {0, 1, 2}) {
        ASSERT_EQ(handle_status(console, &s), 0);
        EXPECT_EQ(s.mode, 0x2000);
        EXPECT_EQ(s.device, 100);
        EXPECT_EQ(s.rdev, 100);
        EXPECT_STREQ(s.name, "CON");
    }

    crt::close(handles[1]);
    file_status untouched;
    std::memset(&untouched, 0x5A, sizeof untouched);
    std::memcpy(&s, &untouched, sizeof s);
    struct refused {
        int16_t handle;
        file_status* record;
    } rows[] = {{int16_t(handles[1]), &s}, {20, &s}, {-1, &s}, {int16_t(handles[0]), nullptr}};
    for (const refused& r : rows) EXPECT_EQ(handle_status(r.handle, r.record), -1) << r.handle;
    EXPECT_EQ(std::memcmp(&s, &untouched, sizeof s), 0);
}

INSTANTIATE_TEST_SUITE_P(versions, handle_status_under, ::testing::Values(version_row{3, 30}, version_row{6, 22}),
                         [](const auto& info) { return "dos_" + std::to_string(info.param.major); });

TEST(handle_status, refuses_a_dos_version_past_its_table) {
    status_machine m;
    m.add('A', fixture::volume_image(fixture::floppy_1440k()));
    m.machine.config.major = 10;
    m.machine.config.minor = 0;
    m.boot();
    int handle = crt::open("A:/X", crt::o_wronly | crt::o_creat | crt::o_trunc, 0777);
    ASSERT_GE(handle, 0);
    file_status s;
    EXPECT_EQ(handle_status(int16_t(handle), &s), -1);
}

TEST(from_fcb_name, turns_directory_names_back_into_text) {
    struct row {
        const char* fcb;
        const char* text;
    } rows[] = {
        {"README  TXT", "README.TXT"}, {"NOEXT      ", "NOEXT"}, {"\x05" "BC     D  ", "\xE5" "BC.D"},
        {"AB\0     XYZ", "AB"},       {"12345678ABC", "12345678.ABC"},
    };
    for (const row& r : rows) {
        char text[13];
        from_fcb_name(reinterpret_cast<const uint8_t*>(r.fcb), text);
        EXPECT_STREQ(text, r.text) << r.text;
    }
}

}  // namespace
