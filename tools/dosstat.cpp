// dosstat: the status library's answer for each path, one line a path, the
// paths given as words or one a line in a file (+from); with +glob the
// wildcard expansion of words, with +list directory listings; with +json
// each line a JSON object.
#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "filestatus/diagnostics.hpp"
#include "filestatus/file_status.hpp"
#include "longname/argument_expansion.hpp"
#include "longname/pattern_match.hpp"
#include "options/long_option.hpp"
#include "platform/c_runtime.hpp"
#include "platform/code_page.hpp"
#include "platform/dos_services.hpp"
#include "platform/program_about.hpp"

namespace {
bool is_control(char c) { return (uint8_t(c) < 0x20 && c != '\0') || c == '\x7f'; }

// Output that cannot be written ends the run: exit status 1, and one line on
// standard error while that can still be written.
void check_output() {
    if (std::ferror(stderr)) std::exit(1);
    if (!std::ferror(stdout)) return;
    error(1, errno, "write error");
}

// Lines already printed go out first, so the diagnostic stands in order; a
// name in it is escaped as in the lines.
void report(const char* subject, int why, const char* tail = "");

// Lines are built by hand: a status line for each of many thousand paths is
// where this program spends its time, and formatted output costs most of it.
class line_builder {
public:
    line_builder& text(const char* t) { return append(t, std::strlen(t)); }
    // Text from a disk or a user, with control characters as +json writes
    // them ("\u001b"), so none reaches a terminal raw. Backslashes stand: in
    // a text line they are DOS's separators.
    line_builder& shown(const char* t) { return escaped(t, false); }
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
    // A JSON string. Bytes above 7Fh are code-page characters that the output
    // stream turns into UTF-8, so only ASCII needs escaping.
    line_builder& json_string(const char* t) { return literal("\"").json_text(t).literal("\""); }
    // Its characters, without the quotes.
    line_builder& json_text(const char* t) { return escaped(t, true); }
    line_builder& escaped(const char* t, bool json) {
        for (;; ++t) {
            const char* plain = t;
            while (*t != '\0' && !is_control(*t) && (!json || (*t != '"' && *t != '\\'))) ++t;
            append(plain, size_t(t - plain));
            if (*t == '\0') return *this;
            if (*t == '"' || *t == '\\') {
                char escaped[2] = {'\\', *t};
                append(escaped, 2);
            } else {
                literal("\\u00").number(uint8_t(*t), 16, 2);
            }
        }
    }
    // Seconds since 1970 as "YYYY-MM-DDTHH:MM:SSZ", from the civil calendar.
    line_builder& utc_time(uint32_t seconds) {
        uint32_t days = seconds / 86400, of_day = seconds % 86400;
        uint32_t z = days + 719468, era = z / 146097, of_era = z % 146097;
        uint32_t year_of_era = (of_era - of_era / 1460 + of_era / 36524 - of_era / 146096) / 365;
        uint32_t day_of_year = of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
        uint32_t shifted_month = (5 * day_of_year + 2) / 153;  // March is 0
        uint32_t day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
        uint32_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
        uint32_t year = year_of_era + era * 400 + (month <= 2);
        literal("\"").number(year, 10, 4).literal("-").number(month, 10, 2).literal("-").number(day, 10, 2);
        literal("T").number(of_day / 3600, 10, 2).literal(":").number(of_day / 60 % 60, 10, 2);
        return literal(":").number(of_day % 60, 10, 2).literal("Z\"");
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
        check_output();
    }

    char buffer_[8192];
    size_t at_ = 0;
};

line_builder line;
bool json = false;

// The fields that every status record has, up to and including the name;
// `ino` and `gid` as the record's kind gives them.
void print_common(const entry_status& s, uint32_t ino, uint16_t gid) {
    char name[sizeof s.name + 1] = {};
    std::memcpy(name, s.name, sizeof s.name);
    if (json) {
        line.field(",\"dev\":", s.device).field(",\"ino\":", ino).field(",\"mode\":", s.mode);
        line.field(",\"links\":", s.links).field(",\"uid\":", s.user).field(",\"gid\":", gid);
        line.field(",\"rdev\":", s.rdev).field(",\"size\":", s.size).field(",\"atime\":", s.access_time);
        line.field(",\"mtime\":", s.modification_time).field(",\"ctime\":", s.change_time);
        line.field(",\"attr\":", s.attribute).literal(",\"name\":").json_string(name);
        return;
    }
    line.field(" dev=", s.device).field(" ino=", ino);
    line.literal(" mode=").number(s.mode, 8, 6);
    line.field(" links=", s.links).field(" uid=", s.user).field(" gid=", gid).field(" rdev=", s.rdev);
    line.field(" size=", s.size).field(" atime=", s.access_time).field(" mtime=", s.modification_time);
    line.field(" ctime=", s.change_time);
    line.literal(" attr=0x").number(s.attribute, 16, 2).literal(" name=").shown(name);
}

// The head of a line for a path: the text form's "PATH:", or the object's
// opening with its "path".
void print_path(const char* path) {
    if (json)
        line.literal("{\"path\":").json_string(path);
    else
        line.shown(path).literal(":");
}

void end_record() {
    if (json) line.literal("}");
    line.flush();
}

void print_status(const char* path, file_status& s) {
    print_path(path);
    // On FAT32 the group field holds the first cluster's high word: the
    // whole cluster is the inode, and the group is none.
    bool fat32 = s.fat_width == 32;
    print_common(reinterpret_cast<const entry_status&>(s), fat32 ? record_cluster(s) : uint32_t(s.inode),
                 fat32 ? uint16_t(0) : s.group.get());
    if (json) {
        line.field(",\"fat\":", s.fat_width).field(",\"blksize\":", s.block_size).field(",\"sectors\":", s.sectors);
        line.literal(",\"extents\":[");
        for (unsigned i = 0; i < s.extent_count; ++i) {
            const extent& e = extent_at(s, i);
            if (i) line.literal(",");
            line.literal("[").number(e.first_sector).literal(",").number(e.sector_count).literal("]");
        }
        line.literal("],\"atime_utc\":").utc_time(s.access_time);
        line.literal(",\"mtime_utc\":").utc_time(s.modification_time);
        line.literal(",\"ctime_utc\":").utc_time(s.change_time);
        end_record();
        return;
    }
    line.field(" fat=", s.fat_width).field(" blksize=", s.block_size).field(" sectors=", s.sectors);
    line.field(" extents=", s.extent_count);
    for (unsigned i = 0; i < s.extent_count; ++i) {
        const extent& e = extent_at(s, i);
        line.field(" ", e.first_sector).field("+", e.sector_count);
    }
    line.flush();
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The length of a path without its trailing separators, as relok takes its
// operands, but a root ("/", "C:/", "C://") keeps its slash.
size_t without_trailing_separators(const char* path) {
    size_t length = std::strlen(path);
    size_t root = length >= 2 && path[1] == ':' ? 3 : 1;
    while (length > root && is_separator(path[length - 1])) --length;
    return length;
}

// The status library's record for a path; a trailing separator asks for a
// directory, as a Unix stat takes it (the library itself fails on the empty
// last component). Null with errno set when there is none.
file_status* status_record(const char* path) {
    size_t length = without_trailing_separators(path);
    if (path[length] == '\0') return path_status_record(path);
    std::string bare(path, length);
    file_status* record = path_status_record(bare.c_str());
    if (record && (record->mode & mode_type_mask) != mode_directory) {
        dos_block_free(record);
        errno = crt::e_notdir;
        return nullptr;
    }
    return record;
}

void report(const char* subject, int why, const char* tail) {
    std::string text;
    for (const char* p = subject; *p; ++p) {
        if (!is_control(*p)) {
            text += *p;
            continue;
        }
        char code[8];
        std::snprintf(code, sizeof code, "\\u%04x", unsigned(uint8_t(*p)));
        text += code;
    }
    std::fflush(stdout);
    check_output();
    error(0, why, "%s%s", text.c_str(), tail);
    check_output();
}

int failed(const char* operand) {
    report(operand, errno);
    return 1;
}

int status_of_path(const char* path) {
    file_status* record = status_record(path);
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
int refused_line(const char* from, unsigned long number, int why, const char* what = "") {
    char tail[80];
    std::snprintf(tail, sizeof tail, ": line %lu%s", number, what);
    report(from, why, tail);
    return 1;
}

// The list's file: "-" standard input (handle 0), a path with a drive letter
// a file on the image, anything else a file of the host, where a user keeps
// lists; -1 with errno set when it cannot be opened.
int open_list(const char* from) {
    if (std::strcmp(from, "-") == 0) return 0;
    bool on_image = from[0] != '\0' && from[1] == ':';
    if (on_image) return crt::open(from, crt::o_rdonly);
    dos::result<uint16_t> opened = dos::open_host_file(from);
    if (opened) return opened.value;
    errno = crt::error_number(dos::last_fault());
    return -1;
}

// Paths one a line, from a file (see open_list), answered as the same words would be. Lines end in LF or CR LF; the last
// needs neither. An empty line names no path and is skipped: an argument
// list has no empty words either unless quoted, and a blank line in a list
// is a slip, not a question about the current directory. The file is read
// in blocks, so a list of any length takes the same memory.
int status_of_lines(const char* from) {
    bool console = std::strcmp(from, "-") == 0;
    int handle = open_list(from);
    if (handle < 0) return failed(from);
    static char block[32768];
    // Room for the longest path, a CR before its LF, and the terminator.
    static char line[longest_line + 2 + 1];
    size_t length = 0;
    bool too_long = false, holds_nul = false, holds_substitute = false;
    unsigned long number = 0;
    int status = 0;
    auto take_line = [&] {
        ++number;
        if (length > 0 && line[length - 1] == '\r') --length;
        if (too_long || length > longest_line)
            status |= refused_line(from, number, crt::e_nametoolong);
        else if (holds_nul)
            status |= refused_line(from, number, crt::e_inval);
        else if (holds_substitute) {
            // As the command line refuses the same word.
            char what[64];
            std::snprintf(what, sizeof what, " holds a character code page %u does not have", dos_code_page());
            status |= refused_line(from, number, 0, what);
        }
        else if (length > 0) {
            line[length] = '\0';
            status |= status_of_path(line);
        }
        length = 0;
        too_long = holds_nul = holds_substitute = false;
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
                holds_substitute = holds_substitute || std::memchr(p, dos::code_page::substitute, piece) != nullptr;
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

// A literal word that the expansion cannot find gets a record of zeros, as
// do words it does not look up (a root, a trailing slash, a word beginning
// with "-"): only a word the status library cannot find either names nothing.
bool names_nothing(const char* word, const entry_status& status, uint16_t flags) {
    if (status.mode != 0 || has_wildcard(word, flags)) return false;
    file_status* record = status_record(word);
    if (record) dos_block_free(record);
    return !record;
}

// A directory the expansion could not read is reported, and the run fails,
// though its other results stand.
bool expansion_failed = false;
void directory_unreadable(const char* directory) {
    report(directory, errno);
    expansion_failed = true;
}

struct word_in_hand {
    const char* word;
    uint16_t flags;
    int status;
};

// Each result printed as the expansion finds it, so a tree of any size
// lists in the memory of its deepest path.
void print_result(const char* path, const entry_status& status, void* context) {
    auto& w = *static_cast<word_in_hand*>(context);
    if (names_nothing(w.word, status, w.flags)) {
        w.status = failed(w.word);
        return;
    }
    print_path(path);
    print_common(status, status.inode, status.group);
    end_record();
}

int expand_words(int count, char** words, uint16_t flags, uint16_t attributes) {
    int status = 0;
    expansion_failure = directory_unreadable;
    for (int w = 0; w < count; ++w) {
        word_in_hand word{words[w], flags, 0};
        expand_each(words[w], flags, attributes, print_result, &word);
        status |= word.status;
    }
    return status | (expansion_failed ? 1 : 0);
}

// The listed entry as one path: the directory as given, a separator of its
// kind unless it ends in one (or in the drive's colon), and the name.
void print_list_path(const char* directory, const char* name) {
    size_t length = std::strlen(directory);
    char last = length ? directory[length - 1] : ':';
    bool backslashes = std::strchr(directory, '\\') && !std::strchr(directory, '/');
    line.literal("{\"dir\":").json_string(directory).literal(",\"entry\":").json_string(name);
    line.literal(",\"path\":\"").json_text(directory);
    if (!is_separator(last) && last != ':') line.text(backslashes ? "\\\\" : "/");
    line.json_text(name).literal("\"");
}

int list_directories(int count, char** directories) {
    int status = 0;
    for (int i = 0; i < count; ++i) {
        // The directory as given is what each line shows; the streams are
        // opened without its trailing separators, which they would take for
        // an empty last component.
        const char* given = directories[i];
        std::string bare(given, without_trailing_separators(given));
        // Either separator, the leading one too, as DOS reads paths: the
        // streams take a leading backslash for a relative path.
        std::replace(bare.begin(), bare.end(), '\\', '/');
        long_dir* dir = long_opendir(bare.c_str());
        if (!dir) {
            // DOS's find says "not a directory" of one that is not there
            // too (the streams without the driver, or on a drive unknown).
            if (errno == crt::e_notdir)
                if (int why = no_directory_errno(bare.c_str())) errno = why;
            status = failed(given);
            continue;
        }
        while (const long_dirent* entry = long_readdir(dir)) {
            if (json)
                print_list_path(given, entry->name);
            else
                line.shown(given).literal(": ").shown(entry->name).literal(":");
            print_common(entry->status, entry->status.inode, entry->status.group);
            end_record();
        }
        if (errno != 2) status = failed(given);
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
    std::printf("Usage: %s %s\n", dos_program.name, dos_program.usage);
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
        {"flags", 1, nullptr, 'f'}, {"from", 1, nullptr, 'F'}, {"json", 0, nullptr, 'j'},
        {nullptr, 0, nullptr, 0},
    };
    for (int16_t option; (option = next_long_option(argc, argv, "", options, nullptr)) != -1;) {
        switch (option) {
        case 'g': mode = glob_mode; break;
        case 'l': mode = list_mode; break;
        case 'j': json = true; break;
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
    check_output();
    return status;
}
