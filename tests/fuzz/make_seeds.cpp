// Writes the seed corpus: small FAT12 and FAT16 images with nested
// directories, fragmented files and an index, each with a path to ask about.
#include <cstdio>
#include <string>
#include <vector>

#include "fixture_image.hpp"

namespace {
void write_seed(const std::string& dir, const std::string& name, const std::string& path,
                const fixture::volume_image& v) {
    std::string bytes(1, char(path.size()));
    bytes += path;
    bytes.append(reinterpret_cast<const char*>(v.bytes().data()), v.bytes().size());
    FILE* out = std::fopen((dir + "/" + name).c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::string dir = argv[1];
    fixture::volume_layout small;
    small.fat_bits = 12;
    small.sectors_per_cluster = 1;
    small.root_entries = 16;
    small.total_sectors = 96;
    fixture::volume_image v(small);
    uint16_t a = v.add_directory(0, "DIR");
    uint16_t b = v.add_directory(a, "SUB");
    v.add_file(b, "FILE.TXT", std::string(1500, 'x'), fixture::attr_archive, {40, 41, 50});
    v.add_index_file(a, {"LONGFILENAME.TXT"});
    v.add_file(a, "1.$!$", "long");
    v.add_file(0, "RUN.EXE", "x");
    write_seed(dir, "fat12_file", "C:/DIR/SUB/FILE.TXT", v);
    write_seed(dir, "fat12_long", "C:/DIR/longfilename.txt", v);
    write_seed(dir, "fat12_dots", "C:/DIR/SUB/../../RUN.EXE", v);

    // A FAT16 volume needs 4084 clusters; a small file that claims that many
    // sectors still reads as one, and the FAT width follows the claim.
    fixture::volume_image w(small);
    w.add_directory(0, "TOP", {10, 12});
    w.bytes()[0x13] = 0x00;
    w.bytes()[0x14] = 0x20;  // 8192 sectors
    write_seed(dir, "fat16_claim", "C:/TOP", w);
    return 0;
}
