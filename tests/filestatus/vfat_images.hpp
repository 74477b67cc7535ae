// Images with VFAT long names, made by mkfs.fat and filled by mtools as
// other systems would fill them, for dosstat run with the long-name driver.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "filestatus/file_status.hpp"
#include "fixture_image.hpp"
#include "machine_fixture.hpp"

namespace vfat_images {

namespace fs = std::filesystem;

// Every file and directory copied in carries this time (UTC, so mtools
// writes these very DOS words).
inline const uint32_t stamp = fixture::mst7_seconds(fixture::dos_time(5, 6, 8), fixture::dos_date(1995, 3, 4));

// 108 characters: eight slots and a half.
inline const std::string hundred_name =
    "A very long file name that goes on and on past one hundred characters to test the slots of VFAT names.txt";

// mtools on `image` as x:, short names written in `code_page`; host names
// are UTF-8 whatever the caller's locale.
inline run_result mtools_in(const std::string& image, const std::string& commands, int code_page = 437) {
    temp_dir dir;
    std::string rc = dir.path("mtoolsrc");
    std::ofstream(rc) << "default_codepage=" << code_page << "\ndrive x: file=\"" << image << "\"\n";
    return run_shell(commands, {{"MTOOLSRC", rc}, {"MTOOLS_SKIP_CHECK", "1"}, {"LC_ALL", "C.UTF-8"}, {"TZ", "UTC"}});
}

inline void mtools_done(const std::string& image, const std::string& commands, int code_page = 437) {
    run_result r = mtools_in(image, commands, code_page);
    ASSERT_EQ(r.status, 0) << commands << "\n" << r.out << r.err;
}

// The 32 bytes of each slot of the run that spells `name` (ASCII), found
// by the units of its first slot.
inline std::vector<size_t> slots_of(const std::string& bytes, const std::string& name) {
    std::string first(1, '\x01');
    for (size_t i = 0; i < 5 && i < name.size(); ++i) first += std::string{name[i], '\0'};
    std::vector<size_t> at;
    for (size_t p = bytes.find(first); p != std::string::npos; p = bytes.find(first, p + 1)) {
        if (p % 32 != 0 || bytes[p + 11] != '\x0F') continue;
        for (size_t s = p;; s -= 32) {
            at.push_back(s);
            if (bytes[s] & 0x40) break;
        }
        break;
    }
    return at;
}

inline bool fsck_clean(const std::string& image, std::string& report) {
    run_result r = fsck_check(image);
    report = r.out + r.err;
    // A clean image gives the version line and the count line, nothing else.
    return r.status == 0 && std::count(r.out.begin(), r.out.end(), '\n') == 2;
}

// C: made by mkfs.fat (FAT12, one sector a cluster) and mtools:
//   many/                  40 empty files "empty long file name NN.txt",
//                          four entries each, in one run of 11 sectors: 04
//                          spans the first sector boundary, 32 the eighth,
//                          where a directory read eight sectors at a time
//                          takes its next chunk
//   Long Directory Name/   LONGDI~1: readme first.txt (README~1.TXT) and
//                          hundred_name (AVERYL~1.TXT)
//   Café/                  CAFÉ: Naïve.txt (NAIVE.TXT), readme.txt (case
//                          bits 18h), NOTES.txt (10h), ALLUP.TXT (none)
//   aliases/               Report number one..five.txt: REPORT~1..5.TXT
//   split/                 "split long file name number N.txt", N = 1..4;
//                          other data between the directory's two sectors,
//                          so that 4 spans two runs of sectors
//   indexed/               averylongname.c (AVERYL~1.C), another long
//                          name.txt (ANOTHE~1.TXT), an index naming 2.$!$
//                          averylongname.c, and 2.$!$
//   cp850/                 naïve.txt written in code page 850: NA\xD8VE.TXT,
//                          case bits 18h, no slots
// and data.bin in the root.
struct tree {
    temp_dir dir;
    std::string c;

    tree() {
        c = make_fat_image(dir, "c.img", 1440, "-F 12");
        std::string src = dir.path("src");
        auto put = [&](const std::string& name, const std::string& bytes) {
            fs::create_directories(fs::path(src + "/" + name).parent_path());
            std::ofstream(src + "/" + name, std::ios::binary) << bytes;
        };
        put("Long Directory Name/readme first.txt", "first\n");
        put("Long Directory Name/" + hundred_name, "hundred\n");
        put("Café/Naïve.txt", "naive\n");
        put("Café/readme.txt", "lower\n");
        put("Café/NOTES.txt", "upper base\n");
        put("Café/ALLUP.TXT", "upper\n");
        for (const char* n : {"one", "two", "three", "four", "five"})
            put(std::string("aliases/Report number ") + n + ".txt", std::string(n) + "\n");
        for (int i = 1; i <= 40; ++i) put(many_name(i), "");
        for (int i = 1; i <= 4; ++i) put("split/split long file name number " + std::to_string(i) + ".txt", "split\n");
        std::string index(32, '\0');
        index[0] = 2;
        for (std::string record : {"AVERYLONGDIRNAME", "AVERYLONGNAME.C"}) {
            record.resize(32, '\0');
            index += record;
        }
        put("indexed/$!$INDEX.$!$", index);
        put("indexed/2.$!$", "listed in the index\n");
        put("indexed/averylongname.c", "a long name of its own\n");
        put("indexed/another long name.txt", "another\n");
        put("cp850/naïve.txt", "850\n");
        put("data.bin", std::string(3 * 512, 'd'));
        fs::create_directories(dir.path("empty"));
        run_result touched = run_shell("find " + shell_quote(src) + " " + shell_quote(dir.path("empty")) +
                                       " -exec touch -d '1995-03-04 05:06:08 UTC' {} +");
        EXPECT_EQ(touched.status, 0) << touched.err;

        // One call a directory, its files in the order given, so that the
        // directory order is the one above.
        auto q = [&](const std::string& name) { return shell_quote(src + "/" + name); };
        auto make = [&](const std::string& d) {
            return "mcopy -s -m " + shell_quote(dir.path("empty")) + " " + shell_quote("x:/" + d);
        };
        std::string many = make("many") + " && mcopy -m";
        for (int i = 1; i <= 40; ++i) many += " " + q(many_name(i));
        mtools_done(c, many + " x:/many/");
        std::string rest;
        for (const char* d : {"Long Directory Name", "Café", "aliases", "split", "indexed", "cp850"})
            rest += make(d) + " && ";
        rest += "mcopy -m " + q("Long Directory Name/readme first.txt") + " " + q("Long Directory Name/" + hundred_name) +
                " 'x:/Long Directory Name/' && mcopy -m " + q("Café/Naïve.txt") + " " + q("Café/readme.txt") + " " +
                q("Café/NOTES.txt") + " " + q("Café/ALLUP.TXT") + " x:/Café/ && mcopy -m";
        for (const char* n : {"one", "two", "three", "four", "five"})
            rest += " " + q(std::string("aliases/Report number ") + n + ".txt");
        rest += " x:/aliases/";
        // Three names fill split/ up to its sector's last two entries; the
        // root's data takes the sectors after, so the fourth goes on further.
        rest += " && mcopy -m";
        for (int i = 1; i <= 3; ++i) rest += " " + q("split/split long file name number " + std::to_string(i) + ".txt");
        rest += " x:/split/ && mcopy -m " + q("data.bin") + " x:/ && mcopy -m " +
                q("split/split long file name number 4.txt") + " x:/split/";
        // The long name comes before the index that also lists it.
        rest += " && mcopy -m " + q("indexed/averylongname.c") + " " + q("indexed/another long name.txt") + " " +
                q("indexed/$!$INDEX.$!$") + " " + q("indexed/2.$!$") +
                " x:/indexed/ && mattrib +h 'x:/indexed/$!$INDEX.$!$'";
        mtools_done(c, rest);
        mtools_done(c, "mcopy -m " + q("cp850/naïve.txt") + " x:/cp850/", 850);
        std::string report;
        EXPECT_TRUE(fsck_clean(c, report)) << report;
    }

    static std::string many_name(int i) {
        char name[64];
        std::snprintf(name, sizeof name, "many/empty long file name %02d.txt", i);
        return name;
    }
};

}  // namespace vfat_images
