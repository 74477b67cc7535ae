#include "platform/c_runtime.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "machine.hpp"

namespace crt {

namespace {
unsigned creation_mask = 0;

// The most precise number a user would expect for the fault behind a DOS error.
int number_for(dos::fault why) {
    using dos::fault;
    switch (why) {
    case fault::not_found:
    case fault::path_not_found: return e_noent;
    case fault::not_a_directory: return e_notdir;
    case fault::path_too_long: return e_nametoolong;
    case fault::exists: return e_exist;
    case fault::read_only_drive: return e_rofs;
    case fault::read_only_entry:
    case fault::access_denied: return e_acces;
    case fault::directory_full:
    case fault::disk_full: return e_nospc;
    case fault::invalid_name:
    case fault::not_supported: return e_inval;
    // As the library answers for a drive it cannot read: the machine names the drive at exit.
    case fault::invalid_drive: return e_noent;
    case fault::not_same_device: return e_xdev;
    case fault::too_many_open_files: return e_mfile;
    case fault::invalid_handle: return e_badf;
    case fault::directory_not_empty: return e_notempty;
    case fault::current_directory: return e_busy;
    case fault::no_memory: return e_nomem;
    case fault::damaged_volume:
    case fault::io_error:
    case fault::none: return e_io;
    }
    return e_io;
}

int failure() {
    errno = number_for(dos::last_fault());
    return -1;
}

bool drive_read_only(const char* path) {
    uint8_t number = dos::internal::machine().current_drive;
    if (path[0] && path[1] == ':') number = uint8_t((path[0] | 0x20) - 'a');
    dos::internal::drive* d = dos::internal::mapped_drive(number);
    return d && d->read_only;
}

// With the long-name driver loaded, names go through its services, as the
// target's library does; without it, through DOS's classic ones.
bool long_names() { return dos::internal::machine().long_names; }
}  // namespace

int open(const char* path, int flags, unsigned mode) {
    uint16_t attribute = ((mode & ~creation_mask) & s_iwrite) ? 0 : dos::attr_read_only;
    if (long_names()) {
        uint16_t action = dos::action_open;
        if (flags & o_creat) action = (flags & o_excl)    ? dos::action_create
                                      : (flags & o_trunc) ? uint16_t(dos::action_create | dos::action_truncate)
                                                          : uint16_t(dos::action_create | dos::action_open);
        dos::result<dos::opened_file> opened = dos::long_create_open(path, uint16_t(flags & 3), attribute, action);
        if (!opened) return failure();
        if ((flags & o_trunc) && opened.value.action == dos::action_taken::opened)
            dos::write_file(opened.value.handle, "", 0);
        return opened.value.handle;
    }
    if (flags & o_creat) {
        dos::result<uint16_t> attributes = dos::get_attributes(path);
        bool exists = bool(attributes);
        if (exists && (flags & o_excl)) {
            errno = e_exist;
            return -1;
        }
        if (!exists || (flags & o_trunc)) {
            dos::result<uint16_t> created = dos::create_file(path, attribute);
            if (!created) return failure();
            return created.value;
        }
    }
    dos::result<uint16_t> opened = dos::open_file(path, uint8_t(flags & 3));
    if (!opened) return failure();
    if (flags & o_trunc) {
        dos::write_file(opened.value, "", 0);
    }
    return opened.value;
}

int close(int handle) { return dos::close_file(uint16_t(handle)) ? 0 : failure(); }

int unlink(const char* path) {
    return (long_names() ? dos::long_delete_file(path) : dos::delete_file(path)) ? 0 : failure();
}

int rename(const char* old_path, const char* new_path) {
    return (long_names() ? dos::long_rename(old_path, new_path) : dos::rename_file(old_path, new_path)) ? 0
                                                                                                       : failure();
}

int access(const char* path, int mode) {
    dos::result<uint16_t> attributes = long_names() ? dos::long_get_attributes(path) : dos::get_attributes(path);
    if (!attributes) return failure();
    if ((mode & 2) && drive_read_only(path)) {
        errno = e_rofs;
        return -1;
    }
    if ((mode & 2) && (attributes.value & dos::attr_read_only)) {
        errno = e_acces;
        return -1;
    }
    return 0;
}

int chdir(const char* path) {
    return (long_names() ? dos::long_change_directory(path) : dos::change_directory(path)) ? 0 : failure();
}

char* getcwd(char* buffer, int size) {
    char directory[dos::long_path_size];
    dos::status got = long_names() ? dos::long_get_current_directory(0, directory)
                                   : dos::get_current_directory(0, directory);
    if (!got) {
        failure();
        return nullptr;
    }
    std::string text = std::string(1, char('A' + dos::current_drive())) + ":\\" + directory;
    if (size <= 0 || text.size() + 1 > size_t(size)) {
        errno = e_range;
        return nullptr;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return buffer;
}

char* fullpath(char* buffer, const char* path, int size) {
    char text[dos::long_path_size];
    dos::status got = long_names() ? dos::long_true_name(path, dos::path_form::full, text) : dos::true_name(path, text);
    if (!got) {
        failure();
        return nullptr;
    }
    if (size <= 0 || std::strlen(text) + 1 > size_t(size)) {
        errno = e_range;
        return nullptr;
    }
    std::memcpy(buffer, text, std::strlen(text) + 1);
    return buffer;
}

int mkdir(const char* path) {
    return (long_names() ? dos::long_make_directory(path) : dos::make_directory(path)) ? 0 : failure();
}

int rmdir(const char* path) {
    return (long_names() ? dos::long_remove_directory(path) : dos::remove_directory(path)) ? 0 : failure();
}

const char* getenv(const char* name) { return std::getenv(name); }

unsigned umask(unsigned mask) {
    unsigned old = creation_mask;
    creation_mask = mask & 0600;
    return old;
}

int error_number(dos::fault why) { return number_for(why); }

const char* error_text(int number) {
    switch (number) {
    case e_perm: return "Operation not permitted";
    case e_noent: return "No such file or directory";
    case e_io: return "Input/output error";
    case e_badf: return "Bad file descriptor";
    case e_nomem: return "Not enough memory";
    case e_acces: return "Permission denied";
    case e_busy: return "Device or resource busy";
    case e_exist: return "File exists";
    case e_xdev: return "Cross-device link";
    case e_nodev: return "No such device";
    case e_notdir: return "Not a directory";
    case e_inval: return "Invalid argument";
    case e_mfile: return "Too many open files";
    case e_nospc: return "No space left on device";
    case e_rofs: return "Disk is write-protected";
    case e_range: return "Result too large";
    case e_notempty: return "Directory not empty";
    case e_nametoolong: return "File name too long";
    default: return "Unknown error";
    }
}

}  // namespace crt
