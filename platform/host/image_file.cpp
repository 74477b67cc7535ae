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

bool is_extended_type(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }
constexpr uint8_t protective_type = 0xEE;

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
    // The machine reads sectors where the tree leads, seldom in order: read
    // ahead from a cold cache, the host would fetch far more than it asks for.
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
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

namespace {
// A partition as Linux numbers them: MBR primaries 1-4, logical ones from
// 5 in the order of the extended chain, GPT entries from 1.
struct partition_place {
    int number;
    uint64_t first, count;  // sectors
};

uint32_t crc32(const uint8_t* data, size_t length, uint32_t crc = 0) {
    crc = ~crc;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// The GPT whose header lies at `lba`: its used entries; false when the
// header or its entry array fails its checks.
bool read_gpt(int fd, uint64_t lba, uint64_t disk_sectors, std::vector<partition_place>& out) {
    uint8_t header[sector_size];
    if (lba >= disk_sectors || !read_at(fd, lba * sector_size, header)) return false;
    if (std::memcmp(header, "EFI PART", 8) != 0) return false;
    uint32_t header_size = load_le32(header + 12);
    if (header_size < 92 || header_size > sector_size) return false;
    uint32_t header_crc = load_le32(header + 16);
    std::memset(header + 16, 0, 4);
    if (crc32(header, header_size) != header_crc) return false;
    uint64_t entries_lba = uint64_t(load_le32(header + 72)) | uint64_t(load_le32(header + 76)) << 32;
    uint32_t count = load_le32(header + 80), entry_size = load_le32(header + 84);
    // More than a few thousand entries is no GPT a tool writes.
    if (entry_size < 128 || entry_size % 8 != 0 || uint64_t(count) * entry_size > (1u << 20)) return false;
    std::vector<uint8_t> entries((uint64_t(count) * entry_size + sector_size - 1) / sector_size * sector_size);
    for (size_t at = 0; at < entries.size(); at += sector_size)
        if (!read_at(fd, (entries_lba + at / sector_size) * sector_size, entries.data() + at)) return false;
    if (crc32(entries.data(), size_t(count) * entry_size) != load_le32(header + 88)) return false;
    out.clear();
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = entries.data() + size_t(i) * entry_size;
        static const uint8_t unused[16] = {};
        if (std::memcmp(e, unused, 16) == 0) continue;
        uint64_t first = uint64_t(load_le32(e + 32)) | uint64_t(load_le32(e + 36)) << 32;
        uint64_t last = uint64_t(load_le32(e + 40)) | uint64_t(load_le32(e + 44)) << 32;
        if (last < first) continue;
        out.push_back({int(i + 1), first, last - first + 1});
    }
    return true;
}

// The partitions of an MBR: the primaries, then the logical ones of its
// extended partition, following the chain of extended boot records.
void read_mbr(int fd, const uint8_t* mbr, uint64_t disk_sectors, std::vector<partition_place>& out) {
    auto parts = reinterpret_cast<const partition_entry*>(mbr + partition_table_offset);
    uint64_t extended = 0;
    for (int i = 0; i < 4; ++i) {
        if (parts[i].type == 0 || parts[i].sector_count == 0) continue;
        if (is_extended_type(parts[i].type)) {
            if (!extended) extended = parts[i].first_sector;
            continue;
        }
        out.push_back({i + 1, parts[i].first_sector, parts[i].sector_count});
    }
    // A chain that loops or runs long ends here: no disk has this many.
    uint64_t record = extended;
    for (int number = 5; record != 0 && record < disk_sectors && number < 5 + 128; ++number) {
        uint8_t ebr[sector_size];
        if (!read_at(fd, record * sector_size, ebr) || load_le16(ebr + 510) != boot_signature) break;
        auto links = reinterpret_cast<const partition_entry*>(ebr + partition_table_offset);
        if (links[0].type != 0 && links[0].sector_count != 0)
            out.push_back({number, record + links[0].first_sector, links[0].sector_count});
        if (!is_extended_type(links[1].type) || links[1].first_sector == 0) break;
        uint64_t next = extended + links[1].first_sector;
        if (next <= record) break;
        record = next;
    }
}

// The volumes the machine serves, as messages name them: FAT32 only from DOS 7.10.
const char* served_kinds(bool fat32) { return fat32 ? "FAT" : "FAT12 or FAT16"; }

// What a sector 0 holds, in a word for messages; "" for a volume the machine serves.
std::string contents_of(const uint8_t* s, bool fat32) {
    std::string kind = foreign_kind(s);
    if (kind == "FAT32" && fat32) return "";
    if (!kind.empty()) return kind;
    if (is_fat12_16_boot(s)) return "";
    static const uint8_t zeros[sector_size] = {};
    return std::memcmp(s, zeros, sector_size) == 0 ? "nothing (zeros)"
                                                   : std::string("no ") + served_kinds(fat32) + " boot sector";
}
}  // namespace

std::string find_volume(const image_file& file, int partition, uint64_t offset, bool fat32, image_volume& out) {
    int fd = file.fd;
    const std::string served = served_kinds(fat32);
    uint8_t sector[sector_size];
    uint64_t disk_sectors = file.size / sector_size;
    // A volume at a byte offset, as mtools' @@offset maps one.
    if (offset != 0) {
        if (offset >= file.size || file.size - offset < sector_size) return "offset " + std::to_string(offset) + " lies past the end of the file";
        if (!read_at(fd, offset, sector)) return std::string("cannot read: ") + std::strerror(errno);
        std::string kind = contents_of(sector, fat32);
        if (!kind.empty())
            return "offset " + std::to_string(offset) + " holds " + kind + ", not a " + served + " volume";
        if (std::string why = unserved_geometry(sector); !why.empty()) return why;
        out.first_byte = offset;
        out.sectors = uint32_t(std::min<uint64_t>((file.size - offset) / sector_size, 0xFFFFFFFFu));
        return "";
    }
    if (!read_at(fd, 0, sector)) return std::string("cannot read: ") + std::strerror(errno);
    bool boot_here = partition == 0 && contents_of(sector, fat32).empty();
    if (boot_here) {
        if (std::string why = unserved_geometry(sector); !why.empty()) return why;
        out.first_byte = 0;
        out.sectors = uint32_t(std::min<uint64_t>(disk_sectors, 0xFFFFFFFFu));
        return "";
    }
    std::string kind = foreign_kind(sector);
    if (partition == 0 && !kind.empty()) return "holds " + kind + ", not a " + served + " volume";
    if (!is_partition_table(sector)) {
        if (partition != 0) return "has no partition table";
        return "no " + served + " boot sector and no partition table";
    }
    // A protective MBR stands for a GPT: the primary header, else its backup
    // at the disk's end.
    std::vector<partition_place> places;
    auto parts = reinterpret_cast<const partition_entry*>(sector + partition_table_offset);
    bool gpt = false;
    for (int i = 0; i < 4; ++i) gpt = gpt || parts[i].type == protective_type;
    if (gpt) {
        if (!read_gpt(fd, 1, disk_sectors, places) && !read_gpt(fd, disk_sectors - 1, disk_sectors, places))
            return "a protective MBR, and neither GPT header (sector 1, the last sector) passes its checks";
    } else {
        read_mbr(fd, sector, disk_sectors, places);
    }
    // The partitions asked for: the one named, or every one in order.
    std::vector<partition_place> asked;
    for (const partition_place& p : places)
        if (partition == 0 || p.number == partition) asked.push_back(p);
    if (partition != 0 && asked.empty()) return "partition " + std::to_string(partition) + " does not exist";
    std::string found;  // what the partitions hold, for the message when none serves
    uint8_t boot[sector_size];
    for (const partition_place& p : asked) {
        std::string name = "partition " + std::to_string(p.number);
        if (p.first >= disk_sectors) {
            if (partition != 0) return name + " lies past the end of the file";
            continue;
        }
        if (!read_at(fd, p.first * sector_size, boot)) {
            if (partition != 0) return "cannot read the boot sector of " + name;
            continue;
        }
        std::string holds = contents_of(boot, fat32);
        if (!holds.empty()) {
            const std::string no_boot = "no " + served + " boot sector";
            if (partition != 0)
                return holds == no_boot ? name + " holds " + holds : name + " holds " + holds + ", not " + served;
            if (found.empty() && holds != no_boot && holds != "nothing (zeros)")
                found = " (" + name + " holds " + holds + ")";
            continue;
        }
        if (std::string why = unserved_geometry(boot); !why.empty()) return name + ": " + why;
        out.first_byte = p.first * sector_size;
        out.sectors = uint32_t(std::min<uint64_t>(std::min(p.count, disk_sectors - p.first), 0xFFFFFFFFu));
        return "";
    }
    return std::string(gpt ? "GPT" : "the partition table") + " with " + std::to_string(places.size()) +
           (places.size() == 1 ? " partition" : " partitions") + ", none " + served + found;
}

}  // namespace dos::internal
