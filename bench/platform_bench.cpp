// The machine's hot paths: a find-first/next walk over a large directory and
// sequential 32-byte reads of a file, on a FAT16 fixture image.
#include <benchmark/benchmark.h>

#include <string>

#include "fixture_image.hpp"
#include "platform/c_runtime.hpp"
#include "platform/dos_services.hpp"
#include "platform/test_interface.hpp"
#include "temp_dir.hpp"

namespace {

struct bench_image {
    temp_dir dir;
    std::string path = dir.path("bench.img");
    bench_image() {
        fixture::volume_image volume(fixture::disk_fat16(65536));
        uint16_t big = volume.add_directory(0, "BIG");
        for (int i = 0; i < 4000; ++i) volume.add_file(big, "F" + std::to_string(i) + ".DAT", "");
        volume.add_file(0, "MEGA.BIN", std::string(1 << 20, 'm'));
        volume.write_to(path);
        dos::machine_config config;
        config.drives[2] = dos::drive_config{path};
        std::string problem = dos::boot(config);
        if (!problem.empty()) std::abort();
    }
    ~bench_image() { dos::shut_down(); }
};

bench_image& image() {
    static bench_image instance;
    return instance;
}

void find_walk_4000_entries(benchmark::State& state) {
    image();
    dos::find_area area;
    dos::set_transfer_area(&area);
    size_t found = 0;
    dos::reset_counters();
    for (auto _ : state) {
        for (dos::status s = dos::find_first("C:/BIG/*.*", 0x16); s; s = dos::find_next()) ++found;
    }
    state.counters["entries_per_walk"] = double(found) / double(state.iterations());
    state.counters["image_sectors_read_per_walk"] =
        double(dos::counters(2).image_sectors_read) / double(state.iterations());
}
BENCHMARK(find_walk_4000_entries)->Unit(benchmark::kMillisecond);

void read_1mib_in_32_byte_reads(benchmark::State& state) {
    image();
    char buffer[32];
    size_t bytes = 0;
    dos::reset_counters();
    for (auto _ : state) {
        int handle = crt::open("C:/MEGA.BIN", crt::o_rdonly);
        for (;;) {
            dos::result<uint16_t> got = dos::read_file(uint16_t(handle), buffer, sizeof buffer);
            if (!got || got.value == 0) break;
            bytes += got.value;
        }
        crt::close(handle);
    }
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["image_sectors_read_per_pass"] =
        double(dos::counters(2).image_sectors_read) / double(state.iterations());
}
BENCHMARK(read_1mib_in_32_byte_reads)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
