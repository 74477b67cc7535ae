// Directory streams: entries and their statuses under long names, position
// keeping, refused streams, interleaved reading, open errors, and index
// records that do not hold what the short name promises.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "longname/long_names.hpp"
#include "longname_fixture.hpp"

namespace {

using namespace longname_fixture;
using names = std::vector<std::string>;

const uint32_t fixture_time = fixture::mst7_seconds(fixture::default_time, fixture::default_date);

// Reads the stream until it returns null and keeps only the names, so the stream is left open and
// standing past its last entry.
names read_all(long_dir* dir) {
    names out;
    while (long_dirent* entry = long_readdir(dir)) out.push_back(entry->name);
    return out;
}

// A refused open is reported together with errno and yields an empty list, so the caller's
// comparison fails as well instead of using a null stream.
names listing(const char* path) {
    long_dir* dir = long_opendir(path);
    EXPECT_NE(dir, nullptr) << path << " errno " << errno;
    if (!dir) return {};
    names out = read_all(dir);
    EXPECT_EQ(long_closedir(dir), 0);
    return out;
}

// Booting with C:\TOP as the current directory makes "" and the relative paths below name c:/top.
struct top_machine : machine {
    top_machine() {
        add('C', example_tree());
        boot("C:\\TOP");
    }
};

// attribute is the DOS attribute byte of the entry; status_name is the short name a long-named
// entry is stored under, and is empty where the listing already gives the DOS name.
struct expected_entry {
    const char* name;
    uint16_t mode;
    uint32_t size;
    uint16_t attribute;
    const char* status_name;
};

TEST(long_readdir, lists_a_directory_under_its_long_names_with_statuses) {
    top_machine m;
    // The loop compares entry by entry, so the rows must follow the order the stream lists c:/top
    // in. The index file is listed as well, under its own name with the hidden bit (0x22).
    const expected_entry rows[] = {
        {".", 040600, 0, 0x10, ""},
        {"..", 040600, 0, 0x10, ""},
        {"a.c", 0100600, 7, 0x20, ""},
        {"b.h", 0100600, 1, 0x20, ""},
        {"averylongname.c", 0100600, 10, 0x20, "2.$!$"},
        {"run.exe", 0100500, 2, 0x21, ""},
        {"hid.c", 0100600, 6, 0x22, ""},
        {"$!$index.$!$", 0100600, 96, 0x22, ""},  // under its own name
        {"sub1", 040600, 0, 0x10, ""},
        {"sub2", 040600, 0, 0x10, ""},
        {"averylongdirectory", 040600, 0, 0x10, "1.$!$"},
    };
    long_dir* dir = long_opendir("c:/top");
    ASSERT_NE(dir, nullptr);
    for (const expected_entry& row : rows) {
        long_dirent* e = long_readdir(dir);
        ASSERT_NE(e, nullptr) << row.name;
        EXPECT_STREQ(e->name, row.name);
        EXPECT_EQ(e->name_length, std::strlen(row.name)) << row.name;
        const entry_status& s = e->status;
        // Drive C reports device 2, and drive D reports 3 in the test of odd indexes, so devices
        // count drives from A as 0.
        EXPECT_EQ(s.device, 2) << row.name;
        EXPECT_EQ(s.rdev, 2) << row.name;
        EXPECT_EQ(s.inode, 0) << row.name;
        EXPECT_EQ(s.mode, row.mode) << row.name;
        EXPECT_EQ(s.links, 1) << row.name;
        EXPECT_EQ(s.user, 0) << row.name;
        EXPECT_EQ(s.group, 0) << row.name;
        EXPECT_EQ(s.size, row.size) << row.name;
        EXPECT_EQ(s.access_time, fixture_time) << row.name;
        EXPECT_EQ(s.modification_time, fixture_time) << row.name;
        EXPECT_EQ(s.change_time, fixture_time) << row.name;
        EXPECT_EQ(s.attribute, row.attribute) << row.name;
        EXPECT_STREQ(s.name, row.status_name) << row.name;
    }
    // After the last entry a read returns null and sets errno 2, and a further read stays null.
    // telldir then still gives 11, the count of entries returned, not of reads attempted.
    errno = 0;
    EXPECT_EQ(long_readdir(dir), nullptr);
    EXPECT_EQ(errno, 2);
    EXPECT_EQ(long_readdir(dir), nullptr);
    EXPECT_EQ(long_telldir(dir), 11) << "entries handed out, not reads tried";
    EXPECT_EQ(long_closedir(dir), 0);
}

TEST(long_readdir, opens_any_form_of_path_to_the_same_directory) {
    top_machine m;
    const names inner = {".", "..", "w.c"};
    // The full path, the relative path, mixed case with backslashes, a trailing slash, a ".." step
    // and the short name 1.$!$ must all reach the same three entries.
    for (const char* path : {"c:/top/averylongdirectory", "averylongdirectory", "C:\\TOP\\AVeryLongDirectory",
                             "/top/averylongdirectory/", "c:/top/sub1/../averylongdirectory", "c:/top/1.$!$"})
        EXPECT_EQ(listing(path), inner) << path;
    EXPECT_EQ(listing(""), top_listing);
    EXPECT_EQ(listing("c:/top/."), top_listing);
    EXPECT_EQ(listing("c:/"), (names{"top", "root.c"}));
    // A path that starts with the \x01 marker lists the directory held in expansion_directory_path
    // and ignores the rest of the path. The global is cleared afterwards so that later opens do
    // not see it.
    expansion_directory_path = "c:/top/averylongdirectory";
    EXPECT_EQ(listing("\x01 anything after the marker"), inner);
    expansion_directory_path = "";

    long_dir* dir = long_opendir("c:/top/averylongdirectory");
    ASSERT_NE(dir, nullptr);
    // The stream searches under the short name with a *.* pattern. averylongdirectory and the root
    // have no index, so index_handle is not positive for them.
    EXPECT_STREQ(dir->search_path, "c:/top/1.$!$/*.*");
    EXPECT_LE(dir->index_handle, 0);
    long_closedir(dir);
    dir = long_opendir("c:/top");
    ASSERT_NE(dir, nullptr);
    EXPECT_GT(dir->index_handle, 0) << "the index is held open for the stream's life";
    long_closedir(dir);
    dir = long_opendir("c:/");
    ASSERT_NE(dir, nullptr);
    EXPECT_STREQ(dir->search_path, "c:/*.*");
    EXPECT_LE(dir->index_handle, 0);
    long_closedir(dir);
}

TEST(long_readdir, tells_seeks_and_rewinds_by_entries_handed_out) {
    top_machine m;
    long_dir* dir = long_opendir("c:/top");
    ASSERT_NE(dir, nullptr);
    // Positions count entries returned and start at 0.
    EXPECT_EQ(long_telldir(dir), 0);
    for (int i = 0; i < 4; ++i) ASSERT_NE(long_readdir(dir), nullptr);
    EXPECT_EQ(long_telldir(dir), 4);

    // Seeking to 2 and reading gives the third entry, a.c, which comes after "." and "..".
    long_seekdir(dir, 2);
    EXPECT_EQ(long_telldir(dir), 2);
    EXPECT_STREQ(long_readdir(dir)->name, "a.c");

    // The counters are reset so that a seek to the position the stream already stands at can be
    // shown to make no find calls.
    dos::reset_counters();
    long_seekdir(dir, 3);  // already there: no search at all
    EXPECT_EQ(dos::service_calls(0x4E) + dos::service_calls(0x4F), 0u);
    EXPECT_STREQ(long_readdir(dir)->name, "b.h");

    // Only the low 16 bits of the position are used: 0x10005 acts as 5, and entry 5 is run.exe.
    long_seekdir(dir, 0x10005);  // the low 16 bits count
    EXPECT_EQ(long_telldir(dir), 5);
    EXPECT_STREQ(long_readdir(dir)->name, "run.exe");

    // A seek past the end stops at the number of entries, 11, so the next read returns null.
    long_seekdir(dir, 40);  // past the end: as many as there are
    EXPECT_EQ(long_telldir(dir), 11);
    EXPECT_EQ(long_readdir(dir), nullptr);

    long_rewinddir(dir);
    EXPECT_EQ(long_telldir(dir), 0);
    EXPECT_EQ(read_all(dir), top_listing);
    EXPECT_EQ(long_closedir(dir), 0);
}

TEST(long_readdir, refuses_null_and_unmarked_streams) {
    top_machine m;
    errno = 0;
    EXPECT_EQ(long_readdir(nullptr), nullptr);
    EXPECT_EQ(errno, 22);
    errno = 0;
    EXPECT_EQ(long_telldir(nullptr), -1);
    EXPECT_EQ(errno, 22);
    errno = 0;
    EXPECT_EQ(long_closedir(nullptr), -1);
    EXPECT_EQ(errno, 22);
    long_rewinddir(nullptr);
    long_seekdir(nullptr, 3);

    // A stream built by hand without the check words is refused. readdir sets errno 22, telldir
    // and closedir set 9, and rewind and seek leave entries_read at 5 and make no find or free
    // calls.
    long_dir zeroed;
    std::memset(&zeroed, 0, sizeof zeroed);
    zeroed.entries_read = 5;
    std::strcpy(zeroed.search_path, "c:/top/*.*");
    dos::reset_counters();
    errno = 0;
    EXPECT_EQ(long_readdir(&zeroed), nullptr);
    EXPECT_EQ(errno, 22);
    errno = 0;
    EXPECT_EQ(long_telldir(&zeroed), -1);
    EXPECT_EQ(errno, 9);
    errno = 0;
    EXPECT_EQ(long_closedir(&zeroed), -1);
    EXPECT_EQ(errno, 9);
    long_rewinddir(&zeroed);
    long_seekdir(&zeroed, 1);
    EXPECT_EQ(zeroed.entries_read, 5u) << "an unmarked stream is left alone";
    EXPECT_EQ(dos::service_calls(0x4E) + dos::service_calls(0x4F) + dos::service_calls(0x49), 0u);

    // One check word is not enough.
    long_dir* dir = long_opendir("c:/top");
    ASSERT_NE(dir, nullptr);
    // Clearing only the second check word is enough to have the stream refused. Restoring it lets
    // the close succeed and release the block.
    uint16_t second = dir->check[1];
    dir->check[1] = 0;
    errno = 0;
    EXPECT_EQ(long_readdir(dir), nullptr);
    EXPECT_EQ(errno, 22);
    EXPECT_EQ(long_closedir(dir), -1);
    EXPECT_EQ(errno, 9);
    dir->check[1] = second;
    EXPECT_EQ(long_closedir(dir), 0);
}

TEST(long_closedir, gives_back_the_block_and_the_index_handle) {
    top_machine m;
    // Sixty streams are opened and closed one after another, and each keeps its index open until
    // it is closed. A close that kept the handle would exhaust DOS's handles before the loop ends.
    uint16_t before = largest_free_block();
    // More streams one after another than DOS has handles: each close
    // must release its index file.
    for (int i = 0; i < 60; ++i) {
        long_dir* dir = long_opendir("c:/top");
        ASSERT_NE(dir, nullptr) << "stream " << i << " errno " << errno;
        ASSERT_GT(dir->index_handle, 0) << "stream " << i;
        ASSERT_NE(long_readdir(dir), nullptr);
        ASSERT_EQ(long_closedir(dir), 0);
    }
    EXPECT_EQ(largest_free_block(), before);
    // Equal counts of opens and closes show that no index handle stays open across the streams.
    EXPECT_EQ(dos::service_calls(0x3D), dos::service_calls(0x3E)) << "every index opened is closed";
}

TEST(long_readdir, interleaved_streams_read_as_each_alone) {
    top_machine m;
    // c:/top appears twice, so two streams on one directory must keep separate positions.
    const char* paths[] = {"c:/top", "c:/top/sub1", "c:/top", "c:/top/averylongdirectory", "c:/"};
    std::vector<names> alone;
    for (const char* p : paths) alone.push_back(listing(p));
    std::vector<long_dir*> dirs;
    for (const char* p : paths) dirs.push_back(long_opendir(p));
    std::vector<names> together(dirs.size());
    // Uneven turns, so the streams stand at different places.
    for (bool any = true; any;) {
        any = false;
        for (size_t i = 0; i < dirs.size(); ++i) {
            // Streams at even indexes read one entry per round and streams at odd indexes read
            // two, so they stand at different places. The loop ends after a round in which no
            // stream returned an entry.
            for (size_t turn = 0; turn <= i % 2; ++turn) {
                if (long_dirent* e = long_readdir(dirs[i])) {
                    together[i].push_back(e->name);
                    any = true;
                }
            }
        }
    }
    for (size_t i = 0; i < dirs.size(); ++i) {
        EXPECT_EQ(together[i], alone[i]) << paths[i];
        EXPECT_EQ(long_closedir(dirs[i]), 0);
    }
}

TEST(long_opendir, reports_what_keeps_a_directory_from_opening) {
    // The loop adds "x/" to "c:/" until the path reaches 499 characters.
    std::string too_long = "c:/";  // "c:/x/x/.../x/": 499 characters, 513 with the index name
    while (too_long.size() < 499) too_long += "x/";
    // Cutting the path to 498 characters brings it together with the index name to 512; that path
    // opens, but the directory does not exist.
    std::string longest = too_long.substr(0, 498);  // 512: opens the index path, no such directory
    // Without the driver DOS's find says "path not found" (20) of a missing
    // directory; with it, a missing name, long or short, does not exist (2).
    struct row {
        const char* path;
        int error, with_driver;
    } rows[] = {
        {nullptr, 22, 22},
        {"c:/top/nodir", 20, 2},
        {"c:/top/nodir/deeper", 20, 2},
        {"q:/", 20, 20},  // the platform finds no path on a drive it does not know
        {"c:/top/a.c", 20, 20},
        {"c:/top/a.c/deeper", 20, 20},
        {"c:/top/averylongname.c", 20, 20},  // a long-named file
        {"c:/top/unlisted.long.name", 78, 2},
        {"c:/top/Archive of Things", 78, 2},
        {"c:/top/sub1/averylongdirectory", 78, 2},  // sub1 has no index
        {too_long.c_str(), 78, 2},
        {longest.c_str(), 20, 2},
    };
    for (bool long_names : {false, true}) {
        SCOPED_TRACE(long_names ? "with the driver" : "without the driver");
        machine_in_mode m(long_names);
        m.add('C', example_tree());
        m.boot("C:\\TOP");
        // The status library keeps a record of each drive it is asked about
        // for the run; with the driver the streams ask it.
        for (const char* drive : {"c:/", "q:/"}) dos_block_free(path_status_record(drive));
        uint16_t before = largest_free_block();
        for (const row& r : rows) {
            errno = 0;
            EXPECT_EQ(long_opendir(r.path), nullptr) << (r.path ? r.path : "(null)");
            EXPECT_EQ(errno, long_names ? r.with_driver : r.error) << (r.path ? r.path : "(null)");
        }
        // Every refused open must give back whatever block it took.
        EXPECT_EQ(largest_free_block(), before) << "a refused stream is released";
    }
}

// D:/ODD: index count 3 (1 A.LONG.NAME, 2 a 32-byte name, 3
// AVERYLONGPROGRAM.EXE), entries whose numbers point past the index.
// D:/CUT: count 1 but three records on file, the third cut short.
// D:/NOINDEX: a short name with no index to look in.
fixture::volume_image odd_image() {
    fixture::volume_image v(fixture::disk_fat16(8000));
    uint16_t odd = v.add_directory(0, "ODD");
    // The index records are numbered from 1 in file order, and the files 1.$!$, 2.$!$ and 3.$!$
    // take the names of records 1 to 3.
    v.add_index_file(odd, {"A.LONG.NAME", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", "AVERYLONGPROGRAM.EXE"});
    v.add_file(odd, "1.$!$", "1");
    v.add_file(odd, "2.$!$", "2");
    v.add_file(odd, "3.$!$", "MZ");
    // These four short names do not lead to a record: the number lies past the count, is not
    // hexadecimal, lies far past the count, or contains letters past f. The rows expect each to
    // keep its short name.
    v.add_file(odd, "1A.$!$", "past the end");
    v.add_file(odd, "ZZ.$!$", "not hexadecimal");
    v.add_file(odd, "FFFFFFFF.$!$", "far past the end");
    v.add_file(odd, "PLAIN.$!$", "letters past f");
    // RUN.EXE is read-only and expects mode 0100500. The .com, .bat, .out and .cmd files expect
    // 0100700, like a name ending .exe, and the bare name EXE expects 0100600.
    v.add_file(odd, "RUN.EXE", "MZ", fixture::attr_read_only);
    v.add_file(odd, "TOOL.COM", "");
    v.add_file(odd, "GO.BAT", "");
    v.add_file(odd, "A.OUT", "");
    v.add_file(odd, "X.CMD", "");
    v.add_file(odd, "EXE", "");
    uint16_t cut = v.add_directory(0, "CUT");
    // The header gives a count of 1, but the record past the count is still read. The third record
    // is cut to 10 bytes, so 3.$!$ keeps its short name.
    add_raw_index(v, cut,
                  index_header(1) + index_record("FIRST.LONG.NAME") + index_record("PAST.THE.COUNT") +
                      index_record("CUT.SHORT.RECORD").substr(0, 10));
    v.add_file(cut, "1.$!$", "");
    v.add_file(cut, "2.$!$", "");
    v.add_file(cut, "3.$!$", "");
    uint16_t none = v.add_directory(0, "NOINDEX");
    v.add_file(none, "1A.$!$", "");
    return v;
}

// Alike without the driver and with it, where the directory is read from
// its sectors.
TEST(long_readdir, takes_the_record_a_short_name_points_at_or_keeps_the_short_name) {
    for (bool long_names : {false, true}) {
        SCOPED_TRACE(long_names ? "with the driver" : "without the driver");
        machine_in_mode m(long_names);
        m.add('D', odd_image());
        m.boot("D:\\");
        struct row {
            const char* directory;
            const char* name;
            const char* status_name;
            // mode expects 0100700 for averylongprogram.exe, whose short name is 3.$!$, so the
            // mode follows the long name.
            uint16_t mode;
        } rows[] = {
            {"d:/odd", "a.long.name", "1.$!$", 0100600},
            {"d:/odd", "abcdefghijklmnopqrstuvwxyz012345", "2.$!$", 0100600},
            {"d:/odd", "averylongprogram.exe", "3.$!$", 0100700},
            {"d:/odd", "1a.$!$", "1a.$!$", 0100600},
            {"d:/odd", "zz.$!$", "zz.$!$", 0100600},
            {"d:/odd", "ffffffff.$!$", "ffffffff.$!$", 0100600},
            {"d:/odd", "plain.$!$", "plain.$!$", 0100600},
            {"d:/odd", "run.exe", "", 0100500},
            {"d:/odd", "tool.com", "", 0100700},
            {"d:/odd", "go.bat", "", 0100700},
            {"d:/odd", "a.out", "", 0100700},
            {"d:/odd", "x.cmd", "", 0100700},
            {"d:/odd", "exe", "", 0100600},
            {"d:/cut", "first.long.name", "1.$!$", 0100600},
            {"d:/cut", "past.the.count", "2.$!$", 0100600},  // read whatever the count says
            {"d:/cut", "3.$!$", "3.$!$", 0100600},           // only partly on file
            {"d:/noindex", "1a.$!$", "", 0100600},
        };
        std::string open_directory;
        long_dir* dir = nullptr;
        for (const row& r : rows) {
            if (open_directory != r.directory) {
                if (dir) long_closedir(dir);
                dir = long_opendir(r.directory);
                ASSERT_NE(dir, nullptr) << r.directory;
                open_directory = r.directory;
                // Skips "." and "..", and also the index file's own entry in directories that have
                // one, so the next read returns the first row of that directory.
                for (int dots = 0; dots < 2; ++dots) long_readdir(dir);
                if (open_directory != "d:/noindex") long_readdir(dir);  // the index
            }
            long_dirent* e = long_readdir(dir);
            ASSERT_NE(e, nullptr) << r.name;
            EXPECT_STREQ(e->name, r.name);
            EXPECT_EQ(e->name_length, std::strlen(r.name)) << r.name;
            EXPECT_STREQ(e->status.name, r.status_name) << r.name;
            EXPECT_EQ(e->status.mode, r.mode) << r.name;
            // Every entry on drive D reports device 3.
            EXPECT_EQ(e->status.device, 3) << r.name;
            // The 32-character name fills the whole name; the two bytes after it must be zero, so
            // the name stays terminated even at full length.
            if (std::strlen(r.name) == 32) {
                EXPECT_EQ(e->name[32], '\0');
                EXPECT_EQ(e->name[33], '\0');
            }
        }
        long_closedir(dir);
    }
}

}  // namespace
