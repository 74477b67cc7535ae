// Canonical forms of every kind of path, with the single fold pass.
#include <gtest/gtest.h>

#include "status_fixture.hpp"

namespace {

std::string canonical(const char* path) {
    drive_current_directory(path);
    canonicalise_path(path);
    return path_buffer;
}

TEST(canonical_path, follows_the_form_of_the_path_and_folds_once) {
    status_machine m;
    fixture::volume_image c(fixture::disk_fat16(8000));
    c.add_directory(0, "DOS");
    m.add('C', c);
    m.add('A', fixture::volume_image(fixture::floppy_1440k()));
    m.boot("C:\\DOS");
    struct row {
        const char* path;
        const char* canonical;
    } rows[] = {
        {"", "C:/DOS"},
        {"\\TMP", "C:/TMP"},
        {"/TMP", "C:/TMP"},
        {"sub\\dir", "C:/DOS/sub/dir"},
        {"c:x", "C:/DOS/x"},
        {"c:", "C:/DOS"},
        {"a:x", "A:/x"},
        {"a:\\x\\.\\y", "A:/x/y"},
        {"A:/X/././Y", "A:/X/./Y"},
        {"A:/X/..", "A:/"},
        {"A:/X/Y/../Z", "A:/X/Z"},
        {"A:/..", "A:/"},
        {"A:/../B", "A:/B"},
        {"A:/.", "A:/"},
        {"A:/./B", "A:/B"},
        {"A:/X/../..", "A:/.."},
        {"A://X///Y", "A:/X/Y"},
        {"A:/X/", "A:/X/"},
        {"a:/Mixed/Case", "A:/Mixed/Case"},
        {"..", "C:/"},
        // One pass leaves a ".." that follows an unfolded one for the walk.
        {"A:/A/B/C/D/../../../X", "A:/A/B/C/../../X"},
        {"A:/N/N/N/../../..", "A:/N/N/../.."},
        {".", "C:/DOS"},
    };
    for (const row& r : rows) EXPECT_EQ(canonical(r.path), r.canonical) << r.path;
}

TEST(canonical_path, leaves_the_output_empty_when_it_would_not_fit) {
    status_machine m;
    m.add('C', fixture::volume_image(fixture::disk_fat16(8000)));
    m.boot();
    std::string long_path = "C:/" + std::string(509, 'x');
    EXPECT_EQ(canonical(long_path.c_str()), "");
    std::string relative(508, 'y');
    EXPECT_EQ(canonical(relative.c_str()), "");
    // Drive-relative: the drive and directory part stay, with the slash.
    std::string drive_relative = "C:" + std::string(509, 'z');
    EXPECT_EQ(canonical(drive_relative.c_str()), "C:/");
}

TEST(string_routines, behave_at_their_edges) {
    char buffer[16];
    far_strncpy_fill(buffer, "ab", 5);
    EXPECT_EQ(std::string(buffer, 5), std::string("ab\0\0\0", 5));
    buffer[1] = 'q';
    far_strncpy_fill(buffer, nullptr, 5);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], 'q');
    EXPECT_EQ(far_strchr("abc", '\0'), nullptr);
    char text[] = "0123456789";
    far_memmove(text + 2, text, 5);
    EXPECT_STREQ(text, "0101234789");
    far_memmove(text, text + 3, 5);
    EXPECT_STREQ(text, "1234734789");
    char slashes[] = "a\\\\b//c";
    EXPECT_EQ(forward_slashes(slashes), 7);
    EXPECT_EQ(collapse_slashes(slashes), 5);
    EXPECT_STREQ(slashes, "a/b/c");
    EXPECT_EQ(forward_slashes(nullptr), 0);
    EXPECT_EQ(far_strdiff("ab", "ab"), 0);
    EXPECT_EQ(far_strdiff("ab", "abc"), 1);
}

}  // namespace
