// File services on images made by mkfs.fat and filled by mtools: what mtools
// wrote the machine reads, and what the machine writes mtools reads back,
// with fsck.fat clean after every change.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "fixture_image.hpp"
#include "machine_fixture.hpp"
#include "platform/c_runtime.hpp"
#include "platform/dos_services.hpp"

namespace {

struct image_kind {
    const char* name;
    unsigned kilobytes;
    const char* mkfs_options;  // empty: partitioned disk from the fixture builder
};

const image_kind kinds[] = {
    {"floppy_fat12", 1440, "-F 12 -f 2 -r 224 -s 1"},
    {"disk_fat16", 32768, "-F 16"},
    {"partitioned_fat16", 0, ""},
};

struct made_image {
    std::string path;
    int partition = 0;
};

made_image make_image(const temp_dir& dir, const image_kind& kind) {
    if (kind.kilobytes != 0) return {make_fat_image(dir, std::string(kind.name) + ".img", kind.kilobytes, kind.mkfs_options)};
    fixture::volume_image volume(fixture::disk_fat16(20000));
    std::string path = dir.path("partitioned.img");
    volume.write_partitioned(path, 63, 0, 1, {}, 20100);
    return {path, 1};
}

std::string pattern_text(size_t size) {
    std::string text;
    for (size_t i = 0; i < size; ++i) text += char('a' + (i * 7 + i / 13) % 26);
    return text;
}

std::string read_all(const char* path) {
    int handle = crt::open(path, crt::o_rdonly);
    EXPECT_GE(handle, 0) << path << ": " << crt::error_text(errno);
    if (handle < 0) return "";
    std::string text;
    char buffer[700];
    for (;;) {
        dos::result<uint16_t> got = dos::read_file(uint16_t(handle), buffer, sizeof buffer);
        EXPECT_TRUE(got);
        if (!got || got.value == 0) break;
        text.append(buffer, got.value);
    }
    crt::close(handle);
    return text;
}

void write_all(const char* path, const std::string& text) {
    int handle = crt::open(path, crt::o_wronly | crt::o_creat | crt::o_trunc, 0777);
    ASSERT_GE(handle, 0) << path << ": " << crt::error_text(errno);
    for (size_t at = 0; at < text.size(); at += 1000) {
        uint16_t n = uint16_t(std::min<size_t>(1000, text.size() - at));
        dos::result<uint16_t> put = dos::write_file(uint16_t(handle), text.data() + at, n);
        ASSERT_TRUE(put);
        ASSERT_EQ(put.value, n);
    }
    ASSERT_EQ(crt::close(handle), 0);
}

std::set<std::string> listing(const char* pattern, uint16_t mask = 0x16) {
    std::set<std::string> names;
    dos::find_area area;
    dos::set_transfer_area(&area);
    for (dos::status s = dos::find_first(pattern, mask); s; s = dos::find_next())
        names.insert(std::string(area.name) + (area.attribute & 0x10 ? "/" : "") + ":" + std::to_string(area.size));
    return names;
}

// Every FAT copy of an image must hold the same bytes.
void expect_fat_copies_equal(const std::string& path, uint64_t volume_offset = 0) {
    std::string bytes = file_bytes(path).substr(volume_offset);
    auto boot = reinterpret_cast<const uint8_t*>(bytes.data());
    unsigned reserved = boot[0x0E] | boot[0x0F] << 8;
    unsigned copies = boot[0x10];
    unsigned per_fat = (boot[0x16] | boot[0x17] << 8) * 512u;
    for (unsigned c = 1; c < copies; ++c)
        EXPECT_EQ(bytes.compare(reserved * 512u, per_fat, bytes, reserved * 512u + c * per_fat, per_fat), 0)
            << "FAT copy " << c << " differs";
}

class services_on : public ::testing::TestWithParam<image_kind> {
protected:
    temp_dir dir;
    booted_machine machine;
    made_image image;

    void SetUp() override { image = make_image(dir, GetParam()); }
    void boot() {
        dos::drive_config drive;
        drive.image = image.path;
        machine.map('C', drive);
        ASSERT_EQ(machine.boot(), "");
    }
    std::string mt(const std::string& command) { return mtools_ok(image.path, command, image.partition); }
    void expect_clean() {
        dos::shut_down();
        std::string checked = image.path;
        if (image.partition) {
            // fsck.fat reads a volume, not a disk: check the partition's bytes.
            checked = dir.path("volume.img");
            std::string bytes = file_bytes(image.path).substr(63 * 512);
            FILE* out = std::fopen(checked.c_str(), "wb");
            std::fwrite(bytes.data(), 1, bytes.size(), out);
            std::fclose(out);
        }
        run_result fsck = fsck_check(checked);
        EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
        expect_fat_copies_equal(checked);
    }
};

TEST_P(services_on, reads_what_mtools_wrote) {
    std::string content = pattern_text(5000);
    std::string source = dir.path("source.txt");
    FILE* f = std::fopen(source.c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    mt("mmd x:/DIR");
    mt("mmd x:/DIR/SUB");
    mt("mcopy " + shell_quote(source) + " x:/DIR/FILE.TXT");
    boot();
    EXPECT_EQ(read_all("C:\\DIR\\FILE.TXT"), content);
    EXPECT_EQ(read_all("c:/dir/sub/../file.txt"), content);
    EXPECT_EQ(listing("C:/DIR/*.*"), (std::set<std::string>{"./:0", "../:0", "FILE.TXT:5000", "SUB/:0"}));
}

TEST_P(services_on, mtools_reads_what_the_machine_wrote) {
    boot();
    std::string big = pattern_text(40000), small = "hello\r\n";
    ASSERT_EQ(crt::mkdir("C:/TOP"), 0);
    ASSERT_EQ(crt::mkdir("C:\\TOP\\INNER"), 0);
    ASSERT_EQ(crt::mkdir("C:/OTHER"), 0);
    write_all("C:/TOP/BIG.DAT", big);
    write_all("c:/top/inner/small.txt", small);
    write_all("C:/GONE.TXT", "to be deleted");
    ASSERT_TRUE(dos::rename_file("C:/TOP/INNER/SMALL.TXT", "C:/OTHER/MOVED.TXT"));
    ASSERT_TRUE(dos::rename_file("C:/TOP/INNER", "C:/TOP/RENAMED"));
    ASSERT_TRUE(dos::delete_file("C:/GONE.TXT"));
    expect_clean();
    EXPECT_EQ(mt("mtype x:/TOP/BIG.DAT"), big);
    EXPECT_EQ(mt("mtype x:/OTHER/MOVED.TXT"), small);
    std::string tree = mt("mdir -/ -b x:");
    for (const char* name : {"X:/TOP/BIG.DAT", "X:/TOP/RENAMED/", "X:/OTHER/MOVED.TXT"})
        EXPECT_NE(tree.find(name), std::string::npos) << name << " missing from\n" << tree;
    EXPECT_EQ(tree.find("GONE"), std::string::npos) << tree;
    EXPECT_EQ(tree.find("INNER"), std::string::npos) << tree;
}

TEST_P(services_on, deletes_long_name_slots_with_their_entry) {
    mt("mmd x:/D");
    std::string source = dir.path("long.txt");
    FILE* f = std::fopen(source.c_str(), "wb");
    std::fputs("long named", f);
    std::fclose(f);
    mt("mcopy " + shell_quote(source) + " \"x:/D/A long file name.txt\"");
    mt("mcopy " + shell_quote(source) + " \"x:/Another long name.txt\"");
    boot();
    std::set<std::string> names = listing("C:/D/*.*");
    ASSERT_EQ(names.size(), 3u);
    std::string short_name = std::next(names.begin(), 2)->substr(0, std::next(names.begin(), 2)->find(':'));
    ASSERT_TRUE(dos::delete_file(("C:/D/" + short_name).c_str()));
    ASSERT_TRUE(dos::rename_file("C:/ANOTHE~1.TXT", "C:/PLAIN.TXT"));
    expect_clean();
}

INSTANTIATE_TEST_SUITE_P(images, services_on, ::testing::ValuesIn(kinds),
                         [](const auto& info) { return std::string(info.param.name); });

class floppy : public ::testing::Test {
protected:
    temp_dir dir;
    booted_machine machine;
    std::string image;
    void SetUp() override {
        image = make_fat_image(dir, "floppy.img", 1440, "-F 12 -f 2 -r 224 -s 1");
        ASSERT_EQ(machine.boot('A', image), "");
    }
    void expect_clean() {
        dos::shut_down();
        run_result fsck = fsck_check(image);
        EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
    }
};

TEST_F(floppy, names_are_cut_to_8_3_and_upper_cased) {
    write_all("A:/averylongname.text", "x");
    ASSERT_EQ(crt::mkdir("A:/lower"), 0);
    EXPECT_EQ(listing("A:/*.*"), (std::set<std::string>{"AVERYLON.TEX:1", "LOWER/:0"}));
    EXPECT_EQ(read_all("A:/AVERYLON.TEX"), "x");
    struct refused_name {
        const char* path;
    };
    for (refused_name row : {refused_name{"A:/a+b"}, {"A:/a.b.c"}, {"A:/.x"}, {"A:/a*"}, {"A:/x|y"}}) {
        EXPECT_EQ(crt::mkdir(row.path), -1) << row.path;
        EXPECT_EQ(errno, crt::e_inval) << row.path;
        dos::result<uint16_t> created = dos::create_file(row.path, 0);
        EXPECT_EQ(created.error, dos::error_path_not_found) << row.path;
    }
    expect_clean();
}

TEST_F(floppy, device_names_name_devices_in_every_directory) {
    ASSERT_EQ(crt::mkdir("A:/SUB"), 0);
    for (const char* path : {"A:/CON", "A:/SUB/NUL", "A:/AUX.TXT", "A:/SUB/prn.x", "A:/COM4", "A:/LPT1.DAT", "A:/CLOCK$"}) {
        EXPECT_EQ(crt::mkdir(path), -1) << path;
        EXPECT_EQ(errno, crt::e_exist) << path;
        EXPECT_TRUE(dos::get_attributes(path)) << path;
        EXPECT_EQ(dos::delete_file(path).error, dos::error_access_denied) << path;
        EXPECT_EQ(dos::rename_file("A:/SUB", path).error, dos::error_access_denied) << path;
        // Opening or creating gives the device, never a file.
        dos::result<uint16_t> opened = dos::create_file(path, 0);
        ASSERT_TRUE(opened) << path;
        if (std::strncmp(path + std::strlen(path) - 3, "CON", 3) != 0) {
            EXPECT_EQ(dos::write_file(opened.value, "gone", 4).value, 4) << path;
            char buffer[8];
            EXPECT_EQ(dos::read_file(opened.value, buffer, sizeof buffer).value, 0) << path;
        }
        EXPECT_TRUE(dos::close_file(opened.value));
    }
    // The names still do inside a longer name, and in a directory's place the
    // path simply does not exist.
    EXPECT_EQ(crt::mkdir("A:/CONSOLE"), 0);
    EXPECT_EQ(crt::mkdir("A:/NUL/X"), -1);
    EXPECT_EQ(listing("A:/*.*"), (std::set<std::string>{"SUB/:0", "CONSOLE/:0"}));
    expect_clean();
}

TEST_F(floppy, blank_names_and_paths_past_dos_limit_are_refused) {
    for (const char* path : {"A:/ ", "A:/ X", "A:/  .TXT"}) {
        EXPECT_EQ(crt::mkdir(path), -1) << path;
        EXPECT_EQ(errno, crt::e_inval) << path;
        EXPECT_EQ(dos::create_file(path, 0).error, dos::error_path_not_found) << path;
    }
    // 63 characters of directory after "A:\" is the most DOS keeps.
    std::string path = "A:";
    for (int level = 0; level < 7; ++level) {
        path += "/DIRECTRY";
        ASSERT_EQ(crt::mkdir(path.c_str()), 0) << path;
    }
    ASSERT_EQ(path.size() - 3, 62u);
    EXPECT_EQ(crt::mkdir((path + "/X").c_str()), -1);
    EXPECT_EQ(errno, crt::e_nametoolong);
    // A file may still stand in the deepest directory, but no further level.
    write_all((path + "/FILE.TXT").c_str(), "deep");
    EXPECT_EQ(read_all((path + "/FILE.TXT").c_str()), "deep");
    EXPECT_EQ(dos::create_file((path + "/X/FILE.TXT").c_str(), 0).error, dos::error_path_not_found);
    EXPECT_EQ(dos::last_fault(), dos::fault::path_too_long);
    // However long the text, it is refused as a whole, not walked.
    std::string huge = "A:";
    for (int i = 0; i < 5000; ++i) huge += "/DIRECTRY";
    EXPECT_EQ(crt::mkdir(huge.c_str()), -1);
    EXPECT_EQ(errno, crt::e_nametoolong);
    char full[128];
    EXPECT_EQ(crt::fullpath(full, huge.c_str(), sizeof full), nullptr);
    ASSERT_NE(crt::fullpath(full, "A:/directry/./x/../NEW.TXT", sizeof full), nullptr);
    EXPECT_STREQ(full, "A:\\DIRECTRY\\NEW.TXT");
    ASSERT_NE(crt::fullpath(full, "A:/SUB/nul.txt", sizeof full), nullptr);
    EXPECT_STREQ(full, "A:/NUL");
    expect_clean();
}

TEST_F(floppy, moving_a_directory_to_another_parent_is_refused) {
    ASSERT_EQ(crt::mkdir("A:/A"), 0);
    ASSERT_EQ(crt::mkdir("A:/B"), 0);
    dos::status moved = dos::rename_file("A:/A", "A:/B/A");
    EXPECT_EQ(moved.error, dos::error_access_denied);
    EXPECT_TRUE(dos::rename_file("A:/A", "A:/C"));
    EXPECT_EQ(dos::rename_file("A:/C", "A:/B").error, dos::error_access_denied);
    EXPECT_EQ(crt::rename("A:/C", "B:/C"), -1);
    expect_clean();
}

TEST_F(floppy, a_full_subdirectory_grows_by_a_zeroed_cluster) {
    ASSERT_EQ(crt::mkdir("A:/SUB"), 0);
    std::set<std::string> expected{"./:0", "../:0"};
    for (int i = 0; i < 40; ++i) {
        std::string name = "A:/SUB/F" + std::to_string(i);
        write_all(name.c_str(), "");
        expected.insert("F" + std::to_string(i) + ":0");
    }
    EXPECT_EQ(listing("A:/SUB/*.*"), expected);
    expect_clean();
    EXPECT_EQ(mtools_ok(image, "mdir -b x:/SUB").size(), 40 * std::string("x:/SUB/F0\n").size() + 30);
}

TEST_F(floppy, a_full_root_refuses_new_entries) {
    for (int i = 0; i < 224; ++i) {
        std::string name = "A:/D" + std::to_string(i);
        ASSERT_EQ(crt::mkdir(name.c_str()), 0) << name << ": " << crt::error_text(errno);
    }
    EXPECT_EQ(crt::mkdir("A:/ONEMORE"), -1);
    EXPECT_EQ(errno, crt::e_nospc);
    EXPECT_EQ(dos::create_file("A:/FILE", 0).error, dos::error_access_denied);
    EXPECT_EQ(dos::last_fault(), dos::fault::directory_full);
    expect_clean();
}

TEST_F(floppy, a_full_disk_refuses_and_writes_what_fits) {
    int handle = crt::open("A:/FILL", crt::o_wronly | crt::o_creat | crt::o_trunc, 0777);
    ASSERT_GE(handle, 0);
    std::string block(32768, 'z');
    uint32_t written = 0;
    for (;;) {
        dos::result<uint16_t> put = dos::write_file(uint16_t(handle), block.data(), uint16_t(block.size()));
        ASSERT_TRUE(put);
        written += put.value;
        if (put.value < block.size()) break;
    }
    ASSERT_EQ(crt::close(handle), 0);
    EXPECT_EQ(written, 2847u * 512u);  // every data cluster of the floppy
    EXPECT_EQ(crt::mkdir("A:/NOROOM"), -1);
    EXPECT_EQ(errno, crt::e_nospc);
    expect_clean();
}

TEST(current_directories, are_kept_per_drive_and_paths_take_both_separators) {
    temp_dir dir;
    std::string c = make_fat_image(dir, "c.img", 2048, "-F 12");
    std::string d = make_fat_image(dir, "d.img", 2048, "-F 12");
    mtools_ok(c, "mmd x:/CDIR");
    mtools_ok(d, "mmd x:/DDIR");
    mtools_ok(d, "mmd x:/DDIR/DEEP");
    booted_machine machine;
    dos::drive_config cd{c}, dd{d};
    machine.map('C', cd).map('D', dd);
    machine.config.current_directories = "D:\\DDIR;C:\\CDIR";
    ASSERT_EQ(machine.boot(), "");
    EXPECT_EQ(dos::current_drive(), 3);
    char text[64];
    ASSERT_TRUE(dos::get_current_directory(3, text));
    EXPECT_STREQ(text, "CDIR");
    ASSERT_TRUE(dos::get_current_directory(0, text));
    EXPECT_STREQ(text, "DDIR");
    ASSERT_EQ(crt::chdir("DEEP"), 0);
    ASSERT_EQ(crt::chdir("C:.."), 0);
    ASSERT_TRUE(dos::get_current_directory(4, text));
    EXPECT_STREQ(text, "DDIR\\DEEP");
    ASSERT_TRUE(dos::get_current_directory(3, text));
    EXPECT_STREQ(text, "");
    char cwd[80];
    EXPECT_STREQ(crt::getcwd(cwd, sizeof cwd), "D:\\DDIR\\DEEP");
    EXPECT_EQ(crt::getcwd(cwd, 12), nullptr);
    EXPECT_EQ(errno, crt::e_range);
    write_all("x.txt", "relative");
    EXPECT_EQ(read_all("D:/DDIR\\DEEP/X.TXT"), "relative");
    EXPECT_EQ(read_all("D:..\\DEEP\\x.txt"), "relative");
    EXPECT_EQ(dos::get_current_directory(6, text).error, dos::error_invalid_drive);
}

}  // namespace
