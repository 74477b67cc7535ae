// The start-up code of every program: the machine boots from its drive map
// before the program's own main runs.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/code_page.hpp"
#include "platform/test_interface.hpp"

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

// The program speaks its code page; the host's terminal, UTF-8. Every word
// is converted before the program sees it, and everything the program
// writes to the C streams on the way out.
uint16_t stream_page = dos::code_page::us;

ssize_t write_converted(void* cookie, const char* bytes, size_t size) {
    int fd = int(reinterpret_cast<intptr_t>(cookie));
    std::string_view view(bytes, size);
    std::string text;
    if (!dos::code_page::is_ascii(view)) {
        dos::code_page::to_utf8(view, stream_page, text);
        view = text;
    }
    const char* p = view.data();
    size_t left = view.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n <= 0) return -1;
        p += n;
        left -= size_t(n);
    }
    return ssize_t(size);
}

FILE* converting_stream(int fd, int buffering) {
    cookie_io_functions_t io{};
    io.write = write_converted;
    FILE* f = fopencookie(reinterpret_cast<void*>(intptr_t(fd)), "w", io);
    if (f) setvbuf(f, nullptr, buffering, BUFSIZ);
    return f;
}

void convert_streams(uint16_t page) {
    stream_page = page;
    std::fflush(stdout);
    std::fflush(stderr);
    if (FILE* out = converting_stream(1, isatty(1) ? _IOLBF : _IOFBF)) stdout = out;
    if (FILE* err = converting_stream(2, _IONBF)) stderr = err;
}

// In place: a code-page form is never longer than its UTF-8.
std::string words_converted(int argc, char** argv, uint16_t page) {
    const char* program = argc > 0 ? argv[0] : "";
    std::string converted;
    for (int i = 0; i < argc; ++i) {
        std::string_view word(argv[i]);
        if (dos::code_page::is_ascii(word)) continue;
        char32_t missing = 0;
        if (!dos::code_page::from_utf8(word, page, converted, missing)) {
            char code[16];
            std::snprintf(code, sizeof code, "U+%04X", unsigned(missing));
            return std::string(program) + ": argument " + std::to_string(i) + " holds " + code +
                   ", a character code page " + std::to_string(page) + " does not have";
        }
        std::memcpy(argv[i], converted.c_str(), converted.size() + 1);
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
    if (problem.empty()) problem = words_converted(argc, argv, config.code_page);
    if (problem.empty()) problem = dos::boot(config);
    if (!problem.empty()) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        return 1;
    }
    convert_streams(config.code_page);
    return dos_main(argc, argv);
}
