// libFuzzer target: argument expansion over the input's volume, with the
// long-name driver loaded and then without it. The words are the command
// line; parameter 0 the matcher flags and mode mask, parameter 1 the
// attributes, parameter 2 bit 0 asks for no statuses.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "longname/argument_expansion.hpp"
#include "longname/pattern_match.hpp"
#include "platform/dos_services.hpp"

namespace {

// A word is matched as the expansion sees it: cut to 128 characters, or to
// a long path's 260 with the driver loaded, and without MATCH_ESCAPE with
// its backslashes as slashes and no doubled slash.
bool is_literal(const std::string& word, uint16_t flags, bool long_names) {
    size_t limit = long_names ? dos::long_path_size - 1 : 128;
    std::string text = word.substr(0, std::min<size_t>(word.find('\0'), limit));
    if (!(flags & MATCH_ESCAPE)) {
        std::string folded;
        for (char c : text) {
            if (c == '\\') c = '/';
            if (c == '/' && !folded.empty() && folded.back() == '/') continue;
            folded += c;
        }
        text = folded;
    }
    return !has_wildcard(text.c_str(), flags);
}

// Outside the run: an exit jumps over the run's frames.
fuzz::sparse_image image;
std::vector<std::string> copies;
std::vector<char*> words;
bool long_names = true;

void expand(void*) {
    uint16_t flags = image.param(0), attributes = image.param(1);
    bool with_status = !(image.param(2) & 1);

    int16_t argc = int16_t(words.size());
    char** argv = words.data();
    entry_status** statuses = nullptr;
    if (expand_arguments(nullptr, &argv, nullptr, flags, attributes) != -1 ||
        expand_arguments(&argc, nullptr, nullptr, flags, attributes) != -1)
        fuzz::property_failed("expansion took a null argument");
    size_t literal = 0;
    for (const std::string& w : image.words()) literal += is_literal(w, flags, long_names) ? 1 : 0;
    if (expand_arguments(&argc, &argv, with_status ? &statuses : nullptr, flags, attributes) != 0)
        fuzz::property_failed("expansion refused a command line");
    // A word without a wildcard stays, whatever the disk holds.
    if (argc < 0 || size_t(argc) < literal)
        fuzz::property_failed("%d results for %zu words without wildcards (%s)", argc, literal,
                              long_names ? "driver loaded" : "no driver");
    volatile size_t sum = 0;
    for (int16_t i = 0; i < argc; ++i) {
        sum = sum + std::strlen(argv[i]);
        if (with_status) sum = sum + statuses[i]->mode + statuses[i]->name[13];
    }
    free_expansion(&argc, &argv, with_status ? &statuses : nullptr);
}

void test(const uint8_t* data, size_t size) {
    if (!image.parse(data, size) || image.words().empty()) return;
    for (bool loaded : {true, false}) {
        long_names = loaded;
        copies = image.words();
        words.clear();
        for (std::string& w : copies) words.push_back(w.data());
        expansion_directory_path = "";
        fuzz::run_reader(image, expand, nullptr, loaded ? "the expansion (driver loaded)" : "the expansion (no driver)",
                         loaded);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    test(data, size);
    // What the input took goes back: libFuzzer takes an imbalance for a leak.
    image.clear();
    std::vector<std::string>().swap(copies);
    std::vector<char*>().swap(words);
    return 0;
}
