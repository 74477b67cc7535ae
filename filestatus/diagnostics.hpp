// Diagnostics: every reported failure is one line on standard error, and two
// fixed stops end the process when the library runs out of DOS memory.
#pragma once

// Argument zero exactly as the program received it; set first thing in main.
extern const char* program_name;

// "program: message[: error text]\n" on standard error, flushed; exits with
// `status` through the normal exit unless it is 0.
void error(int status, int error_number, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Fixed text to handle 1 and exit code 32, without flushing any stream.
[[noreturn]] void library_out_of_memory();
[[noreturn]] void tools_out_of_memory();
