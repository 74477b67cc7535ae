// The cluster-usage map: which clusters the directory tree reaches. The FAT alone says what is free; before the first allocation of a
// run the machine also knows what the tree still uses, so that a damaged FAT
// never gets a cluster of live data handed out and overwritten.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "volume.hpp"

namespace dos::internal {

namespace {

constexpr uint32_t no_owner = 0xFFFFFFFF;
constexpr uint32_t root_node = 0;

// DOS numbers the entries of one directory in 16 bits.
constexpr uint32_t max_directory_entries = 65536;

// One bit per cluster: a volume of millions of clusters costs a few MiB.
class cluster_bits {
public:
    void assign(uint32_t clusters) { words_.assign((size_t(clusters) + 63) / 64, 0); }
    bool test(uint32_t c) const { return c / 64 < words_.size() && (words_[c / 64] >> (c % 64) & 1); }
    void set(uint32_t c) {
        if (c / 64 < words_.size()) words_[c / 64] |= uint64_t(1) << (c % 64);
    }
    void clear(uint32_t c) {
        if (c / 64 < words_.size()) words_[c / 64] &= ~(uint64_t(1) << (c % 64));
    }

private:
    std::vector<uint64_t> words_;
};

// An entry that reaches clusters, or a directory that was scanned: its name
// and its directory, enough to spell its path when a message needs it. Only
// directories and the entries a finding names are kept.
struct owner_node {
    uint32_t parent = root_node;
    uint32_t first_cluster = 0;
    uint8_t name[11]{};
};

// A cluster that a second entry reached; only the first such meeting is kept.
// The entry that reached it first is found again when a message names it.
struct cross_link {
    uint32_t cluster;
    uint32_t second;
};

// What makes every allocation unsafe, worded only when it is told.
struct finding {
    enum kind_t : uint8_t { none, marked_free, reached_twice } kind = none;
    uint32_t cluster = 0;
    uint32_t node = no_owner;  // the entry that reached it (second, for reached_twice)
};

struct usage_map {
    bool built = false;
    cluster_bits reached;    // by some entry of the tree (or made in this run)
    cluster_bits directory;  // reached by a directory's entry
    cluster_bits scanned;    // its entries have been read
    cluster_bits shared;     // reached by more than one entry
    cluster_bits made;       // allocated by the machine in this run
    std::vector<owner_node> nodes;
    std::vector<cross_link> links;
    finding stop;
    uint32_t unreadable = no_owner;  // a directory that could not be read: the map is partial
};

std::array<usage_map, 26> maps;

usage_map& map_slot(const fat_drive& d) { return maps[d.number]; }

char drive_letter(const fat_drive& d) { return char('A' + d.number); }

std::string path_of(const fat_drive& d, const usage_map& m, uint32_t node) {
    std::vector<uint32_t> line;
    for (uint32_t n = node; n != root_node && n < m.nodes.size() && line.size() <= m.nodes.size(); n = m.nodes[n].parent)
        line.push_back(n);
    std::string text{drive_letter(d), ':'};
    if (line.empty()) return text + '\\';
    for (size_t i = line.size(); i-- > 0;) {
        text += '\\';
        // Names come from the disk; a damaged one must not garble the message.
        for (char c : fcb_to_text(m.nodes[line[i]].name)) text += uint8_t(c) < 0x20 || c == 0x7F ? '?' : c;
    }
    return text;
}

std::string cluster_text(uint32_t cluster) { return "cluster " + std::to_string(cluster); }

// The FAT copy the driver reads, in windows read as one run each: a FAT of
// millions of entries is never held whole. An entry that cannot be read
// reads as 1, which ends a chain without calling its cluster free.
class fat_reader {
public:
    explicit fat_reader(fat_drive& d) : d_(d), v_(d.fat), start_(v_.first_fat + v_.active_fat * v_.sectors_per_fat) {}

    uint32_t entry(uint32_t c) {
        uint32_t at = v_.fat_bits == 32 ? c * 4 : v_.fat_bits == 16 ? c * 2 : c * 3 / 2;
        unsigned width = v_.fat_bits == 32 ? 4 : 2;
        uint32_t value = 0;
        for (unsigned i = 0; i < width; ++i) {
            int b = byte(at + i);
            if (b < 0) return 1;
            value |= uint32_t(b) << (8 * i);
        }
        if (v_.fat_bits == 32) return value & fat32_mask;
        if (v_.fat_bits == 16) return value;
        return (c & 1) ? value >> 4 : value & 0x0FFF;
    }

private:
    static constexpr uint32_t window_sectors = 64;
    static constexpr unsigned window_count = 8;
    struct window {
        uint32_t first = no_owner;  // first sector inside the FAT
        uint64_t bad = 0;           // sectors that could not be read
        uint32_t used = 0;
        std::vector<uint8_t> bytes;
    };

    int byte(uint32_t offset) {
        uint32_t sector = offset / sector_size;
        if (sector >= v_.sectors_per_fat) return -1;
        window& w = window_for(sector - sector % window_sectors);
        uint32_t within = sector - w.first;
        if (w.bad >> within & 1) return -1;
        return w.bytes[size_t(within) * sector_size + offset % sector_size];
    }

    window& window_for(uint32_t first) {
        window* oldest = &windows_[0];
        for (window& w : windows_) {
            if (w.first == first) {
                w.used = ++clock_;
                return w;
            }
            if (w.used < oldest->used) oldest = &w;
        }
        window& w = *oldest;
        w.first = first;
        w.used = ++clock_;
        w.bad = 0;
        uint32_t count = std::min(window_sectors, v_.sectors_per_fat - first);
        w.bytes.resize(size_t(window_sectors) * sector_size);
        if (d_.device.read(start_ + first, count, w.bytes.data()) != 0)
            for (uint32_t s = 0; s < count; ++s)
                if (d_.device.read(start_ + first + s, 1, w.bytes.data() + size_t(s) * sector_size) != 0)
                    w.bad |= uint64_t(1) << s;
        return w;
    }

    fat_drive& d_;
    const volume& v_;
    uint32_t start_;
    std::array<window, window_count> windows_;
    uint32_t clock_ = 0;
};

class map_builder {
public:
    map_builder(fat_drive& d, usage_map& m) : d_(d), v_(d.fat), m_(m), fat_(d) {
        end_from_ = v_.fat_bits == 32 ? 0x0FFFFFF8 : v_.fat_bits == 16 ? 0xFFF8 : 0xFF8;
    }

    // Maps the tree; with a target, stops at the entry that reaches it
    // first, which the whole map names as its owner.
    void build(uint32_t target = no_owner) {
        target_ = target;
        for (cluster_bits* bits : {&m_.reached, &m_.directory, &m_.scanned, &m_.shared, &m_.made})
            bits->assign(v_.cluster_limit);
        m_.nodes.assign(1, owner_node{});
        // Breadth first: of two entries that reach one cluster, the shallower
        // (in a tree cycle, the real one) is named as its owner.
        std::vector<uint32_t> pending{root_node};
        for (size_t next = 0; next < pending.size() && target_owner_ == no_owner; ++next) scan(pending[next], pending);
    }
    uint32_t target_owner() const { return target_owner_; }

private:
    bool in_volume(uint32_t cluster) const { return cluster >= 2 && cluster < v_.cluster_limit; }

    // Reads the directory's entries up to its end mark, never a cluster twice.
    void scan(uint32_t node, std::vector<uint32_t>& pending) {
        uint32_t seen = 0;
        if (node == root_node && v_.fat_bits != 32) {
            read_run(node, v_.root_start, v_.root_sectors, v_.root_entries, seen, pending);
            return;
        }
        uint32_t c = node == root_node ? v_.root_cluster : m_.nodes[node].first_cluster;
        // FAT32's root is a chain that the tree reaches as it reaches its directories.
        if (node == root_node && in_volume(c)) claim(root_node, c, true);
        while (in_volume(c) && !m_.scanned.test(c) && seen < max_directory_entries && target_owner_ == no_owner) {
            // Clusters that follow one another on the disk are one run.
            uint32_t first = c, last = c;
            m_.scanned.set(c);
            while (fat_.entry(last) == last + 1 && in_volume(last + 1) && !m_.scanned.test(last + 1)) {
                ++last;
                m_.scanned.set(last);
            }
            uint32_t sectors = (last - first + 1) * v_.sectors_per_cluster;
            if (!read_run(node, cluster_first_sector(v_, first), sectors, max_directory_entries, seen, pending))
                return;
            uint32_t link = fat_.entry(last);
            if (link >= end_from_) return;
            c = link;
        }
    }

    // Reads a run of the directory's sectors in the device's own blocks, as
    // far as its end mark. False when the directory ends or cannot be read.
    bool read_run(uint32_t node, uint32_t sector, uint32_t sectors, uint32_t limit, uint32_t& seen,
                  std::vector<uint32_t>& pending) {
        uint32_t end = sector + sectors;
        while (sector < end) {
            uint32_t piece = std::min(end - sector, block_sectors - sector % block_sectors);
            if (d_.device.read(sector, piece, buffer_) != 0) {
                m_.unreadable = node;
                return false;
            }
            uint32_t count = piece * entries_per_sector;
            if (seen >= limit) return false;
            count = std::min(count, limit - seen);
            if (!visit(node, buffer_, count, seen, pending)) return false;
            sector += piece;
        }
        return true;
    }

    // False at the end marker.
    bool visit(uint32_t node, const uint8_t* data, uint32_t count, uint32_t& seen, std::vector<uint32_t>& pending) {
        for (uint32_t i = 0; i < count && target_owner_ == no_owner; ++i, ++seen) {
            const dir_entry& e = reinterpret_cast<const dir_entry*>(data)[i];
            if (e.name[0] == entry_free) return false;
            if (e.name[0] == entry_deleted || e.attribute == attr_long_name || (e.attribute & attr_volume)) continue;
            if (std::memcmp(e.name, ".          ", 11) == 0 || std::memcmp(e.name, "..         ", 11) == 0) continue;
            uint32_t first = first_cluster_of(v_, e);
            if (!in_volume(first)) continue;
            bool directory = e.attribute & attr_directory;
            uint32_t id = uint32_t(m_.nodes.size());
            owner_node added;
            added.parent = node;
            added.first_cluster = first;
            std::memcpy(added.name, e.name, 11);
            m_.nodes.push_back(added);
            bool kept = claim(id, first, directory);
            if (directory && !m_.scanned.test(first)) {
                pending.push_back(id);
                kept = true;
            }
            if (!kept) m_.nodes.pop_back();
        }
        return true;
    }

    // Follows the entry's chain, taking each cluster that no entry reached
    // before. True when a finding or the target names the node.
    bool claim(uint32_t id, uint32_t first, bool directory) {
        // A loop is the chain's own damage, not the tree's: what this chain
        // passed is told apart from what others reached. Chains of files are
        // mostly runs, so the runs are held, not the clusters.
        passed_.clear();
        uint32_t c = first;
        for (uint32_t steps = 0; steps < v_.cluster_limit; ++steps) {
            if (m_.reached.test(c)) {
                if (passes(c)) return false;
                bool directories = directory || m_.directory.test(c);
                bool named = false;
                if (!m_.shared.test(c)) {
                    m_.shared.set(c);
                    m_.links.push_back({c, id});
                    named = true;
                }
                // A directory's cluster that something else reaches too takes
                // any entry written there into the other's data.
                if (directories && m_.stop.kind == finding::none) {
                    m_.stop = finding{finding::reached_twice, c, id};
                    named = true;
                }
                return named;
            }
            m_.reached.set(c);
            pass(c);
            if (directory) m_.directory.set(c);
            if (c == target_) {
                target_owner_ = id;
                return true;
            }
            uint32_t link = fat_.entry(c);
            if (link == 0) {
                if (m_.stop.kind != finding::none) return false;
                m_.stop = finding{finding::marked_free, c, id};
                return true;
            }
            if (link >= end_from_ || !in_volume(link)) return false;
            c = link;
        }
        return false;
    }

    void pass(uint32_t c) {
        if (!passed_.empty() && passed_.back().second + 1 == c)
            ++passed_.back().second;
        else
            passed_.push_back({c, c});
    }
    bool passes(uint32_t c) const {
        for (const auto& run : passed_)
            if (c >= run.first && c <= run.second) return true;
        return false;
    }

    fat_drive& d_;
    const volume& v_;
    usage_map& m_;
    fat_reader fat_;
    uint32_t end_from_;
    uint32_t target_ = no_owner;
    uint32_t target_owner_ = no_owner;
    std::vector<std::pair<uint32_t, uint32_t>> passed_;
    // One block of the device at a time, the same buffer for every directory.
    static constexpr uint32_t block_sectors = 8;
    uint8_t buffer_[block_sectors * sector_size];
};

usage_map& map_of(fat_drive& d) {
    usage_map& m = map_slot(d);
    if (!m.built) {
        m = usage_map{};
        m.built = true;
        if (d.fat.usable) map_builder(d, m).build();
    }
    return m;
}

// The path of the entry that reaches the cluster first, found by mapping
// again up to it: the map keeps bits, not owners. Only messages ask.
std::string owner_path(fat_drive& d, uint32_t cluster) {
    if (map_slot(d).made.test(cluster)) return "a cluster made in this run";
    usage_map again;
    map_builder b(d, again);
    b.build(cluster);
    return path_of(d, again, b.target_owner());
}

std::string marked_free(uint32_t cluster, const std::string& owner) {
    return cluster_text(cluster) + " of " + owner + " is marked free in the FAT";
}

std::string reached_twice(fat_drive& d, uint32_t cluster, const std::string& second) {
    return cluster_text(cluster) + " of " + owner_path(d, cluster) + " is also reached by " + second;
}

std::string worded(fat_drive& d, const usage_map& m, const finding& f) {
    switch (f.kind) {
    case finding::marked_free: return marked_free(f.cluster, path_of(d, m, f.node));
    case finding::reached_twice: return reached_twice(d, f.cluster, path_of(d, m, f.node));
    default: return "";
    }
}

// What keeps the chain from `first` from being edited as one directory, or "".
std::string chain_problem(fat_drive& d, usage_map& m, uint32_t first) {
    const volume& v = d.fat;
    if (first >= v.cluster_limit) return cluster_text(first) + " lies past the end of the volume";
    std::unordered_set<uint32_t> passed;
    uint32_t c = first;
    for (;;) {
        if (!passed.insert(c).second) return "the chain of " + owner_path(d, first) + " loops at " + cluster_text(c);
        uint32_t next;
        if (!fat_entry(d, c, next)) break;  // unreadable: nothing is known past here
        if (next == 0) {
            if (!m.reached.test(c)) return cluster_text(c) + " is marked free in the FAT";
            return marked_free(c, owner_path(d, c));
        }
        if (m.shared.test(c)) {
            for (const cross_link& x : m.links)
                if (x.cluster == c) return reached_twice(d, c, path_of(d, m, x.second));
        }
        if (!m.reached.test(c)) return cluster_text(c) + " is reached by no entry of the tree";
        if (next < 2 || next >= v.cluster_limit) break;  // the end, or a broken link
        c = next;
    }
    if (m.unreadable != no_owner) return "directory " + path_of(d, m, m.unreadable) + " cannot be read";
    return "";
}

// What the chain from `first` and its first sector show without the map.
struct local_finding {
    enum kind_t { none, past_end, marked_free, loops, copies_disagree, not_itself, not_its_parent } kind = none;
    uint32_t cluster = 0;
};

// Reads only the FAT sectors of the chain, in every copy, and the chain's
// first sector. False when that sector cannot be read.
bool local_problem(fat_drive& d, uint32_t first, uint32_t parent, local_finding& found) {
    const volume& v = d.fat;
    found = local_finding{};
    auto finding = [&](local_finding::kind_t kind, uint32_t cluster) {
        found = local_finding{kind, cluster};
        return true;
    };
    if (first >= v.cluster_limit) return finding(local_finding::past_end, first);
    // A directory's chain is short: what it passed is held by cluster.
    std::unordered_set<uint32_t> passed;
    for (uint32_t c = first;;) {
        if (!passed.insert(c).second) return finding(local_finding::loops, c);
        uint32_t next;
        if (!fat_entry(d, c, next)) break;  // unreadable: nothing is known past here
        if (next == 0) return finding(local_finding::marked_free, c);
        if (copies_differ(d, c, next)) return finding(local_finding::copies_disagree, c);
        if (next < 2 || next >= v.cluster_limit) break;  // the end, or a broken link
        c = next;
    }
    // A cluster that a file's data took no longer begins with the
    // directory's own "." and "..".
    dir_entry entries[entries_per_sector];
    if (d.device.read(cluster_first_sector(v, first), 1, entries) != 0) return false;
    auto names = [&](const dir_entry& e, const char* name, uint32_t cluster) {
        return std::memcmp(e.name, name, 11) == 0 && (e.attribute & attr_directory) && first_cluster_of(v, e) == cluster;
    };
    if (!names(entries[0], ".          ", first)) return finding(local_finding::not_itself, first);
    // A ".." that is missing is the caller's to refuse as it sees fit.
    bool dotdot = std::memcmp(entries[1].name, "..         ", 11) == 0;
    if (parent != any_parent && dotdot && !names(entries[1], "..         ", parent < 2 ? 0 : parent))
        return finding(local_finding::not_its_parent, first);
    return true;
}

}  // namespace

void forget_cluster_map(fat_drive& d) {
    map_slot(d) = usage_map{};
    // Nor do the chains of directories scanned in an earlier run: the image
    // may have changed under the same write count.
    d.chains.fill(directory_chain{});
}

void vet_allocations(fat_drive& d) {
    usage_map& m = map_of(d);
    if (m.stop.kind != finding::none) stop_for_disk_check(d, worded(d, m, m.stop));
}

void vet_candidate(fat_drive& d, uint32_t cluster) {
    usage_map& m = map_of(d);
    if (m.reached.test(cluster) && !m.made.test(cluster))
        stop_for_disk_check(d, marked_free(cluster, owner_path(d, cluster)));
}

void note_allocated(fat_drive& d, uint32_t cluster) {
    usage_map& m = map_slot(d);
    if (!m.built) return;
    m.reached.set(cluster);
    m.made.set(cluster);
    m.directory.clear(cluster);
    m.scanned.clear(cluster);
    m.shared.clear(cluster);
}

void note_freed(fat_drive& d, uint32_t cluster) {
    usage_map& m = map_slot(d);
    if (!m.built) return;
    // A shared cluster stays reached by its other entry.
    if (m.shared.test(cluster)) return;
    m.reached.clear(cluster);
    m.made.clear(cluster);
    m.directory.clear(cluster);
}

std::string directory_chain_problem(fat_drive& d, uint32_t first) { return chain_problem(d, map_of(d), first); }

fault edited_directory_problem(fat_drive& d, uint32_t first, uint32_t parent, std::string& what) {
    what.clear();
    local_finding found;
    if (!local_problem(d, first, parent, found)) return fault::io_error;
    if (found.kind == local_finding::none) return fault::none;
    // Only a refusal pays for the map: it names whom the damage reaches.
    usage_map& m = map_of(d);
    what = chain_problem(d, m, first);
    if (!what.empty()) return fault::none;
    std::string path = owner_path(d, first);
    switch (found.kind) {
    case local_finding::copies_disagree: what = "the FAT copies disagree on " + cluster_text(found.cluster); break;
    case local_finding::not_itself: what = "the \".\" entry of " + path + " does not name " + cluster_text(first); break;
    case local_finding::not_its_parent: what = "the \"..\" entry of " + path + " does not name its parent"; break;
    default: what = "the chain of " + path + " is damaged at " + cluster_text(found.cluster); break;
    }
    return fault::none;
}

}  // namespace dos::internal
