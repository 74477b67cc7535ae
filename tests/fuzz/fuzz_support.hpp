// What every fuzz target does around the code under test: boot a machine
// on the model's file, forget the library's state of the last input, catch
// the process's end, and judge what was written.
#pragma once
#include <cstdint>
#include <vector>

#include "platform/test_interface.hpp"
#include "sparse_image.hpp"
#include "volume_reader.hpp"

namespace fuzz {

// Maps the model's file as drive C: of a machine with a fixed clock, the
// long-name driver loaded or not; false when the machine refuses the file
// (the input then says nothing).
bool boot_machine(sparse_image& image, const char* program, const dos::fault_plan& faults = {},
                  bool long_names = true);

// The status library keeps its drive records in DOS memory between
// questions; the machine that held them is gone.
void reset_library();

// Runs `body`; -1 when it returns, else the status it ended the process
// with through exit or _exit (the link wraps both). The jump back skips the
// frames between: when the machine may stop the program from deep inside
// its own services, whose locals hold host memory, the run's host blocks are
// kept out of leak detection.
int run_until_exit(void (*body)(void*), void* context, bool machine_may_stop = false);

[[noreturn]] void property_failed(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Nothing of the file changed.
void expect_unchanged(const sparse_image& image);
// A reader's whole run on a parsed image: boot, `body`, shut down; the only
// end it may choose is the library's out-of-memory stop, and nothing of the
// file may change. `what` names the reader in a failed property.
void run_reader(sparse_image& image, void (*body)(void*), void* context, const char* what, bool long_names = true);
// Every change lies inside the volume and past its reserved sectors (but
// FAT32's free count and hint), and bytes that all FAT copies agreed on
// still agree (when the file holds the whole volume, so that no copy's
// write can fail; on FAT32 only with mirroring on); then the FAT32 checks.
void expect_writes_in_volume(const sparse_image& image, const std::vector<uint32_t>& changed);
// On FAT32: FAT entries 0 and 1 and every entry's top 4 bits as they were;
// with mirroring off, the FATs not in use untouched; only the count and the
// hint of FSInfo written. When every write went out (`writes_done`): a
// free count that was true before is true now, and an unknown one stays
// unknown.
// The FSInfo sector the volume driver keeps up to date: inside the reserved
// sectors, not the boot sector, its three signatures in place before the run.
bool kept_fsinfo(const volume_view& v, sector_source& before);
void expect_fat32_kept(const sparse_image& image, const std::vector<uint32_t>& changed, bool writes_done);

// The 8-byte name field of each component, as the volume driver cuts it,
// names a device.
bool names_device(const char* path);

}  // namespace fuzz
