// Directory streams: entries one by one from DOS's find services, each with
// a status, and short-named entries reported under their long names.
#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "longname/long_names.hpp"

const char* expansion_directory_path = "";

namespace {
constexpr uint16_t check_first = 0x73F1, check_second = 0x2ACE;
constexpr uint16_t search_mask = 0x17;  // read-only, hidden, system, directory and plain files
const char index_suffix[] = "/$!$INDEX.$!$";
const char all_entries[] = "/*.*";

bool is_open(const long_dir* dir) {
    return dir && dir->check[0] == check_first && dir->check[1] == check_second;
}

void lower_case(char* text) {
    for (; *text; ++text)
        if (*text >= 'A' && *text <= 'Z') *text = char(*text - 'A' + 'a');
}

void collapse(char* text) {
    size_t out = 0;
    for (size_t in = 0; text[in]; ++in)
        if (!(text[in] == '/' && text[in + 1] == '/')) text[out++] = text[in];
    text[out] = '\0';
}

bool ends_with(const char* text, size_t length, const char* suffix) {
    size_t n = std::strlen(suffix);
    return length >= n && std::memcmp(text + length - n, suffix, n) == 0;
}

dos::status find(long_dir* dir, bool first) {
    // Each stream keeps its search state in its own find area.
    dos::set_transfer_area(&dir->find);
    return first ? dos::find_first(dir->search_path, search_mask) : dos::find_next();
}
}  // namespace

long_dir* long_opendir(const char* path) {
    if (!path) {
        errno = 22;
        return nullptr;
    }
    auto* dir = static_cast<long_dir*>(block_alloc(sizeof(long_dir)));
    std::memset(dir, 0, sizeof *dir);
    dir->check[0] = check_first;
    dir->check[1] = check_second;
    char* search = dir->search_path;
    if (path[0] == expansion_directory_marker) {
        std::strncpy(search, expansion_directory_path, sizeof dir->search_path - 1);
    } else {
        char cwd[3 + 64 + 1];
        current_dir_of_drive(cwd, path);
        make_full_path(search, path, cwd, sizeof dir->search_path);
    }
    uint16_t length = long_path_to_short(search, sizeof dir->search_path);
    if (length == 0 || size_t(length) + 14 > sizeof dir->search_path) {
        dir->check[0] = dir->check[1] = 0;
        block_free(dir);
        errno = 78;
        return nullptr;
    }
    std::strcat(search, index_suffix);
    collapse(search);
    dos::result<uint16_t> index = dos::open_file(search, 0);
    dir->index_handle = index ? int16_t(index.value) : 0;
    search[length] = '\0';
    std::strcat(search, all_entries);
    collapse(search);
    dos::status tested = find(dir, true);
    if (!tested && (tested.error == dos::error_file_not_found || tested.error == dos::error_path_not_found)) {
        if (dir->index_handle > 0) dos::close_file(uint16_t(dir->index_handle));
        int number = tested.error == dos::error_file_not_found ? 2 : 20;
        dir->check[0] = dir->check[1] = 0;
        block_free(dir);
        errno = number;
        return nullptr;
    }
    return dir;
}

long_dirent* long_readdir(long_dir* dir) {
    if (!is_open(dir)) {
        errno = 22;
        return nullptr;
    }
    if (dos::status found = find(dir, dir->entries_read == 0); !found) {
        // The end of the entries, or a directory that cannot be read on (a
        // damaged chain), which must not pass for its end.
        bool end = found.error == dos::error_no_more_files || found.error == dos::error_file_not_found ||
                   found.error == dos::error_path_not_found;
        errno = end ? 2 : 5;
        return nullptr;
    }
    dir->entries_read++;
    long_dirent& entry = dir->entry;
    char short_name[sizeof dir->find.name];
    std::memcpy(short_name, dir->find.name, sizeof short_name);
    short_name[sizeof short_name - 1] = '\0';
    lower_case(short_name);
    std::memset(entry.name, 0, sizeof entry.name);
    std::strcpy(entry.name, short_name);
    std::memset(entry.status.name, 0, sizeof entry.status.name);
    size_t length = std::strlen(short_name);
    // The index file itself begins with "$" and keeps its own name.
    if (ends_with(short_name, length, ".$!$") && short_name[0] != '$' && dir->index_handle > 0) {
        std::strcpy(entry.status.name, short_name);
        uint32_t n = 0;
        for (const char* p = short_name; *p && *p != '.'; ++p) n = n * 16 + uint32_t(*p <= '9' && *p >= '0' ? *p - '0' : *p - 0x57);
        uint8_t record[32];
        uint16_t handle = uint16_t(dir->index_handle);
        dos::result<uint32_t> at = dos::seek_file(handle, 0, int32_t(n * 32));
        dos::result<uint16_t> got = at ? dos::read_file(handle, record, sizeof record) : dos::result<uint16_t>{1, 0};
        // A record not wholly inside the index leaves the 8.3 name.
        if (got && got.value == sizeof record) {
            std::memset(entry.name, 0, sizeof entry.name);
            std::memcpy(entry.name, record, sizeof record);
            lower_case(entry.name);
        }
    }
    length = std::strlen(entry.name);
    entry.name_length = uint16_t(length);

    entry_status& s = entry.status;
    uint8_t attribute = dir->find.attribute;
    s.device = uint16_t(dir->search_path[0] - 'a');
    s.rdev = s.device;
    s.inode = 0;
    uint16_t mode = mode_owner_read;
    if (!(attribute & 0x01)) mode |= mode_owner_write;
    mode |= (attribute & 0x10) ? mode_directory : mode_regular;
    for (const char* executable : {".exe", ".com", ".cmd", ".bat", ".out"})
        if (ends_with(entry.name, length, executable)) mode |= mode_owner_execute;
    s.mode = mode;
    s.links = 1;
    s.user = 0;
    s.group = 0;
    s.size = dir->find.size;
    uint32_t seconds = dos_time_to_unix(dir->find.time, dir->find.date);
    s.access_time = seconds;
    s.modification_time = seconds;
    s.change_time = seconds;
    s.attribute = attribute;
    return &entry;
}

namespace {
// A stream that tell and close may use; else errno 22 (null) or 9 (no check words).
bool usable(const long_dir* dir) {
    if (is_open(dir)) return true;
    errno = dir ? 9 : 22;
    return false;
}
}  // namespace

int32_t long_telldir(long_dir* dir) { return usable(dir) ? int32_t(dir->entries_read) : -1; }

void long_rewinddir(long_dir* dir) {
    if (is_open(dir)) dir->entries_read = 0;
}

void long_seekdir(long_dir* dir, uint32_t position) {
    if (!dir || position == dir->entries_read) return;
    long_rewinddir(dir);
    for (uint16_t i = 0; i < uint16_t(position); ++i) long_readdir(dir);
}

int long_closedir(long_dir* dir) {
    if (!usable(dir)) return -1;
    if (dir->index_handle > 0) dos::close_file(uint16_t(dir->index_handle));
    dir->check[0] = dir->check[1] = 0;
    block_free(dir);
    return 0;
}
