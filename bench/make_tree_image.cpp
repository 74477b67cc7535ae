// Fills an empty FAT16 or FAT32 volume made by mkfs.fat with the benchmark
// tree in one pass: writing 100,000 entries through mtools one at a time takes
// hours.
//
//   make_tree_image IMAGE FOLDERS [--long] [--paths FILE]
//
// The tree: SRC/MOVEME/INNER and SRC/MOVEME/README.TXT (the directory a move
// takes), DST (where it goes), and TREE/D1..D<FOLDERS>, each holding 99 files
// F1.TXT..F99.TXT: 100 entries a folder. With --long every name is a long
// name with a "~N" alias ("Source parent/Directory to move", "Tree of
// files/Folder 0001/File number 01 of folder 0001.txt"). Files get one
// cluster each, spread evenly, while the tree stays within half the volume;
// the others are empty. The data clusters are never written (they read as
// zero), so a sparse image stays sparse: only the FAT sectors up to the last
// cluster used are written. On FAT32 the root's chain grows as the tree needs
// and FSInfo's free count and hint are set to what the FAT says. --paths
// writes every path, C:/..., one a line, as `dosstat +from=-` takes them.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fat_format.hpp"
#include "platform/fat_geometry.hpp"
#include "platform/vfat.hpp"

namespace {

using namespace dos;

constexpr uint16_t code_page_437 = 437;
constexpr unsigned files_per_folder = 99;
constexpr uint32_t file_size = 100;
// 2024-01-01 12:00:00.
constexpr uint16_t entry_date = (2024 - 1980) << 9 | 1 << 5 | 1, entry_time = 12 << 11;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "make_tree_image: %s\n", what.c_str());
    std::exit(1);
}

struct node {
    std::string short_text, long_text;  // the name in each mode
    bool directory = false;
    bool has_data = false;
    std::vector<node> children;
    uint32_t first_cluster = 0;
};

class volume_writer {
public:
    volume_writer(int fd, const fat_geometry& g, const boot_sector& boot, bool long_names)
        : fd_(fd), g_(g), cluster_bytes_(boot.sectors_per_cluster * sector_size), long_names_(long_names),
          copies_(boot.fat_count), entry_bytes_(g.fat_bits / 8),
          fat_(size_t(g.fat_size) * sector_size) {
        // Entries 0 and 1, a FAT32 root's chain and the top bits of FAT32
        // entries stay as mkfs.fat left them.
        read_at(fat_offset(g.active_fat), fat_.data(), fat_.size());
        if (uint64_t(g.cluster_limit()) * entry_bytes_ > fat_.size()) fail("the FAT is shorter than the volume");
    }

    // Entries a directory holds: its own, each child's slots and short entry.
    unsigned entry_count(const node& dir, bool root) const {
        unsigned n = root ? 0 : 2;
        for (const node& child : dir.children) n += 1 + slots_for(child);
        return n;
    }
    uint32_t clusters_for(const node& dir) const {
        return (entry_count(dir, false) * 32 + cluster_bytes_ - 1) / cluster_bytes_;
    }

    // Depth first, each directory's clusters before its children's.
    void lay_out(node& dir, uint32_t parent_cluster, bool root) {
        if (!root) dir.first_cluster = allocate(clusters_for(dir));
        else if (fat32()) grow_root(entry_count(dir, true));
        for (node& child : dir.children) {
            if (child.directory) continue;
            if (child.has_data) child.first_cluster = allocate(1);
        }
        std::vector<dir_entry> entries;
        if (!root) {
            entries.push_back(short_entry("." "          ", attr_directory, dir.first_cluster, 0));
            entries.push_back(short_entry(".." "         ", attr_directory, parent_cluster, 0));
        }
        unsigned ordinal = 0;
        for (const node& child : dir.children) add_child(entries, child, ++ordinal);
        // Children's clusters are known only after their own lay-out; patch them in.
        std::vector<size_t> child_entry;
        for (size_t i = root ? 0 : 2; i < entries.size(); ++i)
            if (entries[i].attribute != attr_long_name) child_entry.push_back(i);
        for (size_t i = 0; i < dir.children.size(); ++i) {
            node& child = dir.children[i];
            if (child.directory) {
                // `..` of a child of the root names cluster 0, on FAT32 too.
                lay_out(child, root ? 0 : dir.first_cluster, false);
                set_entry_cluster(entries[child_entry[i]], child.first_cluster, g_.fat_bits);
            }
        }
        if (!root) write_chain(dir.first_cluster, entries, 0);
        else if (fat32()) write_chain(g_.root_cluster, entries, root_used_);
        else write_root(entries);
    }

    // Every copy when the FATs are mirrored, the active one alone when not.
    void write_fats() {
        size_t bytes = (size_t(touched_end_) * entry_bytes_ + sector_size - 1) / sector_size * sector_size;
        for (unsigned copy = 0; copy < copies_; ++copy)
            if (g_.mirrored || copy == g_.active_fat) write_at(fat_offset(copy), fat_.data(), bytes);
    }

    void write_fsinfo() {
        if (!fat32()) return;
        fsinfo_sector info;
        uint64_t at = uint64_t(g_.fsinfo_sector) * sector_size;
        read_at(at, &info, sizeof info);
        if (g_.fsinfo_sector == 0 || info.lead_signature != fsinfo_lead || info.struct_signature != fsinfo_struct ||
            info.trail_signature != fsinfo_trail)
            return;  // no FSInfo to keep
        uint32_t free = 0;
        for (uint32_t c = 2; c < g_.cluster_limit(); ++c) free += entry(c) == 0;
        info.free_count = free;
        if (last_allocated_ != 0) info.next_free = last_allocated_;
        write_at(at, &info, sizeof info);
    }

    uint32_t used_clusters() const { return used_; }

private:
    bool fat32() const { return g_.fat_bits == 32; }
    uint32_t end_mark() const { return fat32() ? fat32_end : fat16_end; }
    uint64_t fat_offset(unsigned copy) const {
        return (uint64_t(g_.first_fat) + uint64_t(copy) * g_.fat_size) * sector_size;
    }

    // The entry's value without FAT32's reserved top bits.
    uint32_t entry(uint32_t c) const {
        const uint8_t* at = fat_.data() + size_t(c) * entry_bytes_;
        return fat32() ? load_le32(at) & fat32_mask : load_le16(at);
    }
    void set_entry(uint32_t c, uint32_t value) {
        uint8_t* at = fat_.data() + size_t(c) * entry_bytes_;
        if (fat32()) {
            le32 word;
            word = (load_le32(at) & ~fat32_mask) | (value & fat32_mask);
            std::memcpy(at, &word, sizeof word);
        } else {
            store_le16(at, uint16_t(value));
        }
        if (c + 1 > touched_end_) touched_end_ = c + 1;
    }

    unsigned slots_for(const node& n) const {
        if (!long_names_) return 0;
        return (unsigned(n.long_text.size()) + vfat::units_per_slot - 1) / vfat::units_per_slot;
    }

    dir_entry short_entry(const char name11[11], uint8_t attribute, uint32_t cluster, uint32_t size) const {
        dir_entry e{};
        std::memcpy(e.name, name11, 8);
        std::memcpy(e.extension, name11 + 8, 3);
        e.attribute = attribute;
        e.date = entry_date;
        e.time = entry_time;
        set_entry_cluster(e, cluster, g_.fat_bits);
        e.size = size;
        return e;
    }

    void add_child(std::vector<dir_entry>& entries, const node& child, unsigned ordinal) {
        const std::string& text = long_names_ ? child.long_text : child.short_text;
        vfat::name_plan plan = vfat::plan_name(text.data(), text.size(), code_page_437);
        uint8_t name11[11];
        std::memcpy(name11, plan.short_name, 11);
        if (plan.verdict == vfat::name_verdict::long_tailed) vfat::with_tail(plan.short_name, ordinal, name11);
        else if (plan.verdict != vfat::name_verdict::short_only && plan.verdict != vfat::name_verdict::long_exact)
            fail("bad name: " + text);
        if (plan.verdict != vfat::name_verdict::short_only) {
            long_name_slot slots[vfat::max_slots];
            unsigned count = vfat::make_slots(plan.name, short_name_checksum(name11), slots);
            for (unsigned i = 0; i < count; ++i) {
                dir_entry e;
                std::memcpy(&e, &slots[i], sizeof e);
                entries.push_back(e);
            }
        }
        dir_entry e = short_entry(reinterpret_cast<const char*>(name11),
                                  child.directory ? attr_directory : attr_archive, child.first_cluster,
                                  child.directory || !child.has_data ? 0 : file_size);
        if (plan.verdict == vfat::name_verdict::short_only) e.reserved[0] = plan.case_bits;
        entries.push_back(e);
    }

    // The next free clusters chained in the order found; the first.
    uint32_t allocate(uint32_t count) {
        if (count == 0) count = 1;
        uint32_t first = 0, last = 0;
        for (uint32_t n = 0; n < count; ++n) {
            while (next_ < g_.cluster_limit() && entry(next_) != 0) ++next_;
            if (next_ >= g_.cluster_limit()) fail("the tree does not fit the volume");
            if (last != 0) set_entry(last, next_);
            else first = next_;
            last = next_++;
            set_entry(last, end_mark());
        }
        last_allocated_ = last;
        used_ += count;
        return first;
    }

    // The clusters of a chain, in order.
    std::vector<uint32_t> chain(uint32_t first) const {
        std::vector<uint32_t> clusters;
        for (uint32_t c = first; c >= 2 && c < g_.cluster_limit(); c = entry(c)) {
            if (clusters.size() > g_.cluster_count) fail("a chain loops");
            clusters.push_back(c);
        }
        return clusters;
    }

    uint64_t cluster_offset(uint32_t c) const {
        return (uint64_t(g_.data_start) + uint64_t(c - 2) * (cluster_bytes_ / sector_size)) * sector_size;
    }

    // Makes the FAT32 root's chain long enough for what it holds and `count`
    // entries more; keeps what mkfs.fat wrote there (a volume label).
    void grow_root(unsigned count) {
        std::vector<uint32_t> clusters = chain(g_.root_cluster);
        if (clusters.empty()) fail("the root cluster is out of range");
        std::vector<uint8_t> data(clusters.size() * cluster_bytes_);
        for (size_t i = 0; i < clusters.size(); ++i)
            read_at(cluster_offset(clusters[i]), data.data() + i * cluster_bytes_, cluster_bytes_);
        root_used_ = 0;
        while (root_used_ < data.size() / 32 && data[root_used_ * 32] != entry_free) ++root_used_;
        uint64_t need = (uint64_t(root_used_ + count) * 32 + cluster_bytes_ - 1) / cluster_bytes_;
        if (need > clusters.size()) {
            uint32_t more = allocate(uint32_t(need - clusters.size()));
            set_entry(clusters.back(), more);
        }
    }

    // `entries` into the chain from entry `skip` on, then zeros to its end,
    // so that what follows the last entry reads as free; one write per run
    // of contiguous clusters.
    void write_chain(uint32_t first, const std::vector<dir_entry>& entries, size_t skip) {
        std::vector<uint32_t> clusters = chain(first);
        std::vector<uint8_t> data(clusters.size() * cluster_bytes_, 0);
        if ((skip + entries.size()) * 32 > data.size()) fail("a directory outgrew its chain");
        size_t from = skip * 32 / cluster_bytes_;  // the clusters before hold what was kept
        if (skip != 0 && from < clusters.size())
            read_at(cluster_offset(clusters[from]), data.data() + from * cluster_bytes_, cluster_bytes_);
        std::memcpy(data.data() + skip * 32, entries.data(), entries.size() * 32);
        for (size_t i = from; i < clusters.size();) {
            size_t j = i + 1;
            while (j < clusters.size() && clusters[j] == clusters[j - 1] + 1) ++j;
            write_at(cluster_offset(clusters[i]), data.data() + i * cluster_bytes_, (j - i) * cluster_bytes_);
            i = j;
        }
    }

    void write_root(const std::vector<dir_entry>& entries) {
        std::vector<uint8_t> root(size_t(g_.root_sectors) * sector_size);
        read_at(uint64_t(g_.root_start) * sector_size, root.data(), root.size());
        size_t used = 0;  // keep what mkfs.fat wrote (a volume label)
        while (used < root.size() / 32 && root[used * 32] != entry_free) ++used;
        if ((used + entries.size()) * 32 > root.size()) fail("the root is full");
        std::memcpy(root.data() + used * 32, entries.data(), entries.size() * 32);
        write_at(uint64_t(g_.root_start) * sector_size, root.data(), root.size());
    }

    void write_at(uint64_t offset, const void* data, size_t size) {
        if (pwrite(fd_, data, size, off_t(offset)) != ssize_t(size)) fail(std::string("write: ") + std::strerror(errno));
    }
    void read_at(uint64_t offset, void* data, size_t size) {
        if (pread(fd_, data, size, off_t(offset)) != ssize_t(size)) fail(std::string("read: ") + std::strerror(errno));
    }

    int fd_;
    fat_geometry g_;
    uint32_t cluster_bytes_;
    bool long_names_;
    unsigned copies_;
    unsigned entry_bytes_;
    std::vector<uint8_t> fat_;  // the active copy
    uint32_t next_ = 2;
    uint32_t touched_end_ = 2;  // entries from here on are as read
    uint32_t last_allocated_ = 0;
    uint32_t used_ = 0;
    size_t root_used_ = 0;  // entries of the FAT32 root kept
};

std::string text(const char* format, unsigned a, unsigned b = 0) {
    char out[64];
    std::snprintf(out, sizeof out, format, a, b);
    return out;
}

node make_directory(std::string short_text, std::string long_text) {
    node n;
    n.short_text = std::move(short_text);
    n.long_text = std::move(long_text);
    n.directory = true;
    return n;
}
node make_file(std::string short_text, std::string long_text, bool has_data) {
    node n;
    n.short_text = std::move(short_text);
    n.long_text = std::move(long_text);
    n.has_data = has_data;
    return n;
}

void list_paths(const node& dir, const std::string& prefix, bool long_names, std::FILE* out) {
    for (const node& child : dir.children) {
        std::string path = prefix + "/" + (long_names ? child.long_text : child.short_text);
        std::fprintf(out, "%s\n", path.c_str());
        if (child.directory) list_paths(child, path, long_names, out);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) fail("usage: make_tree_image IMAGE FOLDERS [--long] [--paths FILE]");
    const char* image = argv[1];
    unsigned folders = unsigned(std::strtoul(argv[2], nullptr, 10));
    bool long_names = false;
    const char* paths = nullptr;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--long") == 0) long_names = true;
        else if (std::strcmp(argv[i], "--paths") == 0 && i + 1 < argc) paths = argv[++i];
        else fail(std::string("unknown argument: ") + argv[i]);
    }

    int fd = open(image, O_RDWR);
    if (fd < 0) fail(std::string(image) + ": " + std::strerror(errno));
    boot_sector boot;
    if (pread(fd, &boot, sizeof boot, 0) != ssize_t(sizeof boot)) fail("cannot read the boot sector");
    fat_geometry g = derive_geometry(boot);
    if ((g.fat_bits != 16 && g.fat_bits != 32) || boot.bytes_per_sector != sector_size)
        fail("not a FAT16 or FAT32 volume of 512-byte sectors");

    node root = make_directory("", "");
    node source = make_directory("SRC", "Source parent");
    node moved = make_directory("MOVEME", "Directory to move");
    moved.children.push_back(make_directory("INNER", "Inner folder"));
    moved.children.push_back(make_file("README.TXT", "Read me first.txt", true));
    source.children.push_back(std::move(moved));
    root.children.push_back(std::move(source));
    root.children.push_back(make_directory("DST", "Target parent"));

    volume_writer writer(fd, g, boot, long_names);
    // Folder d; `data(f)` says whether its file f gets a cluster.
    auto folder = [&](unsigned d, auto&& data) {
        node dir = make_directory(text("D%u", d), text("Folder %04u", d));
        for (unsigned f = 1; f <= files_per_folder; ++f)
            dir.children.push_back(make_file(text("F%u.TXT", f), text("File number %02u of folder %04u.txt", f, d),
                                             data(f)));
        return dir;
    };
    uint64_t files = uint64_t(folders) * files_per_folder;
    uint64_t half = g.cluster_count / 2;
    uint64_t directories = uint64_t(folders) * writer.clusters_for(folder(1, [](unsigned) { return false; })) + 16;
    uint64_t budget = half > directories ? half - directories : 0;
    uint64_t stride = budget == 0 ? 0 : (files + budget - 1) / budget;
    node tree = make_directory("TREE", "Tree of files");
    for (unsigned d = 1; d <= folders; ++d) {
        uint64_t first = uint64_t(d - 1) * files_per_folder;
        tree.children.push_back(folder(d, [&](unsigned f) { return stride != 0 && (first + f - 1) % stride == 0; }));
    }
    root.children.push_back(std::move(tree));

    writer.lay_out(root, 0, true);
    writer.write_fats();
    writer.write_fsinfo();
    if (fsync(fd) != 0 || close(fd) != 0) fail(std::string("close: ") + std::strerror(errno));

    if (paths) {
        std::FILE* out = std::fopen(paths, "w");
        if (!out) fail(std::string(paths) + ": " + std::strerror(errno));
        list_paths(root, "C:", long_names, out);
        if (std::fclose(out) != 0) fail(std::string(paths) + ": " + std::strerror(errno));
    }
    std::printf("%u folders, %llu entries, FAT%d, %u of %u clusters used\n", folders,
                static_cast<unsigned long long>(files + folders + 6), g.fat_bits, writer.used_clusters(), g.cluster_count);
    return 0;
}
