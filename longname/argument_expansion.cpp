// Wildcard expansion of command-line words: wildcards in the name, in
// directory components ("**" reaching every level below) and in place of the
// drive letter, with long names shown and, on request, each result's status.
#include <cerrno>
#include <cstring>

#include "filestatus/diagnostics.hpp"
#include "filestatus/status_core.hpp"
#include "longname/argument_expansion.hpp"
#include "longname/pattern_match.hpp"
#include "platform/code_page.hpp"

namespace {

constexpr uint32_t block_size = 4096;
// Vectors grow a thousand entries at a time up to sixteen thousand; sized
// in entries, since a host pointer is wider than a DOS far pointer.
constexpr uint32_t vector_step = 1024;
constexpr uint32_t vector_limit = 16384;
// Arguments and the texts made of them hold 128 characters; with the
// long-name driver, as long as a long path may be.
constexpr size_t short_text_limit = 128;
constexpr size_t long_text_limit = dos::long_path_size - 1;
constexpr size_t text_field = long_text_limit + 2;
constexpr size_t pattern_scan_limit = 68;
constexpr size_t remaining_limit = sizeof(long_dir::remaining_patterns) - 1;
constexpr uint16_t entry_select_all = 0x40;

struct expansion_state {
    char** names;
    uint32_t names_capacity, names_used;
    char* string_block;
    uint32_t string_used;
    entry_status** statuses;
    uint32_t status_capacity, status_used;
    entry_status* status_block;
    uint32_t status_index;
    uint16_t result_count;
    uint16_t walk_depth;
    uint16_t drive_state;
    long_dir* root_stream;
    long_dir* deepest;  // the stream last yielded, or where the descent goes on
    bool walk_started;
    bool long_names;  // the long-name driver is loaded: names compare in upper case
    uint16_t code_page;
    size_t text_limit;
    bool result_directory_fits;  // false: the directory is too deep to name, its entries are left out
    const long_dirent* current_entry;
    void* saved_transfer_area;
    char* argument_text;
    char drive_pattern[text_field];
    char name_pattern[text_field];
    char current_directory_path[512];
    char full_directory_part[text_field];
    char current_directory_text[text_field];
    char result_directory[text_field];
    char result_path[text_field];
    char argument_copy[text_field];
    // Set: each result goes to it as it is found, and nothing is kept.
    void (*each)(const char* path, const entry_status& status, void* context);
    void* context;
};

expansion_state* state;

// A directory that cannot be opened or read on: told to the caller, and the
// walk goes on with the next entry. A missing start names nothing to read.
void unreadable(const char* directory, bool found) {
    int why = errno;
    if (expansion_failure && (found || (why != 2 && why != 20))) expansion_failure(directory);
    errno = why;
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void lower_case(char* text) {
    for (; *text; ++text)
        if (*text >= 'A' && *text <= 'Z') *text = char(*text - 'A' + 'a');
}

void upper_case(char* destination, const char* text, size_t size) {
    size_t i = 0;
    for (; text[i] && i + 1 < size; ++i) destination[i] = char(dos::code_page::upper(uint8_t(text[i]), state->code_page));
    destination[i] = '\0';
}

// A directory's name against a pattern: with the long-name driver both in
// the code page's upper case, as VFAT compares names; else as they stand.
int match_name(const char* pattern, const char* name, uint16_t flags) {
    if (!state->long_names) return match_pattern(pattern, name, flags);
    char folded_pattern[512], folded_name[sizeof(long_dirent::name)];
    upper_case(folded_pattern, pattern, sizeof folded_pattern);
    upper_case(folded_name, name, sizeof folded_name);
    return match_pattern(folded_pattern, folded_name, flags);
}

bool same_entry_name(const char* a, const char* b) {
    if (!state->long_names) return std::strcmp(a, b) == 0;
    for (; *a && *b; ++a, ++b)
        if (dos::code_page::upper(uint8_t(*a), state->code_page) != dos::code_page::upper(uint8_t(*b), state->code_page))
            return false;
    return *a == *b;
}

void split_last_component(char* text) {
    char* slash = std::strrchr(text, '/');
    if (slash) {
        std::strncpy(state->name_pattern, slash + 1, text_field - 1);
        state->name_pattern[text_field - 1] = '\0';
        bool keep = slash == text || slash[-1] == ':';
        slash[keep ? 1 : 0] = '\0';
    } else if (text[0] != '\0' && text[1] == ':') {
        std::strncpy(state->name_pattern, text + 2, text_field - 1);
        state->name_pattern[text_field - 1] = '\0';
        text[2] = '\0';
    } else {
        std::strncpy(state->name_pattern, text, text_field - 1);
        state->name_pattern[text_field - 1] = '\0';
        text[0] = '\0';
    }
}

// The remaining patterns below a directory: from the first "**" of their
// first component, or else what follows that component. False when they
// would not fit in a stream.
bool set_remaining(long_dir* dir, const char* patterns) {
    if (std::strlen(patterns) > remaining_limit) return false;
    std::strcpy(dir->remaining_patterns, patterns);
    return true;
}

const char* patterns_below(const char* patterns) {
    size_t i = 0;
    for (; i < pattern_scan_limit && patterns[i] != '\0' && patterns[i] != '/'; ++i)
        if (patterns[i] == '*' && patterns[i + 1] == '*') return patterns + i;
    if (i == pattern_scan_limit) return patterns + pattern_scan_limit;
    return patterns[i] == '/' ? patterns + i + 1 : patterns + i;
}

long_dir* open_current() {
    expansion_directory_path = state->current_directory_path;
    char marker[2] = {expansion_directory_marker, '\0'};
    return long_opendir(marker);
}

void remove_last_component() {
    char* slash = std::strrchr(state->current_directory_path, '/');
    if (slash) *slash = '\0';
}

// Appends X's next subdirectory that its first remaining pattern accepts.
bool next_matching_subdirectory(long_dir* x) {
    while (const long_dirent* entry = long_readdir(x)) {
        if ((entry->status.mode & mode_type_mask) != mode_directory) continue;
        if (!match_name(x->remaining_patterns, entry->name, MATCH_LEADING_DIR)) continue;
        size_t length = std::strlen(state->current_directory_path);
        if (length + 1 + std::strlen(entry->name) + 1 > sizeof state->current_directory_path) return false;
        std::strcat(state->current_directory_path, "/");
        std::strcat(state->current_directory_path, entry->name);
        return true;
    }
    return false;
}

long_dir* walk_next_directory() {
    long_dir* x;
    if (!state->walk_started) {
        state->walk_started = true;
        char* full = state->full_directory_part;
        make_full_path(full, state->argument_text, state->current_directory_text, state->text_limit);
        for (char* p = full; *p; ++p)
            if (*p == '\\') *p = '/';
        const char* patterns = "";
        size_t i = 0;
        for (; i < pattern_scan_limit && full[i] != '\0'; ++i) {
            if (full[i] == '/' && has_wildcard(full + i + 1, MATCH_PATHNAME)) {
                full[i] = '\0';
                patterns = full + i + 1;
                break;
            }
        }
        if (i == pattern_scan_limit && full[i] != '\0') patterns = full + pattern_scan_limit;
        std::strcpy(state->current_directory_path, full);
        x = open_current();
        if (!x) {
            unreadable(state->current_directory_path, false);
            return nullptr;
        }
        if (!set_remaining(x, patterns)) {
            long_closedir(x);
            return nullptr;
        }
        state->root_stream = x;
        state->walk_depth = 1;
    } else {
        // The caller has listed and closed the stream yielded last: step back.
        if (state->walk_depth == 0) return nullptr;
        x = state->deepest;
        if (!x) {
            state->walk_depth = 0;
            return nullptr;
        }
        x->child = nullptr;
        remove_last_component();
        --state->walk_depth;
    }
    while (x->remaining_patterns[0] != '\0') {
        long_dir* child = nullptr;
        bool appended = next_matching_subdirectory(x);
        if (appended) {
            child = open_current();
            if (!child) {
                // One subdirectory that cannot be read hides none after it.
                unreadable(state->current_directory_path, true);
                remove_last_component();
                continue;
            }
            if (!set_remaining(child, patterns_below(x->remaining_patterns))) {
                long_closedir(child);
                child = nullptr;
            }
        }
        if (!child) {
            if (appended) remove_last_component();
            x->remaining_patterns[0] = '\0';
            long_rewinddir(x);
            x->child = nullptr;
            break;
        }
        child->parent = x;
        x->child = child;
        ++state->walk_depth;
        x = child;
    }
    state->deepest = x->parent;
    // The result directory: the search path without its "*.*".
    size_t length = std::strlen(x->search_path);
    state->result_directory_fits = length >= 3 && length - 3 <= state->text_limit + 1;
    if (state->result_directory_fits) {
        std::memcpy(state->result_directory, x->search_path, length - 3);
        state->result_directory[length - 3] = '\0';
    }
    return x;
}

void grow(void*& vector, uint32_t& capacity, size_t entry_size) {
    if (capacity >= vector_limit) tools_out_of_memory();
    vector = block_realloc(vector, uint32_t(capacity * entry_size), uint32_t((capacity + vector_step) * entry_size));
    capacity += vector_step;
}

void literal_status(const char* text, entry_status& record) {
    std::memset(&record, 0, sizeof record);
    if (text[0] == '-') return;
    char cwd[3 + 64 + 1];
    current_dir_of_drive(cwd, text);
    make_full_path(state->current_directory_path, text, cwd, state->text_limit);
    split_last_component(state->current_directory_path);
    if (long_dir* dir = open_current()) {
        while (const long_dirent* entry = long_readdir(dir)) {
            if (same_entry_name(entry->name, state->name_pattern)) {
                std::memcpy(&record, &entry->status, sizeof record);
                long_closedir(dir);
                return;
            }
        }
        long_closedir(dir);
    }
    const char* dir_part = state->current_directory_path;
    if (dir_part[0] >= 'a' && dir_part[0] <= 'z' && dir_part[1] == ':' && dir_part[2] == '\0') {
        // "x:/." comes back as "x:": the drive's root.
        record.device = uint16_t(dir_part[0] - 'a');
        record.rdev = record.device;
        record.mode = root_mode;
        record.access_time = root_time;
        record.modification_time = root_time;
        record.change_time = root_time;
    }
}

void add_result(const char* text, bool literal) {
    expansion_state& s = *state;
    if (s.names_used == s.names_capacity) {
        void* v = s.names;
        grow(v, s.names_capacity, sizeof(char*));
        s.names = static_cast<char**>(v);
    }
    size_t length = std::strlen(text) + 1;
    if (s.string_used + length > block_size) {
        s.string_block = static_cast<char*>(block_alloc(block_size));
        s.string_used = 0;
    }
    if (s.statuses) {
        if (s.status_used == s.status_capacity) {
            void* v = s.statuses;
            grow(v, s.status_capacity, sizeof(entry_status*));
            s.statuses = static_cast<entry_status**>(v);
        }
        if ((s.status_index + 1) * sizeof(entry_status) > block_size) {
            s.status_block = static_cast<entry_status*>(block_alloc(block_size));
            s.status_index = 0;
        }
        entry_status& record = s.status_block[s.status_index];
        if (literal)
            literal_status(text, record);
        else
            std::memcpy(&record, &s.current_entry->status, sizeof record);
        s.statuses[s.status_used++] = &record;
        ++s.status_index;
    }
    char* stored = s.string_block + s.string_used;
    std::memcpy(stored, text, length);
    s.string_used += uint32_t(length);
    s.names[s.names_used++] = stored;
    ++s.result_count;
}

// A result handed on at once instead of kept: the status record lives
// only for the call.
void hand_on(const char* text, bool literal) {
    entry_status record;
    if (literal)
        literal_status(text, record);
    else
        std::memcpy(&record, &state->current_entry->status, sizeof record);
    state->each(text, record, state->context);
}

void found(const char* text, bool literal) {
    if (state->each)
        hand_on(text, literal);
    else
        add_result(text, literal);
}

bool selected(const entry_status& status, uint16_t flags, uint16_t attributes) {
    uint16_t mode_mask = flags & 0xFFF0;
    uint8_t attribute = uint8_t(status.attribute);
    if (attributes == 0 && mode_mask == 0) return (attribute & (0x02 | 0x04 | 0x10)) == 0;
    return (attributes & entry_select_all) || (mode_mask && (status.mode & mode_mask)) ||
           (attributes && (attribute & attributes));
}

void expand_one(const char* argument, uint16_t flags, uint16_t attributes) {
    expansion_state& s = *state;
    s.walk_depth = 0;
    s.drive_state = 0;
    std::memset(s.argument_copy, 0, sizeof s.argument_copy);
    std::strncpy(s.argument_copy, argument, s.text_limit);
    s.argument_text = s.argument_copy;
    char* text = s.argument_text;
    if (!(flags & MATCH_ESCAPE)) {
        size_t out = 0;
        for (size_t in = 0; text[in]; ++in) {
            char c = text[in] == '\\' ? '/' : text[in];
            if (c == '/' && out > 0 && text[out - 1] == '/') continue;
            text[out++] = c;
        }
        text[out] = '\0';
    }
    if (!has_wildcard(text, flags)) {
        found(text, true);
        return;
    }
    char* colon = std::strchr(text, ':');
    if (colon && colon != text && !is_letter(colon[-1])) {
        size_t n = size_t(colon - text) + 1;
        std::memcpy(s.drive_pattern, text, n);
        s.drive_pattern[n] = '\0';
        colon[-1] = '`';
        s.drive_state = 1;
        s.argument_text = colon - 1;
    }
    for (;;) {
        if (s.drive_state != 0) {
            do {
                ++s.argument_text[0];
                if (s.argument_text[0] == 'z') return;
            } while (!match_pattern(s.drive_pattern, s.argument_text, MATCH_PATHNAME));
        }
        current_dir_of_drive(s.current_directory_text, s.argument_text);
        if (s.drive_state <= 1) {
            split_last_component(s.argument_text);
            // Without the driver entries are reported in lower case, so the
            // name pattern is too.
            if (!s.long_names) lower_case(s.name_pattern);
        }
        s.walk_started = false;
        s.deepest = nullptr;
        while (long_dir* x = walk_next_directory()) {
            const long_dirent* entry = nullptr;
            while (s.result_directory_fits && (entry = long_readdir(x)) != nullptr) {
                if (!selected(entry->status, flags, attributes)) continue;
                if (!match_name(s.name_pattern, entry->name, flags)) continue;
                size_t length = std::strlen(s.result_directory) + std::strlen(entry->name);
                // A result path that does not fit is left out, never cut.
                if (length + 1 > s.text_limit + 2) continue;
                std::strcpy(s.result_path, s.result_directory);
                std::strcat(s.result_path, entry->name);
                s.current_entry = entry;
                found(s.result_path, false);
            }
            // A read that failed is no end of the directory; its subdirectory
            // scan stopped at the same place, so this is its one report.
            if (s.result_directory_fits && errno != 2) unreadable(s.current_directory_path, true);
            long_closedir(x);
        }
        if (s.drive_state == 0) return;
        ++s.drive_state;
    }
}

// With the long-name driver the streams find directories through the status
// library, which keeps a record for each drive it is asked about until the
// program ends. Those that the expansion caused go back with it, so that it
// leaves DOS memory as it found it; a later question reads the drive again.
struct drive_records_before {
    bool known[26];
    drive_records_before() {
        for (size_t i = 0; i < 26; ++i) known[i] = drive_table[i] != nullptr;
    }
    void give_back_the_rest() const {
        for (size_t i = 0; i < 26; ++i) {
            if (known[i] || !drive_table[i]) continue;
            if (current_drive_info == drive_table[i]) current_drive_info = nullptr;
            dos_block_free(drive_table[i]);
            drive_table[i] = nullptr;
        }
    }
};

void open_state() {
    state = static_cast<expansion_state*>(block_alloc(sizeof(expansion_state)));
    std::memset(state, 0, sizeof *state);
}

void read_the_run() {
    expansion_state& s = *state;
    s.long_names = long_name_driver_loaded(char('A' + dos::current_drive()));
    s.code_page = dos_code_page();
    s.text_limit = s.long_names ? long_text_limit : short_text_limit;
    s.saved_transfer_area = dos::get_transfer_area();
}

void close_state() {
    dos::set_transfer_area(state->saved_transfer_area);
    block_free(state);
    state = nullptr;
}

}  // namespace

void (*expansion_failure)(const char* directory) = nullptr;

void* block_realloc(void* block, uint32_t old_size, uint32_t new_size) {
    uint32_t paragraphs = new_size / 16 + (new_size % 16 ? 1 : 0);
    if (paragraphs <= 0xFFFF && dos::resize_memory(dos::segment_of(block), uint16_t(paragraphs))) return block;
    void* moved = block_alloc(new_size);
    // Copied in 16-bit words: an odd size takes one byte more.
    std::memcpy(moved, block, old_size + (old_size & 1));
    block_free(block);
    return moved;
}

int expand_arguments(int16_t* argc_ptr, char*** argv_ptr, entry_status*** status_ptr, uint16_t flags,
                     uint16_t attributes) {
    if (!argc_ptr || !argv_ptr) return -1;
    drive_records_before drive_records;
    open_state();
    expansion_state& s = *state;
    s.names = static_cast<char**>(block_alloc(vector_step * sizeof(char*)));
    s.names_capacity = vector_step;
    s.string_block = static_cast<char*>(block_alloc(block_size));
    if (status_ptr) {
        s.statuses = static_cast<entry_status**>(block_alloc(vector_step * sizeof(entry_status*)));
        s.status_capacity = vector_step;
        s.status_block = static_cast<entry_status*>(block_alloc(block_size));
    }
    read_the_run();
    char** arguments = *argv_ptr;
    for (int16_t i = 0; i < *argc_ptr; ++i) expand_one(arguments[i], flags, attributes);
    // Blocks that never received an entry are not reachable from the
    // results; give them back here so an expansion leaks nothing.
    if (s.string_used == 0) block_free(s.string_block);
    if (s.status_block && s.status_index == 0) block_free(s.status_block);
    *argc_ptr = int16_t(s.result_count);
    *argv_ptr = s.names;
    if (status_ptr) *status_ptr = s.statuses;
    close_state();
    drive_records.give_back_the_rest();
    return 0;
}

void expand_each(const char* word, uint16_t flags, uint16_t attributes,
                 void (*each)(const char* path, const entry_status& status, void* context), void* context) {
    drive_records_before drive_records;
    open_state();
    read_the_run();
    state->each = each;
    state->context = context;
    expand_one(word, flags, attributes);
    close_state();
    drive_records.give_back_the_rest();
}

void free_expansion(int16_t* argc_ptr, char*** argv_ptr, entry_status*** status_ptr) {
    if (!argc_ptr || !argv_ptr) return;
    char** names = *argv_ptr;
    entry_status** statuses = status_ptr ? *status_ptr : nullptr;
    void* previous_block = nullptr;
    void* previous_status_block = nullptr;
    for (int16_t i = 0; i < *argc_ptr; ++i) {
        void* block = dos::linear_address(dos::block_segment_of(names[i]), 0);
        if (i == 0 || block != previous_block) block_free(block);
        previous_block = block;
        if (statuses) {
            void* status_block = dos::linear_address(dos::block_segment_of(statuses[i]), 0);
            if (i == 0 || status_block != previous_status_block) block_free(status_block);
            previous_status_block = status_block;
        }
    }
    block_free(names);
    if (statuses) block_free(statuses);
}
