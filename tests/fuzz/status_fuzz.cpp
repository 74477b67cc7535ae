// libFuzzer target: a small image and a path, through the whole status
// question. Input: one length byte, that many path bytes, then the image.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "filestatus/status_core.hpp"
#include "platform/test_interface.hpp"

namespace {
std::string image_path() {
    static std::string path = "/tmp/status_fuzz_" + std::to_string(::getpid()) + ".img";
    return path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    size_t path_length = data[0];
    if (size < 1 + path_length) return 0;
    std::string path(reinterpret_cast<const char*>(data + 1), path_length);
    path = path.c_str();  // up to the first NUL
    FILE* out = std::fopen(image_path().c_str(), "wb");
    if (!out) return 0;
    std::fwrite(data + 1 + path_length, 1, size - 1 - path_length, out);
    std::fclose(out);

    dos::machine_config config;
    config.drives[2] = dos::drive_config{image_path()};
    config.memory_bytes = 200 * 1024;
    if (!dos::boot(config).empty()) return 0;
    for (drive_info*& d : drive_table) d = nullptr;
    dos_version_word = 0;
    file_status* record = path_status_record(path.c_str());
    if (record) {
        // Touch every extent the record claims to hold.
        volatile uint32_t sum = 0;
        for (unsigned i = 0; i < record->extent_count; ++i) sum = sum + extent_at(*record, i).first_sector;
        dos_block_free(record);
    }
    dos::shut_down();
    return 0;
}
