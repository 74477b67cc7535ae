// Any DOS path form to drive letter, colon, slash and components, with "."
// and ".." folded in one pass, using DOS's current directory of the drive.
#include <cstring>

#include "filestatus/status_core.hpp"
#include "platform/dos_services.hpp"

char current_directory_text[3 + 64 + 1];

uint16_t forward_slashes(char* text) {
    if (!text) return 0;
    for (char* p = text; (p = std::strchr(p, '\\')) != nullptr;) *p++ = '/';
    return far_strlen(text);
}

uint16_t collapse_slashes(char* text) {
    const char* pair = std::strstr(text, "//");
    if (!pair) return far_strlen(text);
    auto out = uint16_t(pair - text);
    for (uint16_t in = out; text[in]; ++in) {
        if (text[in] == '/' && text[in + 1] == '/') continue;
        text[out++] = text[in];
    }
    text[out] = '\0';
    return out;
}

uint16_t drive_current_directory(const char* path) {
    uint8_t drive;
    char letter;
    if (path && path[0] && path[1] == ':') {
        letter = char(path[0] & ~0x20);
        drive = uint8_t(letter - 'A');
    } else {
        drive = dos::current_drive();
        letter = char('A' + drive);
    }
    current_directory_text[0] = letter;
    current_directory_text[1] = ':';
    current_directory_text[2] = '/';
    char* directory = current_directory_text + 3;
    // A drive DOS does not know leaves no directory text; the boot-sector
    // read fails for it later in any case.
    if (!dos::get_current_directory(uint8_t(drive + 1), directory)) directory[0] = '\0';
    return forward_slashes(directory);
}

namespace {
bool is_slash(char c) { return c == '/' || c == '\\'; }

// Removes `count` characters at `at`, moving the rest and its terminator left.
void cut(char* at, uint16_t count) { far_strcpy(at, at + count); }

void fold_dots(char* out) {
    // Only a '.' right after a '/' can begin a component to fold; each such
    // position is examined once, from left to right.
    const char* from = out;
    for (const char* found; (found = std::strstr(from, "/.")) != nullptr;) {
        auto i = uint16_t(found - out + 1);
        if (out[i + 1] == '/' || out[i + 1] == '\0') {
            // "." component: the slash before it and the dot go, except that
            // a final "." right under the root leaves the root's slash.
            if (out[i + 1] == '\0' && i >= 2 && out[i - 2] == ':')
                cut(out + i, 1);
            else
                cut(out + i - 1, 2);
        } else if (out[i + 1] == '.' && (out[i + 2] == '/' || out[i + 2] == '\0')) {
            if (i >= 2 && out[i - 2] == ':') {
                // Directly under the root: nothing to climb to.
                cut(out + i, out[i + 2] == '\0' ? 2 : 3);
            } else {
                // The component before ".." goes with it; never the drive and root.
                int j = int(i) - 2;
                while (j > 3 && out[j] != '/') --j;
                // A ".." left unfolded before this one is no component to
                // climb out of: both stay, and the walk resolves them.
                const char* before = out + (out[j] == '/' ? j + 1 : j);
                bool unfolded = before[0] == '.' && before[1] == '.' && before + 2 == out + i - 1;
                if (!unfolded) far_strcpy(out + j, out + i + 2);
            }
        }
        // The next position examined is i + 1; a removal may leave the end
        // behind it, and what lies past the terminator is no longer the path.
        uint16_t length = far_strlen(out);
        from = out + (i < length ? i : length);
    }
}
}  // namespace

uint16_t canonicalise_path(const char* path) {
    char* out = path_buffer;
    const char* c = current_directory_text;
    out[0] = '\0';
    uint16_t path_length = far_strlen(path);
    uint16_t cwd_length = far_strlen(c);
    if (path_length == 0) {
        if (cwd_length + 1 <= path_buffer_size) far_strcpy(out, c);
    } else if (is_slash(path[0])) {
        if (path_length + 3 <= path_buffer_size) {
            out[0] = c[0];
            out[1] = ':';
            far_strcpy(out + 2, path);
        }
    } else if (path[1] != ':') {
        if (cwd_length + path_length + 2 <= path_buffer_size) {
            far_strcpy(out, c);
            far_strcat(out, "/");
            far_strcat(out, path);
        }
    } else if (is_slash(path[2])) {
        if (path_length + 1 <= path_buffer_size) far_strcpy(out, path);
    } else {
        if (cwd_length + 1 <= path_buffer_size) {
            out[0] = path[0];
            out[1] = ':';
            far_strcpy(out + 2, c + 2);
            const char* rest = path + 2;
            if (*rest) {
                far_strcat(out, "/");
                if (far_strlen(out) + far_strlen(rest) + 1 <= path_buffer_size) far_strcat(out, rest);
            }
        }
    }
    forward_slashes(out);
    if (out[0] != '\0') fold_dots(out);
    out[0] = char(out[0] & ~0x20);
    return collapse_slashes(out);
}
