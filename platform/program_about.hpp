// What a program tells about itself when asked for help, before any drive
// is mapped. Every program on the machine defines `dos_program`.
#pragma once

namespace dos {

// A GNU-style spelling the host takes for one of the program's own long
// options: "--parents" for "+path"; "--from=X" becomes "+from=X".
struct long_spelling {
    const char* host;  // "--parents"
    const char* own;   // "+path"
};

struct program_about {
    const char* name;     // "relok"
    const char* usage;    // its own usage line, as the program prints it
    const char* summary;  // what it does: lines of at most 76 characters, each ending in '\n'
    const char* example;  // one command line
    // false: it never writes a drive, so every image is opened for reading
    // under a shared lock and runs of it share an image.
    bool writes;
    // Its usage errors' exit status, for an unknown "--word" as well.
    int usage_status;
    // Ends with {nullptr, nullptr}; null when it has no long options.
    const long_spelling* spellings;
};

}  // namespace dos

extern const dos::program_about dos_program;
