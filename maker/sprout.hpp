// sprout [-p] [+path] dir...
#pragma once

[[noreturn]] void show_usage();
void backslashes_to_slashes(char* path);
// Drops "/" from the end, never the first character.
void trim_trailing_slashes(char* path);
// 0 when the directory and every parent exist as directories at the end;
// 1 after a diagnostic. The path is cut at separators while it works.
int make_directory_path(char* path);
[[noreturn]] void run_sprout(int argc, char** argv);
