// relok judges a move whole before its first write: a move it cannot finish
// is refused with the image untouched, in both modes, and says why; a name
// with a blank inside moves as DOS makes it; and a new alias answers to no
// other entry of its directory, short name or long.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "relok_support.hpp"

namespace {

using namespace relok_test;

const std::string sprout_path = bin_path("sprout");
const std::string long_name = "Long Directory Name";

void poke(const disk& d, const std::string& short_path, unsigned offset, const std::string& bytes) {
    volume_reader v(d);
    auto at = v.find(short_path);
    ASSERT_TRUE(at) << short_path;
    std::fstream f(d.image, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(std::streamoff(d.volume_offset + *at + offset));
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

// 255 characters: the longest long name, 20 slots.
const std::string longest_name = [] {
    std::string name;
    while (name.size() < 255) name += "Quarterly Figures ";
    name.resize(255);
    return name;
}();

// Seven directories of eight characters: a path of 62 after "C:\".
const std::string deep = "D1234567/D2234567/D3234567/D4234567/D5234567/D6234567/D7234567";

env_map mode(bool driver) { return driver ? env_map{{"DOS_LFN", "1"}} : env_map{{"DOS_LFN", "0"}}; }

struct refusal {
    const char* name;
    std::function<void(filler&)> build;
    std::string source, target;
    std::string err;  // after "relok: "
};

const refusal refusals[] = {
    {"source_without_dot_dot",
     [](filler& f) {
         f.dirs({"WORK", "DEST", "WORK/OLD"});
         poke(f.d, "WORK/OLD/..", 0, "\xE5");
     },
     "C:/WORK/OLD", "C:/DEST/NEW", "MY_RELOK FAILED on `C:/WORK/OLD': No such file or directory"},
    {"source_entry_without_clusters",
     [](filler& f) {
         f.dirs({"WORK", "DEST", "WORK/OLD"});
         poke(f.d, "WORK/OLD", 26, std::string(2, '\0'));
     },
     "C:/WORK/OLD", "C:/DEST/NEW", "MY_RELOK FAILED on `C:/WORK/OLD': No such file or directory"},
    // DEST must grow for the slots, and the disk has no free cluster.
    {"long_name_on_a_full_floppy",
     [](filler& f) {
         f.dirs({"WORK", "DEST", "WORK/" + long_name});
         f.files("DEST", "D", int(f.d.entries_per_cluster) - 3);
         volume_reader v(f.d);
         uint64_t free_bytes = 0;
         for (unsigned c = 2; c < (v.total - v.data_start) / v.spc + 2; ++c)
             if (v.next(c) == 0) free_bytes += v.spc * 512;
         f.file("", "FILL.BIN", std::string(free_bytes, 'f'));
     },
     "C:/WORK/LONGDI~1", "C:/DEST/LONGDI~1", "no room in `C:/DEST' for the long name of `C:/WORK/LONGDI~1'"},
    // "C:/DEST/" and 255 characters: past 259.
    {"kept_long_name_past_259",
     [](filler& f) { f.dirs({"WORK", "DEST", "WORK/" + longest_name}); },
     "C:/WORK/QUARTE~1", "C:/DEST/QUARTE~1", "C:/DEST/QUARTE~1: File name too long"},
    // 62 characters and "\X": past DOS's 63.
    {"directory_past_63",
     [](filler& f) {
         f.dirs({"WORK", "WORK/OLD"});
         for (size_t at = 0; at != std::string::npos;) {
             at = deep.find('/', at + 1);
             f.dirs({deep.substr(0, at)});
         }
     },
     "C:/WORK/OLD", "C:/" + deep + "/X", "C:/" + deep + "/X: File name too long"},
};

void PrintTo(const refusal& c, std::ostream* os) { *os << c.name; }

class refused_before_the_placeholder : public ::testing::TestWithParam<std::tuple<refusal, bool>> {};

TEST_P(refused_before_the_placeholder, leaves_the_image_as_it_was) {
    const auto& [c, driver] = GetParam();
    temp_dir dir;
    disk d = make_disk(dir, medium::floppy12, "c.img");
    filler f{d, dir.path("host")};
    c.build(f);
    disk before = copy_of(d, dir.path("before.img"));
    run_result r = relok(d.image, {c.source, c.target}, mode(driver));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, said(c.err));
    EXPECT_TRUE(same_bytes(d.image, before.image)) << "the image changed";
}

INSTANTIATE_TEST_SUITE_P(all, refused_before_the_placeholder,
                         ::testing::Combine(::testing::ValuesIn(refusals), ::testing::Bool()),
                         case_and_mode_name());

// ---------------------------------------------------------------- reasons

// Every cluster of the floppy taken, so that no directory can grow.
void fill_the_disk(filler& f) {
    volume_reader v(f.d);
    uint64_t free_bytes = 0;
    for (unsigned c = 2; c < (v.total - v.data_start) / v.spc + 2; ++c)
        if (v.next(c) == 0) free_bytes += v.spc * 512;
    f.file("", "FILL.BIN", std::string(free_bytes, 'f'));
}

enum class access_to { writable, readonly_option, unwritable_file };

// The placeholder and the access checks say why they fail, in the mode's
// own words; an empty message: the move goes through in that mode.
struct reason_case {
    const char* name;
    std::function<void(filler&)> build;
    std::string target;
    std::string with_driver, without_driver;  // after "relok: "
    access_to access = access_to::writable;
};

const std::string name_past_259 = "C:/DEST/" + std::string(252, 'n');

const reason_case reason_cases[] = {
    // The floppy's 224 root entries: WORK, DEST and 222 files.
    {"full_root", [](filler& f) { f.files("", "R", 222); }, "C:/MOVE",
     "can't create `C:/MOVE': No space left on device", "can't create `C:/MOVE': No space left on device"},
    {"full_directory_on_a_full_disk",
     [](filler& f) {
         f.files("DEST", "D", int(f.d.entries_per_cluster) - 2);
         fill_the_disk(f);
     },
     "C:/DEST/NEW", "can't create `C:/DEST/NEW': No space left on device",
     "can't create `C:/DEST/NEW': No space left on device"},
    {"device", nullptr, "C:/DEST/CON", "can't create `C:/DEST/CON': File exists",
     "can't create `C:/DEST/CON': File exists"},
    {"device_with_an_extension", nullptr, "C:/DEST/aux.txt", "can't create `C:/DEST/aux.txt': File exists",
     "can't create `C:/DEST/aux.txt': File exists"},
    {"name_refused_in_both_modes", nullptr, "C:/DEST/a|b", "can't create `C:/DEST/a|b': Invalid argument",
     "can't create `C:/DEST/a|b': Invalid argument"},
    {"long_name_refused_without_the_driver", nullptr, "C:/DEST/a+b", "",
     "can't create `C:/DEST/a+b': Invalid argument"},
    // Without the driver the name is cut to 8.3 and fits.
    {"name_past_259", nullptr, name_past_259, "can't create `" + name_past_259 + "': File name too long", ""},
    {"readonly_drive", nullptr, "C:/DEST/NEW", "cannot read from `C:/WORK': Disk is write-protected",
     "cannot read from `C:/WORK': Disk is write-protected", access_to::readonly_option},
    {"image_without_write_permission", nullptr, "C:/DEST/NEW", "cannot read from `C:/WORK': Disk is write-protected",
     "cannot read from `C:/WORK': Disk is write-protected", access_to::unwritable_file},
};

void PrintTo(const reason_case& c, std::ostream* os) { *os << c.name; }

class placeholder_failure : public ::testing::TestWithParam<std::tuple<reason_case, bool>> {};

TEST_P(placeholder_failure, says_why_and_leaves_the_image_as_it_was) {
    const auto& [c, driver] = GetParam();
    temp_dir dir;
    disk d = make_disk(dir, medium::floppy12, "c.img");
    filler f{d, dir.path("host")};
    f.dirs({"WORK", "WORK/OLD", "DEST"});
    if (c.build) c.build(f);
    disk before = copy_of(d, dir.path("before.img"));
    std::vector<std::string> argv{relok_path, "--drive", "C:=" + d.image, "C:/WORK/OLD", c.target};
    if (c.access == access_to::readonly_option) argv[2] += ",readonly";
    if (c.access == access_to::unwritable_file) {
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(d.image.c_str(), 0444), 0);
        // root writes whatever the mode says: run as nobody then.
        if (::geteuid() == 0) argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    run_result r = run_program(argv, mode(driver));
    const std::string& expected = driver ? c.with_driver : c.without_driver;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(volume_findings(d), "");
    if (expected.empty()) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, said(expected));
    EXPECT_TRUE(same_bytes(d.image, before.image)) << "the image changed";
}

INSTANTIATE_TEST_SUITE_P(all, placeholder_failure,
                         ::testing::Combine(::testing::ValuesIn(reason_cases), ::testing::Bool()),
                         case_and_mode_name());

// The longest name still moves where its path fits: into the root.
TEST(kept_long_name_of_255, moves_where_its_path_fits) {
    for (bool driver : {false, true}) {
        SCOPED_TRACE(driver ? "with the driver" : "without the driver");
        temp_dir dir;
        disk d = make_disk(dir, medium::floppy12, "c.img");
        filler f{d, dir.path("host")};
        f.dirs({"WORK", "WORK/" + longest_name});
        run_result r = relok(d.image, {"C:/WORK/QUARTE~1", "C:/QUARTE~1"}, mode(driver));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(volume_findings(d), "");
        EXPECT_NE(mt(d, "mdir -a x:/").find(longest_name), std::string::npos);
    }
}

// Without the driver DOS stores "New Name" as NEW NAME, a blank inside; the
// handle tells only "NEW", which must not lead the move to another entry.
// mtools lists such a name but reaches nothing inside it: the entries are
// read on the disk.
TEST(name_with_a_blank_inside, moves_as_dos_makes_it) {
    for (bool driver : {false, true}) {
        SCOPED_TRACE(driver ? "with the driver" : "without the driver");
        temp_dir dir;
        disk d = make_disk(dir, medium::floppy12, "c.img");
        filler f{d, dir.path("host")};
        f.dirs({"DIRA", "DIRA/SUB1", "DIRB", "DIRB/NEW"});
        volume_reader before(d);
        unsigned moved = before.cluster_of("DIRA/SUB1"), kept = before.cluster_of("DIRB/NEW");
        run_result r = relok(d.image, {"C:/DIRA/SUB1", "C:/DIRB/New Name"}, mode(driver));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out + r.err, "");
        EXPECT_EQ(volume_findings(d), "");
        volume_reader after(d);
        std::string now = driver ? "DIRB/NEWNAM~1" : "DIRB/NEW NAME";
        EXPECT_EQ(after.cluster_of(now), moved);
        EXPECT_EQ(after.cluster_of(now + "/.."), after.cluster_of("DIRB"));
        EXPECT_EQ(after.cluster_of("DIRB/NEW"), kept);
        EXPECT_FALSE(after.find("DIRA/SUB1"));
        if (driver) {
            EXPECT_NE(mt(d, "mdir -a x:/DIRB").find(" New Name"), std::string::npos);
        }
    }
}

// ---------------------------------------------------------------- aliases

// DIRB holds ABCDEF~1, whose long name is "MYDOCU~1": the alias a new
// "My Documents" would take first.
disk alias_layout(const temp_dir& dir) {
    disk d = make_disk(dir, medium::floppy12, "c.img");
    filler f{d, dir.path("host")};
    f.dirs({"DIRB", "DIRB/Abcdefghijk", "WORK", "WORK/OLD", "WORK/My Documents"});
    volume_reader v(d);
    auto entry = v.find("DIRB/ABCDEF~1");
    EXPECT_TRUE(entry);
    uint64_t slot = *entry - 32;
    EXPECT_EQ(v.u8(slot + 11), 0x0Fu);
    // One slot: units at bytes 1-10, 14-25, 28-31; the name, a NUL, then FFFFh.
    const uint8_t where[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    std::string units = "MYDOCU~1";
    std::fstream out(d.image, std::ios::binary | std::ios::in | std::ios::out);
    for (unsigned i = 0; i < 13; ++i) {
        uint16_t unit = i < units.size() ? uint16_t(units[i]) : i == units.size() ? 0 : 0xFFFF;
        char bytes[2] = {char(unit & 0xFF), char(unit >> 8)};
        out.seekp(std::streamoff(d.volume_offset + slot + where[i]));
        out.write(bytes, 2);
    }
    return d;
}

void expect_both_reachable(const disk& d, const std::string& new_entry) {
    EXPECT_EQ(volume_findings(d), "");
    std::string listed = mt(d, "mdir -a x:/DIRB");
    EXPECT_NE(listed.find("ABCDEF~1     <DIR>"), std::string::npos) << listed;
    EXPECT_NE(listed.find(" MYDOCU~1\n"), std::string::npos) << listed;
    EXPECT_NE(listed.find(new_entry), std::string::npos) << listed;
    EXPECT_EQ(listed.find("MYDOCU~1     <DIR>"), std::string::npos) << listed;
    // The older entry answers to its long name, the new one to its own.
    mt(d, "mdir x:/DIRB/MYDOCU~1");
    mt(d, "mdir " + shell_quote("x:/DIRB/My Documents"));
}

TEST(new_alias, answers_to_no_long_name_of_its_directory) {
    {
        SCOPED_TRACE("sprout");
        temp_dir dir;
        disk d = alias_layout(dir);
        run_result r = run_program({sprout_path, "C:/DIRB/My Documents"}, {{"DOS_DRIVE_C", d.image}, {"DOS_LFN", "1"}});
        ASSERT_EQ(r.status, 0) << r.err;
        expect_both_reachable(d, "MYDOCU~2     <DIR>");
    }
    struct move {
        const char *name, *source;
    };
    for (const move& m : {move{"relok keeping a long name", "C:/WORK/MYDOCU~1"},
                          move{"relok giving a new long name", "C:/WORK/OLD"}}) {
        for (bool driver : {false, true}) {
            // Without the driver only a kept long name comes with slots.
            if (!driver && m.source == std::string("C:/WORK/OLD")) continue;
            SCOPED_TRACE(std::string(m.name) + (driver ? " with the driver" : " without the driver"));
            temp_dir dir;
            disk d = alias_layout(dir);
            run_result r = relok(d.image, {m.source, "C:/DIRB/My Documents"}, mode(driver));
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out + r.err, "");
            expect_both_reachable(d, "MYDOCU~2     <DIR>");
        }
    }
}

}  // namespace
