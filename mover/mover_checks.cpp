// The checks against the file system that prove a move safe before the disk
// is touched: the source is a directory, both parents may be written, the
// target is free, and the target's parent is on the source's drive and not
// inside the source.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "filestatus/diagnostics.hpp"
#include "mover/mover.hpp"
#include "platform/c_runtime.hpp"

file_status* source_status;
char* source_parent_abs;
char* target_parent_abs;

namespace {
file_status scratch_status;

void check_prefix(const char* prefix) {
    if (path_status(prefix, &scratch_status) != 0) error(1, errno, "%s", prefix);
    if (scratch_status.device != source_status->device) error(1, 0, "cannot cross file systems");
    if (record_cluster(scratch_status) == record_cluster(*source_status))
        error(1, 0, "`%s' is an ancestor of `%s'", source_path, target_path);
}
}  // namespace

void check_and_move() {
    source_status = path_status_record(source_path);
    if (!source_status) error(1, errno, "%s", source_path);
    if ((source_status->mode & mode_type_mask) != mode_directory) error(1, 0, "`%s' is not a directory", source_path);
    if (crt::access(source_parent, 2) != 0) error(1, errno, "cannot read from `%s'", source_parent);
    if (crt::access(target_parent, 2) != 0) error(1, errno, "cannot write to `%s'", target_parent);
    if (path_status(target_path, &scratch_status) == 0) error(1, 0, "target `%s' exists", target_path);
    source_parent_abs = absolute_dir(source_parent);
    target_parent_abs = absolute_dir(target_parent);

    // Every prefix of the target's parent, from the bare drive on: none may
    // be the source, or the move would cut the source off from the tree.
    char* p = target_parent_abs;
    while (*p != '\0') {
        char* slash = std::strchr(p, '/');
        if (slash) {
            *slash = '\0';
            check_prefix(target_parent_abs);
            *slash = '/';
            p = slash + 1;
        } else {
            check_prefix(target_parent_abs);
            p += std::strlen(p);
        }
    }
    relocate_directory();
    std::exit(0);
}
