// The machine as a program meets it: configuration from the environment,
// locking of images and statistics, all through a separate process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fixture_image.hpp"
#include "machine_fixture.hpp"

namespace {

const std::string probe = bin_path("../tests/bin/machine_probe");

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

std::string boot_sector_with(const char* at3) {
    std::string sector(512, '\0');
    sector[0] = char(0xEB);
    std::memcpy(&sector[3], at3, 8);
    sector[510] = char(0x55);
    sector[511] = char(0xAA);
    return sector + std::string(8192, '\0');
}

struct bad_config {
    const char* name;
    // Builds what the case needs in `dir` and returns the environment.
    std::map<std::string, std::string> (*setup)(const temp_dir& dir, std::string& image);
    const char* message;  // after "PROG: "; "IMG" stands for the image path, "PROG" for the program
};

std::map<std::string, std::string> drive_c(const std::string& value) { return {{"DOS_DRIVE_C", value}}; }

const bad_config bad_configs[] = {
    {"no_drive", [](const temp_dir&, std::string&) { return std::map<std::string, std::string>{}; },
     "DOS_DRIVE_A..DOS_DRIVE_Z: no drive is mapped; set DOS_DRIVE_C=IMAGE\n"
     "Map an image with --image IMAGE or DOS_DRIVE_C=IMAGE; see PROG --help."},
    {"missing_file", [](const temp_dir& d, std::string& img) { img = d.path("none.img"); return drive_c(img); },
     "DOS_DRIVE_C: IMG: cannot open: No such file or directory"},
    {"directory", [](const temp_dir& d, std::string& img) { img = d.path(""); return drive_c(img); },
     "DOS_DRIVE_C: IMG: is a directory, not an image file"},
    {"empty_file",
     [](const temp_dir& d, std::string& img) { img = d.path("e.img"); write_file(img, ""); return drive_c(img); },
     "DOS_DRIVE_C: IMG: the file is empty"},
    {"short_file",
     [](const temp_dir& d, std::string& img) {
         img = d.path("s.img");
         write_file(img, std::string(100, 'x'));
         return drive_c(img);
     },
     "DOS_DRIVE_C: IMG: the file is shorter than one sector"},
    // FAT32 came with DOS 7.10: an older DOS refuses it, and names only what it serves.
    {"fat32_before_dos_7_10",
     [](const temp_dir& d, std::string& img) {
         img = make_fat_image(d, "f32.img", 40000, "-F 32");
         auto env = drive_c(img);
         env["DOS_VERSION"] = "6.22";
         return env;
     },
     "DOS_DRIVE_C: IMG: holds FAT32, not a FAT12 or FAT16 volume"},
    {"exfat_before_dos_7_10",
     [](const temp_dir& d, std::string& img) {
         img = d.path("x.img");
         write_file(img, boot_sector_with("EXFAT   "));
         auto env = drive_c(img);
         env["DOS_VERSION"] = "7.0";
         return env;
     },
     "DOS_DRIVE_C: IMG: holds exFAT, not a FAT12 or FAT16 volume"},
    {"exfat",
     [](const temp_dir& d, std::string& img) {
         img = d.path("x.img");
         write_file(img, boot_sector_with("EXFAT   "));
         return drive_c(img);
     },
     "DOS_DRIVE_C: IMG: holds exFAT, not a FAT volume"},
    {"ntfs",
     [](const temp_dir& d, std::string& img) {
         img = d.path("n.img");
         write_file(img, boot_sector_with("NTFS    "));
         return drive_c(img);
     },
     "DOS_DRIVE_C: IMG: holds NTFS, not a FAT volume"},
    {"no_file_system",
     [](const temp_dir& d, std::string& img) {
         img = d.path("z.img");
         write_file(img, std::string(8192, '\0'));
         return drive_c(img);
     },
     "DOS_DRIVE_C: IMG: no FAT boot sector and no partition table"},
    {"unknown_option",
     [](const temp_dir& d, std::string& img) {
         img = make_fat_image(d, "u.img", 1440, "");
         return drive_c(img + ",fast");
     },
     "DOS_DRIVE_C: IMG: unknown option `fast'"},
    {"same_file_twice",
     [](const temp_dir& d, std::string& img) {
         std::string c = make_fat_image(d, "t.img", 1440, "");
         img = d.path("./t.img");
         return std::map<std::string, std::string>{{"DOS_DRIVE_C", c}, {"DOS_DRIVE_D", img}};
     },
     "DOS_DRIVE_D: IMG: the same file is already mapped as drive C:"},
    {"missing_partition",
     [](const temp_dir& d, std::string& img) {
         img = d.path("p.img");
         fixture::volume_image(fixture::disk_fat16(8000)).write_partitioned(img);
         return drive_c(img + ",partition=3");
     },
     "DOS_DRIVE_C: IMG: partition 3 does not exist"},
    {"partition_without_fat",
     [](const temp_dir& d, std::string& img) {
         img = d.path("q.img");
         fixture::volume_image(fixture::disk_fat16(8000))
             .write_partitioned(img, 63, 0, 2, {{1, 0x0C, 9000, 100}});
         return drive_c(img + ",partition=1");
     },
     "DOS_DRIVE_C: IMG: partition 1 holds nothing (zeros), not FAT"},
    {"bad_version",
     [](const temp_dir& d, std::string& img) {
         img = make_fat_image(d, "v.img", 1440, "");
         auto env = drive_c(img);
         env["DOS_VERSION"] = "six";
         return env;
     },
     "DOS_VERSION: six: not a version MAJOR.MINOR such as 6.22"},
    {"bad_memory",
     [](const temp_dir& d, std::string& img) {
         img = make_fat_image(d, "m.img", 1440, "");
         auto env = drive_c(img);
         env["DOS_MEMORY"] = "2M";
         return env;
     },
     "DOS_MEMORY: 2M: not a byte count up to 1000K, such as 600K or 65536"},
    {"bad_sync",
     [](const temp_dir& d, std::string& img) {
         img = make_fat_image(d, "y.img", 1440, "");
         auto env = drive_c(img);
         env["DOS_SYNC"] = "yes";
         return env;
     },
     "DOS_SYNC: yes: not 0 (never sync: scratch images) or 1"},
    {"missing_directory",
     [](const temp_dir& d, std::string& img) {
         img = make_fat_image(d, "w.img", 1440, "");
         auto env = drive_c(img);
         env["DOS_CWD"] = "C:\\NOWHERE";
         return env;
     },
     "DOS_CWD: C:\\NOWHERE: no such directory"},
};

class configuration : public ::testing::TestWithParam<bad_config> {};

TEST_P(configuration, is_refused_before_the_program_starts_and_leaves_the_image_alone) {
    temp_dir dir;
    std::string image;
    auto env = GetParam().setup(dir, image);
    std::string before = image.empty() ? "" : file_bytes(image);
    run_result r = run_program({probe, "write", "C:/NEW.TXT", "text"}, env);
    std::string message = std::string("PROG: ") + GetParam().message;
    size_t at = message.find("IMG");
    if (at != std::string::npos) message.replace(at, 3, image);
    while ((at = message.find("PROG")) != std::string::npos) message.replace(at, 4, probe);
    EXPECT_EQ(r.err, message + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    if (!image.empty()) {
        EXPECT_EQ(file_bytes(image), before);
    }
}

INSTANTIATE_TEST_SUITE_P(bad_input, configuration, ::testing::ValuesIn(bad_configs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(configuration, maps_partitions_and_a_damaged_volume_as_they_are) {
    temp_dir dir;
    std::string disk = dir.path("disk.img");
    fixture::volume_image volume(fixture::disk_fat16(8000));
    volume.add_file(0, "HELLO.TXT", "partition two");
    // A FAT32-typed slot first: the first FAT12/FAT16 partition is chosen.
    volume.write_partitioned(disk, 2048, 0, 2, {{1, 0x0C, 63, 1000}});
    run_result r = run_program({probe, "cat", "C:/HELLO.TXT"}, {{"DOS_DRIVE_C", disk}});
    EXPECT_EQ(r.out, "partition two");
    EXPECT_EQ(r.status, 0) << r.err;
    r = run_program({probe, "cat", "C:/HELLO.TXT"}, {{"DOS_DRIVE_C", disk + ",partition=2,readonly"}});
    EXPECT_EQ(r.out, "partition two");

    std::string damaged = dir.path("damaged.img");
    fixture::volume_image broken(fixture::floppy_1440k());
    broken.bytes()[0x0D] = 0;  // sectors per cluster
    broken.write_to(damaged);
    std::string before = file_bytes(damaged);
    r = run_program({probe, "write", "A:/X.TXT", "x"}, {{"DOS_DRIVE_A", damaged}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, probe + ": cannot create `A:/X.TXT': Input/output error\n");
    EXPECT_EQ(file_bytes(damaged), before);
}

TEST(locking, a_locked_image_is_waited_for_then_refused_untouched) {
    temp_dir dir;
    std::string image = make_fat_image(dir, "l.img", 1440, "");
    std::string before = file_bytes(image);
    std::thread holder([&] { run_shell("flock -x " + shell_quote(image) + " sleep 5"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto start = std::chrono::steady_clock::now();
    run_result r = run_program({probe, "mkdirs", "C:/D", "3"}, {{"DOS_DRIVE_C", image}});
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    holder.join();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, probe + ": DOS_DRIVE_C: " + image +
                         ": locked by another program (waited 3 seconds); try again when it has finished\n");
    EXPECT_GE(waited, 2.9);
    EXPECT_LT(waited, 4.5);
    EXPECT_EQ(file_bytes(image), before);
}

// dosstat only reads, so it shares an image with other readers and waits only
// for a writer; a writer waits for every reader. Each held lock is met by all
// its runs at once, in both modes.
TEST(locking, readers_share_an_image_and_writers_wait_for_every_holder) {
    struct lock_case {
        int held;
        const char* program;
        bool waits;
    };
    const lock_case cases[] = {
        {LOCK_SH, "dosstat", false},
        {LOCK_SH, "sprout", true},
        {LOCK_EX, "dosstat", true},
        {LOCK_EX, "sprout", true},
    };
    temp_dir dir;
    std::string image = make_fat_image(dir, "s.img", 1440, "");
    mtools_ok(image, "mmd x:/WORK");
    std::string before = file_bytes(image);
    for (int held : {LOCK_SH, LOCK_EX}) {
        int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, held | LOCK_NB), 0);
        struct run {
            const lock_case* c;
            const char* lfn;
            run_result r;
            double seconds = 0;
        };
        std::vector<run> runs;
        for (const lock_case& c : cases)
            if (c.held == held)
                for (const char* lfn : {"1", "0"}) runs.push_back({&c, lfn, {}});
        std::vector<std::thread> threads;
        for (run& each : runs)
            threads.emplace_back([&each, &image] {
                std::string target = std::string(each.c->program) == "dosstat" ? "C:/WORK" : "C:/WORK/NEW";
                auto start = std::chrono::steady_clock::now();
                each.r = run_program({bin_path(each.c->program), target},
                                     {{"DOS_DRIVE_C", image}, {"DOS_LFN", each.lfn}});
                each.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            });
        for (std::thread& t : threads) t.join();
        ::close(fd);
        for (const run& each : runs) {
            SCOPED_TRACE(std::string(each.c->program) + (held == LOCK_SH ? " under a shared" : " under an exclusive") +
                         " lock, DOS_LFN=" + each.lfn);
            if (each.c->waits) {
                EXPECT_EQ(each.r.status, 1);
                EXPECT_EQ(each.r.err, bin_path(each.c->program) + ": DOS_DRIVE_C: " + image + ": locked by another program (waited 3 seconds); "
                                                                "try again when it has finished\n");
                EXPECT_GE(each.seconds, 2.9);
            } else {
                EXPECT_EQ(each.r.status, 0) << each.r.err;
                EXPECT_EQ(each.r.out.rfind("C:/WORK: ", 0), 0u) << each.r.out;
                EXPECT_LT(each.seconds, 1.5);
            }
        }
    }
    EXPECT_EQ(file_bytes(image), before);
}

TEST(locking, two_programs_on_one_image_lose_nothing) {
    temp_dir dir;
    std::string image = make_fat_image(dir, "r.img", 8192, "-F 16 -s 1");
    run_result first, second;
    std::thread a([&] { first = run_program({probe, "mkdirs", "C:/A", "200"}, {{"DOS_DRIVE_C", image}}); });
    std::thread b([&] { second = run_program({probe, "mkdirs", "C:/B", "200"}, {{"DOS_DRIVE_C", image}}); });
    a.join();
    b.join();
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(second.status, 0) << second.err;
    run_result fsck = fsck_check(image);
    EXPECT_EQ(fsck.status, 0) << fsck.out;
    std::string listing = mtools_ok(image, "mdir -b x:/");
    size_t directories = 0;
    for (size_t at = listing.find('\n'); at != std::string::npos; at = listing.find('\n', at + 1)) ++directories;
    EXPECT_EQ(directories, 400u) << listing.substr(0, 300);
}

TEST(statistics, are_printed_at_exit_when_asked_for) {
    temp_dir dir;
    std::string image = make_fat_image(dir, "s.img", 1440, "");
    run_result r = run_program({probe, "mkdirs", "C:/S", "2"}, {{"DOS_DRIVE_C", image}, {"DOS_STATS", "1"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("DOS_STATS C: image sectors read "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" 39h=2"), std::string::npos) << r.err;
}

// Writes are held back and go out at exit, each epoch synced; with
// DOS_SYNC=0 they go out in the same order without a sync. A write-out the
// host refuses is named with the image and the status is 1, whatever the
// program thought; nothing of it is silently lost.
TEST(write_back, syncs_at_exit_unless_told_not_to_and_reports_a_failed_write_out) {
    temp_dir dir;
    std::string pristine = make_fat_image(dir, "p.img", 1440, "");
    std::string image = dir.path("w.img");
    struct sync_case {
        std::map<std::string, std::string> env;
        int status;
        std::string err;
        bool written;
    };
    const std::vector<sync_case> cases = {
        {{}, 0, "", true},
        {{{"DOS_SYNC", "0"}}, 0, "", true},
        {{{"DOS_TEST", "image_write=1"}}, 1, probe + ": cannot write IMG: Input/output error\n", false},
    };
    for (const sync_case& c : cases) {
        std::filesystem::copy_file(pristine, image, std::filesystem::copy_options::overwrite_existing);
        auto env = c.env;
        env["DOS_DRIVE_C"] = image;
        env["DOS_STATS"] = "1";
        run_result r = run_program({probe, "mkdirs", "C:/S", "3"}, env);
        std::string err = c.err;
        if (size_t at = err.find("IMG"); at != std::string::npos) err.replace(at, 3, image);
        EXPECT_EQ(r.status, c.status) << r.err;
        std::string messages;
        std::istringstream lines(r.err);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("DOS_STATS", 0) != 0) messages += line + "\n";
        EXPECT_EQ(messages, err);
        bool syncs = c.env.count("DOS_SYNC") == 0 && c.written;
        EXPECT_EQ(r.err.find(", syncs 0,") == std::string::npos, syncs) << r.err;
        EXPECT_EQ(mtools_ok(image, "mdir -b x:/").find("S1") != std::string::npos, c.written);
        EXPECT_EQ(fsck_check(image).status, 0);
    }
}

}  // namespace
