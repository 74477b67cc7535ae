// The front of relok: argument count, the internal form of both paths, their
// parents and last components, and the moves refused from the text alone.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filestatus/diagnostics.hpp"
#include "mover/mover.hpp"
#include "platform/c_runtime.hpp"

char* source_path;
char* target_path;
char* source_parent;
char* target_parent;
char* source_name;
char* target_name;

namespace {
constexpr int current_directory_limit = 512;
constexpr size_t absolute_size = 514;

bool is_dot_or_dot_dot(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }
}  // namespace

void* xmalloc(uint16_t size) {
    void* block = std::malloc(size);
    if (!block) error(1, 0, "virtual memory exhausted");
    return block;
}

void backslashes_to_slashes(char* path) {
    for (; *path; ++path)
        if (*path == '\\') *path = '/';
}

// "C://A//B" names what "C:/A/B" names; folded here, so that every parent and
// prefix taken from the text is one the checks and the engine agree on.
void fold_doubled_slashes(char* path) {
    char* out = path;
    for (const char* in = path; *in; ++in)
        if (!(*in == '/' && out > path && out[-1] == '/')) *out++ = *in;
    *out = '\0';
}

void refuse_wildcards(const char* path) {
    // A pattern would move whatever the status question matched first.
    if (std::strpbrk(path, "*?")) error(1, 0, "`%s': wildcards (* and ?) are not allowed here", path);
}

void strip_trailing_slashes(char* path) {
    size_t length = std::strlen(path);
    if (length == 3 && path[1] == ':') return;  // a drive root such as C:/
    for (size_t i = length; i-- > 1 && path[i] == '/';) path[i] = '\0';
}

char* parent_of(const char* path) {
    const char* last = std::strrchr(path, '/');
    size_t keep;
    if (last == path) {
        keep = 1;
    } else if (last) {
        size_t k = size_t(last - path);
        keep = path[k - 1] == ':' ? k + 1 : k;
    } else {
        // A drive-relative name, and a bare drive designator too: neither
        // has a slash to take a parent from.
        if (path[0] != '\0' && path[1] == ':') error(1, 0, "missing slash from `%s'", path);
        char* dot = static_cast<char*>(xmalloc(2));
        std::strcpy(dot, ".");
        return dot;
    }
    char* parent = static_cast<char*>(xmalloc(uint16_t(keep + 1)));
    std::memcpy(parent, path, keep);
    parent[keep] = '\0';
    return parent;
}

char* last_component(char* path) {
    char* last = std::strrchr(path, '/');
    return last ? last + 1 : path;
}

char* absolute_dir(const char* directory) {
    char* result = static_cast<char*>(xmalloc(absolute_size));
    if (directory[0] != '\0' && directory[1] == ':') {
        // Taken as it stands; one that does not fit is refused, never cut.
        if (std::strlen(directory) >= absolute_size) error(1, crt::e_nametoolong, "%s", directory);
        std::strcpy(result, directory);
    } else {
        char saved[absolute_size];
        if (!crt::getcwd(saved, current_directory_limit)) error(1, errno, "cannot get current directory");
        if (crt::chdir(directory) != 0) error(1, errno, "%s", directory);
        if (!crt::getcwd(result, current_directory_limit)) error(1, errno, "cannot get current directory");
        if (crt::chdir(saved) != 0) error(1, errno, "%s", saved);
    }
    backslashes_to_slashes(result);
    return result;
}

void run_relok(int argc, char** argv) {

    program_name = argv[0];
    if (argc != 3) {
        std::printf("Usage: relok existing-dir new-dir\n");
        std::exit(2);
    }
    source_path = argv[1];
    target_path = argv[2];
    backslashes_to_slashes(source_path);
    backslashes_to_slashes(target_path);
    refuse_wildcards(source_path);
    refuse_wildcards(target_path);
    fold_doubled_slashes(source_path);
    fold_doubled_slashes(target_path);
    strip_trailing_slashes(source_path);
    strip_trailing_slashes(target_path);
    source_parent = parent_of(source_path);
    target_parent = parent_of(target_path);
    source_name = last_component(source_path);
    if (is_dot_or_dot_dot(source_name)) error(1, 0, "cannot move from `.' or `..'");
    target_name = last_component(target_path);
    if (is_dot_or_dot_dot(target_name)) error(1, 0, "cannot move to `.' or `..'");
    if (*source_name == '\0' || *target_name == '\0') error(1, 0, "cannot move root directory");
    check_and_move();
}
