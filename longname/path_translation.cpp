// Full paths, long components to short names, and rename by long names.
#include <cerrno>
#include <cstring>

#include "filestatus/diagnostics.hpp"
#include "longname/long_names.hpp"

namespace {
const char index_name[] = "$!$INDEX.$!$";
constexpr unsigned record_size = 32;
constexpr unsigned probe_size = 33;

bool is_slash(char c) { return c == '/' || c == '\\'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// Removes `count` characters at `at`, moving the rest and its terminator.
void cut(char* at, size_t count) { std::memmove(at, at + count, std::strlen(at + count) + 1); }

void fold_dots(char* text) {
    size_t length = std::strlen(text);
    for (size_t i = 0; i < length; ++i) {
        if (i == 0 || text[i - 1] != '/' || text[i] != '.') continue;
        if (text[i + 1] == '/' || text[i + 1] == '\0') {
            cut(text + i - 1, 2);
        } else if (text[i + 1] == '.' && (text[i + 2] == '/' || text[i + 2] == '\0')) {
            if (i >= 2 && text[i - 2] == ':') {
                cut(text + i, text[i + 2] == '\0' ? 2 : 3);
            } else if (i >= 2) {
                size_t j = i - 2;
                while (j > 3 && text[j] != '/') --j;
                // An unfolded ".." before this one is no component to climb out of.
                const char* before = text + (text[j] == '/' ? j + 1 : j);
                if (before[0] == '.' && before[1] == '.' && before + 2 == text + i - 1) continue;
                std::memmove(text + j, text + i + 2, std::strlen(text + i + 2) + 1);
            }
        }
        // Past a removal's new end lies no path.
        length = std::strlen(text);
    }
}
}  // namespace

void* block_alloc(uint32_t size) {
    uint32_t paragraphs = size / 16 + (size % 16 ? 1 : 0);
    dos::result<uint16_t> block = paragraphs > 0xFFFF ? dos::result<uint16_t>{dos::error_insufficient_memory, 0}
                                                       : dos::allocate_memory(uint16_t(paragraphs));
    if (!block) tools_out_of_memory();
    return dos::linear_address(block.value, 0);
}

void block_free(void* block) {
    if (block) dos::free_memory(dos::segment_of(block));
}

void current_dir_of_drive(char* destination, const char* path) {
    char letter;
    if (path && path[0] != '\0' && path[1] == ':')
        letter = char(path[0] | 0x20);
    else
        letter = char('a' + dos::current_drive());
    destination[0] = letter;
    destination[1] = ':';
    destination[2] = '/';
    char* directory = destination + 3;
    if (!dos::get_current_directory(uint8_t(letter - 'a' + 1), directory)) directory[0] = '\0';
    for (char* p = directory; *p; ++p) *p = *p == '\\' ? '/' : lower(*p);
}

int make_full_path(char* destination, const char* path, const char* cwd, size_t size) {
    destination[0] = '\0';
    size_t path_length = std::strlen(path), cwd_length = std::strlen(cwd);
    if (path_length == 0) {
        if (cwd_length + 1 <= size) std::strcpy(destination, cwd);
    } else if (path[0] == '/') {
        if (path_length + 3 <= size) {
            destination[0] = cwd[0];
            destination[1] = ':';
            std::strcpy(destination + 2, path);
        }
    } else if (path[1] != ':') {
        if (cwd_length + path_length + 2 <= size) {
            std::strcpy(destination, cwd);
            std::strcat(destination, "/");
            std::strcat(destination, path);
        }
    } else if (is_slash(path[2])) {
        if (path_length + 1 <= size) std::strcpy(destination, path);
    } else if (cwd_length + 1 <= size) {
        destination[0] = path[0];
        destination[1] = ':';
        std::strcpy(destination + 2, cwd + 2);
        const char* rest = path + 2;
        if (*rest) {
            std::strcat(destination, "/");
            if (std::strlen(destination) + std::strlen(rest) + 1 <= size) std::strcat(destination, rest);
        }
    }
    if (destination[0] == '\0') return 0;
    destination[0] = char(destination[0] | 0x20);
    for (char* p = destination; *p; ++p)
        if (*p == '\\') *p = '/';
    fold_dots(destination);
    size_t out = 0;
    for (size_t in = 0; destination[in]; ++in) {
        if (destination[in] == '/' && destination[in + 1] == '/') continue;
        destination[out++] = lower(destination[in]);
    }
    destination[out] = '\0';
    return int(out);
}

int probe_long_component(const char* component, char* probe) {
    if (!component || !probe) return 0;
    int copied = 0;
    while (copied < 32 && component[copied] != '\0' && component[copied] != '/') {
        probe[copied] = component[copied];
        ++copied;
    }
    std::memset(probe + copied, 0, probe_size - size_t(copied));
    if (std::strcmp(probe, ".") == 0 || std::strcmp(probe, "..") == 0) return 0;
    int before = 0, after = 0, dots = 0;
    for (int i = 0; i < copied; ++i) {
        if (probe[i] == '.')
            ++dots;
        else if (dots == 0)
            ++before;
        else
            ++after;
    }
    return before > 8 || after > 3 || dots > 1 ? copied : 0;
}

uint16_t long_path_to_short(char* path, size_t capacity) {
    char* slash = std::strchr(path, '/');
    while (slash) {
        char probe[probe_size];
        int copied = probe_long_component(slash + 1, probe);
        if (copied == 0) {
            slash = std::strchr(slash + 1, '/');
            continue;
        }
        char index_path[512 + sizeof index_name];
        size_t prefix = size_t(slash - path) + 1;
        if (prefix + sizeof index_name > sizeof index_path) return 0;
        std::memcpy(index_path, path, prefix);
        std::memcpy(index_path + prefix, index_name, sizeof index_name);
        dos::result<uint16_t> opened = dos::open_file(index_path, 0);
        if (!opened || opened.value == 0) return 0;
        uint8_t record[record_size];
        dos::result<uint16_t> header = dos::read_file(opened.value, record, record_size);
        uint32_t count = header && header.value == record_size ? uint32_t(record[0] | record[1] << 8) : 0;
        for (int i = 0; i < copied; ++i) probe[i] = upper(probe[i]);
        uint32_t found = 0;
        for (uint32_t n = 1; n <= count && found == 0; ++n) {
            dos::result<uint16_t> got = dos::read_file(opened.value, record, record_size);
            // A record cut short does not match, nor does anything after it.
            if (!got || got.value != record_size) break;
            if (std::memcmp(record, probe, record_size) == 0) found = n;
        }
        dos::close_file(opened.value);
        if (found == 0) return 0;

        char short_name[16];
        format_index_number(uint16_t(found), short_name);
        std::strcat(short_name, ".$!$");
        size_t short_length = std::strlen(short_name);
        char* component = slash + 1;
        size_t rest = std::strlen(component + copied) + 1;
        // The buffer must hold the rewritten path; one that would not fit
        // is not translated.
        if (size_t(component - path) + short_length + rest > capacity) return 0;
        std::memmove(component + short_length, component + copied, rest);
        std::memcpy(component, short_name, short_length);
        slash = std::strchr(component, '/');
    }
    return uint16_t(std::strlen(path));
}

int long_rename(const char* old_path, const char* new_path) {
    char* from = static_cast<char*>(block_alloc(512));
    char* to = static_cast<char*>(block_alloc(512));
    int result = -1;
    char cwd[3 + 64 + 1];
    if (!old_path || !new_path) {
        errno = 12;
    } else {
        current_dir_of_drive(cwd, old_path);
        make_full_path(from, old_path, cwd, 512);
        if (long_path_to_short(from) == 0) {
            errno = 20;
        } else {
            current_dir_of_drive(cwd, new_path);
            make_full_path(to, new_path, cwd, 512);
            long_path_to_short(to);
            dos::status renamed = dos::rename_file(from, to);
            if (renamed) {
                // The new name may be an index file's.
                forget_index_knowledge();
                result = 0;
            } else {
                switch (renamed.error) {
                case dos::error_file_not_found: errno = 2; break;
                case dos::error_path_not_found: errno = 20; break;
                case dos::error_access_denied: errno = 13; break;
                case dos::error_not_same_device: errno = 18; break;
                default: errno = 22; break;
                }
            }
        }
    }
    // No delete after the rename: under a long last component it could
    // reach an unrelated file of the cut-down name.
    block_free(from);
    block_free(to);
    return result;
}
