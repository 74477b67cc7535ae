// Full paths, the long-component rule, long components rewritten into the
// short names they are stored under, and rename by long names, on images
// whose directories carry index files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "longname/long_names.hpp"
#include "longname_fixture.hpp"

namespace {

using namespace longname_fixture;

// A buffer of exactly `size` bytes, so the sanitizer build sees any access past it.
std::unique_ptr<char[]> exact_buffer(size_t size, const std::string& text = "") {
    auto buffer = std::make_unique<char[]>(size);
    std::memset(buffer.get(), 0x7E, size);
    std::memcpy(buffer.get(), text.c_str(), std::min(size, text.size() + 1));
    return buffer;
}

struct full_path_case {
    const char* path;
    const char* cwd;
    size_t size;
    const char* expected;
};

TEST(make_full_path, composes_and_folds) {
    const full_path_case rows[] = {
        // Composition, one row per way a path can begin.
        {"", "c:/top", 512, "c:/top"},
        {"/x", "c:/top", 512, "c:/x"},
        {"x", "c:/", 512, "c:/x"},
        {"sub/file.txt", "c:/top", 512, "c:/top/sub/file.txt"},
        {"D:SUB", "d:/top", 512, "d:/top/sub"},
        {"d:", "d:/top", 512, "d:/top"},
        {"C:\\A\\B", "c:/top", 512, "c:/a/b"},
        {"C:/Mixed/CASE.Txt", "c:/top", 512, "c:/mixed/case.txt"},
        {"\\x", "c:/top", 512, "c:/top/x"},  // only "/" starts at the root without a drive
        {"c://a///b//", "c:/", 512, "c:/a/b/"},
        // "." and ".." folded in one pass.
        {"c:/.", "c:/", 512, "c:"},
        {"c:/..", "c:/", 512, "c:/"},
        {"c:/a/./b", "c:/", 512, "c:/a/b"},
        {"c:/a/.", "c:/", 512, "c:/a"},
        {"c:/./x", "c:/", 512, "c:/x"},
        {"c:/../x", "c:/", 512, "c:/x"},
        {"c:/a/b/../x", "c:/", 512, "c:/a/x"},
        {"c:/a/..", "c:/", 512, "c:/"},
        {"c:/a/../x", "c:/", 512, "c:/x"},
        {"..", "c:/top/sub", 512, "c:/top"},
        {"../x", "c:/top", 512, "c:/x"},
        {"c:/.profile/..x/...", "c:/", 512, "c:/.profile/..x/..."},  // dots that are no "." or ".."
        // Left partly folded for the platform to resolve; what is left must
        // still name the same place.
        {"c:/a/b/../../x", "c:/", 512, "c:/a/../x"},
        {"c:/a/././b", "c:/", 512, "c:/a/./b"},
        {"c:/a/b/c/../../../x", "c:/", 512, "c:/a/b/../../x"},
        {"c:/a/../../x", "c:/", 512, "c:/../x"},
        // Room tests, terminator counted: one byte short gives nothing...
        {"", "c:/top", 6, ""},
        {"", "c:/top", 7, "c:/top"},
        {"/x", "c:/top", 4, ""},
        {"/x", "c:/top", 5, "c:/x"},
        {"x", "c:/", 5, ""},
        {"x", "c:/", 6, "c:/x"},
        {"c:/abc", "c:/", 6, ""},
        {"c:/abc", "c:/", 7, "c:/abc"},
        // ...except for a drive-relative path, which keeps its drive part.
        {"d:top", "d:/x", 4, ""},
        {"d:top", "d:/x", 8, "d:/x/"},
        {"d:top", "d:/x", 9, "d:/x/top"},
        {"d:", "d:/x", 5, "d:/x"},
    };
    for (const full_path_case& row : rows) {
        auto dest = exact_buffer(row.size);
        int length = make_full_path(dest.get(), row.path, row.cwd, row.size);
        EXPECT_STREQ(dest.get(), row.expected) << row.path << " in " << row.cwd << " size " << row.size;
        EXPECT_EQ(length, int(std::strlen(row.expected))) << row.path << " size " << row.size;
    }
}

TEST(make_full_path, reads_no_byte_past_a_path_that_ends_in_a_fold) {
    // Each path sits in a heap block of its own length, so an over-read of
    // the source after a removal at the end is caught by the sanitizer.
    for (const char* text : {"c:/.", "c:/..", "c:/a/.", "c:/a/..", "c:/a/b/..", "c:/a/../..", "c:/./.", "c:/../.."}) {
        auto path = exact_buffer(std::strlen(text) + 1, text);
        auto dest = exact_buffer(16);
        make_full_path(dest.get(), path.get(), "c:/", 16);
        EXPECT_LE(std::strlen(dest.get()), std::strlen(text)) << text;
    }
}

TEST(probe_long_component, decides_by_lengths_and_dots_only) {
    struct row {
        const char* component;
        int expected;  // characters copied when long, else 0
        const char* probe;
    } rows[] = {
        {"readme.txt", 0, "readme.txt"},
        {"a.b", 0, "a.b"},
        {"abcdefgh.ijk", 0, "abcdefgh.ijk"},
        {"a+b[c]", 0, "a+b[c]"},  // characters DOS refuses do not make a name long
        {".x", 0, ".x"},
        {"abcdefghi", 9, "abcdefghi"},
        {"a.bcde", 6, "a.bcde"},
        {"a.b.c", 5, "a.b.c"},
        {".profile", 8, ".profile"},
        {"...", 3, "..."},
        {".", 0, "."},
        {"..", 0, ".."},
        {"../rest", 0, ".."},
        {"", 0, ""},
        {"averylongdirectory/file", 18, "averylongdirectory"},
        {"abcdefghijklmnopqrstuvwxyz0123456789", 32, "abcdefghijklmnopqrstuvwxyz012345"},
    };
    for (const row& r : rows) {
        char probe[34];
        std::memset(probe, 0x7E, sizeof probe);
        EXPECT_EQ(probe_long_component(r.component, probe), r.expected) << r.component;
        EXPECT_STREQ(probe, r.probe) << r.component;
        for (size_t i = std::strlen(r.probe); i < 33; ++i) EXPECT_EQ(probe[i], '\0') << r.component << " byte " << i;
        EXPECT_EQ(probe[33], '\x7E') << r.component << ": the probe is 33 bytes";
    }
    char probe[33];
    EXPECT_EQ(probe_long_component(nullptr, probe), 0);
    EXPECT_EQ(probe_long_component("abcdefghijk", nullptr), 0);
}

// c:/x lists, among fillers: 1 AVERYLONGDIRECTORY (a directory with an index
// of its own, where AVERYLONGNAME.TEXT is record 3), 2 and 3 the same name,
// 4 a lower-case record, 5 a 32-character name, 26 AVERYLONGNAME.TEXT,
// 31 A.B.C. c:/noindex has no index, c:/zero an index whose count is 0.
fixture::volume_image translation_image() {
    fixture::volume_image v(fixture::disk_fat16(8000));
    uint16_t x = v.add_directory(0, "X");
    v.add_index_file(x, index_records({{1, "AVERYLONGDIRECTORY"},
                                       {2, "DUPLICATE.LONG.NAME"},
                                       {3, "DUPLICATE.LONG.NAME"},
                                       {4, "lowercase.long.name"},
                                       {5, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"},
                                       {26, "AVERYLONGNAME.TEXT"},
                                       {31, "A.B.C"}},
                                      31));
    uint16_t longdir = v.add_directory(x, "1.$!$");
    v.add_index_file(longdir, index_records({{3, "AVERYLONGNAME.TEXT"}}, 3));
    v.add_file(longdir, "3.$!$", "inner");
    v.add_file(x, "1A.$!$", "record 26");
    v.add_file(x, "A.TXT", "a");
    v.add_file(x, "AVERYLON.TEX", "what a long name cut to 8.3 would reach");
    uint16_t none = v.add_directory(0, "NOINDEX");
    v.add_file(none, "AVERYLON.TEX", "cut-down name");
    uint16_t zero = v.add_directory(0, "ZERO");
    v.add_index_file(zero, {"AVERYLONGNAME.TEXT"}, 0);
    v.add_file(zero, "1.$!$", "listed but not counted");
    return v;
}

struct to_short_case {
    const char* path;
    size_t capacity;
    const char* expected;  // the buffer afterwards
    uint16_t result;
};

TEST(long_path_to_short, rewrites_long_components_from_their_directory_index) {
    machine m;
    m.add('C', translation_image());
    m.boot();
    const to_short_case rows[] = {
        {"c:/x/averylongname.text", 512, "c:/x/1A.$!$", 11},
        {"c:/x/AVeryLongName.Text", 512, "c:/x/1A.$!$", 11},
        {"c:/x/AVERYLONGNAME.TEXT", 512, "c:/x/1A.$!$", 11},
        {"c:/x/lowercase.long.name", 512, "c:/x/lowercase.long.name", 0},
        {"c:/x/duplicate.long.name", 512, "c:/x/2.$!$", 10},
        {"c:/x/averylongdirectory", 512, "c:/x/1.$!$", 10},
        // The inner name is record 3 of the short-named directory's index, not 26.
        {"c:/x/averylongdirectory/averylongname.text", 512, "c:/x/1.$!$/3.$!$", 16},
        // A component that is not listed stops the rewrite where it stands.
        {"c:/x/averylongdirectory/unlisted.long.name/rest", 512, "c:/x/1.$!$/unlisted.long.name/rest", 0},
        {"c:/noindex/averylongname.text", 512, "c:/noindex/averylongname.text", 0},
        {"c:/zero/averylongname.text", 512, "c:/zero/averylongname.text", 0},
        // 32 characters match a record without terminator; more are compared
        // on their first 32, and only those are replaced.
        {"c:/x/abcdefghijklmnopqrstuvwxyz012345", 512, "c:/x/5.$!$", 10},
        {"c:/x/abcdefghijklmnopqrstuvwxyz012345tail.txt", 512, "c:/x/5.$!$tail.txt", 18},
        {"c:/x/abcdefghijklmnopqrstuvwxyz01234", 512, "c:/x/abcdefghijklmnopqrstuvwxyz01234", 0},
        // Growth: five characters become six.
        {"c:/x/a.b.c", 512, "c:/x/1F.$!$", 11},
        {"c:/x/a.b.c", 12, "c:/x/1F.$!$", 11},
        {"c:/x/a.b.c", 11, "c:/x/a.b.c", 0},
        {"c:/x/a.b.c/averylongname.text", 512, "c:/x/1F.$!$/averylongname.text", 0},  // 1F.$!$ has no index
        // Nothing long: the length, unchanged.
        {"c:/x/readme.txt", 512, "c:/x/readme.txt", 15},
        {"c:/x/./../x", 512, "c:/x/./../x", 11},
        {"c:", 512, "c:", 2},
        {"", 512, "", 0},
    };
    for (const to_short_case& row : rows) {
        auto path = exact_buffer(row.capacity, row.path);
        EXPECT_EQ(long_path_to_short(path.get(), row.capacity), row.result) << row.path << " capacity " << row.capacity;
        EXPECT_STREQ(path.get(), row.expected) << row.path << " capacity " << row.capacity;
    }
}

TEST(long_path_to_short, searches_at_most_the_65535_records_a_count_can_give) {
    // Record 65535 holds "..." (three characters that become eight), record
    // 65536 lies past the largest count and is never examined.
    std::string index = index_header(65535);
    index.reserve(65537u * 32);
    for (unsigned n = 1; n <= 65536; ++n)
        index += index_record(n == 65535 ? "..." : n == 65536 ? "BEYOND.THE.COUNT" : "F" + std::to_string(n) + ".X.Y");
    fixture::volume_image v(fixture::disk_fat16(16000));
    uint16_t big = v.add_directory(0, "BIG");
    add_raw_index(v, big, index);
    machine m;
    m.add('C', v);
    m.boot();
    for (const to_short_case& row : {
             to_short_case{"c:/big/...", 512, "c:/big/FFFF.$!$", 15},
             to_short_case{"c:/big/beyond.the.count", 512, "c:/big/beyond.the.count", 0},
         }) {
        dos::reset_counters();
        auto path = exact_buffer(row.capacity, row.path);
        EXPECT_EQ(long_path_to_short(path.get(), row.capacity), row.result) << row.path;
        EXPECT_STREQ(path.get(), row.expected);
        EXPECT_EQ(dos::service_calls(0x3F), 65536u) << row.path << ": the header and records 1 to 65535";
    }
}

struct rename_case {
    const char* cwd;
    const char* old_path;
    const char* new_path;
    int result;
    int error;                               // errno when result is -1
    std::vector<const char*> present, gone;  // afterwards
};

std::string index_of_x_bytes() {
    dos::result<uint16_t> opened = dos::open_file("C:\\X\\$!$INDEX.$!$", 0);
    EXPECT_TRUE(opened);
    std::string bytes;
    char chunk[512];
    for (dos::result<uint16_t> got; (got = dos::read_file(opened.value, chunk, sizeof chunk)) && got.value > 0;)
        bytes.append(chunk, got.value);
    dos::close_file(opened.value);
    return bytes;
}

TEST(long_rename, renames_by_short_names_and_maps_errors) {
    const rename_case rows[] = {
        // The long name's entry is renamed; the index keeps the old record, and
        // the file that the long name cut to 8.3 would reach stays.
        {"", "c:/x/averylongname.text", "c:/x/b.txt", 0, 0, {"C:/X/B.TXT", "C:/X/AVERYLON.TEX"}, {"C:/X/1A.$!$"}},
        {"C:\\X", "AVeryLongName.Text", "renamed.txt", 0, 0, {"C:/X/RENAMED.TXT"}, {"C:/X/1A.$!$"}},
        // Into a long-named directory, found through its index.
        {"", "c:/x/a.txt", "c:/x/averylongdirectory/moved.txt", 0, 0, {"C:/X/1.$!$/MOVED.TXT"}, {"C:/X/A.TXT"}},
        {"C:\\X\\1.$!$", "averylongname.text", "../inner.txt", 0, 0, {"C:/X/INNER.TXT"}, {"C:/X/1.$!$/3.$!$"}},
        // A long directory renamed to a short name in place.
        {"", "c:/x/averylongdirectory", "c:/x/short.dir", 0, 0, {"C:/X/SHORT.DIR/3.$!$"}, {"C:/X/1.$!$"}},
        // A new long last component not in an index goes to the platform as written.
        {"", "c:/x/a.txt", "c:/x/anotherlongname.txt", 0, 0, {"C:/X/ANOTHERL.TXT"}, {"C:/X/A.TXT"}},
        {"", "c:/x/a.txt", "d:/a.txt", -1, 18, {"C:/X/A.TXT"}, {"D:/A.TXT"}},
        {"", "c:/x/unlisted.long.name", "c:/x/b.txt", -1, 20, {"C:/X/A.TXT"}, {"C:/X/B.TXT"}},
        {"", "c:/noindex/averylongname.text", "c:/noindex/b.txt", -1, 20, {"C:/NOINDEX/AVERYLON.TEX"}, {"C:/NOINDEX/B.TXT"}},
        {"", "c:/x/none.txt", "c:/x/b.txt", -1, 2, {}, {"C:/X/B.TXT"}},
        {"", "c:/nodir/a.txt", "c:/nodir/b.txt", -1, 20, {}, {}},
        {"", "c:/x/a.txt", "c:/x/averylon.tex", -1, 13, {"C:/X/A.TXT", "C:/X/AVERYLON.TEX"}, {}},
    };
    for (const rename_case& row : rows) {
        SCOPED_TRACE(std::string(row.old_path) + " -> " + row.new_path);
        std::string image;
        {
            machine m;
            image = m.add('C', translation_image());
            m.add('D', fixture::volume_image(fixture::disk_fat16(8000)));
            m.boot(row.cwd);
            std::string index_before = index_of_x_bytes();
            errno = 0;
            EXPECT_EQ(long_rename(row.old_path, row.new_path), row.result);
            if (row.result == -1) {
                EXPECT_EQ(errno, row.error);
            }
            for (const char* path : row.present) EXPECT_TRUE(dos::get_attributes(path)) << path << " should exist";
            for (const char* path : row.gone) EXPECT_FALSE(dos::get_attributes(path)) << path << " should not exist";
            EXPECT_EQ(index_of_x_bytes(), index_before) << "the index is only read";
            m.shut_down();
            run_result fsck = fsck_check(image);
            EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
        }
    }
}

TEST(long_rename, refuses_null_paths_and_gives_its_blocks_back) {
    machine m;
    m.add('C', translation_image());
    m.boot();
    uint16_t before = largest_free_block();
    for (auto [old_path, new_path] : {std::pair<const char*, const char*>{nullptr, "c:/x/b.txt"},
                                      {"c:/x/a.txt", nullptr},
                                      {nullptr, nullptr}}) {
        errno = 0;
        EXPECT_EQ(long_rename(old_path, new_path), -1);
        EXPECT_EQ(errno, 12);
    }
    EXPECT_EQ(long_rename("c:/x/unlisted.long.name", "c:/x/b.txt"), -1);
    EXPECT_EQ(long_rename("c:/x/a.txt", "c:/x/b.txt"), 0);
    EXPECT_EQ(largest_free_block(), before);
}

}  // namespace
