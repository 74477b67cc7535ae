// Times through the programs: sprout stamps a new directory with DOS's wall
// clock, dosstat reads it back as now, and both agree with mtools on what a
// DOS date and time mean, in the host's zone or the one DOS_TZ gives.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "fixture_image.hpp"
#include "machine_fixture.hpp"

namespace {

const std::string sprout = bin_path("sprout");
const std::string dosstat = bin_path("dosstat");
const char* const berlin = "CET-1CEST,M3.5.0,M10.5.0/3";

struct zone_row {
    const char* name;
    const char* host_tz;  // TZ of the programs
    const char* dos_tz;   // "": DOS_TZ empty, the host's zone
    const char* wall;     // the zone whose wall clock the entry shows
};

const zone_row zone_rows[] = {
    {"utc_host", "UTC", "", "UTC"},
    {"tokyo_host", "Asia/Tokyo", "", "Asia/Tokyo"},
    {"dos_tz_over_the_host", "Asia/Tokyo", berlin, berlin},
    {"dos_tz_east_of_a_utc_host", "UTC", "JST-9", "JST-9"},
    {"fixed_rule", "UTC", "MST7", "MST7"},
};

uint32_t mtime_of(const run_result& r) {
    std::smatch m;
    if (!std::regex_search(r.out, m, std::regex(" mtime=([0-9]+) "))) return 0;
    return uint32_t(std::stoul(m[1]));
}

// "YYYY-MM-DD HH:MM" on the wall clock of `zone` now.
std::string wall_clock(const std::string& zone) {
    run_result r = run_shell("date +'%Y-%m-%d %H:%M'", {{"TZ", zone}});
    return r.out.substr(0, r.out.find('\n'));
}

// What mdir lists for NAME in the root, in the same form.
std::string listed_time(const std::string& image, const std::string& name) {
    std::string listing = mtools_ok(image, "mdir x:");
    std::smatch m;
    if (!std::regex_search(listing, m, std::regex(name + " +<DIR> +([0-9-]+) +([0-9]+):([0-9]+)"))) return listing;
    std::string hour = m[2].str().size() == 1 ? "0" + m[2].str() : m[2].str();
    return m[1].str() + " " + hour + ":" + m[3].str();
}

TEST(sprout_clock, a_new_directory_reads_back_as_now_and_as_mtools_shows_it) {
    for (const zone_row& row : zone_rows) {
        for (const char* lfn : {"0", "1"}) {
            SCOPED_TRACE(std::string(row.name) + " DOS_LFN=" + lfn);
            temp_dir dir;
            std::string image = make_fat_image(dir, "c.img", 1440, "-F 12");
            std::map<std::string, std::string> env{
                {"DOS_DRIVE_C", image}, {"TZ", row.host_tz}, {"DOS_TZ", row.dos_tz}, {"DOS_LFN", lfn}};
            std::string wall_before = wall_clock(row.wall);
            uint32_t before = uint32_t(std::time(nullptr));
            run_result made = run_program({sprout, "C:/NEW"}, env);
            ASSERT_EQ(made.status, 0) << made.err;
            run_result status = run_program({dosstat, "C:/NEW"}, env);
            uint32_t after = uint32_t(std::time(nullptr));
            std::string wall_after = wall_clock(row.wall);
            ASSERT_EQ(status.status, 0) << status.err;
            // DOS keeps seconds in steps of two.
            uint32_t mtime = mtime_of(status);
            EXPECT_GE(mtime + 2, before) << status.out;
            EXPECT_LE(mtime, after) << status.out;
            std::string listed = listed_time(image, "NEW");
            EXPECT_TRUE(listed == wall_before || listed == wall_after)
                << listed << " against " << wall_before << " / " << wall_after;
            EXPECT_EQ(fsck_check(image).status, 0);
        }
    }
}

TEST(sprout_clock, times_mtools_stamped_read_in_the_zone_it_stamped_them_in) {
    temp_dir dir;
    std::string image = make_fat_image(dir, "c.img", 1440, "-F 12");
    // A host directory of known time, copied in by mtools on Tokyo time: the
    // entry holds 1999-08-07 15:04:06, the Tokyo wall clock at that moment.
    const uint32_t moment = 934005846;  // 1999-08-07T06:04:06Z
    std::string host_dir = dir.path("OLD");
    ASSERT_EQ(::mkdir(host_dir.c_str(), 0755), 0);
    ASSERT_EQ(run_shell("touch -d @" + std::to_string(moment) + " " + shell_quote(host_dir)).status, 0);
    mtools_ok(image, "TZ=Asia/Tokyo mcopy -m -s " + shell_quote(host_dir) + " x:/");
    ASSERT_EQ(listed_time(image, "OLD"), "1999-08-07 15:04");
    struct row {
        const char* host_tz;
        const char* dos_tz;
        uint32_t mtime;
    } rows[] = {
        {"Asia/Tokyo", "", moment},
        {"UTC", "JST-9", moment},
        {"UTC", "", moment + 9 * 3600},
        {"Asia/Tokyo", "MST7", moment + 9 * 3600 + 7 * 3600},  // the fixed rule's old number
        {"UTC", berlin, moment + 9 * 3600 - 2 * 3600},         // summer time in August
    };
    for (const row& r : rows)
        for (const char* lfn : {"0", "1"}) {
            run_result status =
                run_program({dosstat, "C:/OLD"},
                            {{"DOS_DRIVE_C", image}, {"TZ", r.host_tz}, {"DOS_TZ", r.dos_tz}, {"DOS_LFN", lfn}});
            EXPECT_EQ(status.status, 0) << status.err;
            EXPECT_EQ(mtime_of(status), r.mtime) << r.host_tz << " DOS_TZ=" << r.dos_tz << " DOS_LFN=" << lfn;
        }
}

TEST(sprout_clock, a_zone_that_is_no_posix_rule_is_refused_before_anything_is_touched) {
    temp_dir dir;
    std::string image = make_fat_image(dir, "c.img", 1440, "-F 12");
    std::string bytes = file_bytes(image);
    for (const char* lfn : {"0", "1"})
        for (const std::string& program : {sprout, dosstat}) {
            run_result r = run_program({program, "C:/NEW"},
                                       {{"DOS_DRIVE_C", image}, {"DOS_TZ", "Europe/Berlin"}, {"DOS_LFN", lfn}});
            EXPECT_EQ(r.status, 1) << program;
            EXPECT_NE(r.err.find("DOS_TZ: Europe/Berlin: not a POSIX TZ rule such as MST7"), std::string::npos)
                << r.err;
            EXPECT_EQ(r.out, "");
        }
    EXPECT_EQ(file_bytes(image), bytes);
}

}  // namespace
