#include "platform/program_about.hpp"

const dos::long_spelling dosstat_spellings[] = {
    {"--json", "+json"}, {"--list", "+list"},   {"--glob", "+glob"},   {"--from", "+from"},
    {"--attributes", "+attributes"}, {"--flags", "+flags"}, {nullptr, nullptr},
};

const dos::program_about dos_program = {
    "dosstat",
    "[+json] {PATH... | +from=FILE | +glob [+attributes=HEX] [+flags=HEX] WORD... | +list DIR...}",
    "Prints what the file-status library answers for each path, one line a path:\n"
    "its identity, Unix mode, times, size and disk extents, read from the boot\n"
    "sector, FAT and directory sectors of the image itself. +json prints one JSON\n"
    "object a line instead. +from=FILE takes the paths one a line from a file of\n"
    "the host, of the image when FILE has a drive letter (C:/LIST.TXT), or from\n"
    "standard input for -.\n",
    "dosstat --image disk.img +json 'C:\\WORK\\OLD'",
    false,
    1,
    dosstat_spellings,
};
