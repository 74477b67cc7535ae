// dosstat: the status library's answer for each path, one line a path, the
// paths given as words or one a line in a file (+from); with +glob the
// wildcard expansion of words, with +list directory listings.
#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filestatus/diagnostics.hpp"
#include "filestatus/file_status.hpp"
#include "longname/argument_expansion.hpp"
#include "options/long_option.hpp"
#include "platform/c_runtime.hpp"
#include "platform/dos_services.hpp"

namespace {
// Lines are built by hand: a status line for each of many thousand paths is
// where this program spends its time, and formatted output costs most of it.
class line_builder {
public:
    line_builder& text(const char* t) { return append(t, std::strlen(t)); }
    // Copies of a known length, which the compiler writes out in place.
    template <size_t n>
    line_builder& literal(const char (&t)[n]) {
        room(n);
        std::memcpy(buffer_ + at_, t, n - 1);
        at_ += n - 1;
        return *this;
    }
    line_builder& number(uint32_t value, int base = 10, size_t width = 0) {
        constexpr size_t most_digits = 32;  // a 32-bit value in base 2
        room(width + most_digits);
        char* start = buffer_ + at_;
        auto length = size_t(std::to_chars(start, start + most_digits, value, base).ptr - start);
        if (length < width) {
            std::memmove(start + (width - length), start, length);
            std::memset(start, '0', width - length);
            length = width;
        }
        at_ += length;
        return *this;
    }
    template <size_t n>
    line_builder& field(const char (&key)[n], uint32_t value) {
        return literal(key).number(value);
    }
    void flush() {
        literal("\n");
        spill();
    }

private:
    line_builder& append(const char* t, size_t length) {
        while (length > 0) {
            room(1);
            size_t n = std::min(length, sizeof buffer_ - at_);
            std::memcpy(buffer_ + at_, t, n);
            at_ += n;
            t += n;
            length -= n;
        }
        return *this;
    }
    void room(size_t n) {
        if (sizeof buffer_ - at_ < n) spill();
    }
    void spill() {
        std::fwrite(buffer_, 1, at_, stdout);
        at_ = 0;
    }

    char buffer_[8192];
    size_t at_ = 0;
};

line_builder line;

// The fields that every status record has, up to and including the name.
void print_common(const entry_status& s) {
    char name[sizeof s.name + 1] = {};
    std::memcpy(name, s.name, sizeof s.name);
    line.field(" dev=", s.device).field(" ino=", s.inode);
    line.literal(" mode=").number(s.mode, 8, 6);
    line.field(" links=", s.links).field(" uid=", s.user).field(" gid=", s.group).field(" rdev=", s.rdev);
    line.field(" size=", s.size).field(" atime=", s.access_time).field(" mtime=", s.modification_time);
    line.field(" ctime=", s.change_time);
    line.literal(" attr=0x").number(s.attribute, 16, 2).literal(" name=").text(name);
}

void print_status(const char* path, file_status& s) {
    line.text(path).literal(":");
    print_common(reinterpret_cast<const entry_status&>(s));
    line.field(" fat=", s.fat_width).field(" blksize=", s.block_size).field(" sectors=", s.sectors);
    line.field(" extents=", s.extent_count);
    for (unsigned i = 0; i < s.extent_count; ++i) {
        const extent& e = extent_at(s, i);
        line.field(" ", e.first_sector).field("+", e.sector_count);
    }
    line.flush();
}

// Lines already printed go out first, so the diagnostic stands in order.
int failed(const char* operand) {
    std::fflush(stdout);
    error(0, errno, "%s", operand);
    return 1;
}

int status_of_path(const char* path) {
    file_status* record = path_status_record(path);
    if (!record) return failed(path);
    print_status(path, *record);
    dos_block_free(record);
    return 0;
}

int status_of_paths(int count, char** paths) {
    int status = 0;
    for (int i = 0; i < count; ++i) status |= status_of_path(paths[i]);
    return status;
}

// The longest path the status library takes (its path buffer, less the
// terminator): a longer one never has a status, so its line is refused
// rather than cut.
constexpr size_t longest_line = 511;

// A line that cannot stand for a path is reported by its number and skipped.
int refused_line(const char* from, unsigned long number, int why) {
    std::fflush(stdout);
    error(0, why, "%s: line %lu", from, number);
    return 1;
}

// Paths one a line, from a DOS file or, for "-", standard input (handle 0),
// answered as the same words would be. Lines end in LF or CR LF; the last
// needs neither. An empty line names no path and is skipped: an argument
// list has no empty words either unless quoted, and a blank line in a list
// is a slip, not a question about the current directory. The file is read
// in blocks, so a list of any length takes the same memory.
int status_of_lines(const char* from) {
    bool console = std::strcmp(from, "-") == 0;
    int handle = console ? 0 : crt::open(from, crt::o_rdonly);
    if (handle < 0) return failed(from);
    static char block[32768];
    // Room for the longest path, a CR before its LF, and the terminator.
    static char line[longest_line + 2 + 1];
    size_t length = 0;
    bool too_long = false, holds_nul = false;
    unsigned long number = 0;
    int status = 0;
    auto take_line = [&] {
        ++number;
        if (length > 0 && line[length - 1] == '\r') --length;
        if (too_long || length > longest_line)
            status |= refused_line(from, number, crt::e_nametoolong);
        else if (holds_nul)
            status |= refused_line(from, number, crt::e_inval);
        else if (length > 0) {
            line[length] = '\0';
            status |= status_of_path(line);
        }
        length = 0;
        too_long = holds_nul = false;
    };
    for (;;) {
        dos::result<uint16_t> got = dos::read_file(uint16_t(handle), block, sizeof block);
        if (!got) {
            errno = crt::e_io;
            status = failed(from);
            break;
        }
        if (got.value == 0) {
            if (length > 0 || too_long) take_line();
            break;
        }
        for (const char *p = block, *end = block + got.value; p < end;) {
            const char* newline = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
            const char* stop = newline ? newline : end;
            size_t piece = size_t(stop - p);
            if (piece > longest_line + 1 - length) {
                too_long = true;
            } else if (!too_long) {
                holds_nul = holds_nul || std::memchr(p, '\0', piece) != nullptr;
                std::memcpy(line + length, p, piece);
                length += piece;
            }
            if (newline) take_line();
            p = newline ? newline + 1 : end;
        }
    }
    if (!console) crt::close(handle);
    return status;
}

int expand_words(int count, char** words, uint16_t flags, uint16_t attributes) {
    int16_t results = int16_t(count);
    char** names = words;
    entry_status** statuses = nullptr;
    expand_arguments(&results, &names, &statuses, flags, attributes);
    for (int16_t i = 0; i < results; ++i) {
        line.text(names[i]).literal(":");
        print_common(*statuses[i]);
        line.flush();
    }
    free_expansion(&results, &names, &statuses);
    return 0;
}

int list_directories(int count, char** directories) {
    int status = 0;
    for (int i = 0; i < count; ++i) {
        long_dir* dir = long_opendir(directories[i]);
        if (!dir) {
            status = failed(directories[i]);
            continue;
        }
        while (const long_dirent* entry = long_readdir(dir)) {
            line.text(directories[i]).literal(": ").text(entry->name).literal(":");
            print_common(entry->status);
            line.flush();
        }
        if (errno != 2) status = failed(directories[i]);
        long_closedir(dir);
    }
    return status;
}

bool read_hex(const char* text, uint16_t& value) {
    char* end = nullptr;
    unsigned long n = std::strtoul(text, &end, 16);
    if (*text == '\0' || *end != '\0' || n > 0xFFFF) return false;
    value = uint16_t(n);
    return true;
}

[[noreturn]] void usage() {
    std::printf("Usage: dosstat PATH... | +from=FILE | +glob [+attributes=HEX] [+flags=HEX] WORD... | +list DIR...\n");
    std::exit(1);
}
}  // namespace

int dos_main(int argc, char** argv) {
    program_name = argv[0];
    enum { status_mode, glob_mode, list_mode } mode = status_mode;
    uint16_t flags = 0, attributes = 0;
    const char* from = nullptr;
    static const long_option options[] = {
        {"glob", 0, nullptr, 'g'},  {"list", 0, nullptr, 'l'}, {"attributes", 1, nullptr, 'a'},
        {"flags", 1, nullptr, 'f'}, {"from", 1, nullptr, 'F'}, {nullptr, 0, nullptr, 0},
    };
    for (int16_t option; (option = next_long_option(argc, argv, "", options, nullptr)) != -1;) {
        switch (option) {
        case 'g': mode = glob_mode; break;
        case 'l': mode = list_mode; break;
        case 'F':
            if (from) usage();
            from = option_argument;
            break;
        case 'a':
        case 'f':
            if (!read_hex(option_argument, option == 'a' ? attributes : flags))
                error(1, 0, "`%s' is not a hexadecimal number up to FFFF", option_argument);
            break;
        default: usage();
        }
    }
    int count = argc - argument_index;
    char** operands = argv + argument_index;
    // The paths come either as words or from a list, and only for their status.
    if (from ? count != 0 || mode != status_mode : count == 0) usage();
    if ((flags || attributes) && mode != glob_mode) usage();
    // Nothing here writes to a drive, so what the walk reads stays true for the run.
    keep_walk_sectors(true);
    int status = from                ? status_of_lines(from)
                 : mode == glob_mode ? expand_words(count, operands, flags, attributes)
                 : mode == list_mode ? list_directories(count, operands)
                                     : status_of_paths(count, operands);
    std::fflush(stdout);
    return status;
}
