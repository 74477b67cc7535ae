// sprout as a program on real images: what it prints, what it makes, its
// exit status, and a disk checker's verdict on every image it changed.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "fixture_image.hpp"
#include "machine_fixture.hpp"
#include "platform/fat_geometry.hpp"

namespace {

// The path of the sprout binary. Every expected error message begins with this path, and
// `with_program` puts it in place of "P".
const std::string sprout = bin_path("sprout");
// Expected on stdout only when a row fails for a reason other than making a directory. The test
// decides this by matching the row's error text.
const std::string usage = "Usage: sprout [-p] [+path] dir...\n";

// One run of sprout against a fresh `starting_image`. `words` follow the program path in argv, and
// `status` is the exit status expected.
struct case_row {
    const char* name;
    std::vector<std::string> words;
    bool posix_order;
    const char* out;
    const char* err;  // "P" stands for the program name
    int status;
    std::vector<std::string> tree;  // mdir -/ -b after the run, in its order
};

// Replaces the "P" of each "P:" with the program path and keeps the colon. For example, "P: `F' is
// not a directory\n" becomes the sprout path followed by ": `F' is not a directory\n". An empty
// `err` stays empty.
std::string with_program(std::string text) {
    for (size_t at; (at = text.find("P:")) != std::string::npos;) text.replace(at, 1, sprout);
    return text;
}

// The image every row starts from: A and the file F exist in the root.
std::string starting_image(const temp_dir& dir) {
    // A 1440 KB FAT12 floppy whose root directory has 224 entries.
    std::string image = make_fat_image(dir, "s.img", 1440, "-F 12 -r 224");
    mtools_ok(image, "mmd x:/A");
    // Writes the four bytes "data" to a host file, which is then copied in as the root file F. F
    // gives the rows a non-directory to run into.
    run_shell("printf data > " + shell_quote(dir.path("f")));
    mtools_ok(image, "mcopy " + shell_quote(dir.path("f")) + " x:/F");
    return image;
}

// Each row starts from A and F alone, so `tree` always begins with them. As existing_then_new
// shows, a failed operand does not stop the later ones: B is still made while the status stays 1.
const case_row rows[] = {
    {"no_words", {}, false, "", "", 1, {"X:/A/", "X:/F"}},
    {"only_options", {"-p"}, false, "", "", 1, {"X:/A/", "X:/F"}},
    {"unknown_option_makes_nothing", {"-x", "B"}, false, "", "P: unrecognized option `-x'\n", 1, {"X:/A/", "X:/F"}},
    {"path_takes_no_argument", {"+path=yes", "B"}, false, "", "P: option `+path' doesn't allow an argument\n", 1,
     {"X:/A/", "X:/F"}},
    {"existing_then_new", {"A", "B"}, false, "", "P: cannot make directory `A': File exists\n", 1,
     {"X:/A/", "X:/F", "X:/B/"}},
    {"parents_in_order", {"-p", "B/C/D"}, false, "", "", 0, {"X:/A/", "X:/F", "X:/B/", "X:/B/C/", "X:/B/C/D/"}},
    {"existing_with_p", {"-p", "A"}, false, "", "", 0, {"X:/A/", "X:/F"}},
    {"file_in_the_way_of_a_prefix", {"-p", "F/X"}, false, "", "P: `F' is not a directory\n", 1, {"X:/A/", "X:/F"}},
    {"file_in_the_way_of_the_path", {"-p", "F"}, false, "", "P: `F' is not a directory\n", 1, {"X:/A/", "X:/F"}},
    {"plain_under_a_file", {"F/X"}, false, "", "P: cannot make directory `F/X': Not a directory\n", 1,
     {"X:/A/", "X:/F"}},
    {"missing_parent", {"Q/R"}, false, "", "P: cannot make directory `Q/R': No such file or directory\n", 1,
     {"X:/A/", "X:/F"}},
    {"double_dash", {"--", "-p"}, false, "", "", 0, {"X:/A/", "X:/F", "X:/-P/"}},
    {"p_after_operands", {"B/C", "-p"}, false, "", "", 0, {"X:/A/", "X:/F", "X:/B/", "X:/B/C/"}},
    {"p_after_operands_in_posix_order", {"B", "-p"}, true, "", "", 0, {"X:/A/", "X:/F", "X:/B/", "X:/-P/"}},
    {"long_form_abbreviated", {"+p", "B/C"}, false, "", "", 0, {"X:/A/", "X:/F", "X:/B/", "X:/B/C/"}},
    {"long_form_whole", {"+path", "B/C"}, false, "", "", 0, {"X:/A/", "X:/F", "X:/B/", "X:/B/C/"}},
    {"backslashes_and_trailing", {"-p", "B\\C\\"}, false, "", "", 0, {"X:/A/", "X:/F", "X:/B/", "X:/B/C/"}},
    {"rooted", {"-p", "/R"}, false, "", "", 0, {"X:/A/", "X:/F", "X:/R/"}},
    {"name_dos_refuses", {"a+b", "B"}, false, "", "P: cannot make directory `a+b': Invalid argument\n", 1,
     {"X:/A/", "X:/F", "X:/B/"}},
    {"drive_root_word", {"A:/"}, false, "", "P: cannot make directory `A:': File exists\n", 1, {"X:/A/", "X:/F"}},
};

class sprout_run : public ::testing::TestWithParam<case_row> {};

TEST_P(sprout_run, prints_makes_and_exits_as_expected) {
    const case_row& row = GetParam();
    temp_dir dir;
    std::string image = starting_image(dir);
    std::vector<std::string> argv{sprout};
    argv.insert(argv.end(), row.words.begin(), row.words.end());
    std::map<std::string, std::string> env{{"DOS_DRIVE_A", image}};
    // Only the variable's presence matters here. With it set, "-p" after the operand B is taken as
    // the directory name -P instead of an option.
    if (row.posix_order) env["_POSIX_OPTION_ORDER"] = "";
    run_result r = run_program(argv, env);
    // Usage is expected when the status is 1 and the error neither "cannot" make a directory nor
    // reports "not a directory". So no_words and unknown_option_makes_nothing expect usage, while
    // file_in_the_way_of_a_prefix expects empty stdout.
    bool usage_expected = row.status == 1 && std::string(row.err).find("cannot") == std::string::npos &&
                          std::string(row.err).find("not a directory") == std::string::npos;
    EXPECT_EQ(r.out, usage_expected ? usage : row.out);
    EXPECT_EQ(r.err, with_program(row.err));
    EXPECT_EQ(r.status, row.status);
    // The whole tree is compared line for line, so both a missing directory and a change in
    // listing order fail the row.
    std::string listing = mtools_ok(image, "mdir -/ -b x:");
    std::string expected;
    for (const std::string& line : row.tree) expected += line + "\n";
    EXPECT_EQ(listing, expected);
    // The checker runs on refused rows too, so a refused run must leave a consistent file system.
    run_result fsck = fsck_check(image);
    EXPECT_EQ(fsck.status, 0) << fsck.out;
}

INSTANTIATE_TEST_SUITE_P(cases, sprout_run, ::testing::ValuesIn(rows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(sprout, reports_a_full_root_and_a_full_disk_and_goes_on) {
    temp_dir dir;
    // A floppy whose 224 root entries are all taken.
    std::string image = make_fat_image(dir, "full.img", 1440, "-F 12 -r 224");
    std::vector<std::string> argv{sprout};
    // The names D0 to D223 take exactly the 224 root entries.
    for (int i = 0; i < 224; ++i) argv.push_back("D" + std::to_string(i));
    run_result filled = run_program(argv, {{"DOS_DRIVE_A", image}});
    ASSERT_EQ(filled.status, 0) << filled.err;
    // Only ONEMORE is expected in stderr. D0/SUB gets its entry in D0's own cluster and is still
    // made after the root is full.
    run_result r = run_program({sprout, "ONEMORE", "D0/SUB"}, {{"DOS_DRIVE_A", image}});
    EXPECT_EQ(r.err, sprout + ": cannot make directory `ONEMORE': No space left on device\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(fsck_check(image).status, 0);

    // A disk with no free cluster.
    std::string small = make_fat_image(dir, "small.img", 160, "-F 12 -r 16");
    std::string listing = mtools_ok(small, "mdir x:");
    size_t free_at = listing.find(" bytes free");
    ASSERT_NE(free_at, std::string::npos) << listing;
    // The character after the newline that precedes " bytes free" starts the count.
    size_t start = listing.rfind('\n', free_at) + 1;  // "161 792 bytes free": digits grouped by blanks
    std::string free_bytes = listing.substr(start, free_at - start);
    // Drops the grouping blanks, so "161 792" becomes "161792" for `head -c`.
    free_bytes.erase(std::remove(free_bytes.begin(), free_bytes.end(), ' '), free_bytes.end());
    // A file of exactly the free byte count takes every free cluster once copied in as BIG.
    run_shell("head -c " + free_bytes + " /dev/zero > " + shell_quote(dir.path("big")));
    mtools_ok(small, "mcopy " + shell_quote(dir.path("big")) + " x:/BIG");
    // The 16-entry root still has free entries, so the refusal comes from the lack of a cluster
    // for the new directory. With -p, NEW fails before DEEP is tried, so only NEW and ALSO are
    // named.
    r = run_program({sprout, "-p", "NEW/DEEP", "ALSO"}, {{"DOS_DRIVE_A", small}});
    EXPECT_EQ(r.err, sprout + ": cannot make directory `NEW': No space left on device\n" + sprout +
                         ": cannot make directory `ALSO': No space left on device\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(fsck_check(small).status, 0);
}

TEST(sprout, builds_the_same_tree_as_mmd) {
    temp_dir dir;
    // An 8192 KB FAT16 volume with one sector per cluster. It is copied at 134 before any change,
    // so both tools start from the same bytes.
    std::string ours = make_fat_image(dir, "ours.img", 8192, "-F 16 -s 1");
    std::string theirs = dir.path("theirs.img");
    run_shell("cp " + shell_quote(ours) + " " + shell_quote(theirs));
    // 500 nested paths; mmd gets every directory with its parents first.
    std::vector<std::string> argv{sprout, "-p"};
    std::vector<std::string> made;
    std::string mmd = "mmd";
    for (int i = 0; i < 500; ++i) {
        // Paths repeat their first two levels. For example, i = 30 gives L2/M7/N30.
        std::string path = "L" + std::to_string(i % 7) + "/M" + std::to_string(i % 23) + "/N" + std::to_string(i);
        argv.push_back("C:/" + path);
        std::string prefix;
        // Each slash ends a prefix. For L2/M7/N30 the loop yields L2, L2/M7 and L2/M7/N30, and
        // each is added to mmd's command the first time it is seen, so parents always come before
        // children.
        for (size_t at = 0; at != std::string::npos;) {
            size_t slash = path.find('/', at);
            prefix = path.substr(0, slash);
            if (std::find(made.begin(), made.end(), prefix) == made.end()) {
                made.push_back(prefix);
                mmd += " x:/" + prefix;
            }
            at = slash == std::string::npos ? slash : slash + 1;
        }
    }
    run_result r = run_program(argv, {{"DOS_DRIVE_C", ours}});
    ASSERT_EQ(r.status, 0) << r.err;
    mtools_ok(theirs, mmd);
    EXPECT_EQ(fsck_check(ours).status, 0);
    std::string a = mtools_ok(ours, "mdir -/ -b x:"), b = mtools_ok(theirs, "mdir -/ -b x:");
    EXPECT_EQ(a, b);
    // Only directories are made, so the listing has one line per distinct prefix.
    EXPECT_EQ(std::count(a.begin(), a.end(), '\n'), long(made.size()));
}

TEST(sprout, survives_hostile_words) {
    temp_dir dir;
    std::string image = make_fat_image(dir, "h.img", 1440, "-F 12 -r 224");
    // The words include an empty word, a 600-character name, high bytes, an option word with a
    // non-ASCII letter, and 3000 slashes.
    std::vector<std::string> argv{sprout, "", std::string(600, 'x'), "\x80\xff\xe9", "-\xe9", std::string(3000, '/'), "ok"};
    run_result r = run_program(argv, {{"DOS_DRIVE_A", image}});
    EXPECT_EQ(r.status, 1);
    // The non-ASCII option is refused while the options are parsed. The run then prints usage
    // instead of any directory message.
    EXPECT_EQ(r.err, sprout + ": unrecognized option, character code 0177751\n");
    EXPECT_EQ(r.out, usage);

    std::vector<std::string> many{sprout, "-p"};
    // The second part is zero, one or two z's. For example, i = 1 gives "W1/z", and i = 50 gives
    // "W0/zz" again, so most operands already exist when they come up and -p must accept them.
    for (int i = 0; i < 10000; ++i) many.push_back("W" + std::to_string(i % 50) + "/" + std::string(i % 3, 'z'));
    r = run_program(many, {{"DOS_DRIVE_A", image}});
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 300);
    EXPECT_EQ(fsck_check(image).status, 0);
    // Without -p and without the bad option word, the empty word is an operand that fails, and the
    // "ok" words are still made.
    r = run_program({sprout, "", std::string(600, 'x'), "\x80\xff\xe9", "ok"}, {{"DOS_DRIVE_A", image}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot make directory `'"), std::string::npos) << r.err;
    EXPECT_EQ(fsck_check(image).status, 0);
}

// "syncs N" of a DOS_STATS run.
unsigned syncs_in(const std::string& err) {
    size_t at = err.find(", syncs ");
    // 8 is the length of ", syncs ". A missing count gives ~0u, which fails the limit of 4 below.
    return at == std::string::npos ? ~0u : unsigned(std::stoul(err.substr(at + 8)));
}

// Parents of 99 each, as -p operands.
std::vector<std::string> directories(int parents) {
    // Gives parents × 99 operands. Each makes its T parent and one S, so the tree holds parents ×
    // 100 directories.
    std::vector<std::string> argv{sprout, "-p"};
    for (int t = 0; t < parents; ++t)
        for (int s = 0; s < 99; ++s) argv.push_back("C:/T" + std::to_string(t) + "/S" + std::to_string(s));
    return argv;
}

// Zeroed clusters are not held sector by sector against the write-back limit:
// the syncs stay few however large the volume and its clusters. The large
// volume makes fewer directories only because fsck.fat reads every entry of
// every cluster one by one.
TEST(sprout, syncs_stay_few_however_large_the_volume) {
    struct row {
        const char* name;
        unsigned kilobytes;
        const char* options;
        int parents;
    };
    const row rows[] = {
        {"32 MiB, 512-byte clusters", 32 * 1024, "-F 16 -s 1", 100},
        {"2047 MiB, 32 KiB clusters", 2047 * 1024, "-F 16 -s 64", 40},
    };
    for (const row& v : rows)
        for (const char* lfn : {"0", "1"}) {
            SCOPED_TRACE(std::string(v.name) + ", DOS_LFN=" + lfn);
            temp_dir dir;
            std::string image = make_fat_image(dir, "big.img", v.kilobytes, v.options);
            run_result r =
                run_program(directories(v.parents), {{"DOS_DRIVE_C", image}, {"DOS_STATS", "1"}, {"DOS_LFN", lfn}});
            ASSERT_EQ(r.status, 0) << r.err.substr(0, 300);
            EXPECT_LE(syncs_in(r.err), 4u) << r.err;
            // Its version line and the summary, nothing found.
            run_result checked = fsck_check(image);
            EXPECT_EQ(checked.status, 0);
            EXPECT_EQ(std::count(checked.out.begin(), checked.out.end(), '\n'), 2) << checked.out;
            std::string listing = mtools_ok(image, "mdir -/ -b x:");
            EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), v.parents * 100);
            // The last directory made. For example, with 40 parents this is X:/T39/S98/.
            std::string last = "X:/T" + std::to_string(v.parents - 1) + "/S98/";
            EXPECT_NE(listing.find(last), std::string::npos) << listing.substr(0, 300);
        }
}

// A new cluster reads as zeros whatever its sectors held before, whether the
// host zeroes the range itself (a disk file) or has it written (tmpfs).
TEST(sprout, new_clusters_are_zero_whatever_they_held) {
    // The empty pattern puts the image in the temp_dir. The /dev/shm pattern adds a second run on
    // tmpfs.
    std::vector<std::string> places{""};
    if (std::filesystem::is_directory("/dev/shm")) places.push_back("/dev/shm/sprout-zero-XXXXXX");
    for (const std::string& pattern : places)
        for (const char* lfn : {"0", "1"}) {
            SCOPED_TRACE(pattern + " DOS_LFN=" + lfn);
            temp_dir dir;
            std::string place = pattern;
            if (!place.empty()) {
                // mkdtemp fills in the XXXXXX in the string's own buffer, so `place` becomes the
                // created directory.
                ASSERT_NE(::mkdtemp(place.data()), nullptr);
            }
            // Removes the tmpfs directory when the loop body exits, including on an ASSERT return.
            // An empty path removes nothing.
            struct removed_after {
                std::string path;
                ~removed_after() {
                    if (!path.empty()) std::filesystem::remove_all(path);
                }
            } guard{place};
            std::string image = place.empty() ? dir.path("junk.img") : place + "/junk.img";
            // Eight 512-byte sectors make a 4096-byte cluster, which is 128 directory entries of
            // 32 bytes.
            run_shell("mkfs.fat -C -F 16 -s 8 " + shell_quote(image) + " 24576");
            // Every data sector full of bytes that read as live entries.
            dos::boot_sector boot;
            std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
            // The boot sector is read from offset 0 of the image. `derive_geometry` gives where
            // the data area starts and how many sectors it has.
            f.read(reinterpret_cast<char*>(&boot), sizeof boot);
            const dos::fat_geometry g = dos::derive_geometry(boot);
            std::string junk(size_t(g.data_sectors) * 512, 'J');
            // Only the data area is overwritten. FAT16's fixed root lies before it and stays
            // intact.
            f.seekp(std::streamoff(g.data_start) * 512);
            f.write(junk.data(), std::streamsize(junk.size()));
            f.close();
            // P grows past one cluster of 128 entries while nothing reaches it;
            // ROOTED existed and grows while the root reaches it.
            mtools_ok(image, "mmd x:/ROOTED");
            std::vector<std::string> argv{sprout, "-p"};
            // With "." and "..", 150 entries pass the 128 of one cluster, so P must take a second
            // cluster filled with 'J' bytes. The 140 entries under ROOTED at 266 do the same.
            for (int i = 0; i < 150; ++i) argv.push_back("C:/P/D" + std::to_string(i));
            for (int i = 0; i < 140; ++i) argv.push_back("C:/ROOTED/E" + std::to_string(i));
            run_result r = run_program(argv, {{"DOS_DRIVE_C", image}, {"DOS_LFN", lfn}});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(fsck_findings(image).empty()) << fsck_check(image).out;
            EXPECT_EQ(fsck_check(image).status, 0);
            std::string listing = mtools_ok(image, "mdir -/ -b x:");
            // The 2 lines are P and ROOTED. Every child lists once.
            EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 2 + 150 + 140) << listing;
            // A reused cluster not zeroed would list 'J' names as entries.
            EXPECT_EQ(listing.find('J'), std::string::npos) << listing;
        }
}

}  // namespace
