// The host side, before a drive is mapped: an image file opened and locked,
// and the FAT volumes found in it (at sector 0, at a byte offset, or
// in MBR, logical or GPT partitions).
// Images the machine cannot serve are refused here with one line that says
// why; a volume with damaged fields is served as it is, for the driver to
// answer for. The sector device (image_device.hpp) attaches to what it finds.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace dos::internal {

// An image file opened and locked once, however many drives it holds.
struct image_file {
    int fd = -1;
    bool read_only = false;  // opened for reading only: asked for, or the host refused writing
    uint64_t size = 0;
    uint64_t device = 0, inode = 0;  // the file's identity
};

// Opens the image for writing unless `read_only`, falling back to reading
// when the host will not let it be written (permissions, a read-only file
// system), and locks it: shared to read, exclusive to write, waiting a few
// seconds for another program to let go. "" or the problem; nothing stays
// open after a problem.
std::string open_image_file(const std::string& path, bool read_only, image_file& out);

// The identity of the file at `path`, to find it already open; false when
// it cannot be looked at (opening it will say why).
bool file_identity(const std::string& path, uint64_t& device, uint64_t& inode);

// The volume of an opened image.
struct image_volume {
    uint64_t first_byte = 0;  // of the volume's boot sector
    uint32_t sectors = 0;     // the image holds of the volume
};

// Finds the image's volume: at byte `offset` when it is not 0; else
// `partition` N names an MBR primary (1-4), a logical partition (from 5) or
// a GPT entry (from 1); 0 takes the volume at sector 0, else the first
// partition whose boot sector holds a FAT12/FAT16 volume (or FAT32 when
// `fat32`), whatever its type code. "" or the problem.
std::string find_volume(const image_file& file, int partition, uint64_t offset, bool fat32, image_volume& out);

}  // namespace dos::internal
