// sprout with the long-name driver loaded: names made as other systems make
// them, checked against mmd doing the same work, and names that cannot be
// stored refused whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "fixture_image.hpp"
#include "machine_fixture.hpp"

namespace {

const std::string sprout = bin_path("sprout");

// mtools's own code page is 850; the machine takes the same for the comparison.
const std::map<std::string, std::string> long_names_850 = {{"DOS_LFN", "1"}, {"DOS_CODEPAGE", "850"}};

// mdir's listing without its dates and times, which differ by the second.
std::string names_of(const std::string& image) {
    std::string listing = mtools_ok(image, "mdir -/ -a x:");
    listing = std::regex_replace(listing, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} +[0-9]+:[0-9]{2}"), "");
    return std::regex_replace(listing, std::regex("Volume Serial Number is .*\n"), "");
}

std::vector<std::string> prefixes(const std::string& path) {
    std::vector<std::string> out;
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
        out.push_back(path.substr(0, slash));
    out.push_back(path);
    return out;
}

TEST(sprout_long_names, makes_the_names_mmd_makes) {
    temp_dir dir;
    std::string ours = make_fat_image(dir, "ours.img", 1440, "-F 12 -r 224");
    std::string theirs = dir.path("theirs.img");
    run_shell("cp " + shell_quote(ours) + " " + shell_quote(theirs));
    const std::vector<std::string> paths = {
        "My Documents/Letters 2026",
        "My Documents/Letters 2027",
        "My Documents/Letters 2028",
        "My Documents/Letters 2029",
        "My Documents/Letters 2030",  // aliases ~1 to ~5 in one directory
        "My Documents2",
        "My Docs",
        "a.b.c",
        "x+y,z",
        "LONGDIRNAME",
        "readme.txt",  // lower-case 8.3: a short entry with the case bits
        "ReadMe2.Txt",
        "Lower.TXT",
        "verylongname.tx",
        ".hidden",
        "Caf\xc3\xa9/na\xc3\xafve",
        "Alpha Project/Beta Stage/Gamma Notes",
        "Long" + std::string(116, 'x'),
        // Slots past the end of the root's first sector and a subdirectory's
        // first cluster.
        "Deep/" + std::string(60, 'a'),
        "Deep/" + std::string(60, 'b'),
        "Deep/" + std::string(60, 'c'),
    };
    std::vector<std::string> argv{sprout, "-p"};
    std::vector<std::string> made;
    std::string mmd = "mmd";
    for (const std::string& path : paths) {
        argv.push_back("A:\\" + path);
        for (const std::string& prefix : prefixes(path))
            if (std::find(made.begin(), made.end(), prefix) == made.end()) {
                made.push_back(prefix);
                mmd += " " + shell_quote("x:/" + prefix);
            }
    }
    std::map<std::string, std::string> env = long_names_850;
    env["DOS_DRIVE_A"] = ours;
    run_result r = run_program(argv, env);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.status, 0);
    mtools_ok(theirs, mmd);
    EXPECT_TRUE(fsck_findings(ours).empty()) << ::testing::PrintToString(fsck_findings(ours));
    EXPECT_EQ(names_of(ours), names_of(theirs));

    // Every name is found again, in any case, by the programs themselves.
    env["DOS_CWD"] = "A:\\";
    run_result again = run_program({sprout, "-p", "my documents/LETTERS 2028", "CAF\xc3\x89"}, env);
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(names_of(ours), names_of(theirs));
}

TEST(sprout_long_names, refuses_names_it_cannot_store_and_makes_nothing) {
    temp_dir dir;
    std::string image = make_fat_image(dir, "r.img", 1440, "-F 12 -r 224");
    mtools_ok(image, "mmd 'x:/My Documents'");
    std::string before = names_of(image);
    struct row {
        std::vector<std::string> words;
        std::string err;  // "P" stands for the program
    } rows[] = {
        {{std::string(256, 'n')}, "P: cannot make directory `" + std::string(256, 'n') + "': File name too long\n"},
        {{"-p", "New Parent/" + std::string(256, 'n')},
         "P: cannot make directory `New Parent/" + std::string(256, 'n') + "': File name too long\n"},
        {{"a<b"}, "P: cannot make directory `a<b': Invalid argument\n"},
        {{"-p", "New Parent/a|b/leaf"}, "P: cannot make directory `New Parent/a|b/leaf': Invalid argument\n"},
        {{"MY DOCUMENTS"}, "P: cannot make directory `MY DOCUMENTS': File exists\n"},
        {{"mydocu~1"}, "P: cannot make directory `mydocu~1': File exists\n"},
        {{"\xe2\x82\xac"}, "P: argument 1 holds U+20AC, a character code page 437 does not have\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.words.back());
        std::vector<std::string> argv{sprout};
        argv.insert(argv.end(), r.words.begin(), r.words.end());
        run_result got = run_program(argv, {{"DOS_DRIVE_A", image}, {"DOS_LFN", "1"}});
        std::string err = r.err;
        err.replace(0, 1, sprout);
        EXPECT_EQ(got.err, err);
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(names_of(image), before);
    }
    EXPECT_TRUE(fsck_findings(image).empty()) << ::testing::PrintToString(fsck_findings(image));
}

TEST(sprout_long_names, without_the_driver_dos_cuts_names_as_before) {
    temp_dir dir;
    std::string image = make_fat_image(dir, "p.img", 1440, "-F 12 -r 224");
    run_result r = run_program({sprout, "-p", "A:\\Letters\\readme.txt"}, {{"DOS_DRIVE_A", image}, {"DOS_LFN", "0"}});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(mtools_ok(image, "mdir -/ -b x:"), "X:/LETTERS/\nX:/LETTERS/README.TXT/\n");
    EXPECT_TRUE(fsck_findings(image).empty()) << ::testing::PrintToString(fsck_findings(image));
}

}  // namespace
