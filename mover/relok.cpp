// relok existing-dir new-dir
#include "mover/mover.hpp"

int dos_main(int argc, char** argv) { run_relok(argc, argv); }
