// The target's C runtime calls that the programs use, over the DOS services.
// errno gets the target library's numbers, and error texts come from a table
// of our own so that every number the system uses reads right. With the
// long-name driver loaded, names and paths go through its services.
#pragma once
#include <cstdint>

namespace dos {
enum class fault : uint8_t;
}

namespace crt {

// Open flags and error numbers of the target's C library.
constexpr int o_rdonly = 0x0000, o_wronly = 0x0001, o_rdwr = 0x0002;
constexpr int o_creat = 0x0100, o_trunc = 0x0200, o_excl = 0x0400;
constexpr unsigned s_iwrite = 0200;

constexpr int e_perm = 1, e_noent = 2, e_io = 5, e_badf = 9, e_nomem = 12, e_acces = 13, e_busy = 16,
              e_exist = 17, e_xdev = 18, e_nodev = 19, e_notdir = 20, e_inval = 22, e_mfile = 24,
              e_nospc = 28, e_rofs = 30, e_range = 34, e_notempty = 39, e_nametoolong = 78;

int open(const char* path, int flags, unsigned mode = 0);
int close(int handle);
int unlink(const char* path);
int rename(const char* old_path, const char* new_path);
// mode: 0 exists, 2 may be written, 4 may be read, 6 both.
int access(const char* path, int mode);
int chdir(const char* path);
// "C:\DIR" of the current drive (in its long form with the driver loaded);
// null with errno 34 when it does not fit.
char* getcwd(char* buffer, int size);
// The full form "C:\\DIR\\NAME" of a path, whether or not it exists (long
// components kept whole with the driver loaded); null with errno 22 for a
// name DOS refuses, 78 for a path past DOS's limit, 34 when the buffer is too
// small.
char* fullpath(char* buffer, const char* path, int size);
int mkdir(const char* path);
int rmdir(const char* path);
const char* getenv(const char* name);
// Only the owner's read and write bits (600) can be masked; starts at 0.
unsigned umask(unsigned mask);
const char* error_text(int number);
// The number the runtime sets for a DOS service that failed with this fault.
int error_number(dos::fault why);

}  // namespace crt
