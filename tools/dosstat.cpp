// dosstat: the status library's answer for each path, one line a path.
#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "filestatus/diagnostics.hpp"
#include "filestatus/file_status.hpp"

namespace {
void print_status(const char* path, file_status& s) {
    std::printf("%s: dev=%u ino=%u mode=%06o links=%u uid=%u gid=%u rdev=%u size=%" PRIu32 " atime=%" PRIu32
                " mtime=%" PRIu32 " ctime=%" PRIu32 " attr=0x%02x name=%.14s fat=%u blksize=%u sectors=%" PRIu32
                " extents=%u",
                path, s.device.get(), s.inode.get(), s.mode.get(), s.links.get(), s.user.get(), s.group.get(),
                s.rdev.get(), s.size.get(), s.access_time.get(), s.modification_time.get(), s.change_time.get(),
                s.attribute.get(), s.name, s.fat_width.get(), s.block_size.get(), s.sectors.get(),
                s.extent_count.get());
    for (unsigned i = 0; i < s.extent_count; ++i) {
        const extent& e = extent_at(s, i);
        std::printf(" %" PRIu32 "+%u", e.first_sector.get(), e.sector_count.get());
    }
    std::printf("\n");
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
