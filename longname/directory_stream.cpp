// Directory streams: entries one by one from DOS's find services, each with
// a status, and short-named entries reported under their long names.
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <new>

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

dos::vfat::name_reader& reader_of(long_dir* dir) {
    return *std::launder(reinterpret_cast<dos::vfat::name_reader*>(dir->reader));
}

dos::status find(long_dir* dir, bool first) {
    // Each stream keeps its search state in its own find area.
    dos::set_transfer_area(&dir->find);
    return first ? dos::find_first(dir->search_path, search_mask) : dos::find_next();
}

void release(long_dir* dir, int error_number) {
    if (dir->index_handle > 0) dos::close_file(uint16_t(dir->index_handle));
    if (dir->extents) block_free(dir->extents);
    dir->check[0] = dir->check[1] = 0;
    block_free(dir);
    errno = error_number;
}

// The search path, given `length` characters of directory, gets the index
// file's name to open it by, then "/*.*".
void open_index(long_dir* dir, size_t length) {
    char* search = dir->search_path;
    std::strcat(search, index_suffix);
    collapse(search);
    dos::result<uint16_t> index = dos::open_file(search, 0);
    dir->index_handle = index ? int16_t(index.value) : 0;
    search[length] = '\0';
    std::strcat(search, all_entries);
    collapse(search);
}

enum class sector_open { opened, failed, not_walked };

bool is_dot_component(const char* start, size_t length) {
    return (length == 1 && start[0] == '.') || (length == 2 && start[0] == '.' && start[1] == '.');
}

// A full path as given, with "." and ".." components kept where the walk
// folds them away (the argument expansion enters them like any other
// directory), and every other component in the short name that its walk
// found. False when a prefix cannot be walked.
bool short_form_keeping_dots(const char* path, char* out, size_t size) {
    size_t length = std::strlen(path);
    if (length < 2 || size < 4) return false;
    char prefix[sizeof long_dir::search_path];
    size_t used = 2;
    std::memcpy(out, path, 2);
    for (size_t start = 3; start <= length;) {
        size_t end = start;
        while (end < length && path[end] != '/') ++end;
        const char* name = path + start;
        size_t name_length = end - start;
        char short_name[sizeof file_status::name];
        if (name_length > 0 && !is_dot_component(name, name_length)) {
            if (end >= sizeof prefix) return false;
            std::memcpy(prefix, path, end);
            prefix[end] = '\0';
            file_status* record = path_status_record(prefix);
            if (!record) return false;
            if (record->name[0] != '\0') {
                std::memcpy(short_name, record->name, sizeof short_name);
                short_name[sizeof short_name - 1] = '\0';
                name = short_name;
                name_length = std::strlen(short_name);
            }
            dos_block_free(record);
        }
        if (used + 1 + name_length + 1 > size) return false;
        out[used++] = '/';
        std::memcpy(out + used, name, name_length);
        used += name_length;
        start = end + 1;
    }
    out[used] = '\0';
    collapse(out);
    return true;
}

bool has_dot_component(const char* path) {
    for (const char* p = std::strchr(path, '/'); p; p = std::strchr(p + 1, '/')) {
        size_t length = std::strcspn(p + 1, "/");
        if (is_dot_component(p + 1, length)) return true;
    }
    return false;
}

// With the long-name driver: the directory the status walk reaches (long
// names resolved as everywhere in the library), read from its extents.
sector_open open_from_sectors(long_dir* dir) {
    char* search = dir->search_path;
    // A drive and colon alone ("x:/." folded, or what the expansion leaves
    // of "x:/**") is the root, as "/*.*" after it makes it for DOS.
    if (search[1] == ':' && search[2] == '\0') std::strcpy(search + 2, "/");
    char short_path[sizeof dir->search_path];
    bool walked = false;
    file_status* record = walked_status_record(dir->search_path, short_path, sizeof short_path, walked);
    if (!walked) {
        // Remote drives and those of the resident service: DOS lists them.
        if (record) dos_block_free(record);
        return sector_open::not_walked;
    }
    if (!record || (record->mode & mode_type_mask) != mode_directory) {
        if (record) dos_block_free(record);
        int why = no_directory_errno(dir->search_path);
        errno = why ? why : 20;
        return sector_open::failed;
    }
    dir->drive = record->device;
    dir->extent_count = record->extent_count;
    dir->extents = static_cast<extent*>(block_alloc(sizeof(extent) * (dir->extent_count ? dir->extent_count : 1u)));
    for (uint16_t i = 0; i < dir->extent_count; ++i) dir->extents[i] = extent_at(*record, i);
    dos_block_free(record);
    if (has_dot_component(dir->search_path) &&
        !short_form_keeping_dots(dir->search_path, short_path, sizeof short_path)) {
        errno = 20;
        return sector_open::failed;
    }
    size_t length = std::strlen(short_path);
    if (length + 14 > sizeof dir->search_path) {
        errno = 78;
        return sector_open::failed;
    }
    std::strcpy(dir->search_path, short_path);
    lower_case(dir->search_path);
    dir->code_page = dos_code_page();
    open_index(dir, length);
    new (dir->reader) dos::vfat::name_reader();
    dir->from_sectors = true;
    return sector_open::opened;
}
}  // namespace

int no_directory_errno(const char* path) {
    if (!path) return 22;
    size_t length = std::strlen(path);
    char prefix[sizeof long_dir::search_path];
    if (length >= sizeof prefix) return 2;
    // Each directory on the way from the first, then the path itself; a
    // root or a drive alone is no question of its own.
    for (size_t end = 1; end <= length; ++end) {
        bool whole = end == length;
        if (!whole && path[end] != '/' && path[end] != '\\') continue;
        if (!whole && (path[end - 1] == '/' || path[end - 1] == '\\' || (end == 2 && path[1] == ':'))) continue;
        std::memcpy(prefix, path, end);
        prefix[end] = '\0';
        file_status* record = path_status_record(prefix);
        // A sector that cannot be read is not a missing name.
        if (!record) return errno == 5 ? 5 : 2;
        bool directory = (record->mode & mode_type_mask) == mode_directory;
        dos_block_free(record);
        if (!directory) return 20;
    }
    return 0;
}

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
    if (search[0] != '\0' && long_name_driver_loaded(search[0])) {
        sector_open opened = open_from_sectors(dir);
        if (opened == sector_open::opened) return dir;
        if (opened == sector_open::failed) {
            release(dir, errno);
            return nullptr;
        }
    }
    uint16_t length = long_path_to_short(search, sizeof dir->search_path);
    if (length == 0 || size_t(length) + 14 > sizeof dir->search_path) {
        release(dir, 78);
        return nullptr;
    }
    open_index(dir, length);
    dos::status tested = find(dir, true);
    if (!tested && (tested.error == dos::error_file_not_found || tested.error == dos::error_path_not_found)) {
        release(dir, tested.error == dos::error_file_not_found ? 2 : 20);
        return nullptr;
    }
    return dir;
}

namespace {
// The record number that a short name "N.$!$" stands for, read as hex.
uint32_t record_number(const char* short_name) {
    uint32_t n = 0;
    for (const char* p = short_name; *p && *p != '.'; ++p)
        n = n * 16 + uint32_t(*p <= '9' && *p >= '0' ? *p - '0' : *p - 0x57);
    return n;
}

// An entry stored as "N.$!$" takes its long name from the directory's index;
// false when the name is not such a name or the record cannot be read whole.
bool name_from_index(long_dir* dir, const char* short_name) {
    size_t length = std::strlen(short_name);
    // The index file itself begins with "$" and keeps its own name.
    if (!ends_with(short_name, length, ".$!$") || short_name[0] == '$' || dir->index_handle <= 0) return false;
    long_dirent& entry = dir->entry;
    std::strcpy(entry.status.name, short_name);
    uint8_t record[32];
    uint16_t handle = uint16_t(dir->index_handle);
    dos::result<uint32_t> at = dos::seek_file(handle, 0, int32_t(record_number(short_name) * 32));
    dos::result<uint16_t> got = at ? dos::read_file(handle, record, sizeof record) : dos::result<uint16_t>{1, 0};
    if (!got || got.value != sizeof record) return false;
    std::memset(entry.name, 0, sizeof entry.name);
    std::memcpy(entry.name, record, sizeof record);
    lower_case(entry.name);
    return true;
}

bool is_executable(const char* name, size_t length) {
    if (length < 4) return false;
    char tail[5];
    std::memcpy(tail, name + length - 4, 5);
    lower_case(tail);
    for (const char* executable : {".exe", ".com", ".cmd", ".bat", ".out"})
        if (std::strcmp(tail, executable) == 0) return true;
    return false;
}

long_dirent* fill_entry(long_dir* dir, uint8_t attribute, uint16_t time, uint16_t date, uint32_t size) {
    long_dirent& entry = dir->entry;
    size_t length = std::strlen(entry.name);
    entry.name_length = uint16_t(length);
    entry_status& s = entry.status;
    s.device = uint16_t(dir->search_path[0] - 'a');
    s.rdev = s.device;
    s.inode = 0;
    uint16_t mode = mode_owner_read;
    if (!(attribute & 0x01)) mode |= mode_owner_write;
    mode |= (attribute & 0x10) ? mode_directory : mode_regular;
    if (is_executable(entry.name, length)) mode |= mode_owner_execute;
    s.mode = mode;
    s.links = 1;
    s.user = 0;
    s.group = 0;
    s.size = size;
    uint32_t seconds = dos_time_to_unix(time, date);
    s.access_time = seconds;
    s.modification_time = seconds;
    s.change_time = seconds;
    s.attribute = attribute;
    return &entry;
}

// The next short entry of the directory, its slots read on the way; null
// with errno 2 at the end, 5 when a sector cannot be read.
const dos::dir_entry* next_short_entry(long_dir* dir) {
    for (;;) {
        if (dir->ended) {
            errno = 2;
            return nullptr;
        }
        if (dir->entry_index >= dos::entries_per_sector) {
            if (dir->extent_index >= dir->extent_count) {
                dir->ended = true;
                continue;
            }
            const extent& x = dir->extents[dir->extent_index];
            if (sector_read(dir->drive, x.first_sector + dir->sector_index, 1, dir->sector) != 0) {
                errno = 5;
                return nullptr;
            }
            dir->entry_index = 0;
            if (++dir->sector_index >= x.sector_count) {
                dir->sector_index = 0;
                ++dir->extent_index;
            }
        }
        const dos::dir_entry& e = dir->sector[dir->entry_index++];
        dos::vfat::name_reader::kind kind = reader_of(dir).feed(e);
        if (kind == dos::vfat::name_reader::kind::free_end) dir->ended = true;
        if (kind == dos::vfat::name_reader::kind::short_entry) return &e;
    }
}

// A directory read from its sectors: an index name first, then the VFAT
// name, else the short name in lower case, as the streams have always
// reported it.
long_dirent* read_from_sectors(long_dir* dir) {
    if (dir->entries_read == 0) {
        dir->extent_index = 0;
        dir->sector_index = 0;
        dir->entry_index = dos::entries_per_sector;
        dir->ended = false;
        reader_of(dir).reset();
    }
    const dos::dir_entry* e = next_short_entry(dir);
    if (!e) return nullptr;
    dir->entries_read++;
    long_dirent& entry = dir->entry;
    char short_name[13];
    dos::vfat::short_name_text(*e, 0, short_name);
    lower_case(short_name);
    std::memset(entry.name, 0, sizeof entry.name);
    std::memset(entry.status.name, 0, sizeof entry.status.name);
    // An index-named entry keeps its short name as its status name even
    // when its record cannot be read, as without the driver.
    if (!name_from_index(dir, short_name)) {
        const dos::vfat::long_name* name = reader_of(dir).name();
        size_t length = name ? dos::vfat::to_code_page(*name, dir->code_page, entry.name, sizeof entry.name) : 0;
        if (name && dos::vfat::same_name(entry.name, length, *name, dir->code_page)) {
            std::strcpy(entry.status.name, short_name);
        } else {
            // A long name the code page cannot spell would come back as a
            // name no entry answers to, or another entry's: the short name
            // always finds this one.
            std::memset(entry.name, 0, sizeof entry.name);
            // Short names read in lower case, with or without the driver.
            std::strcpy(entry.name, short_name);
        }
    }
    return fill_entry(dir, e->attribute, e->time, e->date, e->size);
}
}  // namespace

long_dirent* long_readdir(long_dir* dir) {
    if (!is_open(dir)) {
        errno = 22;
        return nullptr;
    }
    if (dir->from_sectors) return read_from_sectors(dir);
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
    // A record not wholly inside the index leaves the 8.3 name.
    name_from_index(dir, short_name);
    return fill_entry(dir, dir->find.attribute, dir->find.time, dir->find.date, dir->find.size);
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
    release(dir, errno);
    return 0;
}
