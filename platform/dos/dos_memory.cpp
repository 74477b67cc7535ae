// Conventional memory: DOS's tables at fixed low segments, the PSP, and the
// arena of DOS_MEMORY bytes from which functions 48h, 49h and 4Ah hand out
// paragraph blocks, lowest address first.
#include <algorithm>
#include <cstring>

#include "platform/dos_tables.hpp"
#include "machine.hpp"

namespace dos {
namespace internal {

namespace {
constexpr uint16_t lol_segment = 0x0070, lol_offset = 0x0010;
constexpr uint16_t sft1_segment = 0x0080;
constexpr uint16_t sft2_segment = 0x0098;
constexpr uint16_t psp_segment = 0x0100;
constexpr uint16_t arena_segment = 0x0110;

unsigned sft_entry_size() {
    return machine().version.major >= 4 ? sft_entry_size_dos4 : sft_entry_size_dos3;
}

uint8_t* sft_entry_bytes(unsigned index) {
    machine_state& m = machine();
    uint16_t segment = index < sft_first_block_entries ? m.sft1_segment : m.sft2_segment;
    unsigned local = index < sft_first_block_entries ? index : index - sft_first_block_entries;
    return memory_at(segment, uint16_t(sizeof(sft_block_header) + local * sft_entry_size()));
}

program_segment_prefix& psp() {
    return *reinterpret_cast<program_segment_prefix*>(memory_at(machine().psp_segment, 0));
}

void write_device_entry(unsigned index, const char* name, uint16_t info, uint16_t handles) {
    auto* e = reinterpret_cast<sft_entry_head*>(sft_entry_bytes(index));
    e->handle_count = handles;
    e->open_mode = 2;
    e->device_info = info;
    std::memset(e->name, ' ', sizeof e->name);
    std::memcpy(e->name, name, std::strlen(name));
    machine().files[index] = sft_file{};
    machine().files[index].in_use = true;
    machine().files[index].console = true;
}
}  // namespace

bool build_memory(uint32_t arena_bytes, std::string& problem) {
    machine_state& m = machine();
    uint32_t paragraphs = arena_bytes / 16;
    if (paragraphs > 0xFFFFu - arena_segment) {
        problem = "more conventional memory than a DOS machine can address";
        return false;
    }
    m.lol_segment = lol_segment;
    m.sft1_segment = sft1_segment;
    m.sft2_segment = sft2_segment;
    m.psp_segment = psp_segment;
    m.arena_first = arena_segment;
    m.arena_end = uint16_t(arena_segment + paragraphs);
    m.memory.assign(size_t(m.arena_end) * 16);
    if (m.memory.empty()) {
        problem = "no host memory for the machine";
        return false;
    }
    m.blocks.clear();

    auto* lol = reinterpret_cast<list_of_lists*>(memory_at(lol_segment, lol_offset));
    store_le16(memory_at(lol_segment, lol_offset - 2), arena_segment);
    lol->first_sft.segment = sft1_segment;
    lol->first_sft.offset = 0;
    lol->max_sector_bytes = sector_size;
    lol->block_devices = 26;
    lol->last_drive = 26;

    auto* block1 = reinterpret_cast<sft_block_header*>(memory_at(sft1_segment, 0));
    block1->next.segment = sft2_segment;
    block1->next.offset = 0;
    block1->count = sft_first_block_entries;
    auto* block2 = reinterpret_cast<sft_block_header*>(memory_at(sft2_segment, 0));
    block2->next.segment = 0;
    block2->next.offset = sft_chain_end;
    block2->count = sft_second_block_entries;

    program_segment_prefix& p = psp();
    p.int20[0] = 0xCD;
    p.int20[1] = 0x20;
    p.memory_top = m.arena_end;
    p.jft_size = job_file_table_size;
    p.jft.segment = psp_segment;
    p.jft.offset = offsetof(program_segment_prefix, job_file_table);
    reset_handles();
    m.transfer_area = p.command_tail;
    return true;
}

// Handles 0-2 are the console, 3 AUX and 4 PRN, as DOS starts a program.
void reset_handles() {
    machine_state& m = machine();
    for (unsigned i = 0; i < m.files.size(); ++i) {
        m.files[i] = sft_file{};
        std::memset(sft_entry_bytes(i), 0, sft_entry_size());
    }
    write_device_entry(0, "AUX", 0x80C0, 1);
    write_device_entry(1, "CON", 0x80D3, 3);
    write_device_entry(2, "PRN", 0xA0C0, 1);
    program_segment_prefix& p = psp();
    std::memset(p.job_file_table, jft_free, sizeof p.job_file_table);
    p.job_file_table[0] = p.job_file_table[1] = p.job_file_table[2] = 1;
    p.job_file_table[3] = 0;
    p.job_file_table[4] = 2;
}

// Mirrors an open file into its system-file-table entry, as DOS keeps it.
void publish_open_file(unsigned index) {
    const sft_file& f = machine().files[index];
    uint8_t* bytes = sft_entry_bytes(index);
    auto* e = reinterpret_cast<sft_entry_head*>(bytes);
    if (!f.in_use) {
        std::memset(bytes, 0, sft_entry_size());
        return;
    }
    e->handle_count = 1;
    e->open_mode = f.access;
    e->attribute = f.attribute;
    e->device_info = uint16_t(f.drive & device_info_drive_mask) | (f.modified ? 0 : 0x0040);
    if (f.console) {
        // A character device: bit 7, with NUL's or the console's own bits.
        std::memset(bytes, 0, sft_entry_size());
        e->handle_count = 1;
        e->open_mode = f.access;
        e->device_info = uint16_t(0x80C0 | (f.discards ? 0x04 : 0x13));
        std::memcpy(e->name, f.name, sizeof e->name);
        store_le16(bytes + sft_owner_psp_offset, machine().psp_segment);
        return;
    }
    e->first_cluster = uint16_t(f.first_cluster);  // the low word: the table's field is 16-bit
    e->time = f.time;
    e->date = f.date;
    e->size = f.size;
    e->position = f.position;
    if (machine().version.major >= 4) {
        le32 sector(f.entry_sector);
        std::memcpy(e->directory_location, &sector, 4);
        e->directory_location[4] = f.entry_index;
    } else {
        store_le16(e->directory_location + 2, uint16_t(f.entry_sector));
        e->directory_location[4] = f.entry_index;
    }
    std::memcpy(e->name, f.name, sizeof e->name);
    store_le16(bytes + sft_owner_psp_offset, machine().psp_segment);
}

}  // namespace internal

using namespace internal;

uint8_t* linear_address(far_address address) {
    machine_state& m = machine();
    size_t at = size_t(address.segment) * 16 + address.offset;
    if (address.segment == 0 && address.offset == 0) return nullptr;
    if (at >= m.memory.size()) return nullptr;
    return m.memory.data() + at;
}

uint16_t segment_of(const void* address) {
    machine_state& m = machine();
    const uint8_t* p = static_cast<const uint8_t*>(address);
    if (m.memory.empty() || p < m.memory.data() || p >= m.memory.data() + m.memory.size()) return 0;
    return uint16_t(size_t(p - m.memory.data()) / 16);
}

uint16_t block_segment_of(const void* address) {
    machine_state& m = machine();
    uint16_t segment = segment_of(address);
    if (segment == 0) return 0;
    auto it = m.blocks.upper_bound(segment);
    if (it == m.blocks.begin()) return 0;
    --it;
    return segment < uint32_t(it->first) + it->second ? it->first : 0;
}

namespace {
// Largest run of free paragraphs, and the first run of at least `wanted`.
uint16_t scan_free(uint16_t wanted, uint16_t& found_at) {
    machine_state& m = machine();
    uint32_t largest = 0;
    uint32_t cursor = m.arena_first;
    found_at = 0;
    auto consider = [&](uint32_t from, uint32_t to) {
        uint32_t size = to - from;
        largest = std::max(largest, size);
        if (found_at == 0 && size >= wanted) found_at = uint16_t(from);
    };
    for (const auto& [segment, size] : m.blocks) {
        consider(cursor, segment);
        cursor = uint32_t(segment) + size;
    }
    consider(cursor, m.arena_end);
    return uint16_t(std::min<uint32_t>(largest, 0xFFFF));
}
}  // namespace

result<uint16_t> allocate_memory(uint16_t paragraphs) {
    machine_state& m = machine();
    m.int21_calls[0x48]++;
    uint16_t at = 0;
    uint16_t largest = scan_free(paragraphs == 0 ? 1 : paragraphs, at);
    ++m.blocks_seen;
    bool refused = m.faults.refuse_block != 0 &&
                   (m.blocks_seen == m.faults.refuse_block ||
                    (m.faults.refuse_later_blocks && m.blocks_seen > m.faults.refuse_block));
    if (paragraphs == 0 || at == 0 || refused)
        return {fail(fault::no_memory, error_insufficient_memory), refused ? uint16_t(0) : largest};
    m.blocks[at] = paragraphs;
    return {0, at};
}

status free_memory(uint16_t segment) {
    machine_state& m = machine();
    m.int21_calls[0x49]++;
    auto it = m.blocks.find(segment);
    if (it == m.blocks.end()) return failed(fault::no_memory, error_invalid_block);
    m.blocks.erase(it);
    return {};
}

result<uint16_t> resize_memory(uint16_t segment, uint16_t paragraphs) {
    machine_state& m = machine();
    m.int21_calls[0x4A]++;
    auto it = m.blocks.find(segment);
    if (it == m.blocks.end()) return {fail(fault::no_memory, error_invalid_block), 0};
    auto next = std::next(it);
    uint32_t limit = next == m.blocks.end() ? m.arena_end : next->first;
    uint32_t room = limit - segment;
    if (paragraphs > room) return {fail(fault::no_memory, error_insufficient_memory), uint16_t(room)};
    it->second = paragraphs;
    return {0, segment};
}

far_address get_list_of_lists() {
    machine().int21_calls[0x52]++;
    return {lol_segment, lol_offset};
}

uint16_t get_current_psp() {
    machine().int21_calls[0x62]++;
    return machine().psp_segment;
}

}  // namespace dos
