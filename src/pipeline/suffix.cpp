// Suffix rules.
#include "pipeline/suffix.h"

#include <cstdio>
#include <cstring>

namespace gopscan {

namespace {

// Finds a path's suffix, checks it against a fixed table and derives list names. suffix_dot does
// the search for both get_suffix and cut_suffix, so the two agree on where a suffix starts;
// check_suffix builds on the first and gop_list_name on the second.
constexpr const char* known_suffixes[] = {
    ".mpeg", ".mpg", ".m2p", ".mp2", ".vob", ".vro", ".m2v",  ".m1v",
    ".mpv",  ".ves", ".m2t", ".ssg", ".ts",  ".bs",  ".m2ts",
};

char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The loop ends with the shorter string, and the last comparison holds only if both ended there:
// ".m2t" does not match ".m2ts".
bool equal_ignoring_ascii_case(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (fold_ascii(*a) != fold_ascii(*b)) return false;
    }
    return *a == *b;
}

// The last '.' of the last component, or -1. Bytes are examined one at a time.
std::ptrdiff_t suffix_dot(const char* path, size_t length, char separator) {
    // Testing before decrementing keeps the unsigned index from wrapping, so an empty path gives
    // -1. With '/' as separator, "dir.ts/movie" stops at the '/' and gives -1 too.
    for (size_t i = length; i-- > 0;) {
        if (path[i] == '.') return static_cast<std::ptrdiff_t>(i);
        if (path[i] == separator) break;
    }
    return -1;
}

}  // namespace

const char* get_suffix(const char* path, char separator) {
    const size_t length = std::strlen(path);
    const std::ptrdiff_t dot = suffix_dot(path, length, separator);
    return dot < 0 ? path + length : path + dot;
}

bool cut_suffix(std::string& path, char separator) {
    const std::ptrdiff_t dot = suffix_dot(path.c_str(), path.size(), separator);
    if (dot < 0) return false;
    path.resize(static_cast<size_t>(dot));
    return true;
}

bool check_suffix(const char* path, char separator) {
    const char* suffix = get_suffix(path, separator);
    if (*suffix == '\0') return false;
    for (const char* known : known_suffixes) {
        if (equal_ignoring_ascii_case(suffix, known)) return true;
    }
    return false;
}

std::string gop_list_name(const char* path, char separator) {
    std::string name = path;
    cut_suffix(name, separator);
    return name + ".gl";
}

std::string chosen_stream_list_name(const char* path, int32_t stream) {
    // 32 bits take at most 8 hexadecimal digits, so the number always fits.
    char number[16];
    std::snprintf(number, sizeof number, "%x", static_cast<unsigned>(stream));
    return std::string(path) + ".pid0x" + number + ".glp";
}

}  // namespace gopscan
