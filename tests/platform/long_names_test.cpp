// The long-name driver (INT 21h function 71h) and the C runtime over it, on
// images made by mkfs.fat and filled by mtools: what mtools wrote the driver
// reads, what the driver writes mtools reads back with the names mmd would
// have given, and fsck.fat finds nothing after any change.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "machine_fixture.hpp"
#include "platform/c_runtime.hpp"
#include "platform/code_page.hpp"
#include "platform/dos_services.hpp"
#include "platform/dos/machine.hpp"

namespace {

// mkfs.fat options for FAT12 with two FAT copies, 224 root entries and one 512-byte sector per
// cluster. A subdirectory cluster then holds only 16 entries, so a few files are enough to reach a
// cluster edge.
const char* const floppy = "-F 12 -f 2 -r 224 -s 1";  // one sector per cluster

// Test text is UTF-8; DOS programs hand the machine code-page 437 bytes.
std::string cp(const std::string& utf8) {
    std::string out;
    char32_t missing = 0;
    // A character with no code-page 437 form makes from_utf8 fail. The EXPECT then names the
    // input, and the test goes on with whatever out holds.
    EXPECT_TRUE(dos::code_page::from_utf8(utf8, 437, out, missing)) << utf8;
    return out;
}
std::string utf8(const std::string& bytes) {
    // This is the reverse of cp. Names a search returns are turned back into UTF-8 so they compare
    // with the test's literals.
    std::string out;
    dos::code_page::to_utf8(bytes, 437, out);
    return out;
}

// mtools on the image as drive x:, reading short names in code page 437 as the
// machine does.
std::string mtools_437(const std::string& image, const std::string& command) {
    // Each call writes its own mtoolsrc in a fresh temporary directory, mapping drive x: to the
    // image. MTOOLS_SKIP_CHECK skips mtools' geometry checks, and the UTF-8 locale makes its
    // output match the test's text.
    temp_dir dir;
    std::string rc = dir.path("mtoolsrc");
    std::ofstream(rc) << "drive x: file=\"" << image << "\" codepage=437\n";
    run_result r = run_shell(command, {{"MTOOLSRC", rc}, {"MTOOLS_SKIP_CHECK", "1"}, {"LC_ALL", "C.UTF-8"}});
    // A failing command fails the test, but its output is still returned to the caller.
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
    return r.out;
}

// The whole "x:" path is quoted, so a name with blanks or commas reaches mmd as one argument.
void mmd(const std::string& image, const std::string& path) { mtools_437(image, "mmd " + shell_quote("x:" + path)); }

void mcopy(const std::string& image, const std::string& path, const std::string& content = "text") {
    // The content goes through a temporary file that mcopy copies onto the image. An empty content
    // makes a zero-length file.
    temp_dir dir;
    std::string source = dir.path("source");
    std::ofstream(source, std::ios::binary) << content;
    mtools_437(image, "mcopy " + shell_quote(source) + " " + shell_quote("x:" + path));
}

// "SHORT.EXT|Long name" for each entry of a directory, as `mdir -a` shows it
// (short names in lower case where their case bits say so).
std::vector<std::string> mdir_names(const std::string& image, const std::string& directory) {
    std::vector<std::string> names;
    std::string text = mtools_437(image, "mdir -a " + shell_quote("x:" + directory));
    size_t start = 0;
    // The listing is cut into lines. The last line need not end in a newline, because stop falls
    // back to the text's end.
    while (start < text.size()) {
        size_t stop = text.find('\n', start);
        if (stop == std::string::npos) stop = text.size();
        std::string line = text.substr(start, stop - start);
        start = stop + 1;
        // The date "YYYY-MM-DD" marks an entry line.
        size_t date = std::string::npos;
        // The loop looks for the first place with digits at i and i+9, dashes at i+4 and i+7, and
        // a blank just before i. Header and summary lines have no such place and are skipped by
        // the continue below.
        for (size_t i = 0; i + 10 <= line.size() && date == std::string::npos; ++i)
            if (line[i + 4] == '-' && line[i + 7] == '-' && std::isdigit(uint8_t(line[i])) &&
                std::isdigit(uint8_t(line[i + 9])) && i > 0 && line[i - 1] == ' ')
                date = i;
        if (date == std::string::npos) continue;
        std::vector<std::string> words;
        // The text before the date splits on blanks into the base name, an extension when there is
        // one, and the size or directory marker. So exactly three words mean the name has an
        // extension.
        for (size_t i = 0; i < date;) {
            while (i < date && line[i] == ' ') ++i;
            size_t j = i;
            while (j < date && line[j] != ' ') ++j;
            if (j > i) words.push_back(line.substr(i, j - i));
            i = j;
        }
        // A line with words README, TXT and a size gives README.TXT. A directory line with two
        // words gives a bare base name with no dot.
        std::string short_name = words[0] + (words.size() == 3 ? "." + words[1] : "");
        // The time is the first word after the ten date characters. A long name, if any, follows
        // the time after a gap of two blanks; a line without that gap gives an empty long name.
        size_t time = line.find_first_not_of(' ', date + 10);
        size_t after = line.find(' ', time);
        std::string long_name = after != std::string::npos && line.compare(after, 2, "  ") == 0 ? line.substr(after + 2) : "";
        names.push_back(short_name + "|" + long_name);
    }
    return names;
}

// fsck.fat -n: a clean image gives the header and the count line only.
void expect_fsck_clean(const std::string& image) {
    // A clean fsck.fat run prints exactly two lines. Any warning or repair note adds a line and
    // fails the count, even when the status is 0.
    run_result r = fsck_check(image);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string all = r.out + r.err;
    size_t lines = 0;
    for (char c : all) lines += c == '\n';
    EXPECT_EQ(lines, 2u) << all;
    EXPECT_NE(all.find(" files, "), std::string::npos) << all;
}

void expect_fat_copies_equal(const std::string& image) {
    std::string bytes = file_bytes(image);
    auto boot = reinterpret_cast<const uint8_t*>(bytes.data());
    // These are boot-sector fields, all little-endian: reserved sectors at 0x0E, FAT count at 0x10
    // and sectors per FAT at 0x16. Together they locate each FAT copy.
    unsigned reserved = boot[0x0E] | boot[0x0F] << 8;
    unsigned per_fat = (boot[0x16] | boot[0x17] << 8) * 512u;
    // Every copy from the second on is compared byte for byte with the first. A FAT change written
    // to only one copy fails here.
    for (unsigned c = 1; c < boot[0x10]; ++c)
        EXPECT_EQ(bytes.compare(reserved * 512u, per_fat, bytes, reserved * 512u + c * per_fat, per_fat), 0);
}

// "long|short" of every entry a long search finds, in directory order; the
// search's error when the first call fails.
std::vector<std::string> found(const std::string& pattern, uint8_t allowed = 0x16, uint8_t required = 0,
                               uint16_t* error = nullptr) {
    std::vector<std::string> names;
    dos::long_find_data data;
    // The default mask 0x16 admits hidden, system and directory entries, and the argument 1 asks
    // for DOS-format times. The first call's error is stored before the success check, so a caller
    // sees it even when nothing is found.
    dos::result<uint16_t> first = dos::long_find_first(pattern.c_str(), allowed, required, 1, &data);
    if (error) *error = first.error;
    if (!first) return names;
    // The long name comes first, then the short one. The short side is empty for an entry whose
    // only name is its short one, as the "readme.txt|" and ".|" expectations show.
    do names.push_back(utf8(data.long_name) + "|" + utf8(data.short_name));
    while (dos::long_find_next(first.value, 1, &data));
    // The handle is closed only after long_find_next has failed, and the close itself must
    // succeed.
    EXPECT_TRUE(dos::long_find_close(first.value));
    return names;
}

class long_names : public ::testing::Test {
protected:
    // dir holds the images, and image is the path of the one under test. image is set by make, so
    // each test calls make before anything reads it.
    temp_dir dir;
    booted_machine machine;
    std::string image;

    void make(const std::string& options = floppy, unsigned kilobytes = 1440) {
        // Each call builds a fresh image with mkfs.fat, by default a 1440 KB floppy in the floppy
        // layout.
        image = make_fat_image(dir, "lfn.img", kilobytes, options);
    }
    void boot(const std::string& cwd = "") {
        // The long-name driver is switched on before the boot. A non-empty string from boot is an
        // error, and ASSERT ends the test on it.
        machine.config.long_names = true;
        ASSERT_EQ(machine.boot('C', image, cwd), "");
    }
    // Ends the run, then checks the image with the peer tools.
    void expect_clean() {
        // The run is ended first, so fsck.fat and the FAT comparison see the image only after the
        // machine is done with it.
        dos::shut_down();
        expect_fsck_clean(image);
        expect_fat_copies_equal(image);
    }
};

TEST_F(long_names, without_the_driver_every_service_answers_7100_and_the_c_runtime_stays_classic) {
    make();
    mmd(image, "/My Documents");
    // This boots without setting config.long_names, unlike the fixture's boot, so the driver is
    // not loaded.
    ASSERT_EQ(machine.boot('C', image), "");
    char buffer[dos::long_path_size];
    char name[8];
    dos::long_find_data data;
    // The list makes one call to each function-71h service. Each must answer 7100h with the fault
    // not_supported, whatever its arguments.
    const std::vector<std::function<uint16_t()>> services = {
        [] { return dos::long_make_directory("C:/New Folder").error; },
        [] { return dos::long_remove_directory("C:/My Documents").error; },
        [] { return dos::long_change_directory("C:/My Documents").error; },
        [] { return dos::long_delete_file("C:/x.txt").error; },
        [] { return dos::long_get_attributes("C:/My Documents").error; },
        [] { return dos::long_set_attributes("C:/My Documents", 0).error; },
        [&] { return dos::long_get_current_directory(0, buffer).error; },
        [&] { return dos::long_find_first("C:/*", 0x16, 0, 1, &data).error; },
        [&] { return dos::long_find_next(1, 1, &data).error; },
        [] { return dos::long_find_close(1).error; },
        [] { return dos::long_rename("C:/My Documents", "C:/Other").error; },
        [&] { return dos::long_true_name("C:/My Documents", dos::path_form::long_form, buffer).error; },
        [] { return dos::long_create_open("C:/New file.txt", 2, 0, 0x10).error; },
        [&] { return dos::long_volume_information("C:\\", name, sizeof name).error; },
    };
    for (size_t i = 0; i < services.size(); ++i) {
        // The index in the message tells which service in the list failed.
        EXPECT_EQ(services[i](), dos::error_lfn_not_loaded) << "service " << i;
        EXPECT_EQ(dos::last_fault(), dos::fault::not_supported) << "service " << i;
    }
    // The C runtime cuts and upper-cases as DOS 6.22 does.
    ASSERT_EQ(crt::mkdir("C:/averylongname"), 0);
    // "lowercase.text" becomes LOWERCAS.TEX: the base is cut to eight characters, the extension to
    // three, and all is upper-cased.
    int handle = crt::open("C:/lowercase.text", crt::o_wronly | crt::o_creat, 0777);
    ASSERT_GE(handle, 0);
    crt::close(handle);
    char cwd[80];
    // The alias that mtools made reaches the directory. Without the driver, the long spelling is
    // not resolved, hence the -1 on the next chdir.
    ASSERT_EQ(crt::chdir("C:/MYDOCU~1"), 0);
    EXPECT_STREQ(crt::getcwd(cwd, sizeof cwd), "C:\\MYDOCU~1");
    EXPECT_EQ(crt::chdir("C:/My Documents"), -1);
    expect_clean();
    // mdir_names lists short name first. Only the directory mtools made has a long name; the two
    // made by the machine carry short names alone.
    EXPECT_EQ(mdir_names(image, "/"), (std::vector<std::string>{"MYDOCU~1|My Documents", "AVERYLON|", "LOWERCAS.TEX|"}));
}

// What mtools wrote, read through the driver: both names, every pattern form,
// slots that cross a sector and a cluster boundary.
TEST_F(long_names, find_reads_what_mtools_wrote) {
    make();
    const std::string hundred =
        "A file name of more than one hundred characters, written by mtools in many slots, read back whole.txt";
    // Above 100 characters, the name spans at least eight 13-character slots.
    ASSERT_GT(hundred.size(), 100u);
    mmd(image, "/My Documents");
    mmd(image, "/Letters 2026");
    mcopy(image, "/readme.txt");
    for (int n = 1; n <= 5; ++n) mcopy(image, "/Long file name " + std::to_string(n) + ".txt");
    mcopy(image, "/" + hundred);
    // The accented letters exercise code-page 437 conversion in both names.
    mcopy(image, "/My Documents/Résumé final.txt");
    // 13 short names after "." and "..", then a name whose three slots run
    // from the directory's first cluster into its second.
    mmd(image, "/Cross");
    // These 13 files, with "." and "..", take 15 of the 16 entries in the directory's first
    // one-sector cluster.
    for (int n = 1; n <= 13; ++n) mcopy(image, "/Cross/F" + std::to_string(n));
    mcopy(image, "/Cross/A name across the boundary.txt");
    mcopy(image, "/Cross/Last one.txt");
    boot();

    // The expected pairs are listed in directory order, long name first as found returns them.
    const std::vector<std::string> root = {"My Documents|MYDOCU~1",
                                           "Letters 2026|LETTER~1",
                                           "readme.txt|",
                                           "Long file name 1.txt|LONGFI~1.TXT",
                                           "Long file name 2.txt|LONGFI~2.TXT",
                                           "Long file name 3.txt|LONGFI~3.TXT",
                                           "Long file name 4.txt|LONGFI~4.TXT",
                                           "Long file name 5.txt|LONGFI~5.TXT",
                                           hundred + "|AFILEN~1.TXT",
                                           "Cross|CROSS"};
    struct row {
        std::string pattern;
        std::vector<std::string> names;  // indexes into `root` by text
    };
    const std::vector<row> rows = {
        {"C:\\*", root},
        {"C:/*.*", root},
        {"c:\\*.TXT", {root[2], root[3], root[4], root[5], root[6], root[7], root[8]}},
        {"C:/long*", {root[3], root[4], root[5], root[6], root[7]}},
        {"C:/*~3*", {root[5]}},  // the short name matches too
        {"C:/Long file name ?.txt", {root[3], root[4], root[5], root[6], root[7]}},
        {"C:/*.", {root[0], root[1], root[9]}},  // names without a dot
        {"C:/readme.tx?", {root[2]}},
        {"C:/readme.txt?", {root[2]}},  // '?' at the end matches nothing as well
        {"C:/MY DOCUMENTS", {root[0]}},
        {"C:/mydocu~1", {root[0]}},
        {"C:/my documents/*", {".|", "..|", "Résumé final.txt|RÉSUMÉ~1.TXT"}},
        {"C:/MYDOCU~1/r?sum?*", {"Résumé final.txt|RÉSUMÉ~1.TXT"}},
    };
    // Patterns go through cp because some rows hold é.
    for (const row& r : rows) EXPECT_EQ(found(cp(r.pattern)), r.names) << r.pattern;
    // Attribute masks: directories only when allowed, and when required only they.
    EXPECT_EQ(found("C:/*", 0x00).size(), 7u);
    // When 0x10 is also required, only directories pass the search.
    EXPECT_EQ(found("C:/*", 0x10, 0x10), (std::vector<std::string>{root[0], root[1], root[9]}));

    std::vector<std::string> cross = found("C:/Cross/*");
    // The 17 entries are ".", "..", F1 to F13 and the two long names. The boundary name sits at
    // index 15.
    ASSERT_EQ(cross.size(), 17u);
    EXPECT_EQ(cross[15], "A name across the boundary.txt|ANAMEA~1.TXT");
    EXPECT_EQ(cross[16], "Last one.txt|LASTON~1.TXT");

    uint16_t error = 0;
    // A wildcard with no match gives no-more-files. A plain name with no match gives
    // file-not-found, and a missing directory gives path-not-found.
    EXPECT_TRUE(found("C:/nothing*", 0x16, 0, &error).empty());
    EXPECT_EQ(error, dos::error_no_more_files);
    EXPECT_TRUE(found("C:/nothing.txt", 0x16, 0, &error).empty());
    EXPECT_EQ(error, dos::error_file_not_found);
    EXPECT_TRUE(found("C:/No such folder/*", 0x16, 0, &error).empty());
    EXPECT_EQ(error, dos::error_path_not_found);

    // The entry across the boundary goes with all its slots.
    ASSERT_TRUE(dos::long_delete_file("C:/cross/a name across the boundary.txt"));
    EXPECT_EQ(found("C:/Cross/*").size(), 16u);
    expect_clean();
    std::vector<std::string> left = mdir_names(image, "/Cross");
    // mdir_names puts the short name first, unlike found. Its last entry must still be the file
    // after the deleted one.
    EXPECT_EQ(left.back(), "LASTON~1.TXT|Last one.txt");
}

// Every name the driver makes is the name mmd would make for the same work
// in the same directory.
TEST_F(long_names, makes_the_names_mtools_makes) {
    struct made {
        const char* name;  // UTF-8; the machine is handed code-page bytes
        bool directory;
    };
    // 120 characters need ten 13-character slots, since ten slots hold up to 130.
    const std::string long_120 = "Chapter one - in which a name of one hundred and twenty characters needs "
                                 "ten slots and more to be kept.doc";
    // 255 characters is the longest allowed name and takes 20 slots.
    const std::string longest(255, 'n');
    // The list covers numbered-alias collisions, characters a short name cannot hold (plus, comma,
    // blank), a leading dot, accented letters, doubled blanks, and 8.3 names that differ only in
    // case.
    const std::vector<made> names = {
        {"My Documents", true},        {"My Documents 2", true},    {"Letters 2026", true},
        {"a.b.c", true},               {"readme.txt", false},       {"ReadMe.md", false},
        {"UPPER.txt", false},          {"lower.TXT", true},         {"mIxEd", true},
        {"Résumé final.txt", false},   {".hidden", false},          {"a+b.txt", false},
        {"Long file name 1.txt", false}, {"Long file name 2.txt", false}, {"Long file name 3.txt", false},
        {"name with  two spaces", true}, {"ÉCOLE", true},
        {"école.doc", false},          {"12345678.1234", false},    {"New, better name.txt", false},
        {long_120.c_str(), false},     {longest.c_str(), true},
    };
    make();
    // The twin image gets the same names in the same order from mtools. Its listing is the
    // reference for the driver's own.
    std::string twin = make_fat_image(dir, "twin.img", 1440, floppy);
    for (const made& m : names) {
        if (m.directory)
            mmd(twin, std::string("/") + m.name);
        else
            mcopy(twin, std::string("/") + m.name, "");
    }
    boot();
    for (const made& m : names) {
        std::string path = cp(std::string("C:/") + m.name);
        if (m.directory) {
            EXPECT_TRUE(dos::long_make_directory(path.c_str())) << m.name;
        } else {
            // Mode 2 is read/write and action 0x10 creates only when the name is absent, so every
            // file here must report created.
            dos::result<dos::opened_file> opened = dos::long_create_open(path.c_str(), 2, 0, 0x10);
            ASSERT_TRUE(opened) << m.name;
            EXPECT_EQ(opened.value.action, dos::action_taken::created);
            EXPECT_TRUE(dos::close_file(opened.value.handle));
        }
    }
    expect_clean();
    std::vector<std::string> ours = mdir_names(image, "/");
    // The whole listings must be equal: short names, case bits and long names alike.
    EXPECT_EQ(ours, mdir_names(twin, "/"));
    ASSERT_EQ(ours.size(), names.size());
    // The everyday cases, spelled out.
    EXPECT_EQ(ours[0], "MYDOCU~1|My Documents");
    EXPECT_EQ(ours[2], "LETTER~1|Letters 2026");
    // Only the last dot of "a.b.c" gives the extension. The other dot is dropped, so the alias
    // needs ~1.
    EXPECT_EQ(ours[3], "AB~1.C|a.b.c");
    // An all-lower 8.3 name is kept as a short entry with lower-case bits and no slot.
    EXPECT_EQ(ours[4], "readme.txt|");
    // Mixed case cannot be shown by case bits, so it gets a long entry. Its alias is plain
    // README.MD because that name was free.
    EXPECT_EQ(ours[5], "README.MD|ReadMe.md");
}

TEST_F(long_names, a_name_that_exists_in_any_spelling_is_refused_and_nothing_is_written) {
    make();
    mmd(image, "/My Documents");
    mcopy(image, "/readme.txt");
    mcopy(image, "/other.txt");
    boot();
    // Each spelling names an existing entry: case is ignored, trailing dots and blanks are
    // dropped, and an alias counts as a name.
    const char* const taken[] = {"MY DOCUMENTS", "my documents.", "My Documents  ", "mydocu~1",
                                 "README.TXT",   "ReadMe.txt",    "readme.txt...", "MYDOCU~1."};
    // The bytes before the loop are compared at the end, so no refusal may write to the image.
    std::string before = file_bytes(image);
    for (const char* name : taken) {
        std::string path = std::string("C:/") + name;
        // The service reports access denied with the fault exists, and the C runtime reports
        // EEXIST for both mkdir and rename.
        EXPECT_EQ(dos::long_make_directory(path.c_str()).error, dos::error_access_denied) << name;
        EXPECT_EQ(dos::last_fault(), dos::fault::exists) << name;
        EXPECT_EQ(crt::mkdir(path.c_str()), -1) << name;
        EXPECT_EQ(errno, crt::e_exist) << name;
        EXPECT_EQ(dos::long_rename("C:/other.txt", path.c_str()).error, dos::error_access_denied) << name;
        EXPECT_EQ(dos::last_fault(), dos::fault::exists) << name;
        EXPECT_EQ(crt::rename("C:/OTHER.TXT", path.c_str()), -1) << name;
        EXPECT_EQ(errno, crt::e_exist) << name;
    }
    // Creating a file that is there: only when asked to open or replace it.
    EXPECT_EQ(dos::long_create_open("C:/README.TXT", 2, 0, 0x10).error, 0x50);
    EXPECT_EQ(crt::open("C:/Readme.Txt", crt::o_wronly | crt::o_creat | crt::o_excl, 0777), -1);
    EXPECT_EQ(errno, crt::e_exist);
    // Opening a directory for writing gives EACCES, not EEXIST.
    EXPECT_EQ(crt::open("C:/My Documents", crt::o_wronly | crt::o_creat, 0777), -1);
    EXPECT_EQ(errno, crt::e_acces);
    EXPECT_EQ(file_bytes(image), before);
    // Mode 0 is read-only, and action 0x11 opens the file if it exists. The image stays byte for
    // byte the same, so opening writes nothing.
    dos::result<dos::opened_file> opened = dos::long_create_open("C:/README.TXT", 0, 0, 0x11);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened.value.action, dos::action_taken::opened);
    EXPECT_TRUE(dos::close_file(opened.value.handle));
    expect_clean();
    EXPECT_EQ(file_bytes(image), before);
}

TEST_F(long_names, names_vfat_refuses_and_names_too_long_are_refused_and_nothing_is_written) {
    make();
    mmd(image, "/Deep");
    boot();
    struct row {
        std::string path;
        dos::fault why;
        int number;  // errno of the C runtime
    };
    // The rows hold characters that long names may not contain, a tab, a leading blank, and names
    // made only of dots and blanks. The last two break the 255-unit name limit and the
    // 259-character path limit.
    const std::vector<row> rows = {
        {"C:/a*b", dos::fault::invalid_name, crt::e_inval},
        {"C:/a?", dos::fault::invalid_name, crt::e_inval},
        {"C:/a|b", dos::fault::invalid_name, crt::e_inval},
        {"C:/a<b>", dos::fault::invalid_name, crt::e_inval},
        {"C:/say \"hi\"", dos::fault::invalid_name, crt::e_inval},
        {"C:/Deep/tab\there", dos::fault::invalid_name, crt::e_inval},
        {"C:/ leading blank", dos::fault::invalid_name, crt::e_inval},
        {"C:/...", dos::fault::invalid_name, crt::e_inval},
        {"C:/Deep/ . ", dos::fault::invalid_name, crt::e_inval},
        {"C:/" + std::string(256, 'n'), dos::fault::path_too_long, crt::e_nametoolong},
        {"C:/Deep/" + std::string(252, 'n'), dos::fault::path_too_long, crt::e_nametoolong},  // 260 in all
    };
    std::string before = file_bytes(image);
    for (const row& r : rows) {
        const char* path = r.path.c_str();
        // Only the first 40 characters go into the trace, which keeps the long rows readable.
        SCOPED_TRACE(r.path.substr(0, 40));
        // Every service answers path-not-found, while last_fault keeps the cause. The C runtime
        // turns that cause into the errno in the row.
        EXPECT_EQ(dos::long_make_directory(path).error, dos::error_path_not_found);
        EXPECT_EQ(dos::last_fault(), r.why);
        EXPECT_EQ(dos::long_create_open(path, 2, 0, 0x12).error, dos::error_path_not_found);
        // Renaming onto a bad name is refused the same way.
        EXPECT_EQ(dos::long_rename("C:/Deep", path).error, dos::error_path_not_found);
        EXPECT_EQ(crt::mkdir(path), -1);
        EXPECT_EQ(errno, r.number);
        EXPECT_EQ(crt::open(path, crt::o_wronly | crt::o_creat, 0777), -1);
        EXPECT_EQ(errno, r.number);
    }
    EXPECT_EQ(file_bytes(image), before);
    // The limits themselves are names: 255 units, 259 characters.
    EXPECT_TRUE(dos::long_make_directory(("C:/Deep/" + std::string(251, 'n')).c_str()));
    EXPECT_TRUE(dos::long_make_directory(("C:/" + std::string(255, 'm')).c_str()));
    char full[dos::long_path_size];
    EXPECT_TRUE(dos::long_true_name(("C:/Deep/" + std::string(251, 'n')).c_str(), dos::path_form::long_form, full));
    // The long form of the deepest path keeps all 259 characters.
    EXPECT_EQ(std::strlen(full), 259u);
    expect_clean();
}

TEST_F(long_names, a_subdirectory_grows_by_zeroed_clusters_for_the_slots) {
    make();
    boot();
    // 13 short names after "." and "..": one entry is left in the first
    // cluster, so the run of a name in two slots begins there and ends in a
    // new cluster.
    ASSERT_TRUE(dos::long_make_directory("C:/Grow"));
    std::vector<std::string> expected = {".|", "..|"};
    for (int n = 1; n <= 13; ++n) {
        std::string name = "F" + std::to_string(n);
        ASSERT_EQ(crt::close(crt::open(("C:/Grow/" + name).c_str(), crt::o_wronly | crt::o_creat, 0777)), 0);
        expected.push_back(name + "|");
    }
    // 25 characters need two slots, and with the short entry that is three entries. One goes in
    // the first cluster's last free entry and two in a new cluster.
    ASSERT_TRUE(dos::long_make_directory("C:/Grow/A long name, two clusters"));
    expected.push_back("A long name, two clusters|ALONGN~1");
    // A full cluster, then a name in 20 slots: 21 entries, two new clusters.
    ASSERT_TRUE(dos::long_make_directory("C:/Full"));
    for (int n = 1; n <= 14; ++n) ASSERT_TRUE(dos::long_make_directory(("C:/Full/D" + std::to_string(n)).c_str()));
    // 251 characters need 20 slots, and with the short entry that makes 21. That is more than one
    // 16-entry cluster can hold, so two new clusters are needed.
    std::string longest(251, 'z');  // and "C:/Full/": 259 characters
    // Mode 1 is write-only, and action 0x10 creates the file only when it is absent.
    dos::result<dos::opened_file> opened = dos::long_create_open(("C:/Full/" + longest).c_str(), 1, 0, 0x10);
    ASSERT_TRUE(opened);
    ASSERT_EQ(dos::write_file(opened.value.handle, "data", 4).value, 4);
    ASSERT_TRUE(dos::close_file(opened.value.handle));
    // "after" must land among the 11 entries left free in the second new cluster (32 minus 21).
    ASSERT_TRUE(dos::long_make_directory("C:/Full/after"));

    EXPECT_EQ(found("C:/Grow/*"), expected);
    std::vector<std::string> full = found("C:/Full/*");
    // The count is 2 dot entries, 14 directories, the long name and "after": 18.
    ASSERT_EQ(full.size(), 18u);
    EXPECT_EQ(full[16], longest + "|ZZZZZZ~1");
    EXPECT_EQ(full[17], "after|");
    expect_clean();
    std::vector<std::string> listed = mdir_names(image, "/Grow");
    EXPECT_EQ(listed.back(), "ALONGN~1|A long name, two clusters");
    listed = mdir_names(image, "/Full");
    ASSERT_EQ(listed.size(), 18u);
    EXPECT_EQ(listed[16], "ZZZZZZ~1|" + longest);
    EXPECT_EQ(listed[17], "after|");
    // mtools reads the four written bytes back under the long name.
    EXPECT_EQ(mtools_437(image, "mtype " + shell_quote("x:/Full/" + longest)), "data");
}

// Cut after every sector write of a make-directory whose slots grow the
// directory: the new name is either not there or there whole, and no
// cluster reaches the directory before it is zeroed.
TEST_F(long_names, a_power_cut_never_shows_a_short_entry_without_its_slots_or_an_unzeroed_cluster) {
    make();
    mmd(image, "/Grow");
    // The first cluster ends in a deleted entry, not the end mark, so a
    // directory scan goes on into whatever cluster follows.
    for (int n = 1; n <= 14; ++n) mcopy(image, "/Grow/F" + std::to_string(n));
    mtools_437(image, "mdel x:/Grow/F14");
    // Free data sectors hold old bytes that read as entries if ever reached.
    std::string base = file_bytes(image);
    auto boot_sector = reinterpret_cast<const uint8_t*>(base.data());
    // The data area starts after the reserved sectors, every FAT copy and the root directory. The
    // root takes its entry count times 32 bytes, rounded up to whole 512-byte sectors.
    unsigned data_start = (boot_sector[0x0E] | boot_sector[0x0F] << 8) +
                          boot_sector[0x10] * (boot_sector[0x16] | boot_sector[0x17] << 8) +
                          ((boot_sector[0x11] | boot_sector[0x12] << 8) * 32 + 511) / 512;
    // Every all-zero data sector is filled with 'G'. A cluster linked into the directory without
    // zeroing would then show entries of that byte.
    for (size_t at = size_t(data_start) * 512; at < base.size(); at += 512)
        if (base.compare(at, 512, std::string(512, '\0')) == 0) base.replace(at, 512, std::string(512, 'G'));
    const std::vector<std::string> before = {".|", "..|", "F1|", "F2|", "F3|", "F4|", "F5|", "F6|", "F7|", "F8|",
                                             "F9|", "F10|", "F11|", "F12|", "F13|"};
    std::vector<std::string> after = before;
    after.push_back("ALONGN~1|A long name, two clusters");
    // Each run starts from the same prepared bytes, and keep_writes sets how many writes reach the
    // image. The counts in epochs_written are summed into the run's total writes.
    auto run = [&](int64_t keep) {
        std::ofstream(image, std::ios::binary | std::ios::trunc) << base;
        machine.config.faults.keep_writes = keep;
        boot();
        EXPECT_TRUE(dos::long_make_directory("C:/Grow/A long name, two clusters"));
        dos::shut_down();
        uint64_t written = 0;
        for (uint32_t n : dos::epochs_written()) written += n;
        return written;
    };
    // With -1, the run must show the whole new name and pass fsck. Its write count then bounds the
    // loop.
    uint64_t writes = run(-1);
    EXPECT_EQ(mdir_names(image, "/Grow"), after);
    expect_fsck_clean(image);
    ASSERT_GE(writes, 6u);
    // Every cut, from no writes kept to all but the last, must leave the listing exactly as before
    // or exactly as after. A short entry without its slots, or stray 'G' entries, would match
    // neither.
    for (int64_t keep = 0; keep < int64_t(writes); ++keep) {
        run(keep);
        std::vector<std::string> names = mdir_names(image, "/Grow");
        EXPECT_TRUE(names == before || names == after) << "kept " << keep << " of " << writes << " writes";
    }
}

TEST_F(long_names, a_full_root_refuses_a_name_whose_slots_do_not_fit) {
    // With -r 16, the whole root is one sector.
    make("-F 12 -f 2 -r 16 -s 1");  // one sector of root: 16 entries
    // Each of the 14 short directory names takes one entry, leaving two free.
    for (int n = 1; n <= 14; ++n) mmd(image, "/D" + std::to_string(n));
    boot();
    std::string before = file_bytes(image);
    // Two entries are free: a name in two slots needs three.
    EXPECT_EQ(dos::long_make_directory("C:/A rather long name").error, dos::error_access_denied);
    EXPECT_EQ(dos::last_fault(), dos::fault::directory_full);
    // The C runtime turns directory_full into ENOSPC.
    EXPECT_EQ(crt::open("C:/A rather long name.txt", crt::o_wronly | crt::o_creat, 0777), -1);
    EXPECT_EQ(errno, crt::e_nospc);
    EXPECT_EQ(file_bytes(image), before);
    // One slot and its entry fit exactly; then nothing more does.
    ASSERT_TRUE(dos::long_make_directory("C:/Mixed"));
    EXPECT_EQ(crt::mkdir("C:/x"), -1);
    EXPECT_EQ(errno, crt::e_nospc);
    // Two neighbours deleted make a run for one slot and its entry.
    ASSERT_TRUE(dos::long_remove_directory("C:/D4"));
    ASSERT_TRUE(dos::long_remove_directory("C:/d5"));
    ASSERT_TRUE(dos::long_make_directory("C:/Sixth"));
    expect_clean();
    std::vector<std::string> names = mdir_names(image, "/");
    // The count stays at 14, since two entries were removed and two added. SIXTH fills the space
    // after D1 to D3, and MIXED stays last.
    ASSERT_EQ(names.size(), 14u);
    EXPECT_EQ(names[3], "SIXTH|Sixth");
    EXPECT_EQ(names[13], "MIXED|Mixed");
}

TEST_F(long_names, rename_delete_and_remove_keep_slots_whole) {
    make();
    mmd(image, "/My Documents");
    mmd(image, "/Letters 2026");
    mcopy(image, "/My Documents/Résumé final.txt");
    mcopy(image, "/Old name.txt");
    mcopy(image, "/readme.txt");
    boot();
    // The source name is found whatever its case.
    ASSERT_TRUE(dos::long_rename("C:/old NAME.txt", "C:/New, better name.txt"));
    // The listing at the end shows the result is README.TXT with no long name left.
    ASSERT_TRUE(dos::long_rename("C:/readme.txt", "C:/README.TXT"));  // a new spelling of its own name
    // NEW_BE~1.TXT is the alias the driver gave "New, better name.txt", with the comma turned into
    // '_'. The file moves to another directory under a new long name.
    ASSERT_TRUE(dos::long_rename("C:/NEW_BE~1.TXT", "C:/my documents/Moved here.txt"));
    // The old alias is still held while the new entry is written.
    ASSERT_TRUE(dos::long_rename("C:/Letters 2026", "C:/Letters 2027"));
    // Moving a directory into another directory is refused with access denied.
    EXPECT_EQ(dos::long_rename("C:/Letters 2027", "C:/My Documents/Letters").error, dos::error_access_denied);
    // A rename to another drive gives path-not-found, with the fault invalid_drive.
    EXPECT_EQ(dos::long_rename("C:/README.TXT", "D:/x").error, dos::error_path_not_found);
    EXPECT_EQ(dos::last_fault(), dos::fault::invalid_drive);
    // cp turns the accented capitals into code-page bytes, and the file is still found by this
    // upper-case spelling.
    ASSERT_TRUE(dos::long_delete_file(cp("C:/my documents/RÉSUMÉ FINAL.TXT").c_str()));
    EXPECT_EQ(dos::long_remove_directory("C:/My Documents").error, dos::error_access_denied);
    EXPECT_EQ(dos::last_fault(), dos::fault::directory_not_empty);
    EXPECT_EQ(crt::rmdir("C:/My Documents"), -1);
    EXPECT_EQ(errno, crt::e_notempty);
    // The renamed directory got the alias LETTER~2, because ~1 was still held while its new entry
    // was written. That alias removes it.
    ASSERT_EQ(crt::rmdir("C:/letter~2"), 0);
    // unlink on a directory gives EACCES.
    EXPECT_EQ(crt::unlink("C:/My Documents"), -1);
    EXPECT_EQ(errno, crt::e_acces);
    expect_clean();
    EXPECT_EQ(mdir_names(image, "/"), (std::vector<std::string>{"MYDOCU~1|My Documents", "README.TXT|"}));
    EXPECT_EQ(mdir_names(image, "/My Documents"), (std::vector<std::string>{".|", "..|", "MOVEDH~1.TXT|Moved here.txt"}));
}

TEST_F(long_names, paths_take_long_and_short_components_and_the_current_directory_stays_short) {
    make();
    mmd(image, "/My Documents");
    mmd(image, "/My Documents/Letters 2026");
    mmd(image, "/My Documents/Letters 2026/old");
    boot();
    ASSERT_TRUE(dos::long_change_directory("C:/my documents/LETTERS 2026"));
    char text[dos::long_path_size];
    // Function 47h returns the short path, with no drive letter and no leading backslash.
    ASSERT_TRUE(dos::get_current_directory(0, text));
    EXPECT_STREQ(text, "MYDOCU~1\\LETTER~1");
    // Drive 3 is C: and drive 0 the default one. Drive 5 does not exist, hence invalid drive.
    ASSERT_TRUE(dos::long_get_current_directory(3, text));
    EXPECT_STREQ(text, "My Documents\\Letters 2026");
    EXPECT_EQ(dos::long_get_current_directory(5, text).error, dos::error_invalid_drive);
    char cwd[dos::long_path_size];
    EXPECT_STREQ(crt::getcwd(cwd, sizeof cwd), "C:\\My Documents\\Letters 2026");
    // The 28-character long path plus its terminator does not fit in 20 bytes.
    EXPECT_EQ(crt::getcwd(cwd, 20), nullptr);
    EXPECT_EQ(errno, crt::e_range);

    struct row {
        const char* path;
        dos::path_form form;
        const char* expected;  // null: refused with this error
        uint16_t error;
    };
    // The full form upper-cases and joins a path without checking that it exists; short form
    // resolves to aliases and long form to long names. A device name resolves to the device in any
    // directory, whatever its extension.
    const row rows[] = {
        {"old\\..\\New file.txt", dos::path_form::full, "C:\\MYDOCU~1\\LETTER~1\\NEW FILE.TXT", 0},
        {"C:/a/b/*.txt", dos::path_form::full, "C:\\A\\B\\*.TXT", 0},
        {"C:/My Documents/con.txt", dos::path_form::full, "C:/CON", 0},
        {"OLD", dos::path_form::short_form, "C:\\MYDOCU~1\\LETTER~1\\OLD", 0},
        {"C:/my documents/letters 2026", dos::path_form::short_form, "C:\\MYDOCU~1\\LETTER~1", 0},
        {"C:/MYDOCU~1/LETTER~1/", dos::path_form::long_form, "C:\\My Documents\\Letters 2026", 0},
        {"..", dos::path_form::long_form, "C:\\My Documents", 0},
        {"C:/", dos::path_form::long_form, "C:\\", 0},
        {"missing", dos::path_form::long_form, nullptr, dos::error_file_not_found},
        {"missing/x", dos::path_form::short_form, nullptr, dos::error_path_not_found},
        {"C:/a|b", dos::path_form::full, nullptr, dos::error_path_not_found},
    };
    for (const row& r : rows) {
        dos::status s = dos::long_true_name(r.path, r.form, text);
        if (r.expected) {
            ASSERT_TRUE(s) << r.path;
            EXPECT_STREQ(text, r.expected) << r.path;
        } else {
            EXPECT_EQ(s.error, r.error) << r.path;
        }
    }
    char full[dos::long_path_size];
    // fullpath gives the short, upper-cased form of a relative name.
    EXPECT_STREQ(crt::fullpath(full, "x.txt", sizeof full), "C:\\MYDOCU~1\\LETTER~1\\X.TXT");
    // The value 0x10 is the directory attribute.
    EXPECT_EQ(dos::long_get_attributes("old").value, 0x10);
    // The nul device reports attribute 0 from any directory.
    EXPECT_EQ(dos::long_get_attributes("C:/My Documents/nul").value, 0);  // a device, in any directory
    EXPECT_EQ(dos::long_get_attributes("C:/").value, 0x10);
    ASSERT_EQ(crt::chdir(".."), 0);
    EXPECT_STREQ(crt::getcwd(cwd, sizeof cwd), "C:\\My Documents");
    ASSERT_EQ(crt::chdir("Letters 2026\\old"), 0);
    ASSERT_TRUE(dos::long_get_current_directory(0, text));
    EXPECT_STREQ(text, "My Documents\\Letters 2026\\old");
    EXPECT_EQ(crt::chdir("C:/My Documents/missing"), -1);
    EXPECT_EQ(errno, crt::e_noent);

    // DOS keeps the current directory in 63 characters of short names: each
    // level's alias takes 9, so the eighth level is one too many.
    std::string path = "C:";
    // Each level is made by its long name and gets the eight-character alias LEVELO~1.
    for (int level = 0; level < 7; ++level) {
        path += "/Level of directories";
        ASSERT_EQ(crt::mkdir(path.c_str()), 0) << path;
    }
    ASSERT_EQ(crt::chdir(path.c_str()), 0);
    // The eighth level would push the short current directory past its limit, hence ENAMETOOLONG.
    EXPECT_EQ(crt::mkdir((path + "/Level of directories").c_str()), -1);
    EXPECT_EQ(errno, crt::e_nametoolong);
    // Even a one-letter name is refused: 62 characters plus "\X" makes 64, over 63.
    EXPECT_EQ(crt::mkdir((path + "/x").c_str()), -1);
    EXPECT_EQ(errno, crt::e_nametoolong);
    ASSERT_TRUE(dos::get_current_directory(0, text));
    // Seven eight-character aliases and six backslashes make 62.
    EXPECT_EQ(std::strlen(text), 62u);
    expect_clean();
}

TEST_F(long_names, searches_take_handles_until_closed_and_report_times_and_lost_characters) {
    make();
    mcopy(image, "/Łódź.txt");  // Ł and ź have no form in code page 437
    boot();
    // The fields are year, month, day, hour, minute and second. The file created next is stamped
    // with this time.
    dos::set_clock({2026, 3, 4, 5, 6, 8});
    int handle = crt::open("C:/Stamped file.txt", crt::o_wronly | crt::o_creat, 0777);
    ASSERT_GE(handle, 0);
    crt::close(handle);

    dos::long_find_data data;
    std::vector<uint16_t> handles;
    // Searches are opened until the table's long_search_handles entries are all taken.
    for (size_t i = 0; i < dos::internal::long_search_handles; ++i) {
        dos::result<uint16_t> first = dos::long_find_first("C:/*", 0x16, 0, 1, &data);
        ASSERT_TRUE(first);
        handles.push_back(first.value);
    }
    EXPECT_EQ(dos::long_find_first("C:/*", 0x16, 0, 1, &data).error, dos::error_too_many_open_files);
    // A search that ends keeps its handle until it is closed.
    EXPECT_TRUE(dos::long_find_next(handles[0], 1, &data));
    EXPECT_EQ(dos::long_find_next(handles[0], 1, &data).error, dos::error_no_more_files);
    EXPECT_EQ(dos::long_find_next(handles[0], 1, &data).error, dos::error_no_more_files);
    EXPECT_EQ(dos::long_find_first("C:/*", 0x16, 0, 1, &data).error, dos::error_too_many_open_files);
    EXPECT_TRUE(dos::long_find_close(handles[0]));
    EXPECT_EQ(dos::long_find_close(handles[0]).error, dos::error_invalid_handle);
    EXPECT_EQ(dos::long_find_next(handles[0], 1, &data).error, dos::error_invalid_handle);
    // This closes the rest. The second close of handles[0] fails, and its result is ignored.
    for (uint16_t h : handles) dos::long_find_close(h);

    // A character without a code-page form reads as '_' and sets CX bit 0.
    dos::result<uint16_t> lossy = dos::long_find_first(cp("C:/?ód?.txt").c_str(), 0x16, 0, 1, &data);
    ASSERT_TRUE(lossy);
    dos::long_find_close(lossy.value);
    EXPECT_EQ(utf8(data.long_name), "_ód_.txt");
    // find_conversion keeps the CX value of the last search, here 1, because a character was lost.
    EXPECT_EQ(dos::internal::machine().find_conversion, 1);

    // SI = 1: DOS date and time in the low dword; SI = 0: file time, the DOS
    // time read as local time in DOS's zone.
    dos::result<uint16_t> stamped = dos::long_find_first("C:/stamped*", 0x16, 0, 1, &data);
    ASSERT_TRUE(stamped);
    EXPECT_EQ(dos::internal::machine().find_conversion, 0);
    // A DOS date packs years since 1980 in bits 9 to 15, the month in 5 to 8 and the day in 0 to
    // 4. A DOS time packs hours in 11 to 15, minutes in 5 to 10 and seconds halved in 0 to 4.
    uint16_t date = (2026 - 1980) << 9 | 3 << 5 | 4, time = 5 << 11 | 6 << 5 | 8 / 2;
    EXPECT_EQ(uint32_t(data.write_time[0]), uint32_t(date) << 16 | time);
    // In the DOS-time form the high dword is zero.
    EXPECT_EQ(uint32_t(data.write_time[1]), 0u);
    EXPECT_EQ(uint32_t(data.creation_time[0]), uint32_t(date) << 16 | time);
    // The access time carries only the date; its time part is zero.
    EXPECT_EQ(uint32_t(data.access_time[0]), uint32_t(date) << 16);
    EXPECT_STREQ(data.short_name, "STAMPE~1.TXT");
    dos::long_find_close(stamped.value);
    stamped = dos::long_find_first("C:/stamped*", 0x16, 0, 0, &data);
    ASSERT_TRUE(stamped);
    // 2026-03-04 05:06:08 in DOS's zone, 7 hours behind UTC as the machine
    // boots here, in 100 ns units since 1601.
    uint64_t ticks = (uint64_t(1772600768 + 7 * 3600) + 11644473600ull) * 10000000ull;
    EXPECT_EQ(uint64_t(uint32_t(data.write_time[1])) << 32 | uint32_t(data.write_time[0]), ticks);
    dos::long_find_close(stamped.value);

    char name[8];
    dos::result<dos::volume_information> info = dos::long_volume_information("C:\\", name, sizeof name);
    ASSERT_TRUE(info);
    EXPECT_STREQ(name, "FAT");
    // The flags say names keep their case (0x0002), are stored in Unicode (0x0004) and that the
    // long-name functions are supported (0x4000).
    EXPECT_EQ(info.value.flags, 0x4006);
    EXPECT_EQ(info.value.longest_name, 255);
    EXPECT_EQ(info.value.longest_path, 260);
    // An unknown drive gives invalid drive.
    EXPECT_EQ(dos::long_volume_information("Q:\\", name, sizeof name).error, dos::error_invalid_drive);
    expect_clean();
}

TEST_F(long_names, the_c_runtime_opens_creates_and_truncates_by_long_names) {
    make();
    mmd(image, "/My Documents");
    // The current directory starts at the mtools alias, so relative names resolve inside My
    // Documents.
    boot("C:\\MYDOCU~1");
    int handle = crt::open("Quarterly report.txt", crt::o_wronly | crt::o_creat, 0777);
    ASSERT_GE(handle, 0);
    // The C runtime's handle is passed straight to the DOS write service.
    ASSERT_EQ(dos::write_file(uint16_t(handle), "twelve bytes", 12).value, 12);
    ASSERT_EQ(crt::close(handle), 0);
    // Opened again by either name, without creating anything.
    for (const char* path : {"C:/My Documents/QUARTERLY REPORT.TXT", "QUARTE~1.TXT"}) {
        handle = crt::open(path, crt::o_rdonly);
        ASSERT_GE(handle, 0) << path;
        char buffer[16];
        EXPECT_EQ(dos::read_file(uint16_t(handle), buffer, sizeof buffer).value, 12) << path;
        crt::close(handle);
    }
    // Mode 2 asks whether the file may be written.
    EXPECT_EQ(crt::access("quarterly report.txt", 2), 0);
    EXPECT_EQ(crt::open("Missing report.txt", crt::o_rdonly), -1);
    EXPECT_EQ(errno, crt::e_noent);
    // Truncated, with and without create.
    handle = crt::open("Quarterly report.txt", crt::o_wronly | crt::o_trunc);
    ASSERT_GE(handle, 0);
    ASSERT_EQ(crt::close(handle), 0);
    dos::long_find_data data;
    dos::result<uint16_t> first = dos::long_find_first("Quarterly*", 0x16, 0, 1, &data);
    ASSERT_TRUE(first);
    EXPECT_EQ(uint32_t(data.size_low), 0u);
    dos::long_find_close(first.value);
    // Read-only when the mode asks: then neither writes nor deletes pass.
    handle = crt::open("Kept safe.txt", crt::o_wronly | crt::o_creat | crt::o_trunc, 0444);
    ASSERT_GE(handle, 0);
    crt::close(handle);
    EXPECT_EQ(crt::access("KEPTSA~1.TXT", 2), -1);
    EXPECT_EQ(errno, crt::e_acces);
    EXPECT_EQ(crt::unlink("Kept safe.txt"), -1);
    EXPECT_EQ(errno, crt::e_acces);
    // Truncating a read-only file is refused, even though O_CREAT is given.
    EXPECT_EQ(crt::open("Kept safe.txt", crt::o_wronly | crt::o_creat | crt::o_trunc, 0777), -1);
    EXPECT_EQ(errno, crt::e_acces);
    // Clearing every attribute lifts read-only, so the unlink that follows passes.
    ASSERT_TRUE(dos::long_set_attributes("Kept safe.txt", 0));
    EXPECT_EQ(dos::long_get_attributes("kept safe.txt").value, 0);
    ASSERT_EQ(crt::unlink("Kept safe.txt"), 0);
    // The rename keeps the file in the same directory and gives it a new long name, which the
    // final listing shows with its alias.
    ASSERT_EQ(crt::rename("Quarterly report.txt", "C:/My Documents/Annual report.txt"), 0);
    expect_clean();
    EXPECT_EQ(mdir_names(image, "/My Documents"), (std::vector<std::string>{".|", "..|", "ANNUAL~1.TXT|Annual report.txt"}));
}

}  // namespace
