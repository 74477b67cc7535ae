#include "filestatus/diagnostics.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/c_runtime.hpp"
#include "platform/dos_services.hpp"

const char* program_name = "";

void error(int status, int error_number, const char* format, ...) {
    std::fprintf(stderr, "%s: ", program_name);
    va_list values;
    va_start(values, format);
    std::vfprintf(stderr, format, values);
    va_end(values);
    if (error_number != 0) std::fprintf(stderr, ": %s", crt::error_text(error_number));
    std::fputc('\n', stderr);
    std::fflush(stderr);
    if (status != 0) std::exit(status);
}

namespace {
[[noreturn]] void out_of_memory_stop(const char* text, uint16_t length) {
    dos::write_file(1, text, length);
    dos::terminate(32);
}
}  // namespace

void library_out_of_memory() {
    static const char text[] = "\r\nINODA: Out of memory, exiting.\r\n";
    static_assert(sizeof text - 1 == 34);
    out_of_memory_stop(text, sizeof text - 1);
}

void tools_out_of_memory() {
    static const char text[] = "\r\nOut of memory, exiting.\r\n";
    static_assert(sizeof text - 1 == 27);
    out_of_memory_stop(text, sizeof text - 1);
}
