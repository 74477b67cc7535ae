#include "machine_fixture.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

std::string booted_machine::boot(char letter, const std::string& image, const std::string& cwd) {
    dos::drive_config drive;
    drive.image = image;
    map(letter, drive);
    config.current_directories = cwd;
    return boot();
}

booted_machine& booted_machine::map(char letter, const dos::drive_config& drive) {
    config.drives[size_t(letter - 'A')] = drive;
    return *this;
}

std::string booted_machine::boot() { return dos::boot(config); }

std::string make_fat_image(const temp_dir& dir, const std::string& name, unsigned kilobytes,
                           const std::string& options) {
    std::string path = dir.path(name);
    run_result made = run_shell("mkfs.fat -C -i 12345678 " + options + " " + shell_quote(path) + " " +
                                std::to_string(kilobytes));
    EXPECT_EQ(made.status, 0) << made.err;
    return path;
}

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string mtools_ok(const std::string& image, const std::string& command_line, int partition) {
    run_result r = mtools(image, command_line, partition);
    EXPECT_EQ(r.status, 0) << command_line << ": " << r.err;
    return r.out;
}

std::map<std::string, std::string> tree_of(const std::string& image) {
    temp_dir out;
    mtools(image, "mcopy -s -n -Q x:/ " + shell_quote(out.path() + "/"));
    std::map<std::string, std::string> t;
    for (const auto& e : std::filesystem::recursive_directory_iterator(out.path())) {
        std::string rel = e.path().string().substr(out.path().size() + 1);
        t[rel] = e.is_directory() ? "/" : file_bytes(e.path().string());
    }
    return t;
}
