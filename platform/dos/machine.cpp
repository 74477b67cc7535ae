// The machine itself: its state, the drive map read from the environment,
// start-up and shut-down. The host side opens the images and refuses those
// the machine cannot serve (host/image_file.hpp).
#include "machine.hpp"
#include "platform/code_page.hpp"
#include "platform/host/image_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dos {
namespace internal {

machine_state& machine() {
    static machine_state state;
    return state;
}

drive* mapped_drive(uint8_t drive_number) {
    if (drive_number >= 26) return nullptr;
    machine_state& m = machine();
    drive& d = m.drives[drive_number];
    if (d.mapped) return &d;
    // Whatever the program makes of the failure, the exit names the drive.
    if (m.booted) m.unmapped_asked |= 1u << drive_number;
    return nullptr;
}

uint16_t code_for(fault why) {
    switch (why) {
    case fault::none: return 0;
    case fault::not_found: return error_file_not_found;
    case fault::path_not_found:
    case fault::not_a_directory:
    case fault::invalid_name:
    case fault::invalid_drive:
    case fault::path_too_long: return error_path_not_found;
    case fault::too_many_open_files: return error_too_many_open_files;
    case fault::invalid_handle: return error_invalid_handle;
    case fault::current_directory: return error_remove_current_directory;
    case fault::not_same_device: return error_not_same_device;
    case fault::no_memory: return error_insufficient_memory;
    case fault::not_supported: return error_invalid_function;
    case fault::damaged_volume:
    case fault::io_error: return error_general_failure;
    case fault::exists:
    case fault::read_only_entry:
    case fault::read_only_drive:
    case fault::directory_full:
    case fault::disk_full:
    case fault::directory_not_empty:
    case fault::access_denied: return error_access_denied;
    }
    return error_general_failure;
}

uint16_t fail(fault why, uint16_t code) {
    machine().last_fault = why;
    return code;
}

// What the volume driver asks of the machine.
uint16_t current_code_page() { return machine().code_page; }

[[noreturn]] void stop_for_disk_check(const fat_drive& d, const std::string& what) {
    const std::string& program = machine().program;
    std::fflush(stdout);
    std::fprintf(stderr, "%s%sdrive %c: needs a disk check: %s\n", program.c_str(), program.empty() ? "" : ": ",
                 char('A' + d.number), what.c_str());
    // The normal exit closes the program's files and makes the image durable.
    std::exit(1);
}

namespace {

// Opens, locks and checks one image, or takes the file from a drive that
// already holds it (another partition: one lock for the file); "" or the
// problem. `write_file` says whether any drive of this file may be written.
std::string map_drive(uint8_t number, const drive_config& config, bool write_file) {
    machine_state& m = machine();
    drive& d = m.drives[number];
    d.variable = config.source.empty() ? std::string("DOS_DRIVE_") + char('A' + number) : config.source;
    d.path = config.image;
    auto problem_with = [&](const std::string& problem) { return d.variable + ": " + config.image + ": " + problem; };
    image_file file;
    const drive* holder = nullptr;
    if (file_identity(config.image, file.device, file.inode))
        for (const drive& other : m.drives)
            if (other.mapped && other.file.device == file.device && other.file.inode == file.inode) holder = &other;
    if (holder) {
        file = holder->file;
        file.fd = ::fcntl(holder->file.fd, F_DUPFD_CLOEXEC, 0);
        if (file.fd < 0) return problem_with(std::string("cannot open: ") + std::strerror(errno));
    } else if (std::string problem = open_image_file(config.image, !write_file, file); !problem.empty()) {
        return problem_with(problem);
    }
    image_volume volume;
    std::string problem = find_volume(file, config.partition, config.offset, serves_fat32(m.version), volume);
    uint64_t end = volume.first_byte + uint64_t(volume.sectors) * 512;
    for (const drive& other : m.drives)
        if (problem.empty() && other.mapped && other.file.device == file.device && other.file.inode == file.inode &&
            volume.first_byte < other.volume_end && other.volume_first < end)
            problem = std::string("the same file is already mapped as drive ") + char('A' + other.number) + ":";
    if (!problem.empty()) {
        ::close(file.fd);
        return problem_with(problem);
    }
    bool read_only = config.read_only || file.read_only;
    d.device.attach(file.fd, volume.first_byte, volume.sectors, read_only, m.syncs);
    d.file = file;
    d.volume_first = volume.first_byte;
    d.volume_end = end;
    d.number = number;
    d.mapped = true;
    d.removable = config.removable || number < 2;
    d.remote = config.remote;
    d.read_only = read_only;
    d.current_directory.clear();
    // A damaged volume is mapped as it is; its services answer with DOS errors.
    mount_volume(d);
    return "";
}

// The most a program needs before it does anything, measured with its
// lightest work: dosstat +glob about 31K, relok 1.4K, the others less.
constexpr uint64_t least_memory = 32 * 1024;

bool parse_number(const std::string& text, uint64_t& value) {
    if (text.empty() || text.size() > 12) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + uint64_t(c - '0');
    }
    return true;
}

// At the program's exit its writes reach the disk; when they cannot, it says
// so and the exit status is not 0.
void exit_handler(int status, void*) {
    machine_state& m = machine();
    if (!m.booted) return;
    // A path on a drive that is not mapped fails as a missing one does; a
    // failed run says which drive the user has to map.
    for (int i = 0; i < 26 && status != 0; ++i)
        if (m.unmapped_asked & (1u << i))
            std::fprintf(stderr, "%s: drive %c: is not mapped; map it with --drive %c:=IMAGE or DOS_DRIVE_%c=IMAGE\n",
                         m.program.c_str(), 'A' + i, 'A' + i, 'A' + i);
    std::string failures = shut_down_files();
    if (m.print_stats) {
        std::string report = stats_report();
        std::fwrite(report.data(), 1, report.size(), stderr);
    }
    if (!failures.empty()) {
        std::fflush(nullptr);
        ssize_t ignored = ::write(2, failures.data(), failures.size());
        (void)ignored;
    }
    // A signal held through the run ends it now that its writes are out.
    if (int signal_number = held_interruption()) end_by_signal(signal_number);
    if (!failures.empty()) ::_exit(status != 0 ? status : 1);
}

}  // namespace
}  // namespace internal

using namespace internal;

const char* const no_drive_mapped = "DOS_DRIVE_A..DOS_DRIVE_Z: no drive is mapped; set DOS_DRIVE_C=IMAGE";

std::string parse_drive_value(const std::string& source, const std::string& text, drive_config& drive) {
    drive = drive_config{};
    drive.source = source;
    // Words split at single commas; ",," is a comma of the file name.
    std::vector<std::string> words(1);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != ',')
            words.back() += text[i];
        else if (i + 1 < text.size() && text[i + 1] == ',')
            words.back() += text[i++];
        else
            words.emplace_back();
    }
    drive.image = words[0];
    if (drive.image.empty()) return source + ": no image file given";
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string& option = words[i];
        std::string name = option.substr(0, option.find('='));
        for (size_t j = 1; j < i; ++j)
            if (words[j].substr(0, words[j].find('=')) == name)
                return source + ": " + drive.image + ": option `" + name + "' given twice";
        uint64_t n;
        if (option == "removable")
            drive.removable = true;
        else if (option == "remote")
            drive.remote = true;
        else if (option == "readonly")
            drive.read_only = true;
        else if (option.rfind("partition=", 0) == 0 && parse_number(option.substr(10), n) && n >= 1 && n <= 128)
            drive.partition = int(n);
        else if (option.rfind("partition=", 0) == 0)
            return source + ": " + drive.image + ": partition must be a number from 1 to 128, not `" +
                   option.substr(10) + "'";
        else if (option.rfind("offset=", 0) == 0 && parse_number(option.substr(7), n) && n > 0)
            drive.offset = n;
        else if (option.rfind("offset=", 0) == 0)
            return source + ": " + drive.image + ": offset must be a byte count above 0, not `" + option.substr(7) +
                   "'";
        else
            return source + ": " + drive.image + ": unknown option `" + option + "'";
    }
    if (drive.partition != 0 && drive.offset != 0)
        return source + ": " + drive.image + ": partition= and offset= name two places; give one";
    return "";
}

std::string configure_from_environment(machine_config& config, const host_options& options) {
    config = machine_config{};
    bool any = false;
    for (int i = 0; i < 26; ++i) {
        if (options.drives[size_t(i)]) {
            config.drives[size_t(i)] = options.drives[size_t(i)];
            any = true;
            continue;
        }
        std::string name = std::string("DOS_DRIVE_") + char('A' + i);
        const char* value = std::getenv(name.c_str());
        if (!value) continue;
        drive_config drive;
        if (std::string problem = parse_drive_value(name, value, drive); !problem.empty()) return problem;
        config.drives[size_t(i)] = drive;
        any = true;
    }
    if (!any) return no_drive_mapped;
    if (options.current_directories) {
        config.current_directories = *options.current_directories;
        config.current_directories_source = "--cwd";
    }
    else if (const char* cwd = std::getenv("DOS_CWD"))
        config.current_directories = cwd;
    if (const char* version = std::getenv("DOS_VERSION")) {
        std::string text = version;
        size_t dot = text.find('.');
        uint64_t major, minor;
        if (dot == std::string::npos || !parse_number(text.substr(0, dot), major) ||
            !parse_number(text.substr(dot + 1), minor) || major > 255 || minor > 99)
            return "DOS_VERSION: " + text + ": not a version MAJOR.MINOR such as 6.22";
        config.major = uint8_t(major);
        config.minor = uint8_t(minor);
    }
    if (const char* memory = std::getenv("DOS_MEMORY")) {
        std::string text = memory;
        uint64_t scale = 1;
        std::string digits = text;
        if (!digits.empty() && (digits.back() == 'K' || digits.back() == 'k')) {
            scale = 1024;
            digits.pop_back();
        }
        uint64_t n;
        if (!parse_number(digits, n) || n * scale > 1000 * 1024)
            return "DOS_MEMORY: " + text + ": not a byte count up to 1000K, such as 600K or 65536";
        if (n * scale < least_memory)
            return "DOS_MEMORY: " + text + ": less than the " + std::to_string(least_memory / 1024) +
                   "K every program needs to start";
        config.memory_bytes = uint32_t(n * scale);
    }
    if (const char* lfn = std::getenv("DOS_LFN")) {
        if (std::strcmp(lfn, "0") != 0 && std::strcmp(lfn, "1") != 0)
            return std::string("DOS_LFN: ") + lfn + ": not 0 (no long-name driver) or 1";
        config.long_names = lfn[0] == '1';
    }
    if (const char* page = std::getenv("DOS_CODEPAGE")) {
        uint64_t n;
        if (!parse_number(page, n) || n > 0xFFFF || !code_page::supported(uint16_t(n)))
            return std::string("DOS_CODEPAGE: ") + page + ": not a code page the machine has (437 or 850)";
        config.code_page = uint16_t(n);
    }
    if (const char* sync = std::getenv("DOS_SYNC")) {
        if (std::strcmp(sync, "0") != 0 && std::strcmp(sync, "1") != 0)
            return std::string("DOS_SYNC: ") + sync + ": not 0 (never sync: scratch images) or 1";
        config.syncs = sync[0] == '1';
    }
    if (const char* zone = std::getenv("DOS_TZ"); zone && *zone) {
        internal::time_zone parsed;
        if (!parse_time_zone(zone, parsed))
            return std::string("DOS_TZ: ") + zone + ": not a POSIX TZ rule such as MST7 or CET-1CEST,M3.5.0,M10.5.0/3";
        config.time_zone = zone;
    }
    if (const char* stats = std::getenv("DOS_STATS")) config.print_stats = std::strcmp(stats, "1") == 0;
    if (const char* test = std::getenv("DOS_TEST"))
        if (!parse_fault_plan(test, config.faults)) return std::string("DOS_TEST: ") + test + ": not a fault plan";
    return "";
}

std::string boot(const machine_config& config) {
    shut_down();
    machine_state& m = machine();
    m.version = {config.major, config.minor};
    m.program = config.program;
    m.long_names = config.long_names;
    m.code_page = config.code_page;
    m.syncs = config.syncs;
    if (!set_time_zone(config.time_zone)) return "DOS_TZ: " + config.time_zone + ": not a POSIX TZ rule";
    // A file that holds several drives is opened once, for writing when any
    // of them may be written.
    auto write_file = [&](const drive_config& drive) {
        uint64_t device, inode, other_device, other_inode;
        if (!drive.read_only || !file_identity(drive.image, device, inode)) return !drive.read_only;
        for (const auto& other : config.drives)
            if (other && !other->read_only && file_identity(other->image, other_device, other_inode) &&
                other_device == device && other_inode == inode)
                return true;
        return false;
    };
    for (uint8_t i = 0; i < 26; ++i) {
        if (!config.drives[i]) continue;
        std::string problem = map_drive(i, *config.drives[i], write_file(*config.drives[i]));
        if (!problem.empty()) {
            shut_down();
            return problem;
        }
    }
    std::string problem;
    if (!build_memory(config.memory_bytes, problem)) {
        shut_down();
        return "DOS_MEMORY: " + problem;
    }
    m.current_drive = 0xFF;
    for (uint8_t i = 2; i < 26 && m.current_drive == 0xFF; ++i)
        if (m.drives[i].mapped) m.current_drive = i;
    for (uint8_t i = 0; i < 2 && m.current_drive == 0xFF; ++i)
        if (m.drives[i].mapped) m.current_drive = i;
    m.booted = true;

    // DOS_CWD: the current drive and directory first, other drives after ";".
    const std::string& cwd = config.current_directories;
    size_t start = 0;
    bool first = true;
    uint32_t named = 0;  // drives whose directory the list gave
    while (start < cwd.size()) {
        size_t stop = cwd.find(';', start);
        if (stop == std::string::npos) stop = cwd.size();
        std::string item = cwd.substr(start, stop - start);
        start = stop + 1;
        if (item.empty()) continue;
        char letter = item[0];
        if (letter >= 'a' && letter <= 'z') letter = char(letter - 'a' + 'A');
        if (item.size() < 2 || item[1] != ':' || letter < 'A' || letter > 'Z') {
            shut_down();
            return config.current_directories_source + ": " + item + ": not a drive and directory such as C:\\DIR";
        }
        uint8_t number = uint8_t(letter - 'A');
        if (named & (1u << number)) {
            shut_down();
            return config.current_directories_source + ": " + item + ": a second directory for drive " + letter + ":";
        }
        named |= 1u << number;
        if (!mapped_drive(number)) {
            shut_down();
            return config.current_directories_source + ": " + item + ": drive " + letter + ": is not mapped";
        }
        // Typed in UTF-8, as the program's words are; DOS sees its code page.
        std::string path;
        char32_t missing = 0;
        if (!code_page::from_utf8(item, m.code_page, path, missing)) {
            shut_down();
            char code[16];
            std::snprintf(code, sizeof code, "U+%04X", unsigned(missing));
            return config.current_directories_source + ": " + item + ": holds " + code + ", a character code page " +
                   std::to_string(m.code_page) + " does not have";
        }
        if (path.size() == 2) path += '\\';
        // With the driver loaded a directory is found by its long names too,
        // as its change-directory service finds it, and kept by its short ones.
        if (!(m.long_names ? long_change_directory(path.c_str()) : change_directory(path.c_str()))) {
            shut_down();
            return config.current_directories_source + ": " + item + ": no such directory";
        }
        if (first) m.current_drive = number;
        first = false;
    }
    static bool registered = false;
    if (!registered) {
        ::on_exit(exit_handler, nullptr);
        registered = true;
    }
    reset_counters();
    set_faults(config.faults);
    m.print_stats = config.print_stats;
    if (config.holds_interruptions) hold_interruptions();
    return "";
}

std::string shut_down() {
    machine_state& m = machine();
    std::string failures;
    if (m.booted) failures = shut_down_files();
    m.booted = false;
    for (drive& d : m.drives) {
        d.device.detach();
        d.device.counters = drive_counters{};
        d.mapped = false;
        d.variable.clear();
        d.path.clear();
        d.file = image_file{};
        d.volume_first = d.volume_end = 0;
        d.removable = d.remote = d.read_only = false;
        d.fat = volume{};
        d.current_directory.clear();
    }
    m.unmapped_asked = 0;
    m.memory.clear();
    m.blocks.clear();
    m.transfer_area = nullptr;
    m.console_input.clear();
    m.last_fault = fault::none;
    return failures;
}

drive_counters counters(uint8_t drive_number) {
    drive* d = mapped_drive(drive_number);
    return d ? d->device.counters : drive_counters{};
}

uint32_t service_calls(uint8_t function) { return machine().int21_calls[function]; }

void reset_counters() {
    machine_state& m = machine();
    m.int21_calls.fill(0);
    m.int25_calls = m.int26_calls = 0;
    m.absolute_reads_seen = m.absolute_writes_seen = m.blocks_seen = 0;
    for (drive& d : m.drives) d.device.counters = drive_counters{};
}

std::string stats_report() {
    machine_state& m = machine();
    std::string out;
    for (int i = 0; i < 26; ++i) {
        const drive& d = m.drives[size_t(i)];
        if (!d.mapped) continue;
        const drive_counters& c = d.device.counters;
        out += "DOS_STATS ";
        out += char('A' + i);
        out += ": image sectors read " + std::to_string(c.image_sectors_read) + ", written " +
               std::to_string(c.image_sectors_written) + "; INT 25h " + std::to_string(c.absolute_reads) +
               " calls, " + std::to_string(c.absolute_sectors_read) + " sectors; INT 26h " +
               std::to_string(c.absolute_writes) + " calls, " + std::to_string(c.absolute_sectors_written) +
               " sectors; image writes " + std::to_string(c.image_writes) + ", epochs " +
               std::to_string(c.epochs_written) + ", syncs " + std::to_string(c.syncs) + ", sectors read again " +
               std::to_string(c.image_sectors_reread) + "\n";
    }
    // What a test needs to plan power cuts: the sectors of each epoch, in order.
    out += "DOS_STATS epochs:";
    for (uint32_t n : host_faults().epoch_sizes) {
        out += ' ';
        out += std::to_string(n);
    }
    out += "\n";
    out += "DOS_STATS INT 21h:";
    static const char hex[] = "0123456789ABCDEF";
    for (int f = 0; f < 256; ++f) {
        if (m.int21_calls[size_t(f)] == 0) continue;
        out += ' ';
        out += hex[f >> 4];
        out += hex[f & 15];
        out += "h=" + std::to_string(m.int21_calls[size_t(f)]);
    }
    out += "\n";
    // This program's own high-water mark: unlike the rusage peak, it does
    // not count the pages of the process it was started from.
    if (FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[128];
        while (std::fgets(line, sizeof line, status))
            if (std::strncmp(line, "VmHWM:", 6) == 0) out += "DOS_STATS peak memory " + std::to_string(std::atol(line + 6)) + " KiB\n";
        std::fclose(status);
    }
    return out;
}

void set_faults(const fault_plan& plan) {
    machine_state& m = machine();
    m.faults = plan;
    m.absolute_reads_seen = m.absolute_writes_seen = m.blocks_seen = 0;
    write_out_faults& host = host_faults();
    host = write_out_faults{};
    host.keep_writes = plan.keep_writes;
    host.cut_epoch = plan.cut_epoch;
    host.kept_of_epoch = plan.kept_of_epoch;
    host.fail_write = plan.fail_image_write;
}

std::vector<uint32_t> epochs_written() { return host_faults().epoch_sizes; }

void set_clock(const fixed_clock& clock) { machine().faults.clock = clock; }

bool parse_fault_plan(const std::string& text, fault_plan& plan) {
    size_t start = 0;
    while (start < text.size()) {
        size_t stop = text.find(',', start);
        if (stop == std::string::npos) stop = text.size();
        std::string item = text.substr(start, stop - start);
        start = stop + 1;
        size_t eq = item.find('=');
        if (eq == std::string::npos) return false;
        std::string key = item.substr(0, eq), value = item.substr(eq + 1);
        auto number_and_word = [&](uint32_t& k, uint16_t& word) {
            size_t colon = value.find(':');
            uint64_t n;
            if (!parse_number(value.substr(0, colon), n)) return false;
            k = uint32_t(n);
            if (colon != std::string::npos) word = uint16_t(std::strtoul(value.c_str() + colon + 1, nullptr, 0));
            return true;
        };
        uint64_t n;
        if (key == "read") {
            if (!number_and_word(plan.fail_absolute_read, plan.read_error_word)) return false;
        } else if (key == "write") {
            if (!number_and_word(plan.fail_absolute_write, plan.write_error_word)) return false;
        } else if (key == "keep_writes") {
            if (!parse_number(value, n)) return false;
            plan.keep_writes = int64_t(n);
        } else if (key == "cut") {
            size_t colon = value.find(':');
            if (!parse_number(value.substr(0, colon), n) || n == 0 || n > 0xFFFFFFFF) return false;
            plan.cut_epoch = uint32_t(n);
            plan.kept_of_epoch = colon == std::string::npos ? "" : value.substr(colon + 1);
            if (plan.kept_of_epoch.find_first_not_of("01") != std::string::npos) return false;
        } else if (key == "image_write") {
            if (!parse_number(value, n) || n == 0 || n > 0xFFFFFFFF) return false;
            plan.fail_image_write = uint32_t(n);
        } else if (key == "block") {
            plan.refuse_later_blocks = !value.empty() && value.back() == '+';
            if (plan.refuse_later_blocks) value.pop_back();
            if (!parse_number(value, n)) return false;
            plan.refuse_block = uint32_t(n);
        } else if (key == "clock") {
            fixed_clock c{};
            if (std::sscanf(value.c_str(), "%d-%d-%dT%d:%d:%d.%d", &c.year, &c.month, &c.day, &c.hour, &c.minute,
                            &c.second, &c.hundredths) < 6)
                return false;
            plan.clock = c;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace dos
