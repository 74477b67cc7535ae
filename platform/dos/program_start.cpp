// The start-up code of every program: the machine boots from its drive map
// before the program's own main runs.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

#include "platform/code_page.hpp"
#include "platform/program_about.hpp"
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

// The words that say how the host runs the program, and the problem with
// them that ends it before a drive is mapped.
struct host_words {
    dos::host_options options;
    bool help = false, version = false;
    std::string problem;
    std::string unknown;  // a "--word" that is neither the host's nor the program's
};

// "--name VALUE" or "--name=VALUE" at argv[i]: the value, advancing i.
bool take_value(int argc, char** argv, int& i, const char* name, std::string& value, std::string& problem) {
    size_t length = std::strlen(name);
    const char* word = argv[i];
    if (std::strncmp(word, name, length) != 0) return false;
    if (word[length] == '=') {
        value = word + length + 1;
    } else if (word[length] != '\0') {
        return false;
    } else if (i + 1 < argc) {
        value = argv[++i];
    } else {
        problem = std::string(name) + " needs a value";
        return true;
    }
    if (value.empty()) problem = std::string(name) + " needs a value";
    return true;
}

// The program's own "+" form of a GNU spelling ("--from=X" is "+from=X"),
// or "" when the word is none of its spellings.
std::string own_form(const char* word) {
    const dos::long_spelling* spelling = dos_program.spellings;
    for (; spelling && spelling->host; ++spelling) {
        size_t length = std::strlen(spelling->host);
        if (std::strncmp(word, spelling->host, length) == 0 && (word[length] == '\0' || word[length] == '='))
            return spelling->own + std::string(word + length);
    }
    return "";
}

// Holds the words made here for as long as the program runs; the words'
// conversion to the code page writes them in place.
char* kept_word(const std::string& word) {
    static std::deque<std::string> words;
    return words.emplace_back(word).data();
}

// A second image for a drive on the command line.
std::string mapped_twice(const dos::host_options& options, size_t drive, const std::string& source,
                         const std::string& image) {
    if (!options.drives[drive]) return "";
    return source + ": " + image + ": drive " + char('A' + drive) + ": is already mapped by " +
           options.drives[drive]->source;
}

// Takes the host's words out of argv wherever they stand before a "--",
// turns the GNU spellings of the program's long options into its own, and
// closes the gaps: the program sees only its own words, in their order.
host_words take_host_words(int& argc, char** argv) {
    host_words taken;
    std::string directories;  // of every --cwd, in order
    bool any_directory = false;
    int kept = 1, i = 1;
    for (; i < argc && taken.problem.empty() && taken.unknown.empty(); ++i) {
        std::string value;
        if (std::strcmp(argv[i], "--") == 0) {
            break;
        } else if (std::strcmp(argv[i], "--help") == 0) {
            taken.help = true;
        } else if (std::strcmp(argv[i], "--version") == 0) {
            taken.version = true;
        } else if (take_value(argc, argv, i, "--image", value, taken.problem)) {
            if (!taken.problem.empty()) break;
            taken.problem = mapped_twice(taken.options, 2, "--image", value);
            dos::drive_config drive;
            drive.source = "--image";
            drive.image = value;
            if (taken.problem.empty()) taken.options.drives[2] = drive;
        } else if (take_value(argc, argv, i, "--drive", value, taken.problem)) {
            if (!taken.problem.empty()) break;
            char letter = value.size() >= 3 ? char(std::toupper(static_cast<unsigned char>(value[0]))) : 0;
            if (letter < 'A' || letter > 'Z' || value[1] != ':' || value[2] != '=') {
                taken.problem = "--drive " + value + ": not of the form X:=IMAGE[,option...]";
                break;
            }
            dos::drive_config drive;
            std::string source = std::string("--drive ") + letter;
            taken.problem = dos::parse_drive_value(source, value.substr(3), drive);
            if (taken.problem.empty())
                taken.problem = mapped_twice(taken.options, size_t(letter - 'A'), source, drive.image);
            if (taken.problem.empty()) taken.options.drives[size_t(letter - 'A')] = drive;
        } else if (take_value(argc, argv, i, "--cwd", value, taken.problem)) {
            // Each --cwd adds its drives; a drive named twice is refused with the list.
            directories += (any_directory ? ";" : "") + value;
            any_directory = true;
        } else if (std::string own = own_form(argv[i]); !own.empty()) {
            argv[kept++] = kept_word(own);
        } else if (argv[i][0] == '-' && argv[i][1] == '-') {
            taken.unknown = argv[i];
        } else {
            argv[kept++] = argv[i];
        }
    }
    if (any_directory) taken.options.current_directories = directories;
    for (; i < argc; ++i) argv[kept++] = argv[i];
    argv[kept] = nullptr;
    argc = kept;
    return taken;
}

void print_help() {
    const dos::program_about& about = dos_program;
    // The GNU spellings, wrapped as the lines above are.
    std::string spellings, line = "The program's long options are taken in GNU spellings too:";
    for (const dos::long_spelling* spelling = about.spellings; spelling && spelling->host; ++spelling) {
        std::string item = std::string(" ") + spelling->host + " for " + spelling->own +
                           (spelling[1].host ? "," : ".");
        if (line.size() + item.size() > 78) {
            spellings += line + "\n";
            line = " ";
        }
        line += item;
    }
    if (about.spellings && about.spellings->host) spellings += line + "\n";
    std::printf(
        "Usage: %s [HOST-OPTION]... %s\n"
        "%s"
        "\n"
        "It runs on an emulated MS-DOS machine whose drives are FAT12, FAT16 and\n"
        "FAT32 image files; its own command line, as DOS sees it, is\n"
        "  %s %s\n"
        "\n"
        "Host options (anywhere before a --, which ends them):\n"
        "  --image IMAGE              drive C: is the image file IMAGE\n"
        "  --drive X:=IMAGE[,OPT]...  drive X: is IMAGE (repeatable); OPT is partition=N,\n"
        "                             offset=BYTES, removable, remote or readonly; ,, is a\n"
        "                             comma in IMAGE\n"
        "  --cwd 'D:\\DIR'             the current drive and directory\n"
        "  --help                     this text; no drive is mapped\n"
        "  --version                  the program's name and version\n"
        "%s"
        "\n"
        "Environment (a host option wins over the variable of its drive; a drive or\n"
        "option given twice in one of them is refused):\n"
        "  DOS_DRIVE_A..DOS_DRIVE_Z   IMAGE[,OPT]...: the image file of each drive\n"
        "  DOS_CWD                    D:\\DIR[;E:\\DIR]...: current drive and directories\n"
        "  DOS_VERSION                the DOS version reported (7.10); FAT32 from 7.10\n"
        "  DOS_MEMORY                 conventional memory for DOS blocks, 32K to 1000K (600K)\n"
        "  DOS_LFN                    0 unloads the long-name driver (1)\n"
        "  DOS_CODEPAGE               437 or 850: the code page programs see (437)\n"
        "  DOS_SYNC                   0 never syncs the images: scratch images only (1)\n"
        "  DOS_TZ                     POSIX TZ rule of DOS's clock, e.g. MST7 (the host's zone)\n"
        "  DOS_STATS                  1 prints sector and service counters at exit\n"
        "An image that may not be written is mapped read-only, as a write-protected disk.\n"
        "\n"
        "Example: %s\n"
        "See %s(1) and dosdirtools(7).\n",
        about.name, about.usage, about.summary, about.name, about.usage, spellings.c_str(), about.example,
        about.name);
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
    std::string converted;
    for (int i = 0; i < argc; ++i) {
        std::string_view word(argv[i]);
        if (dos::code_page::is_ascii(word)) continue;
        char32_t missing = 0;
        if (!dos::code_page::from_utf8(word, page, converted, missing)) {
            char code[16];
            std::snprintf(code, sizeof code, "U+%04X", unsigned(missing));
            return "argument " + std::to_string(i) + " holds " + code +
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
    const char* program = argc > 0 ? argv[0] : dos_program.name;
    host_words host = take_host_words(argc, argv);
    if (!host.problem.empty()) {
        std::fprintf(stderr, "%s: %s\nSee %s --help.\n", program, host.problem.c_str(), program);
        return 1;
    }
    if (!host.unknown.empty()) {
        std::fprintf(stderr, "%s: unknown option `%s'; see %s --help\n", program, host.unknown.c_str(), program);
        return dos_program.usage_status;
    }
    if (host.help || host.version) {
        if (host.help)
            print_help();
        else
            std::printf("%s (dosdirtools) %s\n", dos_program.name, DOS_PROJECT_VERSION);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    dos::machine_config config;
    std::string problem = dos::configure_from_environment(config, host.options);
    if (problem == dos::no_drive_mapped)
        problem += std::string("\nMap an image with --image IMAGE or DOS_DRIVE_C=IMAGE; see ") + program + " --help.";
    config.program = program;
    config.holds_interruptions = dos_program.writes;
    // A program that never writes takes the shared lock: its runs read one
    // image side by side and wait only for a writer.
    if (!dos_program.writes)
        for (auto& drive : config.drives)
            if (drive) drive->read_only = true;
    if (problem.empty()) problem = words_converted(argc, argv, config.code_page);
    if (problem.empty()) problem = dos::boot(config);
    if (!problem.empty()) {
        std::fprintf(stderr, "%s: %s\n", program, problem.c_str());
        return 1;
    }
    convert_streams(config.code_page);
    return dos_main(argc, argv);
}
