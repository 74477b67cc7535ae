// The cluster-usage map: which entry of the directory tree reaches each
// cluster. The FAT alone says what is free; before the first allocation of a
// run the machine also knows what the tree still uses, so that a damaged FAT
// never gets a cluster of live data handed out and overwritten.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "volume.hpp"

namespace dos::internal {

namespace {

constexpr uint32_t no_owner = 0xFFFFFFFF;
constexpr uint32_t made_here = 0xFFFFFFFE;  // allocated by the machine in this run
constexpr uint32_t root_node = 0;

// Bits of a cluster's flags.
constexpr uint8_t directory_cluster = 1;  // reached by a directory's entry
constexpr uint8_t scanned = 2;            // its entries have been read
constexpr uint8_t shared = 4;             // reached by more than one entry

// DOS numbers the entries of one directory in 16 bits.
constexpr uint32_t max_directory_entries = 65536;

// An entry that reaches clusters, or a directory that was scanned: its name
// and its directory, enough to spell its path when a message needs it.
struct owner_node {
    uint32_t parent = root_node;
    uint32_t first_cluster = 0;
    uint8_t name[11]{};
};

// A cluster reached by a second entry; only the first such meeting is kept.
struct cross_link {
    uint32_t cluster;
    uint32_t first, second;
};

struct usage_map {
    bool built = false;
    std::vector<uint32_t> owner;  // by cluster: index into nodes, or no_owner / made_here
    std::vector<uint8_t> flags;   // by cluster
    std::vector<owner_node> nodes;
    std::vector<cross_link> links;
    std::string stop;               // the first finding that makes every allocation unsafe
    uint32_t unreadable = no_owner;  // a directory that could not be read: the map is partial
};

std::array<usage_map, 26> maps;

usage_map& map_slot(const fat_drive& d) { return maps[d.number]; }

char drive_letter(const fat_drive& d) { return char('A' + d.number); }

std::string path_of(const fat_drive& d, const usage_map& m, uint32_t node) {
    if (node == made_here) return "a cluster made in this run";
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

std::string marked_free(const fat_drive& d, const usage_map& m, uint32_t cluster, uint32_t node) {
    return cluster_text(cluster) + " of " + path_of(d, m, node) + " is marked free in the FAT";
}

std::string reached_twice(const fat_drive& d, const usage_map& m, uint32_t cluster, uint32_t first, uint32_t second) {
    return cluster_text(cluster) + " of " + path_of(d, m, first) + " is also reached by " + path_of(d, m, second);
}

// The first FAT copy, decoded once; an entry that cannot be read reads as 1,
// which ends a chain without calling its cluster free.
std::vector<uint32_t> load_fat(fat_drive& d) {
    const volume& v = d.fat;
    std::vector<uint8_t> bytes(size_t(v.sectors_per_fat) * sector_size + 3);
    std::vector<bool> readable(v.sectors_per_fat, true);
    uint32_t start = v.first_fat + v.active_fat * v.sectors_per_fat;
    if (d.device.read(start, v.sectors_per_fat, bytes.data()) != 0)
        for (uint32_t s = 0; s < v.sectors_per_fat; ++s)
            readable[s] = d.device.read(start + s, 1, bytes.data() + size_t(s) * sector_size) == 0;
    std::vector<uint32_t> fat(v.cluster_limit, 1);
    bool whole = std::find(readable.begin(), readable.end(), false) == readable.end();
    if (whole && v.fat_bits == 16) {
        // The common case, without a test an entry: every sector read, and
        // 16-bit entries are the bytes themselves.
        uint32_t held = std::min<uint32_t>(v.cluster_limit, v.sectors_per_fat * sector_size / 2);
        for (uint32_t c = 2; c < held; ++c) fat[c] = uint32_t(bytes[2 * c] | bytes[2 * c + 1] << 8);
        return fat;
    }
    unsigned width = v.fat_bits == 32 ? 4 : 2;
    for (uint32_t c = 2; c < v.cluster_limit; ++c) {
        uint32_t at = v.fat_bits == 32 ? c * 4 : v.fat_bits == 16 ? c * 2 : c * 3 / 2;
        if ((at + width - 1) / sector_size >= v.sectors_per_fat) break;
        if (!readable[at / sector_size] || !readable[(at + width - 1) / sector_size]) continue;
        uint32_t word = uint32_t(bytes[at] | bytes[at + 1] << 8);
        if (v.fat_bits == 32)
            fat[c] = (word | uint32_t(bytes[at + 2]) << 16 | uint32_t(bytes[at + 3]) << 24) & fat32_mask;
        else
            fat[c] = v.fat_bits == 16 ? word : (c & 1) ? word >> 4 : word & 0x0FFF;
    }
    return fat;
}

class map_builder {
public:
    map_builder(fat_drive& d, usage_map& m) : d_(d), v_(d.fat), m_(m), fat_(load_fat(d)) {
        end_from_ = v_.fat_bits == 32 ? 0x0FFFFFF8 : v_.fat_bits == 16 ? 0xFFF8 : 0xFF8;
    }

    void build() {
        m_.owner.assign(v_.cluster_limit, no_owner);
        m_.flags.assign(v_.cluster_limit, 0);
        m_.nodes.assign(1, owner_node{});
        // Breadth first: of two entries that reach one cluster, the shallower
        // (in a tree cycle, the real one) is named as its owner.
        std::vector<uint32_t> pending{root_node};
        for (size_t next = 0; next < pending.size(); ++next) scan(pending[next], pending);
    }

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
        if (node == root_node && in_volume(c) && m_.owner[c] == no_owner) claim(root_node, c, true);
        while (in_volume(c) && !(m_.flags[c] & scanned) && seen < max_directory_entries) {
            // Clusters that follow one another on the disk are one run.
            uint32_t first = c, last = c;
            m_.flags[c] |= scanned;
            while (fat_[last] == last + 1u && in_volume(last + 1u) && !(m_.flags[last + 1] & scanned)) {
                ++last;
                m_.flags[last] |= scanned;
            }
            uint32_t sectors = uint32_t(last - first + 1) * v_.sectors_per_cluster;
            if (!read_run(node, cluster_first_sector(v_, first), sectors, max_directory_entries, seen, pending))
                return;
            uint32_t link = fat_[last];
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
        for (uint32_t i = 0; i < count; ++i, ++seen) {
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
            if (directory && !(m_.flags[first] & scanned)) {
                pending.push_back(id);
                kept = true;
            }
            // An entry that owns nothing and names nothing is not needed for messages.
            if (!kept) m_.nodes.pop_back();
        }
        return true;
    }

    // Follows the entry's chain, taking each cluster that no entry reached
    // before. True when the node is referred to (owner or cross-link).
    bool claim(uint32_t id, uint32_t first, bool directory) {
        bool referred = false;
        uint32_t c = first;
        for (uint32_t steps = 0; steps < v_.cluster_limit; ++steps) {
            uint32_t holder = m_.owner[c];
            if (holder == id) return referred;  // a loop: the chain's own damage, not the tree's
            if (holder != no_owner) {
                bool directories = directory || (m_.flags[c] & directory_cluster);
                if (!(m_.flags[c] & shared)) {
                    m_.flags[c] |= shared;
                    m_.links.push_back({c, holder, id});
                    referred = true;
                }
                // A directory's cluster that something else reaches too takes
                // any entry written there into the other's data.
                if (directories && m_.stop.empty()) m_.stop = reached_twice(d_, m_, c, holder, id);
                return referred;
            }
            m_.owner[c] = id;
            referred = true;
            if (directory) m_.flags[c] |= directory_cluster;
            uint32_t link = fat_[c];
            if (link == 0) {
                if (m_.stop.empty()) m_.stop = marked_free(d_, m_, c, id);
                return referred;
            }
            if (link >= end_from_ || !in_volume(link)) return referred;
            c = link;
        }
        return referred;
    }

    fat_drive& d_;
    const volume& v_;
    usage_map& m_;
    std::vector<uint32_t> fat_;
    uint32_t end_from_;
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

// What keeps the chain from `first` from being edited as one directory, or "".
std::string chain_problem(fat_drive& d, usage_map& m, uint32_t first) {
    const volume& v = d.fat;
    if (first >= v.cluster_limit) return cluster_text(first) + " lies past the end of the volume";
    uint32_t owner = m.owner[first];
    std::vector<bool> passed(v.cluster_limit);
    uint32_t c = first;
    for (;;) {
        if (passed[c]) return "the chain of " + path_of(d, m, owner) + " loops at " + cluster_text(c);
        passed[c] = true;
        uint32_t next;
        if (!fat_entry(d, c, next)) break;  // unreadable: nothing is known past here
        if (next == 0) {
            if (m.owner[c] == no_owner) return cluster_text(c) + " is marked free in the FAT";
            return marked_free(d, m, c, m.owner[c]);
        }
        if (m.flags[c] & shared) {
            for (const cross_link& x : m.links)
                if (x.cluster == c) return reached_twice(d, m, c, x.first, x.second);
        }
        if (m.owner[c] == no_owner) return cluster_text(c) + " is reached by no entry of the tree";
        if (m.owner[c] != owner && m.owner[c] != made_here && owner != made_here)
            return reached_twice(d, m, c, m.owner[c], owner);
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
    std::vector<bool> passed(v.cluster_limit);
    for (uint32_t c = first;;) {
        if (passed[c]) return finding(local_finding::loops, c);
        passed[c] = true;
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
    const usage_map& m = map_of(d);
    if (!m.stop.empty()) stop_for_disk_check(d, m.stop);
}

void vet_candidate(fat_drive& d, uint32_t cluster) {
    usage_map& m = map_of(d);
    if (cluster >= m.owner.size()) return;
    uint32_t owner = m.owner[cluster];
    if (owner != no_owner && owner != made_here) stop_for_disk_check(d, marked_free(d, m, cluster, owner));
}

void note_allocated(fat_drive& d, uint32_t cluster) {
    usage_map& m = map_slot(d);
    if (!m.built || cluster >= m.owner.size()) return;
    m.owner[cluster] = made_here;
    m.flags[cluster] = 0;
}

void note_freed(fat_drive& d, uint32_t cluster) {
    usage_map& m = map_slot(d);
    if (!m.built || cluster >= m.owner.size()) return;
    // A shared cluster stays reached by its other entry.
    if (m.flags[cluster] & shared) return;
    m.owner[cluster] = no_owner;
    m.flags[cluster] &= uint8_t(~directory_cluster);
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
    std::string path = path_of(d, m, first < m.owner.size() ? m.owner[first] : no_owner);
    switch (found.kind) {
    case local_finding::copies_disagree: what = "the FAT copies disagree on " + cluster_text(found.cluster); break;
    case local_finding::not_itself: what = "the \".\" entry of " + path + " does not name " + cluster_text(first); break;
    case local_finding::not_its_parent: what = "the \"..\" entry of " + path + " does not name its parent"; break;
    default: what = "the chain of " + path + " is damaged at " + cluster_text(found.cluster); break;
    }
    return fault::none;
}

}  // namespace dos::internal
