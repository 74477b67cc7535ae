// Boots the machine on image files for the length of one test.
#pragma once
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/test_interface.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"

class booted_machine {
public:
    // The plain DOS view unless a test loads the long-name driver; times in
    // the fixed zone 7 hours behind UTC unless a test sets another.
    booted_machine() {
        config.long_names = false;
        config.time_zone = "MST7";
    }
    ~booted_machine() { dos::shut_down(); }
    booted_machine(const booted_machine&) = delete;

    // Maps `image` as the given drive (more drives with map()), then boots.
    std::string boot(char letter, const std::string& image, const std::string& cwd = "");
    booted_machine& map(char letter, const dos::drive_config& drive);
    std::string boot();
    dos::machine_config config;
};

// mkfs.fat on a new file of `kilobytes`; `options` go to mkfs.fat as they are.
std::string make_fat_image(const temp_dir& dir, const std::string& name, unsigned kilobytes,
                           const std::string& options);

// The whole file, for byte-for-byte comparisons.
std::string file_bytes(const std::string& path);

// Every file and directory of the image as mtools copies it out: path to
// content, "/" for a directory.
std::map<std::string, std::string> tree_of(const std::string& image);

// Runs an mtools command line and fails the test when it fails.
std::string mtools_ok(const std::string& image, const std::string& command_line, int partition = 0);
