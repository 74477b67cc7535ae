#pragma once

#include <map>
#include <string>
#include <vector>

struct run_result {
    std::string out, err;
    int status;  // exit status, or 128 + signal
    long peak_kib = 0;  // the program's peak resident memory (run_program only)
};

// Runs argv[0] (PATH searched) in the current environment with overrides
// applied; clear_dos_env first drops DOS_* and _POSIX_OPTION_ORDER so the
// caller's shell cannot leak options into a test; it then sets DOS_LFN=0 and
// DOS_TZ=MST7 unless the overrides name them. Without ASAN_OPTIONS from
// the caller or the overrides, a sanitized program skips its leak check.
// Killed after 60 s.
run_result run_program(const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& env_overrides = {},
                       const std::string& stdin_text = "", bool clear_dos_env = true);

// /bin/sh -c COMMAND, for peer tools; also searches /usr/sbin and /sbin.
run_result run_shell(const std::string& command, const std::map<std::string, std::string>& env_overrides = {});

std::string shell_quote(const std::string& text);

// A built program: $DOS_BIN_DIR/PROGRAM, else the one beside the running test
// program (the build tree's bin directory).
std::string bin_path(const std::string& program);

// An mtools command line against IMAGE as drive x:, e.g. "mdir -/ x:".
// partition > 0 reads that MBR partition of a partitioned disk.
run_result mtools(const std::string& image, const std::string& command_line, int partition = 0);

// fsck.fat -n IMAGE: status 0 when nothing is wrong.
run_result fsck_check(const std::string& image);
// fsck.fat -a: the repair a user would run after a power cut.
run_result fsck_repair(const std::string& image);
// The lines of fsck.fat -n that report something, without its version line
// and summary: it exits 0 on some findings (about long names among them), so
// its output is read, not only its status.
std::vector<std::string> fsck_findings(const std::string& image);
