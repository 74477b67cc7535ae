// libFuzzer target: every word of the input as a path, through both status
// questions, on the input's volume. The library only reads: the file must
// come out as it went in.
#include <cstdint>
#include <cstdio>

#include "filestatus/status_core.hpp"
#include "fuzz_support.hpp"

namespace {

void ask(void* context) {
    const auto& image = *static_cast<const fuzz::sparse_image*>(context);
    for (const std::string& word : image.words()) {
        if (file_status* record = path_status_record(word.c_str())) {
            // Every extent the record claims to hold must lie in its block.
            volatile uint32_t sum = 0;
            for (unsigned i = 0; i < record->extent_count; ++i) sum = sum + extent_at(*record, i).first_sector;
            dos_block_free(record);
        }
        file_status status;
        if (path_status(word.c_str(), &status) == 0 && status.extent_count != 1)
            fuzz::property_failed("path_status gave %u extents for %s", unsigned(status.extent_count), word.c_str());
    }
}

fuzz::sparse_image image;

void test(const uint8_t* data, size_t size) {
    if (!image.parse(data, size) || image.words().empty()) return;
    fuzz::run_reader(image, ask, &image, "the status library");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    test(data, size);
    // What the input took goes back: libFuzzer takes an imbalance for a leak.
    image.clear();
    return 0;
}
