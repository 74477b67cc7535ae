// sprout -p makes all of a path or none of it: every name DOS refuses and
// every limit a path passes is found before the first directory is made, in
// both modes, on images made by mkfs.fat and mtools.
#include <gtest/gtest.h>

#include "fixture_image.hpp"
#include "machine_fixture.hpp"

namespace {

const std::string sprout = bin_path("sprout");

std::string repeat(const std::string& part, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += part;
    return text;
}

// Four 8-character directories: 36 characters of a short path, separators in.
const std::string four = "/DDDDDDD1/DDDDDDD2/DDDDDDD3/DDDDDDD4";
const std::string long_200 = "L" + std::string(199, 'o');

struct row {
    const char* name;
    bool long_names;
    std::string path;          // below A:
    std::string refusal;       // the error text; empty: the path is made whole
    std::string last_listed;   // made: mdir's last line, below X:
};

// Every row starts from two long-named directories made by mtools, aliases
// LONGFO~1 and LOOOOO~1.
const row rows[] = {
    // A later component that is blank-led, a device, or a name one mode refuses.
    {"blank_led_later", true, "N1/ lead/X", "Invalid argument", ""},
    {"blank_led_later", false, "N1/ lead/X", "Invalid argument", ""},
    {"device_later", true, "N2/CON/X", "File exists", ""},
    {"device_later", false, "N2/CON/X", "File exists", ""},
    {"device_with_extension_later", true, "N2/con.txt/X", "File exists", ""},
    {"device_with_extension_later", false, "N2/con.txt/X", "File exists", ""},
    {"device_last", true, "N2/N3/Clock$.abc", "File exists", ""},
    {"device_last", false, "N2/N3/Clock$.abc", "File exists", ""},
    {"vfat_refuses_last", true, "N4/N5/ last", "Invalid argument", ""},
    {"dos_refuses_in_8_3_later", false, "N4/a+b/X", "Invalid argument", ""},
    {"vfat_takes_what_8_3_refuses", true, "N4/a+b/X", "", "N4/a+b/X/"},

    // DOS's 63 characters of the short form: existing long components by
    // their aliases, new long ones by the alias they will get.
    {"short_form_of_63", true, "Long Folder Name/New Long Folder" + four + "/ABCDE.XYZ", "",
     "Long Folder Name/New Long Folder" + four + "/ABCDE.XYZ/"},
    {"short_form_of_64", true, "Long Folder Name/New Long Folder" + four + "/ABCDEF.XYZ", "File name too long", ""},
    {"short_form_of_63", false, "LONGFO~1/NEWLON~1" + four + "/ABCDE.XYZ", "",
     "Long Folder Name/NEWLON~1" + four + "/ABCDE.XYZ/"},
    {"short_form_of_64", false, "LONGFO~1/NEWLON~1" + four + "/ABCDEF.XYZ", "File name too long", ""},
    {"short_form_of_64_all_new", true, "New Long Folder/Another Folder" + four + "/ABCDEFG.XYZ",
     "File name too long", ""},

    // 259 characters of the long form: as typed, and through an existing
    // directory typed by its alias.
    {"long_form_of_259", true, long_200 + "/" + std::string(55, 'n'), "", long_200 + "/" + std::string(55, 'n') + "/"},
    {"long_form_of_260_typed", true, long_200 + "/" + std::string(52, 'n') + "/NEW", "File name too long", ""},
    {"long_form_of_260_through_an_alias", true, "LOOOOO~1/" + std::string(56, 'n') + "/NEW",
     "File name too long", ""},
};

class sprout_whole_path : public ::testing::TestWithParam<row> {};

TEST_P(sprout_whole_path, makes_all_of_the_path_or_none_of_it) {
    const row& r = GetParam();
    temp_dir dir;
    std::string image = make_fat_image(dir, "w.img", 1440, "-F 12 -r 224");
    mtools_ok(image, "mmd 'x:/Long Folder Name' 'x:/" + long_200 + "'");
    std::string before = file_bytes(image);
    std::string word = "A:/" + r.path;
    run_result got =
        run_program({sprout, "-p", word}, {{"DOS_DRIVE_A", image}, {"DOS_LFN", r.long_names ? "1" : "0"}});
    if (!r.refusal.empty()) {
        EXPECT_EQ(got.err, sprout + ": cannot make directory `" + word + "': " + r.refusal + "\n");
        EXPECT_EQ(got.status, 1);
        EXPECT_TRUE(file_bytes(image) == before) << "the image changed";
        return;
    }
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);
    std::string listing = mtools_ok(image, "mdir -/ -b x:");
    EXPECT_EQ(listing.substr(listing.rfind('\n', listing.size() - 2) + 1), "X:/" + r.last_listed + "\n") << listing;
    EXPECT_TRUE(fsck_findings(image).empty()) << ::testing::PrintToString(fsck_findings(image));
}

INSTANTIATE_TEST_SUITE_P(rows, sprout_whole_path, ::testing::ValuesIn(rows), [](const auto& info) {
    return std::string(info.param.name) + (info.param.long_names ? "_long_names" : "_dos_lfn_0");
});

// The alias of the first new directory takes the lowest tail its parent
// leaves free: "AB~9" (4 characters) lets the path fit 63, "AB~10" not.
TEST(sprout_whole_path, judges_the_first_alias_by_the_tail_it_will_take) {
    temp_dir dir;
    for (int taken : {8, 9}) {
        SCOPED_TRACE(taken);
        std::string image = make_fat_image(dir, "t" + std::to_string(taken) + ".img", 1440, "-F 12 -r 224");
        std::vector<std::string> argv{sprout, "-p"};
        for (int i = 1; i <= taken; ++i) argv.push_back("A:/P/a" + std::string(size_t(i), ' ') + "b");
        const std::map<std::string, std::string> env{{"DOS_DRIVE_A", image}, {"DOS_LFN", "1"}};
        ASSERT_EQ(run_program(argv, env).status, 0);
        ASSERT_NE(mtools_ok(image, "mdir -/ x:/P").find("AB~" + std::to_string(taken) + " "), std::string::npos);
        // P\AB~N then six 8-character directories and "XY": 63 with N = 9.
        std::string word = "A:/P/a" + std::string(size_t(taken + 1), ' ') + "b" + repeat("/DDDDDDDD", 6) + "/XY";
        std::string before = file_bytes(image);
        run_result got = run_program({sprout, "-p", word}, env);
        if (taken == 9) {
            EXPECT_EQ(got.err, sprout + ": cannot make directory `" + word + "': File name too long\n");
            EXPECT_EQ(got.status, 1);
            EXPECT_TRUE(file_bytes(image) == before) << "the image changed";
        } else {
            EXPECT_EQ(got.err, "");
            EXPECT_EQ(got.status, 0);
            EXPECT_NE(mtools_ok(image, "mdir -/ -b x:/P").find(repeat("/DDDDDDDD", 6) + "/XY/\n"), std::string::npos);
            EXPECT_TRUE(fsck_findings(image).empty()) << ::testing::PrintToString(fsck_findings(image));
        }
    }
}

}  // namespace
