// sprout: makes each directory named, in order; with -p (+path) also every
// missing parent, and a directory that is already there is no error.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filestatus/diagnostics.hpp"
#include "filestatus/file_status.hpp"
#include "maker/sprout.hpp"
#include "options/long_option.hpp"
#include "platform/c_runtime.hpp"
#include "platform/dos_services.hpp"

namespace {
int make_parents;

bool is_directory(const file_status& status) { return (status.mode & mode_type_mask) == mode_directory; }

int cannot_make(const char* path) {
    error(0, errno, "cannot make directory `%s'", path);
    return 1;
}

// A wildcard names no one directory; the status questions of -p would take
// it for the first match.
int has_wildcards(const char* path) {
    if (!std::strpbrk(path, "*?")) return 0;
    error(0, 0, "cannot make directory `%s': wildcards (* and ?) are not allowed here", path);
    return 1;
}

// Asked as a DOS program asks: the long-name driver answers for the drive.
bool long_names_loaded(const char* full_path) {
    const char root[] = {full_path[0], ':', '\\', '\0'};
    char file_system[16];
    return bool(dos::long_volume_information(root, file_system, sizeof file_system));
}

int not_a_directory(const char* path) {
    error(0, 0, "`%s' is not a directory", path);
    return 1;
}
}  // namespace

void show_usage() {
    std::printf("Usage: sprout [-p] [+path] dir...\n");
    std::exit(1);
}

void backslashes_to_slashes(char* path) {
    for (; *path; ++path)
        if (*path == '\\') *path = '/';
}

void trim_trailing_slashes(char* path) {
    for (size_t i = std::strlen(path); i-- > 1 && path[i] == '/';) path[i] = '\0';
}

int make_directory_path(char* path) {
    // The whole path is judged first (names DOS refuses, DOS's length limit),
    // so that nothing is made for a path that cannot be made whole.
    char full[dos::long_path_size];
    if (!crt::fullpath(full, path, sizeof full)) return cannot_make(path);
    // DOS keeps at most 63 characters of a directory's path after "C:\";
    // the long-name driver judges its own limit in fullpath.
    if (!long_names_loaded(full) && std::strlen(full) > 3 + 63) {
        errno = crt::e_nametoolong;
        return cannot_make(path);
    }
    file_status status;
    if (path_status(path, &status) == 0) return is_directory(status) ? 0 : not_a_directory(path);
    char* cursor = path;
    while (*cursor == '/') ++cursor;  // the root is never made
    while (char* slash = std::strchr(cursor, '/')) {
        *slash = '\0';
        if (path_status(path, &status) != 0) {
            if (crt::mkdir(path) != 0) return cannot_make(path);
        } else if (!is_directory(status)) {
            return not_a_directory(path);
        }
        *slash = '/';
        cursor = slash + 1;
    }
    return crt::mkdir(path) != 0 ? cannot_make(path) : 0;
}

void run_sprout(int argc, char** argv) {
    program_name = argv[0];
    int exit_status = 0;
    make_parents = 0;
    static const long_option options[] = {{"path", 0, nullptr, 'p'}, {nullptr, 0, nullptr, 0}};
    int16_t index;
    for (int16_t option; (option = next_long_option(argc, argv, "p", options, &index)) != -1;) {
        if (option == 'p')
            make_parents = 1;
        else
            show_usage();
    }
    if (argument_index == argc) show_usage();
    for (int i = argument_index; i < argc; ++i) {
        char* word = argv[i];
        backslashes_to_slashes(word);
        trim_trailing_slashes(word);
        if (has_wildcards(word)) {
            exit_status = 1;
        } else if (make_parents) {
            exit_status |= make_directory_path(word);
        } else if (crt::mkdir(word) != 0) {
            exit_status = cannot_make(word);
        }
    }
    std::exit(exit_status);
}
