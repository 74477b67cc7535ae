// libFuzzer target: directories made through the machine, one word after
// the other, with the long-name driver loaded and then without it, each on
// the input's volume as it was; bit i of parameter 0 sends word i through
// the runtime's mkdir instead of the classic DOS service. A directory
// reported made is found as one by the services of the kind that made it
// (the runtime's are the long-name ones while the driver is loaded), and
// whatever the words, nothing is written outside the volume, into its
// reserved sectors, or into one FAT copy alone.
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "platform/c_runtime.hpp"
#include "platform/dos_services.hpp"

namespace {

fuzz::sparse_image image;
bool long_names = true;

void make(void*) {
    uint16_t through_runtime = image.param(0);
    for (size_t i = 0; i < image.words().size(); ++i) {
        const char* path = image.words()[i].c_str();
        bool by_long_name = long_names && ((through_runtime >> i) & 1);
        bool made = (through_runtime >> i) & 1 ? crt::mkdir(path) == 0 : bool(dos::make_directory(path));
        if (!made || fuzz::names_device(path)) continue;
        dos::result<uint16_t> attributes = by_long_name ? dos::long_get_attributes(path) : dos::get_attributes(path);
        if (!attributes || !(attributes.value & 0x10))
            fuzz::property_failed("%s was made, then not found as a directory (error %u, attributes %02X; %s)", path,
                                  unsigned(attributes.error), unsigned(attributes.value),
                                  long_names ? "driver loaded" : "no driver");
    }
}

void test(const uint8_t* data, size_t size) {
    if (!image.parse(data, size) || image.words().empty()) return;
    for (bool loaded : {true, false}) {
        long_names = loaded;
        if (!fuzz::boot_machine(image, "sprout", {}, loaded)) return;
        int status = fuzz::run_until_exit(make, nullptr, true);
        // The machine stops a program for a disk check rather than allocate a
        // cluster the tree already reaches.
        if (status != -1 && status != 1)
            fuzz::property_failed("making directories ended the process with %d", status);
        dos::shut_down();
        std::vector<uint32_t> changed = image.changed_sectors();
        if (image.machine().read_only && !changed.empty())
            fuzz::property_failed("sector %u of a read-only drive changed", changed.front());
        fuzz::expect_writes_in_volume(image, changed);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    test(data, size);
    // What the input took goes back: libFuzzer takes an imbalance for a leak.
    image.clear();
    return 0;
}
