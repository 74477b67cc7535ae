// The start-up code of every program: the machine boots from its drive map
// before the program's own main runs.
#include <cstdio>
#include <cstring>
#include <string>

#include "test_interface.hpp"

int dos_main(int argc, char** argv);

namespace {
// A DOS program counts its words and their characters in 16 bits; the host
// can hand it more, which is refused before anything is touched.
// The parser's 16-bit index must reach one past the last word.
constexpr int most_words = 32766;
constexpr size_t longest_word = 65535;

std::string words_refused(int argc, char** argv) {
    const char* program = argc > 0 ? argv[0] : "";
    if (argc - 1 > most_words)
        return std::string(program) + ": too many arguments (" + std::to_string(argc - 1) + "; at most " +
               std::to_string(most_words) + ")";
    for (int i = 1; i < argc; ++i) {
        size_t length = std::strlen(argv[i]);
        if (length > longest_word)
            return std::string(program) + ": argument " + std::to_string(i) + " is too long (" +
                   std::to_string(length) + " characters; at most " + std::to_string(longest_word) + ")";
    }
    return "";
}
}  // namespace

int main(int argc, char** argv) {
    if (std::string problem = words_refused(argc, argv); !problem.empty()) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        return 1;
    }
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
