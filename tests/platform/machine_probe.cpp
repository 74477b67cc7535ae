// A small program on the machine for tests that need a separate process:
// configuration errors, locking, diagnostics and the out-of-memory stops.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "filestatus/diagnostics.hpp"
#include "platform/c_runtime.hpp"
#include "platform/dos_services.hpp"
#include "platform/program_about.hpp"

const dos::program_about dos_program = {
    "machine_probe", "mkdirs PREFIX COUNT | cat PATH | ...",
    "Asks the machine what the tests of its configuration and stops need.\n", "machine_probe cat C:/FILE.TXT", true,
    2, nullptr};

int dos_main(int argc, char** argv) {
    program_name = argv[0];
    if (argc < 2) {
        std::printf("usage: machine_probe mkdirs PREFIX COUNT | cat PATH | error STATUS ERRNO TEXT |"
                    " stop library|tools | hold MILLISECONDS | write PATH TEXT\n");
        return 2;
    }
    std::string command = argv[1];
    if (command == "mkdirs" && argc == 4) {
        int failures = 0;
        for (int i = 0; i < std::atoi(argv[3]); ++i) {
            std::string name = std::string(argv[2]) + std::to_string(i);
            if (crt::mkdir(name.c_str()) != 0) {
                error(0, errno, "cannot make directory `%s'", name.c_str());
                ++failures;
            }
        }
        return failures ? 1 : 0;
    }
    if (command == "cat" && argc == 3) {
        int handle = crt::open(argv[2], crt::o_rdonly);
        if (handle < 0) error(1, errno, "%s", argv[2]);
        char buffer[100];
        for (;;) {
            dos::result<uint16_t> got = dos::read_file(uint16_t(handle), buffer, sizeof buffer);
            if (!got || got.value == 0) break;
            std::fwrite(buffer, 1, got.value, stdout);
        }
        crt::close(handle);
        return 0;
    }
    if (command == "write" && argc == 4) {
        int handle = crt::open(argv[2], crt::o_wronly | crt::o_creat | crt::o_trunc, 0777);
        if (handle < 0) error(1, errno, "cannot create `%s'", argv[2]);
        dos::write_file(uint16_t(handle), argv[3], uint16_t(std::strlen(argv[3])));
        crt::close(handle);
        return 0;
    }
    if (command == "error" && argc == 5) {
        error(std::atoi(argv[2]), std::atoi(argv[3]), "%s", argv[4]);
        std::printf("returned\n");
        return 0;
    }
    if (command == "stop" && argc == 3) {
        // Buffered output that the stop must not flush.
        static char buffer[1024];
        std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
        std::printf("buffered");
        std::fprintf(stderr, "unflushed");
        if (std::strcmp(argv[2], "library") == 0) library_out_of_memory();
        tools_out_of_memory();
    }
    if (command == "hold" && argc == 3) {
        std::printf("holding\n");
        std::fflush(stdout);
        ::usleep(useconds_t(std::atoi(argv[2])) * 1000);
        return 0;
    }
    std::fprintf(stderr, "machine_probe: bad command\n");
    return 2;
}
