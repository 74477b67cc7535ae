// dosstat: the status library's answer for each path, one line a path; with
// +glob the wildcard expansion of words, with +list directory listings.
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

namespace {
// Lines are built by hand: a status line for each of many thousand paths is
// where this program spends its time, and formatted output costs most of it.
class line_builder {
public:
    line_builder& text(const char* t) { return append(t, std::strlen(t)); }
    template <size_t n>
    line_builder& literal(const char (&t)[n]) {
        return append(t, n - 1);
    }
    line_builder& number(uint32_t value, int base = 10, size_t width = 0) {
        char digits[16];
        size_t length = size_t(std::to_chars(digits, digits + sizeof digits, value, base).ptr - digits);
        room(width + sizeof digits);
        for (; length < width; --width) buffer_[at_++] = '0';
        std::memcpy(buffer_ + at_, digits, length);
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

int status_of_paths(int count, char** paths) {
    int status = 0;
    for (int i = 0; i < count; ++i) {
        file_status* record = path_status_record(paths[i]);
        if (!record) {
            status = failed(paths[i]);
            continue;
        }
        print_status(paths[i], *record);
        dos_block_free(record);
    }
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
    std::printf("Usage: dosstat PATH... | +glob [+attributes=HEX] [+flags=HEX] WORD... | +list DIR...\n");
    std::exit(1);
}
}  // namespace

int dos_main(int argc, char** argv) {
    program_name = argv[0];
    enum { status_mode, glob_mode, list_mode } mode = status_mode;
    uint16_t flags = 0, attributes = 0;
    static const long_option options[] = {
        {"glob", 0, nullptr, 'g'},       {"list", 0, nullptr, 'l'}, {"attributes", 1, nullptr, 'a'},
        {"flags", 1, nullptr, 'f'},      {nullptr, 0, nullptr, 0},
    };
    for (int16_t option; (option = next_long_option(argc, argv, "", options, nullptr)) != -1;) {
        switch (option) {
        case 'g': mode = glob_mode; break;
        case 'l': mode = list_mode; break;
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
    if (count == 0) usage();
    if ((flags || attributes) && mode != glob_mode) usage();
    int status = mode == glob_mode ? expand_words(count, operands, flags, attributes)
                 : mode == list_mode ? list_directories(count, operands)
                                     : status_of_paths(count, operands);
    std::fflush(stdout);
    return status;
}
