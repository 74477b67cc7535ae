// libFuzzer target: long-name directory streams over the input's volume.
// Word 0 (and word 1, when there is one) names a directory; parameter 0 is
// a position to seek to. A stream read alone, read interleaved with another
// and re-read after a seek lists the same entries in the same order.
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "longname/long_names.hpp"

namespace {

// Enough to reach past a directory's first clusters, few enough to stay fast.
constexpr size_t listed_max = 1024;

struct listing {
    std::vector<std::string> names;
    bool complete = false;  // read up to the end
};

// Outside the run: an exit jumps over the run's frames.
fuzz::sparse_image image;
listing a, b;

void list_alone(const char* path, listing& out) {
    out.names.clear();
    out.complete = false;
    long_dir* dir = long_opendir(path);
    if (!dir) return;
    while (out.names.size() < listed_max) {
        long_dirent* entry = long_readdir(dir);
        if (!entry) {
            out.complete = true;
            break;
        }
        out.names.emplace_back(entry->name);
        if (long_telldir(dir) != int32_t(out.names.size()))
            fuzz::property_failed("tell gave %d after %zu entries of %s", long_telldir(dir), out.names.size(), path);
    }
    if (out.complete && long_telldir(dir) != int32_t(out.names.size()))
        fuzz::property_failed("a read past the end of %s moved the position", path);
    long_closedir(dir);
}

void expect_next(long_dir* dir, const listing& known, size_t at, const char* path) {
    long_dirent* entry = long_readdir(dir);
    if (at < known.names.size()) {
        if (!entry || known.names[at] != entry->name)
            fuzz::property_failed("entry %zu of %s read as %s, before as %s", at, path, entry ? entry->name : "(end)",
                                  known.names[at].c_str());
    } else if (known.complete && entry) {
        fuzz::property_failed("entry %zu of %s appeared after the end", at, path);
    }
}

void stream(void*) {
    const std::vector<std::string>& words = image.words();
    const char* first = words[0].c_str();
    const char* second = words.size() > 1 ? words[1].c_str() : first;

    if (long_closedir(nullptr) != -1 || long_telldir(nullptr) != -1 || long_readdir(nullptr) != nullptr)
        fuzz::property_failed("a null stream was taken for an open one");

    list_alone(first, a);
    list_alone(second, b);

    // Two searches at once, each in its own find area.
    long_dir* x = long_opendir(first);
    long_dir* y = long_opendir(second);
    for (size_t i = 0; i < listed_max && x && y; ++i) {
        expect_next(x, a, i, first);
        expect_next(y, b, i, second);
        if (i >= a.names.size() && i >= b.names.size()) break;
    }
    if (y) long_closedir(y);
    if (!x) return;

    // Seek: the position is what was asked, up to the end, and the next
    // entry is the one listed there.
    uint32_t position = image.param(0) % uint32_t(a.names.size() + 2);
    long_seekdir(x, position);
    size_t expected = a.complete ? std::min<size_t>(position, a.names.size()) : position;
    if (position <= a.names.size() || a.complete) {
        if (long_telldir(x) != int32_t(expected))
            fuzz::property_failed("seek to %u in %s left the position at %d", position, first, long_telldir(x));
        expect_next(x, a, expected, first);
    }
    long_rewinddir(x);
    if (long_telldir(x) != 0) fuzz::property_failed("rewind left %s at %d", first, long_telldir(x));
    expect_next(x, a, 0, first);
    if (long_closedir(x) != 0) fuzz::property_failed("close of an open stream on %s failed", first);
    // The block is back in the arena and nothing has been allocated since:
    // the stream must be known as closed.
    if (long_telldir(x) != -1 || errno != 9 || long_closedir(x) != -1)
        fuzz::property_failed("a closed stream on %s was taken for an open one", first);
}

void test(const uint8_t* data, size_t size) {
    if (!image.parse(data, size) || image.words().empty()) return;
    expansion_directory_path = "";
    fuzz::run_reader(image, stream, nullptr, "the streams");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    test(data, size);
    // What the input took goes back: libFuzzer takes an imbalance for a leak.
    image.clear();
    std::vector<std::string>().swap(a.names);
    std::vector<std::string>().swap(b.names);
    return 0;
}
