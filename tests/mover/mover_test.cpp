// relok as a program: its refusals, its moves on images that mkfs.fat made
// and mtools filled (checked on the disk itself, against mmove and with
// fsck.fat), and what a power cut, a failed sector read or write, or refused
// memory leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "relok_support.hpp"

namespace {

using namespace relok_test;

// ---------------------------------------------------------------- refusals

struct refusal {
    const char* name;
    std::vector<std::string> args;
    env_map env;  // "D" in a value stands for the second image
    int status;
    std::string out, err;  // err: the message after "relok: "
};

const std::string usage = "Usage: relok existing-dir new-dir\n";

// HEAD and "/." up to exactly `length` characters, with a final "/" when
// one is missing; the status library folds the dots away, the absolute form
// of a parent keeps them.
std::string long_path(const std::string& head, size_t length) {
    std::string p = head;
    while (p.size() + 2 <= length) p += "/.";
    if (p.size() < length) {
        // One short: trade two "/." for "/x/..", never a doubled slash, which
        // relok folds.
        p.resize(p.size() - 4);
        p += "/x/..";
    }
    return p;
}

const std::string dest_600 = long_path("C:/DEST", 600);
const std::string work_600 = long_path("C:/WORK", 600);

const refusal refusals[] = {
    {"no_arguments", {}, {}, 2, usage, ""},
    {"one_argument", {"C:/WORK/OLD"}, {}, 2, usage, ""},
    {"three_arguments", {"C:/WORK/OLD", "C:/DEST/NEW", "C:/X"}, {}, 2, usage, ""},
    {"drive_relative_source", {"C:WORK", "C:/DEST/NEW"}, {}, 1, "", "missing slash from `C:WORK'"},
    {"drive_relative_source_and_root_target", {"C:WORK", "C:/"}, {}, 1, "", "missing slash from `C:WORK'"},
    {"bare_drive_source", {"C:", "C:/DEST/NEW"}, {}, 1, "", "missing slash from `C:'"},
    {"bare_drive_target", {"C:/WORK/OLD", "C:"}, {}, 1, "", "missing slash from `C:'"},
    {"bare_drive_source_and_dot_target", {"C:", "."}, {}, 1, "", "missing slash from `C:'"},
    {"drive_relative_target", {"C:/WORK/OLD", "C:NEW"}, {}, 1, "", "missing slash from `C:NEW'"},
    {"source_dot", {"C:/WORK/OLD/.", "C:/DEST/NEW"}, {}, 1, "", "cannot move from `.' or `..'"},
    {"source_dot_dot", {"..", "C:/DEST/NEW"}, {{"DOS_CWD", "C:\\WORK\\OLD"}}, 1, "", "cannot move from `.' or `..'"},
    {"source_dot_before_bad_target", {"C:\\WORK\\..", "C:/"}, {}, 1, "", "cannot move from `.' or `..'"},
    {"target_dot_dot", {"C:/WORK/OLD", "C:/DEST/.."}, {}, 1, "", "cannot move to `.' or `..'"},
    {"target_dot", {"C:/WORK/OLD", "."}, {}, 1, "", "cannot move to `.' or `..'"},
    {"source_root", {"C:/", "C:/DEST/NEW"}, {}, 1, "", "cannot move root directory"},
    {"source_root_backslash", {"C:\\", "C:/DEST/NEW"}, {}, 1, "", "cannot move root directory"},
    {"source_slash", {"/", "C:/DEST/NEW"}, {}, 1, "", "cannot move root directory"},
    // Doubled slashes fold like single ones: this is the root.
    {"source_double_slash_root", {"C://", "C:/DEST/NEW"}, {}, 1, "", "cannot move root directory"},
    {"target_root", {"C:/WORK/OLD", "C:/"}, {}, 1, "", "cannot move root directory"},
    {"missing_source", {"C:/WORK/NOPE", "C:/DEST/NEW"}, {}, 1, "", "C:/WORK/NOPE: No such file or directory"},
    {"source_is_a_file", {"C:/WORK/W001.TXT", "C:/DEST/NEW"}, {}, 1, "", "`C:/WORK/W001.TXT' is not a directory"},
    {"read_only_source_parent", {"C:/RO/INNER", "C:/DEST/NEW"}, {}, 1, "",
     "cannot read from `C:/RO': Permission denied"},
    {"read_only_target_parent", {"C:/WORK/OLD", "C:/RO/NEW"}, {}, 1, "", "cannot write to `C:/RO': Permission denied"},
    {"missing_target_parent", {"C:/WORK/OLD", "C:/NOPE/NEW"}, {}, 1, "",
     "cannot write to `C:/NOPE': No such file or directory"},
    {"target_is_a_directory", {"C:/WORK/OLD", "C:/DEST/EXIST"}, {}, 1, "", "target `C:/DEST/EXIST' exists"},
    {"target_is_a_file", {"C:/WORK/OLD", "C:/DEST/FILE.TXT"}, {}, 1, "", "target `C:/DEST/FILE.TXT' exists"},
    {"target_is_the_source", {"C:/WORK/OLD", "C:/WORK/OLD"}, {}, 1, "", "target `C:/WORK/OLD' exists"},
    {"target_in_the_source", {"C:/WORK/OLD", "C:/WORK/OLD/B"}, {}, 1, "",
     "`C:/WORK/OLD' is an ancestor of `C:/WORK/OLD/B'"},
    {"target_deep_in_the_source", {"C:/WORK/OLD", "C:/WORK/OLD/SUB/Y"}, {}, 1, "",
     "`C:/WORK/OLD' is an ancestor of `C:/WORK/OLD/SUB/Y'"},
    {"target_in_the_source_backslashes", {"C:\\WORK\\OLD\\", "C:\\WORK\\OLD\\SUB\\Y\\"}, {}, 1, "",
     "`C:/WORK/OLD' is an ancestor of `C:/WORK/OLD/SUB/Y'"},
    {"target_in_the_source_relative", {"OLD", "OLD/SUB/Y"}, {{"DOS_CWD", "C:\\WORK"}}, 1, "",
     "`OLD' is an ancestor of `OLD/SUB/Y'"},
    {"target_on_another_drive", {"C:/WORK/OLD", "D:/NEW"}, {{"DOS_DRIVE_D", "D"}}, 1, "", "cannot cross file systems"},
    {"source_is_current_directory_of_target_drive", {"C:/WORK/OLD", "C:/DEST/NEW"}, {{"DOS_CWD", "C:\\WORK\\OLD"}}, 1,
     "", "`C:/WORK/OLD' is an ancestor of `C:/DEST/NEW'"},
    {"target_parent_of_600_characters", {"C:/WORK/OLD", dest_600 + "/NEW"}, {}, 1, "",
     dest_600 + ": File name too long"},
    // Too long for the status library's paths before any parent is formed.
    {"source_of_600_characters", {work_600 + "/OLD", "C:/DEST/NEW"}, {}, 1, "",
     work_600 + "/OLD: No such file or directory"},
    // The longest text the absolute form holds; the status library's paths
    // are shorter, so the walk finds no such directory.
    {"target_parent_of_513_characters", {"C:/WORK/OLD", long_path("C:/DEST", 513) + "/NEW"}, {}, 1, "",
     long_path("C:/DEST", 513) + ": No such file or directory"},
    {"target_parent_of_514_characters", {"C:/WORK/OLD", long_path("C:/DEST", 514) + "/NEW"}, {}, 1, "",
     long_path("C:/DEST", 514) + ": File name too long"},
};

// Test names carry the case; the parameter's bytes would say nothing.
void PrintTo(const refusal& c, std::ostream* os) { *os << c.name; }

class refused : public ::testing::TestWithParam<refusal> {};

TEST_P(refused, with_its_message_and_nothing_on_the_disk_changes) {
    const refusal& c = GetParam();
    temp_dir dir;
    disk d = make_disk(dir, medium::floppy12, "c.img");
    filler fill{d, dir.path("host")};
    fill.dirs({"WORK", "WORK/OLD", "DEST", "DEST/EXIST", "RO", "RO/INNER"});
    fill.files("WORK", "W", 20);
    fill.subtree("WORK/OLD");
    fill.file("DEST", "FILE.TXT", "a file\r\n");
    mt(d, "mattrib +r x:/RO");
    disk other = make_disk(dir, medium::floppy12, "d.img");
    std::string before = read_file(d.image), other_before = read_file(other.image);

    env_map env = c.env;
    for (auto& [key, value] : env)
        if (value == "D") value = other.image;
    run_result r = relok(d.image, c.args, env);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err.empty() ? "" : said(c.err));
    EXPECT_TRUE(read_file(d.image) == before) << "the image changed";
    EXPECT_TRUE(read_file(other.image) == other_before) << "the second image changed";
}

INSTANTIATE_TEST_SUITE_P(all, refused, ::testing::ValuesIn(refusals),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- moves

struct move_case {
    const char* name;
    std::function<void(filler&)> build;
    std::string source, target;  // the arguments
    std::string old_path;        // the source in the listing (long name where it has one)
    std::string old_short;       // the source's 8.3 path
    std::string new_path;        // the 8.3 path it is stored under afterwards
    unsigned int26;              // INT 26h writes of the move
    std::string new_listed = {};  // the new path in the listing, when it has a long name
    // The same move by mmove, when not old_short to new_path: mmove names the
    // directory as its arguments do, so a long name kept needs it typed.
    std::string peer_source = {}, peer_target = {};
    bool driver = false;  // the long-name driver loaded
    std::string peer_setup = {};  // mtools commands that prepare mmove's copy
};


const move_case moves[] = {
    {"rename_in_place",
     [](filler& f) {
         // OLD is entry 152, sector 9's ninth: the placeholder takes the
         // next entry, so both edits go into one sector written once.
         f.dirs({"WORK"});
         f.files("WORK", "W", 150);
         f.dirs({"WORK/OLD"});
         f.subtree("WORK/OLD");
     },
     "C:/WORK/OLD", "C:/WORK/NEW", "WORK/OLD", "WORK/OLD", "WORK/NEW", 2},
    {"into_root",
     [](filler& f) {
         f.dirs({"WORK", "WORK/OLD"});
         f.subtree("WORK/OLD");
         f.files("WORK", "W", 60);
     },
     "C:/WORK/OLD", "C:/NEW", "WORK/OLD", "WORK/OLD", "NEW", 3},
    {"out_of_root",
     [](filler& f) {
         f.dirs({"OLD", "DEST"});
         f.subtree("OLD");
         f.files("DEST", "D", 60);
     },
     "C:/OLD", "C:/DEST/NEW", "OLD", "OLD", "DEST/NEW", 3},
    {"deep_to_shallow",
     [](filler& f) {
         f.dirs({"A", "A/B", "A/B/C", "A/B/C/D", "A/B/C/D/OLD"});
         f.files("A", "A", 30);
         f.subtree("A/B/C/D/OLD");
     },
     "C:\\A\\B\\C\\D\\OLD", "C:\\A\\NEW", "A/B/C/D/OLD", "A/B/C/D/OLD", "A/NEW", 3},
    {"parent_grows_for_the_placeholder",
     [](filler& f) {
         // FULL's one cluster is full: the placeholder needs a new one.
         f.dirs({"WORK", "WORK/OLD", "FULL"});
         f.subtree("WORK/OLD");
         f.files("FULL", "F", int(f.d.entries_per_cluster) - 2);
     },
     "C:/WORK/OLD", "C:/FULL/NEW", "WORK/OLD", "WORK/OLD", "FULL/NEW", 3},
    {"long_named_source",
     [](filler& f) {
         f.dirs({"WORK", "WORK/Long Directory Name", "DEST"});
         f.subtree("WORK/Long Directory Name");
         f.files("WORK", "W", 20);
     },
     "C:/WORK/LONGDI~1", "C:/DEST/NEWDIR", "WORK/Long Directory Name", "WORK/LONGDI~1", "DEST/NEWDIR", 3},
    {"long_name_slots_in_the_sector_before",
     [](filler& f) {
         // ".", ".." and 13 files: the two slots take entries 15 and 16,
         // so the first sits in the sector before the short entry.
         f.dirs({"WORK", "DEST"});
         f.files("WORK", "W", 13);
         f.dirs({"WORK/Long Directory Name"});
         f.subtree("WORK/Long Directory Name");
     },
     "C:/WORK/LONGDI~1", "C:/DEST/NEWDIR", "WORK/Long Directory Name", "WORK/LONGDI~1", "DEST/NEWDIR", 4},
    {"lower_case_target",
     [](filler& f) {
         f.dirs({"WORK", "WORK/OLD", "DEST"});
         f.subtree("WORK/OLD");
     },
     "C:/WORK/OLD/", "C:/DEST/newname", "WORK/OLD", "WORK/OLD", "DEST/NEWNAME", 3},
    {"over_long_target",
     [](filler& f) {
         f.dirs({"WORK", "WORK/OLD", "DEST"});
         f.subtree("WORK/OLD");
     },
     "C:/WORK/OLD", "C:/DEST/VERYLONGNAME.EXTN", "WORK/OLD", "WORK/OLD", "DEST/VERYLONG.EXT", 3},
    // Slots on both sides: the long name goes with the directory, under the
    // alias other systems would give it in the new parent (LONGDI~1 is
    // taken there, so ~2).
    {"keeps_its_long_name",
     [](filler& f) {
         f.dirs({"WORK", "DEST", "DEST/LONGDI~1", "WORK/Long Directory Name"});
         f.subtree("WORK/Long Directory Name");
         f.files("WORK", "W", 20);
     },
     "C:/WORK/LONGDI~1", "C:/DEST/Long Directory Name", "WORK/Long Directory Name", "WORK/LONGDI~1", "DEST/LONGDI~2", 3,
     "DEST/Long Directory Name", "x:/WORK/Long Directory Name", "x:/DEST/"},
    {"keeps_its_long_name_across_a_sector_boundary",
     [](filler& f) {
         // DEST's entries 15 to 17 are free: the placeholder takes the first,
         // which ends sector 0, and the two slots and the entry run on into
         // sector 1.
         f.dirs({"WORK", "DEST", "WORK/Long Directory Name"});
         f.subtree("WORK/Long Directory Name");
         f.files("DEST", "D", 30);
         f.mdel({"DEST/D014.TXT", "DEST/D015.TXT", "DEST/D016.TXT"});
     },
     "C:/WORK/LONGDI~1", "C:/DEST/Long Directory Name", "WORK/Long Directory Name", "WORK/LONGDI~1",
     "DEST/LONGDI~1", 4, "DEST/Long Directory Name", "x:/WORK/Long Directory Name", "x:/DEST/"},
    {"keeps_its_long_name_where_a_run_is_free",
     [](filler& f) {
         // The placeholder takes the lone free entry 3, in sector 0; the
         // name's five slots and its entry go to the six free entries from
         // 24 on, in sector 1, and the placeholder's entry is freed first.
         f.dirs({"WORK", "DEST", "WORK/A Directory Name Of Sixty Characters Or So, Five Slots"});
         f.subtree("WORK/A Directory Name Of Sixty Characters Or So, Five Slots");
         f.files("DEST", "D", 30);
         f.mdel({"DEST/D002.TXT", "DEST/D023.TXT", "DEST/D024.TXT", "DEST/D025.TXT", "DEST/D026.TXT",
                 "DEST/D027.TXT", "DEST/D028.TXT"});
     },
     "C:/WORK/ADIREC~1", "C:/DEST/ADIREC~1", "WORK/A Directory Name Of Sixty Characters Or So, Five Slots",
     "WORK/ADIREC~1", "DEST/ADIREC~1", 4, "DEST/A Directory Name Of Sixty Characters Or So, Five Slots",
     "x:/WORK/A Directory Name Of Sixty Characters Or So, Five Slots", "x:/DEST/"},
    {"parent_grows_for_the_long_name",
     [](filler& f) {
         // DEST has one free entry, the placeholder's: the slots need DEST
         // to grow by a cluster, and run on into it.
         f.dirs({"WORK", "DEST", "WORK/Long Directory Name"});
         f.subtree("WORK/Long Directory Name");
         f.files("DEST", "D", int(f.d.entries_per_cluster) - 3);
     },
     "C:/WORK/LONGDI~1", "C:/DEST/LONGDI~1", "WORK/Long Directory Name", "WORK/LONGDI~1", "DEST/LONGDI~1", 4,
     "DEST/Long Directory Name", "x:/WORK/Long Directory Name", "x:/DEST/"},
    // Slots over three sectors on both sides: DEST's last five entries are
    // free, too few for the name's twenty, and it grows by a cluster.
    {"parent_grows_for_nineteen_slots_with_the_driver",
     [](filler& f) {
         f.dirs({"WORK", "DEST", "WORK/" + nineteen_slots});
         f.subtree("WORK/" + nineteen_slots);
         f.files("DEST", "D", int(f.d.entries_per_cluster) - 7);
     },
     "C:/WORK/ANNUAL~1", "C:/DEST/ANNUAL~1", "WORK/" + nineteen_slots, "WORK/ANNUAL~1", "DEST/ANNUAL~1", 5,
     "DEST/" + nineteen_slots, "x:/WORK/" + nineteen_slots, "x:/DEST/", true, grow_dest},
    // With the driver a new long last component gets its slots and alias
    // from the placeholder, and the old long name is dropped.
    {"long_new_name_with_the_driver",
     [](filler& f) {
         f.dirs({"WORK", "DEST", "WORK/Long Directory Name"});
         f.subtree("WORK/Long Directory Name");
     },
     "C:/WORK/LONGDI~1", "C:/DEST/My Work Folder", "WORK/Long Directory Name", "WORK/LONGDI~1", "DEST/MYWORK~1", 3,
     "DEST/My Work Folder", "x:/WORK/LONGDI~1", "x:/DEST/My Work Folder", true},
};

using move_param = std::tuple<move_case, medium>;

void PrintTo(const move_case& c, std::ostream* os) { *os << c.name; }

class move : public ::testing::TestWithParam<move_param> {
protected:
    void SetUp() override {
        const move_case& c = case_();
        pristine = make_disk(dir, std::get<1>(GetParam()), "pristine.img");
        filler f{pristine, dir.path("host")};
        c.build(f);
        before = tree_of(pristine);
        before_listing = listing(pristine);
        ASSERT_EQ(fsck_volume(pristine).status, 0);
        ASSERT_TRUE(before.count(upper(c.old_path))) << "the layout lacks " << c.old_path;
        after = moved(before, c.old_path, listed());
        volume_reader v(pristine);
        source_cluster = v.cluster_of(c.old_short);
        auto at = v.find(c.old_short);
        ASSERT_TRUE(at);
        old_entry = v.bytes.substr(*at, 32);
        work = copy_of(pristine, dir.path("work.img"));
        clean_states.push_back(pristine.image);
    }
    const move_case& case_() const { return std::get<0>(GetParam()); }
    // Whether this case runs the sweeps: every one, or every sweep_stride()-th
    // of the matrix.
    bool swept() const {
        size_t move = size_t(std::find_if(std::begin(moves), std::end(moves),
                                          [&](const move_case& m) { return std::string(m.name) == case_().name; }) -
                             std::begin(moves));
        return (move * 3 + size_t(std::get<1>(GetParam()))) % sweep_stride() == 0;
    }
    std::string listed() const { return case_().new_listed.empty() ? case_().new_path : case_().new_listed; }

    // A fresh copy of the image each time; the clock is fixed so that runs
    // which end alike leave identical images.
    run_result run(const std::string& faults = "") {
        fs::copy_file(pristine.image, work.image, fs::copy_options::overwrite_existing);
        std::string plan = "clock=2024-05-06T07:08:10";
        if (!faults.empty()) plan = faults + "," + plan;
        env_map env{{"DOS_STATS", "1"}, {"DOS_TEST", plan}};
        if (case_().driver) env["DOS_LFN"] = "1";
        run_result r = relok(work.image, {case_().source, case_().target}, env);
        stats = take_stats(r);
        return r;
    }

    // Images already found good, each a copy: a run that leaves the same
    // bytes needs no second look.
    bool known(const std::vector<std::string>& states) const {
        for (const auto& image : states)
            if (same_bytes(work.image, image)) return true;
        return false;
    }
    std::string keep_copy() {
        std::string copy = dir.path("state" + std::to_string(++copies) + ".img");
        fs::copy_file(work.image, copy);
        return copy;
    }

    // The tree is the one before the move, as fsck.fat and mtools see it.
    void expect_untouched(bool placeholder_allowed = false) {
        if (known(clean_states)) return;
        int failures = count_failures();
        std::string state = keep_copy();
        EXPECT_EQ(volume_findings(work), "");
        tree now = tree_of(work);
        // Listed under its alias, or under the long name the driver gave it.
        for (const std::string& placeholder : {upper(case_().new_path), upper(listed())}) {
            if (placeholder_allowed && now.count(placeholder) && now[placeholder].empty()) {
                now.erase(placeholder);
                mt(work, "mdel " + shell_quote("x:/" + case_().new_path));
            }
        }
        EXPECT_TRUE(now == before) << "the tree changed";
        EXPECT_EQ(listing(work), before_listing);
        if (count_failures() == failures) clean_states.push_back(state);
    }

    // The move is complete: fsck.fat is content, every file sits under the
    // new path, and on the disk the old entry is gone, the new one holds the
    // same clusters and ".." leads to the new parent, and has the old one's
    // bytes but for the name and its case bits.
    void expect_moved() {
        if (known(moved_states)) return;
        int failures = count_failures();
        const move_case& c = case_();
        EXPECT_EQ(volume_findings(work), "");
        EXPECT_TRUE(tree_of(work) == after) << "not the tree before, moved";
        volume_reader v(work);
        EXPECT_FALSE(v.find(c.old_short)) << "the old entry is still there";
        if (auto at = v.find(c.new_path)) {
            std::string now = v.bytes.substr(*at, 32);
            EXPECT_EQ(now[12] & ~0x18, old_entry[12] & ~0x18);
            EXPECT_EQ(now.substr(11, 1) + now.substr(13), old_entry.substr(11, 1) + old_entry.substr(13));
        }
        EXPECT_EQ(v.cluster_of(c.new_path), source_cluster);
        EXPECT_EQ(v.cluster_of(c.new_path + "/.."), v.cluster_of(parent_path(c.new_path)));
        EXPECT_EQ(v.cluster_of(c.new_path + "/."), source_cluster);
        if (count_failures() == failures) moved_states.push_back(keep_copy());
    }

    static int count_failures() {
        const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
        int n = 0;
        for (int i = 0; i < result->total_part_count(); ++i) n += result->GetTestPartResult(i).failed();
        return n;
    }

    temp_dir dir;
    disk pristine, work;
    std::string before_listing;
    tree before, after;
    unsigned source_cluster = 0;
    std::string old_entry;
    dos_stats stats;
    std::vector<std::string> clean_states, moved_states;
    int copies = 0;
};

TEST_P(move, lands_where_mmove_puts_it) {
    const move_case& c = case_();
    run_result r = run();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(stats.absolute_writes, c.int26);
    // Every sector the move needs comes from the image once, however often
    // its scans look at it.
    EXPECT_EQ(stats.sectors_read_again, 0u);
    expect_moved();
    disk peer = copy_of(pristine, dir.path("peer.img"));
    if (!c.peer_setup.empty()) mt(peer, c.peer_setup);
    std::string from = c.peer_source.empty() ? "x:/" + c.old_short : c.peer_source;
    std::string to = c.peer_target.empty() ? "x:/" + c.new_path : c.peer_target;
    mt(peer, "mmove " + shell_quote(from) + " " + shell_quote(to));
    EXPECT_EQ(listing(work), listing(peer));
}

// The sweeps: each read, write or memory block of a run fails in turn, or
// the power is cut at each point. Under a sweep stride a sample of the
// matrix runs them, each case at every position.
class move_sweep : public move {
protected:
    void SetUp() override {
        if (!swept()) GTEST_SKIP() << "a sample of the matrix runs the sweeps (DOS_TEST_SWEEP_STRIDE)";
        move::SetUp();
    }
};

// A power cut while any epoch is written out, keeping any subset of its
// sector writes: every file and directory stays reachable by its old or its
// new path, and so it stays once fsck.fat -a has repaired what the cut left
// (a directory reachable twice, clusters to reclaim).
TEST_P(move_sweep, survives_a_power_cut_in_any_epoch) {
    const move_case& c = case_();
    ASSERT_EQ(run().status, 0);
    std::vector<uint32_t> epochs = stats.epochs;
    ASSERT_FALSE(epochs.empty());
    std::string old_root = upper(c.old_path), new_root = upper(listed());
    auto expect_reachable = [&](const char* when) {
        tree now = tree_of(work);
        for (const auto& [path, content] : before) {
            std::string moved_path = path;
            if (path == old_root || path.rfind(old_root + "/", 0) == 0)
                moved_path = new_root + path.substr(old_root.size());
            bool found = (now.count(path) && now[path] == content) ||
                         (now.count(moved_path) && now[moved_path] == content);
            EXPECT_TRUE(found) << path << " is lost " << when;
        }
    };
    std::set<size_t> seen;
    for (const std::string& plan : power_cut_plans(epochs)) {
        SCOPED_TRACE(plan);
        run_result r = run(plan);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out + r.err, "");
        if (!seen.insert(std::hash<std::string>{}(read_file(work.image))).second) continue;
        // Before the first write-out the image is as it was.
        if (plan == "cut=1:" + std::string(epochs[0], '0')) expect_untouched();
        expect_reachable("after the cut");
        EXPECT_TRUE(repair_volume(work)) << volume_findings(work);
        expect_reachable("after the repair");
    }
}

TEST_P(move_sweep, fails_cleanly_when_any_sector_read_fails) {
    ASSERT_EQ(run().status, 0);
    unsigned reads = stats.absolute_reads;
    for (unsigned k = 1; k <= reads; ++k) {
        SCOPED_TRACE("read=" + std::to_string(k));
        run_result r = run("read=" + std::to_string(k));
        if (r.status == 0) {
            // A read whose loss cannot change the outcome: the FAT behind the
            // last component's clusters, or the look for a target that is
            // not there anyway. The move must then be whole.
            EXPECT_EQ(r.out + r.err, "");
            expect_moved();
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(is_one_message(r.err)) << r.err;
        EXPECT_EQ(stats.absolute_writes, 0u) << "wrote after a failed read";
        expect_untouched();
    }
}

TEST_P(move_sweep, undoes_its_writes_when_any_sector_write_fails) {
    const move_case& c = case_();
    ASSERT_EQ(run().status, 0);
    unsigned writes = stats.absolute_writes;
    std::string target = c.target;
    std::replace(target.begin(), target.end(), '\\', '/');
    while (target.size() > 3 && target.back() == '/') target.pop_back();
    for (unsigned k = 1; k <= writes; ++k) {
        SCOPED_TRACE("write=" + std::to_string(k));
        run_result r = run("write=" + std::to_string(k));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, said("MY_RELOK FAILED on `" + target + "': Input/output error"));
        // The failed write, and the k-1 made before it put back.
        EXPECT_EQ(stats.absolute_writes, 2 * k - 1);
        expect_untouched();
    }
}

TEST_P(move_sweep, stops_cleanly_when_memory_runs_out) {
    ASSERT_EQ(run().status, 0);
    unsigned blocks = stats.blocks;
    ASSERT_GT(blocks, 0u);
    for (unsigned k = 1; k <= blocks; ++k) {
        SCOPED_TRACE("block=" + std::to_string(k) + "+");
        run_result r = run("block=" + std::to_string(k) + "+");
        if (r.status == 32) {
            EXPECT_EQ(r.out, "\r\nINODA: Out of memory, exiting.\r\n");
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_TRUE(is_one_message(r.err)) << r.err;
        }
        EXPECT_EQ(stats.absolute_writes, 0u);
        expect_untouched(true);
    }
}

std::vector<move_param> all_moves() {
    std::vector<move_param> out;
    for (const auto& c : moves)
        for (medium m : {medium::floppy12, medium::disk16, medium::partitioned16}) out.emplace_back(c, m);
    return out;
}

std::string move_case_name(const ::testing::TestParamInfo<move_param>& info) {
    return std::string(std::get<0>(info.param).name) + "_on_" + medium_name(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(matrix, move, ::testing::ValuesIn(all_moves()), move_case_name);
INSTANTIATE_TEST_SUITE_P(matrix, move_sweep, ::testing::ValuesIn(all_moves()), move_case_name);

// ---------------------------------------------------------------- single cases

// The look for the target goes through sector reads like any other, and a
// failed one makes an existing file pass for absent: the placeholder's
// creation must then fail on the file, never cut it to nothing.
TEST(move_onto_an_existing_file, a_failed_read_never_lets_it_overwrite_the_file) {
    temp_dir dir;
    disk d = make_disk(dir, medium::floppy12, "c.img");
    filler f{d, dir.path("host")};
    f.dirs({"WORK", "WORK/OLD", "DEST"});
    f.subtree("WORK/OLD");
    f.file("DEST", "FILE.TXT", "precious data\r\n");
    disk pristine = copy_of(d, dir.path("pristine.img"));
    tree before = tree_of(d);
    run_result refused_run = relok(d.image, {"C:/WORK/OLD", "C:/DEST/FILE.TXT"}, {{"DOS_STATS", "1"}});
    dos_stats s = take_stats(refused_run);
    ASSERT_EQ(refused_run.err, said("target `C:/DEST/FILE.TXT' exists"));
    for (unsigned k = 1; k <= s.absolute_reads; ++k) {
        SCOPED_TRACE("read=" + std::to_string(k));
        fs::copy_file(pristine.image, d.image, fs::copy_options::overwrite_existing);
        run_result r = relok(d.image, {"C:/WORK/OLD", "C:/DEST/FILE.TXT"}, {{"DOS_TEST", "read=" + std::to_string(k)}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(is_one_message(r.err)) << r.err;
        tree now = tree_of(d);
        EXPECT_EQ(now["DEST/FILE.TXT"], "precious data\r\n");
        EXPECT_TRUE(now == before) << "the tree changed";
        EXPECT_EQ(fsck_volume(d).status, 0);
    }
}

// A host that refuses to write past a file-size limit fails the write-out of
// the move's last epoch, the old entry's sector, or of its first, which holds
// the new entry and "..": each found only when the program ends, the failure
// is named with the image and the status is 1; nothing is lost, and a disk
// checker's repair leaves the directory under one of its paths.
TEST(move_with_a_failing_disk, reports_a_failed_write_out_and_loses_nothing) {
    temp_dir dir;
    disk d = make_disk(dir, medium::floppy12, "c.img");
    filler f{d, dir.path("host")};
    // The moved directory's entry sits in HIGH, far out on the disk; its
    // clusters, ".." among them, and DEST stay near the start.
    f.dirs({"DEST", "OLD", "PAD"});
    f.subtree("OLD");
    f.file("PAD", "FILLER.BIN", std::string(300000, 'p'));
    f.dirs({"HIGH"});
    mt(d, "mmove x:/OLD x:/HIGH/OLD");
    volume_reader v(d);
    uint32_t high_sector = v.data_start + (v.cluster_of("HIGH") - 2) * v.spc;
    ASSERT_GT(high_sector, v.data_start + (v.cluster_of("HIGH/OLD") - 2) * v.spc);
    disk pristine = copy_of(d, dir.path("pristine.img"));
    tree before = tree_of(d);
    std::string before_listing = listing(d);

    struct limit_case {
        uint32_t limit;     // sectors the host lets the file hold
        bool first_epoch;   // the new entry and ".." reached the disk
    };
    for (const limit_case& c : {limit_case{high_sector, true}, limit_case{1, false}}) {
        SCOPED_TRACE("limit " + std::to_string(c.limit));
        fs::copy_file(pristine.image, d.image, fs::copy_options::overwrite_existing);
        // dash counts the limit in 512-byte blocks.
        run_result r = run_shell("trap '' XFSZ; ulimit -f " + std::to_string(c.limit) + "; exec " +
                                     shell_quote(relok_path) + " C:/HIGH/OLD C:/NEW",
                                 {{"DOS_DRIVE_C", d.image}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, relok_path + ": cannot write " + d.image + ": File too large\n");
        tree now = tree_of(d);
        for (const auto& [path, content] : before) {
            std::string moved = path.rfind("HIGH/OLD", 0) == 0 ? "NEW" + path.substr(8) : path;
            EXPECT_TRUE((now.count(path) && now[path] == content) || (now.count(moved) && now[moved] == content))
                << path << " is lost";
        }
        if (!c.first_epoch) {
            EXPECT_EQ(listing(d), before_listing);
            EXPECT_EQ(fsck_volume(d).status, 0);
            continue;
        }
        // Reachable twice: the checker's repair (two passes of fsck.fat -a,
        // as the manuals say: the first truncates the second path, the next
        // deletes it) keeps it whole under one path.
        EXPECT_NE(fsck_volume(d).status, 0);
        int passes = 0;
        for (; passes < 3 && fsck_volume(d).status != 0; ++passes) fsck_repair(d.image);
        EXPECT_EQ(passes, 2);
        EXPECT_EQ(fsck_volume(d).status, 0) << fsck_volume(d).out;
        tree repaired = tree_of(d);
        for (const auto& [path, content] : before) {
            std::string moved = path.rfind("HIGH/OLD", 0) == 0 ? "NEW" + path.substr(8) : path;
            EXPECT_TRUE((repaired.count(path) && repaired[path] == content) ||
                        (repaired.count(moved) && repaired[moved] == content))
                << path << " is lost after the repair";
        }
    }
}

// A move reads the directory sectors it needs and stops at what it looks
// for. BIG holds two thousand entries (126 sectors): a source at its front
// costs 17 reads here; a placeholder that takes the free entry at its front
// costs 33, since proving the target absent reads all of BIG once.
TEST(move_counts, reads_stay_few_in_large_directories_and_writes_are_three) {
    temp_dir dir;
    disk d = make_disk(dir, medium::disk16, "c.img");
    filler f{d, dir.path("host")};
    f.dirs({"BIG", "BIG/OLD", "DEST", "DEST/OLD2"});
    f.files("BIG", "B", 2000);
    mt(d, "mdel x:/BIG/B001.TXT");
    disk pristine = copy_of(d, dir.path("pristine.img"));

    struct count_case {
        std::string source, target;
        unsigned max_reads;
    };
    const count_case cases[] = {
        {"C:/BIG/OLD", "C:/DEST/NEW", 20},
        {"C:/DEST/OLD2", "C:/BIG/NEW", 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source + " to " + c.target);
        fs::copy_file(pristine.image, d.image, fs::copy_options::overwrite_existing);
        run_result r = relok(d.image, {c.source, c.target}, {{"DOS_STATS", "1"}});
        dos_stats s = take_stats(r);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(s.absolute_writes, 3u);
        EXPECT_LE(s.absolute_reads, c.max_reads);
        EXPECT_EQ(fsck_volume(d).status, 0);
    }
}

}  // namespace
