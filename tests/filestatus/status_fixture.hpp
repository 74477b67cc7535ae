// A booted machine on fixture images, with the status library's per-run state
// reset before and after, as if each test were a new program run.
#pragma once
#include <string>

#include "filestatus/status_core.hpp"
#include "fixture_image.hpp"
#include "machine_fixture.hpp"

inline void reset_status_library() {
    for (drive_info*& d : drive_table) d = nullptr;
    current_drive_info = nullptr;
    dos_version_word = 0;
    keep_walk_sectors(false);
}

struct status_machine {
    temp_dir dir;
    booted_machine machine;
    status_machine() { reset_status_library(); }
    ~status_machine() { reset_status_library(); }

    std::string add(char letter, const fixture::volume_image& volume, dos::drive_config drive = {}) {
        std::string path = dir.path(std::string(1, letter) + ".img");
        volume.write_to(path);
        drive.image = path;
        machine.map(letter, drive);
        return path;
    }
    void boot(const std::string& cwd = "") {
        machine.config.current_directories = cwd;
        ASSERT_EQ(machine.boot(), "");
    }
};
