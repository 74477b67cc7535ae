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
    uint16_t first_cluster = 0;
    uint8_t name[11]{};
};

// A cluster reached by a second entry; only the first such meeting is kept.
struct cross_link {
    uint16_t cluster;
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

std::string cluster_text(uint16_t cluster) { return "cluster " + std::to_string(cluster); }

std::string marked_free(const fat_drive& d, const usage_map& m, uint16_t cluster, uint32_t node) {
    return cluster_text(cluster) + " of " + path_of(d, m, node) + " is marked free in the FAT";
}

std::string reached_twice(const fat_drive& d, const usage_map& m, uint16_t cluster, uint32_t first, uint32_t second) {
    return cluster_text(cluster) + " of " + path_of(d, m, first) + " is also reached by " + path_of(d, m, second);
}

// The first FAT copy, decoded once; an entry that cannot be read reads as 1,
// which ends a chain without calling its cluster free.
std::vector<uint16_t> load_fat(fat_drive& d) {
    const volume& v = d.fat;
    std::vector<uint8_t> bytes(size_t(v.sectors_per_fat) * sector_size + 1);
    std::vector<bool> readable(v.sectors_per_fat, true);
    if (d.device.read(v.first_fat, v.sectors_per_fat, bytes.data()) != 0)
        for (uint32_t s = 0; s < v.sectors_per_fat; ++s)
            readable[s] = d.device.read(v.first_fat + s, 1, bytes.data() + size_t(s) * sector_size) == 0;
    std::vector<uint16_t> fat(v.cluster_limit, 1);
    bool whole = std::find(readable.begin(), readable.end(), false) == readable.end();
    if (whole && v.fat_bits == 16) {
        // The common case, without a test an entry: every sector read, and
        // 16-bit entries are the bytes themselves.
        uint32_t held = std::min<uint32_t>(v.cluster_limit, v.sectors_per_fat * sector_size / 2);
        for (uint32_t c = 2; c < held; ++c) fat[c] = uint16_t(bytes[2 * c] | bytes[2 * c + 1] << 8);
        return fat;
    }
    for (uint32_t c = 2; c < v.cluster_limit; ++c) {
        uint32_t at = v.fat_bits == 16 ? c * 2 : c * 3 / 2;
        if ((at + 1) / sector_size >= v.sectors_per_fat) break;
        if (!readable[at / sector_size] || !readable[(at + 1) / sector_size]) continue;
        uint16_t word = uint16_t(bytes[at] | bytes[at + 1] << 8);
        fat[c] = v.fat_bits == 16 ? word : (c & 1) ? uint16_t(word >> 4) : uint16_t(word & 0x0FFF);
    }
    return fat;
}

class map_builder {
public:
    map_builder(fat_drive& d, usage_map& m) : d_(d), v_(d.fat), m_(m), fat_(load_fat(d)) {
        end_from_ = v_.fat_bits == 16 ? 0xFFF8 : 0xFF8;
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

    // Reads the directory's entries, cluster by cluster, never a cluster twice.
    void scan(uint32_t node, std::vector<uint32_t>& pending) {
        std::vector<uint8_t> buffer(size_t(v_.sectors_per_cluster) * sector_size);
        uint32_t seen = 0;
        if (node == root_node) {
            for (uint32_t s = 0; s < v_.root_sectors; ++s) {
                if (d_.device.read(v_.root_start + s, 1, buffer.data()) != 0) {
                    m_.unreadable = node;
                    return;
                }
                uint32_t count = std::min<uint32_t>(entries_per_sector, v_.root_entries - s * entries_per_sector);
                if (!visit(node, buffer.data(), count, seen, pending)) return;
            }
            return;
        }
        uint32_t entries_per_cluster = uint32_t(v_.sectors_per_cluster) * entries_per_sector;
        uint16_t c = m_.nodes[node].first_cluster;
        while (in_volume(c) && !(m_.flags[c] & scanned) && seen < max_directory_entries) {
            m_.flags[c] |= scanned;
            if (d_.device.read(cluster_first_sector(v_, c), v_.sectors_per_cluster, buffer.data()) != 0) {
                m_.unreadable = node;
                return;
            }
            if (!visit(node, buffer.data(), entries_per_cluster, seen, pending)) return;
            uint16_t link = fat_[c];
            if (link >= end_from_) return;
            c = link;
        }
    }

    // False at the end marker.
    bool visit(uint32_t node, const uint8_t* data, uint32_t count, uint32_t& seen, std::vector<uint32_t>& pending) {
        for (uint32_t i = 0; i < count; ++i, ++seen) {
            const dir_entry& e = reinterpret_cast<const dir_entry*>(data)[i];
            if (e.name[0] == entry_free) return false;
            if (e.name[0] == entry_deleted || e.attribute == attr_long_name || (e.attribute & attr_volume)) continue;
            if (std::memcmp(e.name, ".          ", 11) == 0 || std::memcmp(e.name, "..         ", 11) == 0) continue;
            uint16_t first = e.first_cluster;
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
    bool claim(uint32_t id, uint16_t first, bool directory) {
        bool referred = false;
        uint16_t c = first;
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
            uint16_t link = fat_[c];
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
    std::vector<uint16_t> fat_;
    uint16_t end_from_;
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
std::string chain_problem(fat_drive& d, usage_map& m, uint16_t first) {
    const volume& v = d.fat;
    if (first >= v.cluster_limit) return cluster_text(first) + " lies past the end of the volume";
    uint32_t owner = m.owner[first];
    std::vector<bool> passed(v.cluster_limit);
    uint16_t c = first;
    for (;;) {
        if (passed[c]) return "the chain of " + path_of(d, m, owner) + " loops at " + cluster_text(c);
        passed[c] = true;
        uint16_t next;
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

void vet_candidate(fat_drive& d, uint16_t cluster) {
    usage_map& m = map_of(d);
    if (cluster >= m.owner.size()) return;
    uint32_t owner = m.owner[cluster];
    if (owner != no_owner && owner != made_here) stop_for_disk_check(d, marked_free(d, m, cluster, owner));
}

void note_allocated(fat_drive& d, uint16_t cluster) {
    usage_map& m = map_slot(d);
    if (!m.built || cluster >= m.owner.size()) return;
    m.owner[cluster] = made_here;
    m.flags[cluster] = 0;
}

void note_freed(fat_drive& d, uint16_t cluster) {
    usage_map& m = map_slot(d);
    if (!m.built || cluster >= m.owner.size()) return;
    // A shared cluster stays reached by its other entry.
    if (m.flags[cluster] & shared) return;
    m.owner[cluster] = no_owner;
    m.flags[cluster] &= uint8_t(~directory_cluster);
}

std::string directory_chain_problem(fat_drive& d, uint16_t first) { return chain_problem(d, map_of(d), first); }

}  // namespace dos::internal
