// relok existing-dir new-dir
#include "mover/mover.hpp"
#include "platform/program_about.hpp"

const dos::program_about dos_program = {
    "relok",
    "existing-dir new-dir",
    "Moves a directory, with everything below it, to a new name under a new parent\n"
    "on the same drive, by editing the directory entries on the disk image. Every\n"
    "unsafe move is refused before anything is written; a power cut leaves the\n"
    "directory reachable by its old path or its new one.\n",
    "relok --image disk.img 'C:\\WORK\\OLD' 'C:\\ARCHIVE\\NEW'",
    true,
    2,
    nullptr,
};

int dos_main(int argc, char** argv) { run_relok(argc, argv); }
