// Per-drive geometry from the boot sector, the root directory's record, and
// the library's only ways to DOS memory and to sectors.
#include <cerrno>

#include "filestatus/diagnostics.hpp"
#include "filestatus/status_core.hpp"
#include "platform/dos_services.hpp"
#include "platform/fat_format.hpp"
#include "platform/fat_geometry.hpp"

drive_info* drive_table[26];
drive_wide_info drive_wide_table[26];
drive_info* current_drive_info;
uint16_t dos_version_word;
char path_buffer[path_buffer_size];
uint16_t extent_capacity;

void* dos_block_alloc(uint32_t bytes) {
    uint32_t paragraphs = bytes / 16 + (bytes % 16 ? 1 : 0);
    if (paragraphs > 0xFFFF) return nullptr;
    dos::result<uint16_t> block = dos::allocate_memory(uint16_t(paragraphs));
    if (!block) return nullptr;
    return dos::linear_address(block.value, 0);
}

void dos_block_free(void* block) {
    if (block) dos::free_memory(dos::segment_of(block));
}

namespace {
uint16_t extended(bool writing, uint16_t drive, uint32_t first_sector, uint16_t count, void* buffer) {
    dos::disk_packet packet{first_sector, count, buffer};
    return dos::extended_absolute_access(uint8_t(drive + 1), packet, writing ? dos::extended_access_write : 0).error;
}

// Register form below DOS 4.0, packet form from it. The register form only
// carries a 16-bit sector number, so a larger one is refused, never cut.
// A drive is known to be FAT32 only once its boot sector is read, which
// takes a sector read: so, as FAT32-aware programs of DOS 7.10 do, INT 25h
// and 26h are tried first, and a drive that answers 0207h (FAT32, which
// they refuse) is reached through 7305h from then on.
uint16_t absolute(bool writing, uint16_t drive, uint32_t first_sector, uint16_t count, void* buffer) {
    dos::disk_reset();
    drive_info* record = drive < 26 ? drive_table[drive] : nullptr;
    if (record && (record->flags & DI_EXTENDED)) return extended(writing, drive, first_sector, count, buffer);
    dos::status done;
    if (dos_version_word < 0x0400) {
        if (first_sector > 0xFFFF) return dos::disk_error_sector_not_found;
        done = writing ? dos::absolute_write(uint8_t(drive), count, uint16_t(first_sector), buffer)
                       : dos::absolute_read(uint8_t(drive), count, uint16_t(first_sector), buffer);
    } else {
        dos::disk_packet packet{first_sector, count, buffer};
        done = writing ? dos::absolute_write(uint8_t(drive), dos::disk_packet_form, 0, &packet)
                       : dos::absolute_read(uint8_t(drive), dos::disk_packet_form, 0, &packet);
    }
    // Before DOS 7.10 the same word means media DOS does not know.
    if (done.error != dos::error_fat32_absolute || dos_version_word < 0x070A) return done.error;
    if (record) record->flags = uint16_t(record->flags | DI_EXTENDED);
    return extended(writing, drive, first_sector, count, buffer);
}
}  // namespace

uint16_t sector_read(uint16_t drive, uint32_t first_sector, uint16_t count, void* buffer) {
    return absolute(false, drive, first_sector, count, buffer);
}

uint16_t sector_write(uint16_t drive, uint32_t first_sector, uint16_t count, const void* buffer) {
    forget_kept_sectors(drive);
    return absolute(true, drive, first_sector, count, const_cast<void*>(buffer));
}

drive_info* drive_record(uint16_t index) {
    if (!drive_table[index]) {
        auto* record = static_cast<drive_info*>(dos_block_alloc(sizeof(drive_info)));
        if (!record) library_out_of_memory();
        far_memset(record, 0, sizeof(drive_info));
        record->drive = index;
        drive_table[index] = record;
    }
    current_drive_info = drive_table[index];
    return current_drive_info;
}

int drive_geometry(uint16_t drive_number) {
    drive_info& d = *current_drive_info;
    if (!(d.flags & DI_VALID)) {
        d.check_time = 0xFFFF;
        if (dos_version_word >= 0x0301) {
            dos::result<uint16_t> remote = dos::ioctl_remote(uint8_t(drive_number));
            if (remote && (remote.value & 0x1000)) {
                d.flags = uint16_t(d.flags | DI_REMOTE);
                return 0;
            }
        }
        bool removable = drive_number <= 2;
        if (!removable && dos_version_word >= 0x0300) {
            dos::result<uint16_t> answer = dos::ioctl_removable(uint8_t(drive_number));
            removable = answer && (answer.value & 1) == 0;
        }
        if (removable) d.flags = uint16_t(d.flags | DI_REMOVABLE);
    }
    dos::clock_time now{};
    if (d.flags & DI_REMOVABLE) {
        now = dos::get_time();
        uint16_t minute = uint16_t(now.hour << 8 | now.minute);
        if (d.check_time == minute && int16_t(now.second - d.check_seconds) < 2) {
            d.check_seconds = now.second;
            return 1;
        }
    }
    // Whatever was known of the directories may be of other media now.
    forget_index_knowledge(d.drive);
    auto& boot = *reinterpret_cast<dos::boot_sector*>(path_buffer);
    boot.signature = 0x1111;
    if (sector_read(uint16_t(drive_number - 1), 0, 1, path_buffer) != 0) return 0;
    if (boot.signature != dos::boot_signature && boot.signature != 0) return 0;

    uint16_t bytes_per_sector = boot.bytes_per_sector == 0 ? uint16_t(512) : boot.bytes_per_sector.get();
    // The root, the data area, the cluster count and the FAT width as the
    // machine's driver and fsck.fat derive them. This departs from the older
    // table (root sectors computed in 16 bits and truncated, 16-bit entries
    // from a cluster limit above 0FF5h) where that table misreads a volume:
    // exactly 4,084 clusters is FAT12 here, and a root of 2,048 entries and
    // more, or of a count that is no multiple of 16, keeps all its sectors.
    const dos::fat_geometry g = dos::derive_geometry(boot);
    const bool fat32 = g.fat_bits == 32;
    // The library's buffers are made for 512-byte sectors, and a FAT window
    // of no sectors would hold no entries.
    if (bytes_per_sector != dos::sector_size || g.fat_size == 0) return 0;
    // FAT32 values past 16 bits show as FFFFh; the 32-bit fields hold them.
    auto narrow = [fat32](uint32_t value) { return fat32 && value > 0xFFFF ? uint16_t(0xFFFF) : uint16_t(value); };
    const auto& wide = reinterpret_cast<const dos::fat32_boot_sector&>(boot);
    d.physical_drive = fat32 ? wide.physical_drive : boot.physical_drive;
    d.bytes_per_sector = bytes_per_sector;
    d.sectors_per_cluster = boot.sectors_per_cluster;
    d.reserved_sectors = boot.reserved_sectors;
    d.fat_count = boot.fat_count;
    d.root_entries = boot.root_entries;
    uint16_t shift = 14;
    if (boot.sectors_per_cluster != 0) {
        shift = 0;
        while ((boot.sectors_per_cluster >> (shift + 1)) != 0) ++shift;
    }
    d.cluster_shift = shift;
    d.total_sectors = g.total_sectors;
    d.media = boot.media;
    d.sectors_per_fat = boot.sectors_per_fat;
    d.heads = boot.heads;
    d.hidden_sectors = uint16_t(boot.hidden_sectors);
    d.sectors_per_track = boot.sectors_per_track;
    d.bytes_per_cluster = uint16_t(bytes_per_sector * boot.sectors_per_cluster);
    d.fat_sectors = narrow(g.fat_sectors);
    d.root_sectors = uint16_t(g.root_sectors);
    d.data_sectors = g.data_sectors;
    d.first_fat_sector = uint16_t(g.first_fat);
    d.root_start = narrow(g.root_start);
    d.cluster_base = fat32 && g.data_start - 2u * boot.sectors_per_cluster > 0xFFFF
                         ? uint16_t(0xFFFF)
                         : uint16_t(g.data_start - 2 * boot.sectors_per_cluster);
    d.cluster_limit = narrow(g.cluster_limit());
    d.fat_width = uint16_t(g.fat_bits);
    d.window_sectors = uint16_t(g.fat_size < max_window_sectors ? g.fat_size : max_window_sectors);
    d.window_bytes = uint16_t(d.window_sectors * dos::sector_size);
    d.window_entries = d.fat_width == 32   ? uint16_t(d.window_bytes / 4)
                       : d.fat_width == 16 ? uint16_t(d.window_bytes / 2)
                                           : uint16_t(d.window_bytes * 2 / 3);
    drive_wide_info& w = drive_wide_table[d.drive];
    w.fat_size = g.fat_size;
    // With mirroring off only the active copy is kept up to date.
    w.fat_start = g.first_fat + g.active_fat * g.fat_size;
    w.data_start = g.data_start;
    w.cluster_limit = g.cluster_limit();
    w.root_cluster = g.root_cluster;
    d.flags = uint16_t(d.flags | DI_VALID);
    if (boot.media == service_media) d.flags = uint16_t(d.flags | DI_SERVICE);
    if (d.flags & DI_REMOVABLE) {
        d.check_seconds = now.second;
        d.check_time = uint16_t(now.hour << 8 | now.minute);
    }
    return 1;
}

file_status* root_status() {
    uint32_t size = 65536;
    file_status* record = nullptr;
    while (!(record = static_cast<file_status*>(dos_block_alloc(size)))) {
        size /= 2;
        if (size < 64) library_out_of_memory();
    }
    extent_capacity = uint16_t(uint16_t(uint16_t(size) - file_status_short_size) / sizeof(extent) + 1);
    const drive_info& d = *current_drive_info;
    far_memset(record, 0, file_status_short_size);
    record->device = d.drive;
    record->rdev = d.drive;
    record->inode = 1;
    record->links = 1;
    record->fat_width = d.fat_width;
    record->extent_count = 1;
    record->block_size = 512;
    record->attribute = dos::attr_directory;
    record->mode = root_mode;
    record->access_time = root_time;
    record->modification_time = root_time;
    record->change_time = root_time;
    // A FAT32 root that cannot be followed marks the walk as damaged.
    root_extents(*record);
    return record;
}
