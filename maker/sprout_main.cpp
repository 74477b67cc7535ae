#include "maker/sprout.hpp"

int dos_main(int argc, char** argv) { run_sprout(argc, argv); }
