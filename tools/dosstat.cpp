// dosstat: the status library's answer for each path, one line a path.
#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "filestatus/diagnostics.hpp"
#include "filestatus/file_status.hpp"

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

void print_status(const char* path, file_status& s) {
    static line_builder line;
    char name[sizeof s.name + 1] = {};
    std::memcpy(name, s.name, sizeof s.name);
    line.text(path).literal(":");
    line.field(" dev=", s.device).field(" ino=", s.inode);
    line.literal(" mode=").number(s.mode, 8, 6);
    line.field(" links=", s.links).field(" uid=", s.user).field(" gid=", s.group).field(" rdev=", s.rdev);
    line.field(" size=", s.size).field(" atime=", s.access_time).field(" mtime=", s.modification_time);
    line.field(" ctime=", s.change_time);
    line.literal(" attr=0x").number(s.attribute, 16, 2).literal(" name=").text(name);
    line.field(" fat=", s.fat_width).field(" blksize=", s.block_size).field(" sectors=", s.sectors);
    line.field(" extents=", s.extent_count);
    for (unsigned i = 0; i < s.extent_count; ++i) {
        const extent& e = extent_at(s, i);
        line.field(" ", e.first_sector).field("+", e.sector_count);
    }
    line.flush();
}
}  // namespace

int dos_main(int argc, char** argv) {
    program_name = argv[0];
    if (argc < 2) {
        std::printf("Usage: dosstat PATH...\n");
        return 1;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        file_status* record = path_status_record(argv[i]);
        if (!record) {
            error(0, errno, "%s", argv[i]);
            status = 1;
            continue;
        }
        print_status(argv[i], *record);
        dos_block_free(record);
    }
    return status;
}
