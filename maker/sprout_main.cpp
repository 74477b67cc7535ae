#include "maker/sprout.hpp"
#include "platform/program_about.hpp"

const dos::long_spelling sprout_spellings[] = {{"--parents", "+path"}, {"--path", "+path"}, {nullptr, nullptr}};

const dos::program_about dos_program = {
    "sprout",
    "[-p] [+path] dir...",
    "Makes each directory named, in order; with -p (or +path) also every missing\n"
    "parent, and a directory that is already there is no error. Each failure is\n"
    "reported and the next name is still made.\n",
    "sprout --image disk.img -p 'C:\\ARCHIVE\\2026\\DECEMBER'",
    true,
    1,
    sprout_spellings,
};

int dos_main(int argc, char** argv) { run_sprout(argc, argv); }
