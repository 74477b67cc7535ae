// libFuzzer target: directories made through the machine, one word after
// the other; bit i of parameter 0 sends word i through the runtime's mkdir
// instead of the DOS service. A directory reported made is found as one,
// and whatever the words, nothing is written outside the volume, into its
// reserved sectors, or into one FAT copy alone.
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "platform/c_runtime.hpp"
#include "platform/dos_services.hpp"

namespace {

void make(void* context) {
    const auto& image = *static_cast<const fuzz::sparse_image*>(context);
    uint16_t through_runtime = image.param(0);
    for (size_t i = 0; i < image.words().size(); ++i) {
        const char* path = image.words()[i].c_str();
        bool made = (through_runtime >> i) & 1 ? crt::mkdir(path) == 0 : bool(dos::make_directory(path));
        if (!made || fuzz::names_device(path)) continue;
        dos::result<uint16_t> attributes = dos::get_attributes(path);
        if (!attributes || !(attributes.value & 0x10))
            fuzz::property_failed("%s was made, then not found as a directory (error %u, attributes %02X)", path,
                                  unsigned(attributes.error), unsigned(attributes.value));
    }
}

fuzz::sparse_image image;

void test(const uint8_t* data, size_t size) {
    if (!image.parse(data, size) || image.words().empty()) return;
    if (!fuzz::boot_machine(image, "sprout")) return;
    int status = fuzz::run_until_exit(make, &image, true);
    // The machine stops a program for a disk check rather than allocate a
    // cluster the tree already reaches.
    if (status != -1 && status != 1) fuzz::property_failed("making directories ended the process with %d", status);
    dos::shut_down();
    std::vector<uint32_t> changed = image.changed_sectors();
    if (image.machine().read_only && !changed.empty())
        fuzz::property_failed("sector %u of a read-only drive changed", changed.front());
    fuzz::expect_writes_in_volume(image, changed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    test(data, size);
    // What the input took goes back: libFuzzer takes an imbalance for a leak.
    image.clear();
    return 0;
}
