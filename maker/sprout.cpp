// sprout: makes each directory named, in order; with -p (+path) also every
// missing parent, and a directory that is already there is no error.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "filestatus/diagnostics.hpp"
#include "filestatus/file_status.hpp"
#include "maker/sprout.hpp"
#include "options/long_option.hpp"
#include "platform/c_runtime.hpp"
#include "platform/dos_services.hpp"
#include "platform/name_rules.hpp"
#include "platform/vfat.hpp"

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

// The components of a full path "C:\\A\\B" after its root.
std::vector<std::string> full_components(const char* full) {
    std::vector<std::string> names;
    for (const char* p = full + 3; *p;) {
        const char* end = std::strchr(p, '\\');
        if (!end) end = p + std::strlen(p);
        if (end > p) names.emplace_back(p, end);
        p = *end ? end + 1 : end;
    }
    return names;
}

// Whether DOS would refuse a directory still to be made: the components of
// `path` from `missing` on, below the existing directory that `path` names
// before `missing`. errno then says why, as DOS would have said it.
bool refused_by_dos(const char* path, const char* missing, bool long_names) {
    std::vector<std::string> fresh;
    for (const char* p = missing; *p;) {
        const char* end = std::strchr(p, '/');
        if (!end) end = p + std::strlen(p);
        std::string name(p, end);
        // DOS folds these by text; the making below meets them as it goes.
        if (name == "." || name == "..") return false;
        if (!name.empty()) fresh.push_back(std::move(name));
        p = *end ? end + 1 : end;
    }
    const std::string base = missing > path ? std::string(path, missing) : std::string(".");
    char text[dos::long_path_size];
    std::vector<std::string> short_form, long_form;
    if (long_names) {
        if (!dos::long_true_name(base.c_str(), dos::path_form::short_form, text)) return false;
        short_form = full_components(text);
        if (!dos::long_true_name(base.c_str(), dos::path_form::long_form, text)) return false;
        long_form = full_components(text);
    } else {
        if (!crt::fullpath(text, base.c_str(), sizeof text)) return false;
        short_form = long_form = full_components(text);
    }
    // The placer gives an alias the lowest tail that names nothing in the
    // directory yet.
    std::string parent = text;
    if (parent.back() != '\\') parent += '\\';
    auto first_tail = [&](const uint8_t basis[11]) {
        unsigned n = 1;
        for (; n < 999999; ++n) {
            dos::dir_entry alias{};
            dos::vfat::with_tail(basis, n, alias.name);
            char name[13];
            dos::vfat::short_name_text(alias, 0, name);
            if (crt::access((parent + name).c_str(), 0) != 0) break;
        }
        return n;
    };
    dos::new_path_verdict verdict =
        dos::judge_new_path(short_form, long_form, fresh, long_names, dos::get_code_page(), first_tail);
    if (verdict.why == dos::fault::none) return false;
    errno = crt::error_number(verdict.why);
    return true;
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
    // Names DOS refuses anywhere in the path, and paths past the long form's
    // limit, are refused here whole.
    char full[dos::long_path_size];
    if (!crt::fullpath(full, path, sizeof full)) return cannot_make(path);
    file_status status;
    if (path_status(path, &status) == 0) return is_directory(status) ? 0 : not_a_directory(path);
    char* cursor = path;
    while (*cursor == '/') ++cursor;  // the root is never made
    // The prefixes that exist; from the first missing one on, everything is
    // judged before the first is made.
    char* slash;
    while ((slash = std::strchr(cursor, '/'))) {
        *slash = '\0';
        if (path_status(path, &status) != 0) break;
        if (!is_directory(status)) return not_a_directory(path);
        *slash = '/';
        cursor = slash + 1;
    }
    if (slash) *slash = '/';
    if (refused_by_dos(path, cursor, long_names_loaded(full))) return cannot_make(path);
    bool known_missing = true;
    while ((slash = std::strchr(cursor, '/'))) {
        *slash = '\0';
        if (!known_missing && path_status(path, &status) == 0) {
            if (!is_directory(status)) return not_a_directory(path);
        } else if (crt::mkdir(path) != 0) {
            return cannot_make(path);
        }
        known_missing = false;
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
