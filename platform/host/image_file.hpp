// The host side, before a drive is mapped: an image file opened and locked,
// and the FAT12/FAT16 volume found in it (at sector 0 or in an MBR partition).
// Images the machine cannot serve are refused here with one line that says
// why; a volume with damaged fields is served as it is, for the driver to
// answer for. The sector device (image_device.hpp) attaches to what it finds.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace dos::internal {

// An image already mapped as another drive: the same file is never mapped twice.
struct mapped_image {
    char letter;
    std::string path;
};

// The volume of an opened, locked image.
struct image_volume {
    int fd = -1;
    uint64_t first_byte = 0;  // of the volume's boot sector
    uint32_t sectors = 0;     // the image holds of the volume
};

// Opens the image read-only or for writing and locks it (shared or
// exclusive, waiting a few seconds for another program to let go), then
// finds its volume: `partition` 1-4 names an MBR partition; 0 takes the
// volume at sector 0, else the first FAT12/FAT16 partition. "" or the
// problem; nothing stays open after a problem.
std::string open_image(const std::string& path, bool read_only, int partition,
                       const std::vector<mapped_image>& mapped, image_volume& out);

}  // namespace dos::internal
