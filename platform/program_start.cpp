// The start-up code of every program: the machine boots from its drive map
// before the program's own main runs.
#include <cstdio>
#include <string>

#include "test_interface.hpp"

int dos_main(int argc, char** argv);

int main(int argc, char** argv) {
    dos::machine_config config;
    std::string problem = dos::configure_from_environment(config);
    config.program = argc > 0 ? argv[0] : "";
    if (problem.empty()) problem = dos::boot(config);
    if (!problem.empty()) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        return 1;
    }
    return dos_main(argc, argv);
}
