// The machine's configuration and its test interface: boot from a drive map,
// counters of sector and service traffic, injected faults and a fixed clock.
// Programs never set faults; tests set them here or through DOS_TEST.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dos {

struct drive_counters {
    uint64_t image_sectors_read = 0;     // sectors read from the image file
    uint64_t image_sectors_written = 0;  // sectors written to the image file
    uint64_t absolute_reads = 0;         // INT 25h calls
    uint64_t absolute_sectors_read = 0;
    uint64_t absolute_writes = 0;        // INT 26h calls
    uint64_t absolute_sectors_written = 0;
    uint64_t syncs = 0;                  // fdatasync calls
    uint64_t image_writes = 0;           // write calls (a run of neighbouring sectors is one)
    uint64_t epochs_written = 0;         // epochs written out, each durable before the next
    uint64_t image_sectors_reread = 0;   // sectors read from the image a second time
};
drive_counters counters(uint8_t drive);  // 0 = A:
uint32_t service_calls(uint8_t function);  // INT 21h calls of AH = function
void reset_counters();
std::string stats_report();

struct fixed_clock {
    int year, month, day, hour, minute, second, hundredths = 0;
};

struct fault_plan {
    uint32_t fail_absolute_read = 0;  // the k-th INT 25h call fails (from 1; 0 never)
    uint16_t read_error_word = 0x0408;
    uint32_t fail_absolute_write = 0;  // the k-th INT 26h call fails
    uint16_t write_error_word = 0x0408;
    int64_t keep_writes = -1;          // power cut: only the first k sector writes reach the images
    // Power cut while the k-th epoch is written out (from 1): of its sector
    // writes, in their order, those marked '1' reach the image, then nothing.
    uint32_t cut_epoch = 0;
    std::string kept_of_epoch;
    uint32_t fail_image_write = 0;     // the k-th sector written out to an image fails (EIO)
    uint32_t refuse_block = 0;         // the k-th memory allocation is refused
    bool refuse_later_blocks = false;  // and every one after it
    std::optional<fixed_clock> clock;
};
struct drive_config {
    std::string image;
    // 0: the volume at sector 0, or the first partition holding a FAT volume;
    // N: MBR primary 1-4, logical from 5, or GPT entry from 1.
    int partition = 0;
    uint64_t offset = 0;  // the volume's byte offset in the image, when not 0
    bool removable = false, remote = false, read_only = false;
    std::string source = {};  // what set it, for messages: "DOS_DRIVE_C" unless a host option did
};

struct machine_config {
    std::array<std::optional<drive_config>, 26> drives;
    std::string current_directories;  // DOS_CWD form: "C:\DIR;D:\X"
    std::string current_directories_source = "DOS_CWD";  // or the host option, for messages
    uint8_t major = 7, minor = 10;
    uint32_t memory_bytes = 600 * 1024;
    bool print_stats = false;
    bool long_names = true;      // the long-name driver is loaded (DOS_LFN)
    bool syncs = true;           // images are synced at barriers and at exit (DOS_SYNC)
    uint16_t code_page = 437;    // DOS_CODEPAGE
    std::string time_zone;       // DOS_TZ, a POSIX TZ rule; "" for the host's local zone
    std::string program;  // the program's name as started, for the machine's own stops
    // SIGINT, SIGTERM and SIGHUP wait until the writes so far are out and synced
    // (a program that writes); a second one ends the program at once.
    bool holds_interruptions = false;
    fault_plan faults;  // from DOS_TEST, for tests only
};

// What the command line set in front of a program's words; each wins over
// the variable of its drive, or over DOS_CWD.
struct host_options {
    std::array<std::optional<drive_config>, 26> drives;
    std::optional<std::string> current_directories;
};

// "IMAGE[,option...]", the value of DOS_DRIVE_X and of --drive X:=, where
// ",," is a comma of the file name. "" or one line naming `source`.
std::string parse_drive_value(const std::string& source, const std::string& text, drive_config& drive);

// What configure_from_environment says when no drive is mapped at all.
extern const char* const no_drive_mapped;

// Reads DOS_DRIVE_A..Z, DOS_CWD, DOS_VERSION, DOS_MEMORY, DOS_LFN, DOS_CODEPAGE,
// DOS_SYNC, DOS_TZ, DOS_STATS and DOS_TEST, under the host options.
// Returns "" or one line naming the variable and the problem.
std::string configure_from_environment(machine_config& config, const host_options& options = {});
// Maps the drives and builds memory; "" or the problem. Locks every image.
std::string boot(const machine_config& config);
// Closes files, writes out and syncs every image and unmaps it, releasing the
// locks. Returns "" or one line for each image that could not be written.
std::string shut_down();
// Sectors of each epoch written out since the faults were set, in order: what
// a test needs to plan its cuts.
std::vector<uint32_t> epochs_written();

void set_faults(const fault_plan& plan);
// "read=K[:WORD],write=K[:WORD],keep_writes=K,cut=K:BITS,image_write=K,block=K[+],
// clock=YYYY-MM-DDTHH:MM:SS[.CC]"
bool parse_fault_plan(const std::string& text, fault_plan& plan);
void set_clock(const fixed_clock& clock);
// The zone DOS's clock runs in, as DOS_TZ gives it ("" for the host's local
// zone); false, changing nothing, when the text is no POSIX TZ rule. Boot sets
// it from the configuration; it stays after shut-down.
bool set_time_zone(const std::string& posix_tz);

}  // namespace dos
