// Diagnostics through a program on the machine: the exact bytes of error
// lines and of the out-of-memory stops, and the exit statuses.
#include <gtest/gtest.h>

#include "machine_fixture.hpp"

namespace {

// The probe's path contains a slash; the relative-path check below takes the text before the last
// one as the directory to change into.
const std::string probe = bin_path("../tests/bin/machine_probe");

// Each row runs the probe's "error" command with an exit status, an error number and a message.
// With status 0 the call returns and the probe prints "returned", exiting 0. With any other
// status, nothing reaches standard output and the probe exits with that status. Number 0 adds no
// description, and 9999 gets "Unknown error".
TEST(diagnostics, lines_are_exact_and_the_status_decides_whether_error_returns) {
    temp_dir dir;
    std::string image = make_fat_image(dir, "d.img", 1440, "");
    struct row {
        const char* status;
        const char* number;
        const char* expected_err;
        const char* expected_out;
        int exit_status;
    } rows[] = {
        {"0", "0", ": plain message\n", "returned\n", 0},
        {"0", "2", ": plain message: No such file or directory\n", "returned\n", 0},
        {"3", "13", ": plain message: Permission denied\n", "", 3},
        {"1", "78", ": plain message: File name too long\n", "", 1},
        {"1", "9999", ": plain message: Unknown error\n", "", 1},
    };
    for (const row& r : rows) {
        // Every run maps drive C: to the same empty 1440 KB image.
        run_result got = run_program({probe, "error", r.status, r.number, "plain message"}, {{"DOS_DRIVE_C", image}});
        // Here argument zero is the probe's full path, so every expected line starts with it;
        // streaming the number tells failing rows apart.
        EXPECT_EQ(got.err, probe + r.expected_err) << r.number;
        EXPECT_EQ(got.out, r.expected_out);
        EXPECT_EQ(got.status, r.exit_status);
    }
    // Argument zero is printed exactly as the program received it.
    run_result relative = run_shell("cd " + shell_quote(probe.substr(0, probe.rfind('/'))) +
                                    " && DOS_DRIVE_C=" + shell_quote(image) + " ./machine_probe error 0 0 hi");
    // From the probe's own directory, the shell passes "./machine_probe" as argument zero, and the
    // line must keep that form unchanged.
    EXPECT_EQ(relative.err, "./machine_probe: hi\n");
}

// Both stops send CR LF framed text to handle 1, which is standard output, and leave standard
// error empty. Both exit with status 32.
TEST(diagnostics, out_of_memory_stops_write_fixed_bytes_to_handle_1_and_flush_nothing) {
    temp_dir dir;
    std::string image = make_fat_image(dir, "d.img", 1440, "");
    run_result library = run_program({probe, "stop", "library"}, {{"DOS_DRIVE_C", image}});
    EXPECT_EQ(library.out, std::string("\r\nINODA: Out of memory, exiting.\r\n"));
    // 2 + 30 + 2 bytes. The size check holds even if the comparison above is loosened, so a
    // trailing or missing byte still fails.
    EXPECT_EQ(library.out.size(), 34u);
    EXPECT_EQ(library.err, "");
    EXPECT_EQ(library.status, 32);
    run_result tools = run_program({probe, "stop", "tools"}, {{"DOS_DRIVE_C", image}});
    EXPECT_EQ(tools.out, std::string("\r\nOut of memory, exiting.\r\n"));
    EXPECT_EQ(tools.out.size(), 27u);
    EXPECT_EQ(tools.err, "");
    EXPECT_EQ(tools.status, 32);
}

}  // namespace
