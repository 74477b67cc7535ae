// Status of an open handle, read from DOS's own tables: the PSP's job file
// table, the List of Lists and the chain of system-file-table blocks.
#include "filestatus/open_file_status.hpp"

#include <cstddef>
#include <initializer_list>

#include "filestatus/status_core.hpp"
#include "platform/dos_services.hpp"
#include "platform/dos_tables.hpp"
#include "platform/fat_format.hpp"

namespace {
// Bytes per system-file-table entry beyond 53, by DOS major version.
const uint8_t entry_extra[10] = {0, 0, 0, 0, 6, 6, 6, 6, 6, 6};

uint8_t* far_pointer(const uint8_t* at) { return dos::linear_address(dos::load_le16(at + 2), dos::load_le16(at)); }
}  // namespace

uint8_t* current_psp() { return dos::linear_address(dos::get_current_psp(), 0); }

uint8_t* list_of_lists() {
    dos::far_address lol = dos::get_list_of_lists();
    return dos::linear_address(lol);
}

uint8_t dos_major_version() { return dos::get_version().major; }

void from_fcb_name(const uint8_t name[11], char* text) {
    int n = 0;
    int i = 0;
    for (; i < 8 && name[i] != ' ' && name[i] != '\0'; ++i)
        text[n++] = char(i == 0 && name[i] == dos::entry_e5_escape ? dos::entry_deleted : name[i]);
    if (i == 8 || name[i] != '\0') {
        for (int k = 8; k < 11 && name[k] != ' ' && name[k] != '\0'; ++k) {
            if (k == 8) text[n++] = '.';
            text[n++] = char(name[k]);
        }
    }
    text[n] = '\0';
}

int16_t handle_status(int16_t handle, file_status* status) {
    if (!status || handle < 0) return -1;
    uint8_t* psp = current_psp();
    uint8_t* lol = list_of_lists();
    uint8_t major = dos_major_version();
    // A version past the table has an entry layout this code does not know.
    if (major >= sizeof entry_extra) return -1;
    unsigned entry_size = dos::sft_entry_size_dos3 + entry_extra[major];
    if (!psp || !lol) return -1;
    auto& p = *reinterpret_cast<dos::program_segment_prefix*>(psp);
    if (handle >= p.jft_size) return -1;
    uint8_t* jft = dos::linear_address(p.jft);
    if (!jft) return -1;
    int16_t index = int8_t(jft[handle]);
    if (index < 0) return -1;

    // Follow the chain of blocks; the pointer past the last has offset FFFFh.
    const uint8_t* pointer = lol + offsetof(dos::list_of_lists, first_sft);
    const uint8_t* entry = nullptr;
    while (!entry) {
        if (dos::load_le16(pointer) == dos::sft_chain_end) return -1;
        uint8_t* block = far_pointer(pointer);
        if (!block) return -1;
        auto& header = *reinterpret_cast<dos::sft_block_header*>(block);
        index = int16_t(index - header.count);
        if (index < 0)
            entry = block + sizeof header + unsigned(index + header.count) * entry_size;
        else
            pointer = block;  // its first field points to the next block
    }
    const auto& e = *reinterpret_cast<const dos::sft_entry_head*>(entry);
    far_memset(status, 0, file_status_short_size);
    from_fcb_name(e.name, status->name);
    if (e.device_info & dos::device_info_character) {
        status->mode = mode_character_device;
        status->device = 100;
        status->rdev = 100;
        status->inode = e.first_cluster;
        return 0;
    }
    uint8_t attribute = e.attribute;
    status->attribute = attribute;
    status->inode = e.first_cluster;
    status->block_size = 512;
    status->links = 1;
    status->device = uint16_t(e.device_info & dos::device_info_drive_mask);
    status->rdev = status->device;
    status->size = e.size;
    uint16_t mode = (attribute & dos::attr_read_only) ? mode_owner_read : uint16_t(mode_owner_read | mode_owner_write);
    mode |= (attribute & dos::attr_directory) ? mode_directory : mode_regular;
    const uint8_t* extension = e.name + 8;
    for (const char* executable : {"EXE", "COM", "CMD", "BAT", "OUT"})
        if (extension[0] == executable[0] && extension[1] == executable[1] && extension[2] == executable[2])
            mode |= mode_owner_execute;
    status->mode = mode;
    uint32_t seconds = dos_time_to_unix(e.time, e.date);
    status->access_time = seconds;
    status->modification_time = seconds;
    status->change_time = seconds;
    return 0;
}
