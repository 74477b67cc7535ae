#include "image_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/fat_format.hpp"

namespace dos::internal {

namespace {

const char* const lock_wait_note = "locked by another program";
constexpr auto lock_wait = std::chrono::seconds(3);

bool is_fat12_16_boot(const uint8_t* s) {
    auto boot = reinterpret_cast<const boot_sector*>(s);
    if (std::memcmp(boot->fs_type, "FAT12   ", 8) == 0 || std::memcmp(boot->fs_type, "FAT16   ", 8) == 0 ||
        std::memcmp(boot->fs_type, "FAT     ", 8) == 0)
        return boot->sectors_per_fat != 0 || boot->extended_signature == 0x29;
    // Older boot sectors carry no type string: judge the BPB.
    uint16_t bps = boot->bytes_per_sector;
    uint8_t spc = boot->sectors_per_cluster;
    bool jump = s[0] == 0xEB || s[0] == 0xE9;
    return jump && bps >= 128 && bps <= 4096 && (bps & (bps - 1)) == 0 && spc != 0 && (spc & (spc - 1)) == 0 &&
           boot->reserved_sectors != 0 && boot->fat_count != 0 && boot->root_entries != 0 &&
           boot->sectors_per_fat != 0;
}

// What a sector 0 holds, for the message when it is not FAT12/FAT16.
std::string foreign_kind(const uint8_t* s) {
    if (std::memcmp(s + 3, "EXFAT   ", 8) == 0) return "exFAT";
    if (std::memcmp(s + 3, "NTFS    ", 8) == 0) return "NTFS";
    auto boot = reinterpret_cast<const boot_sector*>(s);
    if (std::memcmp(s + fat32_fs_type_offset, "FAT32   ", 8) == 0 ||
        (boot->sectors_per_fat == 0 && boot->root_entries == 0 && load_le32(s + fat32_sectors_per_fat_offset) != 0 &&
         boot->bytes_per_sector == sector_size))
        return "FAT32";
    return "";
}

// A well-formed volume that the driver cannot serve: other sector sizes, and
// clusters larger than DOS's 32 KiB. A damaged field is no such geometry.
std::string unserved_geometry(const uint8_t* s) {
    auto boot = reinterpret_cast<const boot_sector*>(s);
    uint32_t bps = boot->bytes_per_sector;
    uint32_t spc = boot->sectors_per_cluster;
    bool power_of_two_bps = bps >= 128 && bps <= 32768 && (bps & (bps - 1)) == 0;
    if (power_of_two_bps && bps != sector_size)
        return "sectors of " + std::to_string(bps) + " bytes; only 512-byte sectors are served";
    if (bps == sector_size && spc != 0 && (spc & (spc - 1)) == 0 && spc * bps > max_cluster_bytes)
        return "clusters of " + std::to_string(spc * bps) + " bytes; at most " + std::to_string(max_cluster_bytes) +
               " are served";
    return "";
}

bool is_partition_table(const uint8_t* s) {
    if (load_le16(s + 510) != boot_signature) return false;
    auto parts = reinterpret_cast<const partition_entry*>(s + partition_table_offset);
    bool any = false;
    for (int i = 0; i < 4; ++i) {
        if (parts[i].status != 0 && parts[i].status != 0x80) return false;
        if (parts[i].type != 0) any = true;
    }
    return any;
}

bool is_fat12_16_type(uint8_t type) {
    switch (type) {
    case 0x01: case 0x04: case 0x06: case 0x0E: case 0x11: case 0x14: case 0x16: case 0x1E: return true;
    default: return false;
    }
}

bool read_at(int fd, uint64_t at, uint8_t* buffer) {
    return ::pread(fd, buffer, sector_size, off_t(at)) == ssize_t(sector_size);
}

}  // namespace

bool file_identity(const std::string& path, uint64_t& device, uint64_t& inode) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    device = uint64_t(st.st_dev);
    inode = uint64_t(st.st_ino);
    return true;
}

std::string open_image_file(const std::string& path, bool read_only, image_file& out) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return "is a directory, not an image file";
    int fd = ::open(path.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    // An image the user may not write is still there to be read, as a
    // write-protected disk is; its writes fail as such a disk's do.
    if (fd < 0 && !read_only && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        read_only = true;
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) return std::string("cannot open: ") + std::strerror(errno);
    auto refuse = [&](const std::string& problem) {
        ::close(fd);
        return problem;
    };
    if (::fstat(fd, &st) != 0) return refuse(std::string("cannot open: ") + std::strerror(errno));
    // Exclusive to write, shared to read: two programs never edit one image at once.
    auto deadline = std::chrono::steady_clock::now() + lock_wait;
    while (::flock(fd, (read_only ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) break;
        if (std::chrono::steady_clock::now() >= deadline)
            return refuse(std::string(lock_wait_note) + " (waited 3 seconds); try again when it has finished");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    uint64_t size = uint64_t(st.st_size);
    if (size == 0) return refuse("the file is empty");
    if (size < sector_size) return refuse("the file is shorter than one sector");
    out.fd = fd;
    out.read_only = read_only;
    out.size = size;
    out.device = uint64_t(st.st_dev);
    out.inode = uint64_t(st.st_ino);
    return "";
}

std::string find_volume(const image_file& file, int partition, image_volume& out) {
    int fd = file.fd;
    uint8_t sector[sector_size];
    if (!read_at(fd, 0, sector)) return std::string("cannot read: ") + std::strerror(errno);

    uint64_t first_sector = 0;
    uint64_t sectors = file.size / sector_size;
    uint8_t boot_of_partition[sector_size];
    bool boot_here = partition == 0 && foreign_kind(sector).empty() && is_fat12_16_boot(sector);
    if (!boot_here) {
        std::string kind = foreign_kind(sector);
        if (partition == 0 && !kind.empty()) return "holds " + kind + ", not a FAT12 or FAT16 volume";
        if (!is_partition_table(sector)) {
            if (partition != 0) return "has no partition table";
            return "no FAT12 or FAT16 boot sector and no partition table";
        }
        auto parts = reinterpret_cast<const partition_entry*>(sector + partition_table_offset);
        int chosen = -1;
        if (partition != 0) {
            const partition_entry& p = parts[partition - 1];
            if (p.type == 0 || p.sector_count == 0) return "partition " + std::to_string(partition) + " does not exist";
            chosen = partition - 1;
        } else {
            for (int i = 0; i < 4 && chosen < 0; ++i)
                if (is_fat12_16_type(parts[i].type) && parts[i].sector_count != 0) chosen = i;
            if (chosen < 0) return "the partition table has no FAT12 or FAT16 partition";
        }
        first_sector = parts[chosen].first_sector;
        uint64_t count = parts[chosen].sector_count;
        if (first_sector >= sectors) return "partition " + std::to_string(chosen + 1) + " lies past the end of the file";
        sectors = std::min<uint64_t>(count, sectors - first_sector);
        if (!read_at(fd, first_sector * sector_size, boot_of_partition))
            return "cannot read the boot sector of partition " + std::to_string(chosen + 1);
        std::string inner = foreign_kind(boot_of_partition);
        if (!inner.empty()) return "partition " + std::to_string(chosen + 1) + " holds " + inner + ", not FAT12 or FAT16";
        if (!is_fat12_16_boot(boot_of_partition))
            return "partition " + std::to_string(chosen + 1) + " holds no FAT12 or FAT16 boot sector";
    }
    if (std::string why = unserved_geometry(boot_here ? sector : boot_of_partition); !why.empty()) return why;
    out.first_byte = first_sector * sector_size;
    out.sectors = uint32_t(std::min<uint64_t>(sectors, 0xFFFFFFFFu));
    return "";
}

}  // namespace dos::internal
