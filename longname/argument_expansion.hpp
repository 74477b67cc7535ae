// Wildcard expansion of a program's arguments.
#pragma once
#include <cstdint>

#include "longname/long_names.hpp"

// Replaces the words at *argv_ptr by the paths they match (a word without
// wildcards stays as it is); with status_ptr, a parallel vector of statuses.
// 0, or -1 when argc_ptr or argv_ptr is null.
int expand_arguments(int16_t* argc_ptr, char*** argv_ptr, entry_status*** status_ptr, uint16_t flags,
                     uint16_t attributes);
// One word expanded as expand_arguments expands it, each result handed to
// `each` with its status as it is found, in the same order: nothing is kept
// from one result to the next, so a tree of any size costs the memory of its
// deepest path. `each` must not start another expansion.
void expand_each(const char* word, uint16_t flags, uint16_t attributes,
                 void (*each)(const char* path, const entry_status& status, void* context), void* context);
// Gives back every block of an expansion's results.
void free_expansion(int16_t* argc_ptr, char*** argv_ptr, entry_status*** status_ptr);
// When set, called with errno in place for each directory that the
// expansion cannot open or read to its end; the expansion goes on with the
// next entry either way.
extern void (*expansion_failure)(const char* directory);
