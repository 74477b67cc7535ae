// Wildcard expansion of arguments over the example tree: name, directory and
// drive patterns, entry selection, literal words and their statuses, the
// limits of the working fields, the directory reads an expansion costs, and
// the memory it hands out and takes back.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "longname/argument_expansion.hpp"
#include "longname/pattern_match.hpp"
#include "longname_fixture.hpp"

namespace {

using namespace longname_fixture;
using names = std::vector<std::string>;

struct expansion {
    names results;
    std::vector<entry_status> statuses;  // when asked for
};

// Expands, copies the results out and frees them; every expansion must give
// the arena back as it found it.
expansion expand(const names& words, uint16_t flags = 0, uint16_t attributes = 0, bool with_status = false) {
    std::vector<std::string> storage = words;
    std::vector<char*> argv;
    for (std::string& w : storage) argv.push_back(w.data());
    uint16_t before = largest_free_block();
    int16_t count = int16_t(argv.size());
    char** vector = argv.data();
    entry_status** statuses = nullptr;
    EXPECT_EQ(expand_arguments(&count, &vector, with_status ? &statuses : nullptr, flags, attributes), 0);
    expansion out;
    for (int16_t i = 0; i < count; ++i) {
        out.results.push_back(vector[i]);
        if (with_status) out.statuses.push_back(*statuses[i]);
    }
    EXPECT_EQ(storage, words) << "the caller's words are only read";
    free_expansion(&count, &vector, with_status ? &statuses : nullptr);
    EXPECT_EQ(largest_free_block(), before) << "free_expansion left memory behind";
    return out;
}

names results(const names& words, uint16_t flags = 0, uint16_t attributes = 0) {
    return expand(words, flags, attributes).results;
}

struct top_machine : machine {
    top_machine() {
        add('C', example_tree());
        boot("C:\\TOP");
    }
};

struct expansion_case {
    names words;
    uint16_t flags, attributes;
    names expected;
};

TEST(expand_arguments, gives_the_entries_each_pattern_matches_in_listing_order) {
    top_machine m;
    const names all_c = {"c:/top/sub1/deep/d.c", "c:/top/sub1/x.c", "c:/top/sub2/z.c", "c:/top/1.$!$/w.c",
                         "c:/top/a.c", "c:/top/averylongname.c"};
    const expansion_case rows[] = {
        {{"*.c"}, 0, 0, {"c:/top/a.c", "c:/top/averylongname.c"}},
        {{"*.C"}, 0, 0, {"c:/top/a.c", "c:/top/averylongname.c"}},  // names are matched in lower case
        {{"sub*/*.c"}, 0, 0, {"c:/top/sub1/x.c", "c:/top/sub2/z.c", "c:/top/a.c", "c:/top/averylongname.c"}},
        {{"SUB*/*.C"}, 0, 0, {"c:/top/sub1/x.c", "c:/top/sub2/z.c", "c:/top/a.c", "c:/top/averylongname.c"}},
        {{"*/*.c"},
         0,
         0,
         {"c:/top/sub1/x.c", "c:/top/sub2/z.c", "c:/top/1.$!$/w.c", "c:/top/a.c", "c:/top/averylongname.c"}},
        {{"**/*.c"}, 0, 0, all_c},
        {{"**/deep/*.c"}, 0, 0, all_c},
        {{"sub1/*/*.c"}, 0, 0, {"c:/top/sub1/deep/d.c", "c:/top/sub1/x.c"}},
        {{".*/*.c"},
         0,
         0,
         {"c:/top/./a.c", "c:/top/./averylongname.c", "c:/top/../root.c", "c:/top/a.c", "c:/top/averylongname.c"}},
        {{"averylongdirectory/*"}, 0, 0, {"c:/top/1.$!$/w.c"}},
        {{"sub1/[xy].*"}, 0, 0, {"c:/top/sub1/x.c", "c:/top/sub1/y.txt"}},
        {{"../*.c"}, 0, 0, {"c:/root.c"}},
        // Entry selection.
        {{"*"}, 0, 0, {"c:/top/a.c", "c:/top/b.h", "c:/top/averylongname.c", "c:/top/run.exe"}},
        {{"*"}, 0, 0x10, {"c:/top/sub1", "c:/top/sub2", "c:/top/averylongdirectory"}},
        {{"*"},
         0,
         0x40,
         {"c:/top/a.c", "c:/top/b.h", "c:/top/averylongname.c", "c:/top/run.exe", "c:/top/hid.c",
          "c:/top/$!$index.$!$", "c:/top/sub1", "c:/top/sub2", "c:/top/averylongdirectory"}},
        {{"*"}, 0, 0x02, {"c:/top/hid.c", "c:/top/$!$index.$!$"}},
        {{"*"}, 0, 0x01, {"c:/top/run.exe"}},
        {{"sub2/*"}, 0, 0, {"c:/top/sub2/z.c"}},
        {{"sub2/*"}, 0, 0x04, {"c:/top/sub2/sys.c"}},
        {{"*"}, 0x4000, 0, {"c:/top/sub1", "c:/top/sub2", "c:/top/averylongdirectory"}},
        {{"*"}, 0x40, 0, {"c:/top/run.exe"}},
        {{"*"}, 0x40, 0x02, {"c:/top/run.exe", "c:/top/hid.c", "c:/top/$!$index.$!$"}},
        // Where the directory is named.
        {{"c:/*.c"}, 0, 0, {"c:/root.c"}},
        {{"/*.c"}, 0, 0, {"c:/root.c"}},
        {{"c:*.c"}, 0, 0, {"c:/top/a.c", "c:/top/averylongname.c"}},
        {{"x/?:*"}, 0, 0, {}},
        // Backslashes: separators, unless they quote.
        {{"sub1\\*.c"}, 0, 0, {"c:/top/sub1/x.c"}},
        {{"sub1\\\\*.c"}, 0, 0, {"c:/top/sub1/x.c"}},
        {{"sub1\\*.c"}, MATCH_ESCAPE, 0, {}},
        {{"c:\\\\top//a.c", "sub1\\x.c"}, 0, 0, {"c:/top/a.c", "sub1/x.c"}},
        // Nothing matched, literals, and several words in order.
        {{"nomatch*"}, 0, 0, {}},
        {{"sub1/*/"}, 0, 0, {}},
        {{"a.c", "nothing.txt", "-x", "sub1/"}, 0, 0, {"a.c", "nothing.txt", "-x", "sub1/"}},
        {{"*.h", "a.c", "sub2/*", "*.q"}, 0, 0, {"c:/top/b.h", "a.c", "c:/top/sub2/z.c"}},
        {{}, 0, 0, {}},
    };
    for (const expansion_case& row : rows) {
        std::string shown;
        for (const std::string& w : row.words) shown += "'" + w + "' ";
        EXPECT_EQ(results(row.words, row.flags, row.attributes), row.expected)
            << shown << "flags " << std::hex << row.flags << " attributes " << row.attributes;
    }
}

TEST(expand_arguments, expands_drive_patterns_over_every_mapped_drive_but_z) {
    machine m;
    fixture::volume_image floppy(fixture::floppy_1440k());
    floppy.add_file(0, "FLOPPY.C", "a");
    m.add('A', floppy);
    m.add('C', example_tree());
    fixture::volume_image d(fixture::disk_fat16(8000));
    d.add_file(0, "D1.C", "d");
    d.add_file(0, "NOTC.H", "d");
    uint16_t subd = d.add_directory(0, "SUBD");
    d.add_file(subd, "IN.C", "d");
    m.add('D', d);
    fixture::volume_image z(fixture::disk_fat16(8000));
    z.add_file(0, "ZED.C", "z");
    uint16_t subz = z.add_directory(0, "SUBZ");
    z.add_file(subz, "IN.C", "z");
    m.add('Z', z);
    m.boot("C:\\TOP;D:\\");
    const expansion_case rows[] = {
        {{"?:/*.c"}, 0, 0, {"a:/floppy.c", "c:/root.c", "d:/d1.c"}},
        {{"[a-c]:/*.c"}, 0, 0, {"a:/floppy.c", "c:/root.c"}},
        // A drive pattern matches only where the word goes on with "/" or ends.
        {{"[c-z]:*.c"}, 0, 0, {}},
        {{"?:"}, 0, 0, {}},
        {{"?:/sub*/*.c"}, 0, 0, {"a:/floppy.c", "c:/root.c", "d:/subd/in.c", "d:/d1.c"}},
        {{"[!c]:/*"}, 0, 0, {"a:/floppy.c", "d:/d1.c", "d:/notc.h"}},
        {{"z:/*.c"}, 0, 0, {"z:/zed.c"}},  // z itself, named, is no pattern
        {{"x/?:*"}, 0, 0, {}},
    };
    for (const expansion_case& row : rows) EXPECT_EQ(results(row.words), row.expected) << row.words[0];
}

// With the driver the streams find directories through the status library,
// which keeps a record of each drive it is asked about; an expansion must
// still give back all it took. A drive-qualified absolute pattern reaches
// the whole volume from any current directory.
TEST(expand_arguments, gives_back_its_memory_and_reads_whole_volumes_in_either_mode) {
    const names whole_c = {"c:/top/sub1/deep/d.c", "c:/top/sub1/x.c", "c:/top/sub2/z.c", "c:/top/1.$!$/w.c",
                           "c:/top/a.c",           "c:/top/averylongname.c", "c:/root.c"};
    names then_d = whole_c;
    then_d.push_back("d:/d1.c");
    const expansion_case rows[] = {
        {{"c:/*.c", "d:/*.c"}, 0, 0, {"c:/root.c", "d:/d1.c"}},
        {{"?:/*.c"}, 0, 0, {"c:/root.c", "d:/d1.c"}},
        {{"c:/**/*.c"}, 0, 0, whole_c},
        {{"c:\\**\\*.c", "d:/**/*.c"}, 0, 0, then_d},
        {{"/*.c", "c:*.c"}, 0, 0, {"c:/root.c", "c:/top/sub1/x.c"}},
        {{"c:/.", "d:/d1.c"}, 0, 0, {"c:/.", "d:/d1.c"}},
    };
    for (bool long_names : {false, true}) {
        SCOPED_TRACE(long_names ? "with the driver" : "without the driver");
        machine_in_mode m(long_names);
        m.add('C', example_tree());
        fixture::volume_image d(fixture::disk_fat16(8000));
        d.add_file(0, "D1.C", "d");
        m.add('D', d);
        m.boot("C:\\TOP\\SUB1");
        for (const expansion_case& row : rows) {
            EXPECT_EQ(results(row.words), row.expected) << row.words[0];
            EXPECT_EQ(expand(row.words, 0, 0, true).results, row.expected) << row.words[0] << " with statuses";
        }
    }
}

TEST(expand_arguments, hands_out_statuses_for_found_and_literal_words) {
    top_machine m;
    // What the streams say about each entry of c:/top.
    std::map<std::string, entry_status> listed;
    long_dir* dir = long_opendir("c:/top");
    ASSERT_NE(dir, nullptr);
    while (long_dirent* e = long_readdir(dir)) listed[e->name] = e->status;
    long_closedir(dir);
    dir = long_opendir("c:/top/averylongdirectory");
    ASSERT_NE(dir, nullptr);
    while (long_dirent* e = long_readdir(dir)) listed["averylongdirectory/" + std::string(e->name)] = e->status;
    long_closedir(dir);
    std::map<std::string, entry_status> in_root;
    dir = long_opendir("c:/");
    ASSERT_NE(dir, nullptr);
    while (long_dirent* e = long_readdir(dir)) in_root[e->name] = e->status;
    long_closedir(dir);

    entry_status zero{};
    entry_status root{};
    root.device = root.rdev = 2;
    root.mode = 040600;
    root.links = 0;
    root.access_time = root.modification_time = root.change_time = 315561600;

    expansion x = expand({"a.c", "c:/.", "-x", "*.c", "nothing.txt", "c:/top", "averylongname.c", "c:/", "c:\\.",
                          "averylongdirectory/w.c"},
                         0, 0, true);
    const names expected = {"a.c",         "c:/.",   "-x",
                            "c:/top/a.c",  "c:/top/averylongname.c", "nothing.txt",
                            "c:/top",      "averylongname.c",        "c:/",
                            "c:/.",        "averylongdirectory/w.c"};
    ASSERT_EQ(x.results, expected);
    ASSERT_EQ(x.statuses.size(), expected.size());
    const entry_status* want[] = {&listed["a.c"],  &root,          &zero, &listed["a.c"],
                                  &listed["averylongname.c"], &zero, &in_root["top"],
                                  &listed["averylongname.c"], &zero, &root, &listed["averylongdirectory/w.c"]};
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(std::memcmp(&x.statuses[i], want[i], sizeof(entry_status)), 0) << expected[i];
    EXPECT_STREQ(x.statuses[4].name, "2.$!$");
    EXPECT_EQ(x.statuses[0].size, 7u);
    EXPECT_EQ(x.statuses[6].mode, 040600);

    // Found results in many status blocks and a grown vector keep their own statuses.
    expansion many = expand(names(300, "*"), 0, 0x40, true);
    ASSERT_EQ(many.results.size(), 2700u);
    for (size_t i = 0; i < many.results.size(); ++i) {
        std::string name = many.results[i].substr(std::strlen("c:/top/"));
        ASSERT_EQ(std::memcmp(&many.statuses[i], &listed[name], sizeof(entry_status)), 0) << i << " " << name;
    }
}

TEST(expand_arguments, keeps_to_its_fields) {
    machine m;
    // c:/ then nine levels of 12-character names: 120 characters with the "/".
    fixture::volume_image v(fixture::disk_fat16(8000));
    uint16_t dir = 0;
    std::string deep_path = "c:/";
    for (int level = 0; level < 9; ++level) {
        dir = v.add_directory(dir, "DDDDDDDD.DD" + std::to_string(level));
        deep_path += "dddddddd.dd" + std::to_string(level) + "/";
    }
    v.add_index_file(dir, {"AVERYLONGNAME.C"});
    v.add_file(dir, "A.C", "");
    v.add_file(dir, "ABCDE.FGH", "");   // 129 characters with the path
    v.add_file(dir, "ABCDEF.FGH", "");  // 130: no room for the terminator
    v.add_file(dir, "1.$!$", "");       // averylongname.c: 135
    m.add('C', v);
    m.add('D', example_tree());
    m.boot("D:\\TOP");
    ASSERT_EQ(deep_path.size(), 120u);

    const std::string word_128 = "a" + std::string(125, '*') + ".c";
    const std::string stars_73 = "sub*/" + std::string(68, '*');
    const expansion_case rows[] = {
        // DOS refuses a directory past 63 characters of path (the fifth
        // level here), so nothing that deep is listed, whatever the field holds.
        {{deep_path + "*"}, 0, 0, {}},
        {{"c:/**/*"}, 0, 0, {}},
        // Cut to 128 characters: what follows never counts.
        {{word_128 + "zzz"}, 0, 0, {"d:/top/a.c", "d:/top/averylongname.c"}},
        {{std::string(200, 'l')}, 0, 0, {std::string(128, 'l')}},
        {{std::string(1000, '*')}, 0, 0, {"d:/top/a.c", "d:/top/b.h", "d:/top/averylongname.c", "d:/top/run.exe"}},
        {{std::string(1000, '?')}, 0, 0, {}},
        {{"[" + std::string(999, 'a')}, 0, 0, {}},
        {{std::string(1000, '\\')}, MATCH_ESCAPE, 0, {}},
        {{"**/" + std::string(1000, 'x')}, 0, 0, {}},
        // Directory patterns of up to 73 characters fit in a stream; longer
        // ones leave the directory out.
        {{stars_73 + "/*.c"},
         0,
         0,
         {"d:/top/sub1/deep/d.c", "d:/top/sub1/x.c", "d:/top/sub2/z.c", "d:/top/a.c", "d:/top/averylongname.c"}},
        {{stars_73 + "*/*.c"}, 0, 0, {}},
    };
    for (const expansion_case& row : rows)
        EXPECT_EQ(results(row.words, row.flags, row.attributes), row.expected) << row.words[0];
}

TEST(expand_arguments, leaves_out_every_entry_of_a_directory_too_deep_for_the_result_field) {
    machine m;
    // Forty levels, the deepest past 512 bytes of path. Only directories that
    // DOS lets a program name (at most 63 characters after "c:/") are
    // listed, deepest first; an entry whose directory does not fit must not
    // come back as a bare name, which would name a file of the current
    // directory instead.
    fixture::volume_image v(fixture::disk_fat16(8000));
    uint16_t dir = 0;
    std::string path = "c:/";
    names expected;
    for (int level = 0; level < 40; ++level) {
        v.add_file(dir, "F.C", "");
        if (path.size() <= 3 + 63 + 1) expected.insert(expected.begin(), path + "f.c");
        dir = v.add_directory(dir, "DDDDDDDD.D" + std::to_string(10 + level));
        path += "dddddddd.d" + std::to_string(10 + level) + "/";
    }
    m.add('C', v);
    m.boot();
    ASSERT_EQ(expected.size(), 5u);
    for (const char* word : {"c:/**/*.c", "c:/*/*/*/*/*/*/*/*/*/*/*/*/*/*/*/*/*/*/*/*/*/*/*.c"}) {
        names got = results({word});
        size_t bare = 0;
        for (const std::string& r : got) bare += r.rfind("c:/", 0) != 0;
        EXPECT_EQ(bare, 0u) << word << ": results without their directory";
        EXPECT_EQ(got, expected) << word;
    }
}

TEST(expand_arguments, reads_each_directory_once_and_twice_above_directory_patterns) {
    top_machine m;
    // Find calls for one directory: the open's test search, then every
    // entry and the search that ends the listing.
    auto once = [](uint32_t entries) { return 1 + entries + 1; };
    auto twice = [](uint32_t entries) { return 1 + 2 * (entries + 1); };
    const uint32_t top = 11, sub1 = 5, deep = 3, sub2 = 4, longdir = 3;
    struct row {
        const char* word;
        bool with_status;
        uint32_t calls;
    } rows[] = {
        {"*.c", false, once(top)},
        {"sub1/*", false, once(sub1)},
        {"sub*/*.c", false, twice(top) + once(sub1) + once(sub2)},
        {"*/*.c", false, twice(top) + once(sub1) + once(sub2) + once(longdir)},
        {"sub1/*/*.c", false, twice(sub1) + once(deep)},
        {"**/*.c", false, twice(top) + twice(sub1) + twice(deep) + twice(sub2) + twice(longdir)},
        {"a.c", false, 0},
        {"a.c", true, 1 + 3},  // the open's test, then ".", ".." and a.c
        {"-x", true, 0},
    };
    for (const row& r : rows) {
        std::string word = r.word;
        char* argv[] = {word.data()};
        int16_t count = 1;
        char** vector = argv;
        entry_status** statuses = nullptr;
        dos::reset_counters();
        expand_arguments(&count, &vector, r.with_status ? &statuses : nullptr, 0, 0);
        EXPECT_EQ(dos::service_calls(0x4E) + dos::service_calls(0x4F), r.calls) << r.word;
        free_expansion(&count, &vector, r.with_status ? &statuses : nullptr);
    }
}

TEST(expand_arguments, refuses_null_pointers_and_restores_the_transfer_area) {
    top_machine m;
    uint16_t before = largest_free_block();
    std::string word = "*.c";
    char* argv[] = {word.data()};
    char** vector = argv;
    int16_t count = 1;
    dos::reset_counters();
    EXPECT_EQ(expand_arguments(nullptr, &vector, nullptr, 0, 0), -1);
    EXPECT_EQ(expand_arguments(&count, nullptr, nullptr, 0, 0), -1);
    EXPECT_EQ(vector, argv);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(dos::service_calls(0x48), 0u) << "nothing allocated";
    free_expansion(nullptr, &vector, nullptr);
    free_expansion(&count, nullptr, nullptr);
    EXPECT_EQ(dos::service_calls(0x49), 0u) << "nothing released";
    EXPECT_EQ(largest_free_block(), before);

    dos::find_area mine;
    dos::set_transfer_area(&mine);
    for (int16_t n : {int16_t(1), int16_t(0), int16_t(-1)}) {
        count = n;
        vector = argv;
        EXPECT_EQ(expand_arguments(&count, &vector, nullptr, 0, 0), 0);
        EXPECT_EQ(count, n == 1 ? 2 : 0) << n;
        EXPECT_NE(vector, argv);
        EXPECT_EQ(dos::get_transfer_area(), &mine);
        free_expansion(&count, &vector, nullptr);
    }
    EXPECT_EQ(largest_free_block(), before);
}

TEST(expand_arguments, grows_its_vectors_and_blocks_for_many_results) {
    top_machine m;
    // 2,000 literal words of 100 characters: many string and status blocks,
    // and a names vector grown past its first 1,024 entries.
    names words;
    for (int i = 0; i < 2000; ++i) {
        std::string w = "-" + std::to_string(10000 + i);
        w.resize(100, 'w');
        words.push_back(w);
    }
    expansion x = expand(words, 0, 0, true);
    EXPECT_EQ(x.results, words);
    entry_status zero{};
    for (const entry_status& s : x.statuses) ASSERT_EQ(std::memcmp(&s, &zero, sizeof s), 0);

    // 16,384 results fit the vector; one more ends the program.
    names limit(16384, "-");
    EXPECT_EQ(expand(limit).results.size(), 16384u);
    limit.push_back("-");
    EXPECT_EXIT(
        {
            dup2(2, 1);  // the stop's text goes to handle 1
            expand(limit);
        },
        testing::ExitedWithCode(32), "\r\nOut of memory, exiting.\r\n");
}

}  // namespace
