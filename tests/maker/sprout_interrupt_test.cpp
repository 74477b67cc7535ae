// sprout -p interrupted by a signal: it ends with the signal's status once
// what it made so far is out and synced, leaving no lost cluster and every
// directory it made reachable.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "fixture_image.hpp"
#include "machine_fixture.hpp"

namespace {

const std::string sprout = bin_path("sprout");
constexpr int directories = 3000;

std::string directory_name(int i) {
    char name[8];
    std::snprintf(name, sizeof name, "D%04d", i);
    return name;
}

int64_t modified_at(const std::string& path) {
    struct stat s {};
    if (::stat(path.c_str(), &s) != 0) return 0;
    return int64_t(s.st_mtim.tv_sec) * 1000000000 + s.st_mtim.tv_nsec;
}

// Starts sprout -p of C:/T/D0001 to C:/T/D3000, sends `signal_number` once the
// image has changed and `delay` has passed, and returns the exit status as a
// shell reports it.
int interrupted_sprout(const std::string& image, const char* lfn, int signal_number, std::chrono::milliseconds delay) {
    std::vector<std::string> words{sprout, "-p"};
    for (int i = 1; i <= directories; ++i) words.push_back("C:/T/" + directory_name(i));
    std::vector<std::string> environment{"DOS_DRIVE_C=" + image, std::string("DOS_LFN=") + lfn, "DOS_TZ=MST7",
                                         "ASAN_OPTIONS=detect_leaks=0"};
    if (const char* path = std::getenv("PATH")) environment.push_back(std::string("PATH=") + path);
    std::vector<char*> argv, envp;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    int64_t before = modified_at(image);
    pid_t pid;
    if (::posix_spawn(&pid, sprout.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (modified_at(image) == before && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(delay);
    ::kill(pid, signal_number);  // a run already over takes no signal
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

TEST(sprout_interrupted, ends_by_the_signal_with_what_it_made_durable_and_reachable) {
    struct row {
        int signal_number;
        int delay_ms;
    } rows[] = {{SIGTERM, 0}, {SIGINT, 20}, {SIGHUP, 150}};
    for (const row& r : rows)
        for (const char* lfn : {"0", "1"}) {
            SCOPED_TRACE(std::string(strsignal(r.signal_number)) + " DOS_LFN=" + lfn);
            temp_dir dir;
            // One sector a cluster: every new directory is a cluster of its own.
            std::string image = make_fat_image(dir, "c.img", 8192, "-s 1");
            int status = interrupted_sprout(image, lfn, r.signal_number, std::chrono::milliseconds(r.delay_ms));
            // A run that ended before the signal came exits 0.
            EXPECT_TRUE(status == 128 + r.signal_number || status == 0) << status;
            EXPECT_EQ(fsck_check(image).status, 0);
            EXPECT_EQ(fsck_findings(image), std::vector<std::string>{});
            // What it made is the operands in order, up to where it stopped.
            std::string listing = mtools_ok(image, "mdir -/ -b x:/T");
            const std::regex entry("X:/T/(D[0-9]{4})/");
            std::vector<std::string> made;
            for (std::sregex_iterator m(listing.begin(), listing.end(), entry), end; m != end; ++m)
                made.push_back((*m)[1]);
            ASSERT_LE(made.size(), size_t(directories));
            for (size_t i = 0; i < made.size(); ++i) ASSERT_EQ(made[i], directory_name(int(i) + 1));
            if (status == 0) {
                EXPECT_EQ(made.size(), size_t(directories));
            }
        }
}

}  // namespace
