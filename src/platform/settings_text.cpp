// The settings file's grammar, the same on every system.
#include <cctype>

#include "platform/settings_store.h"

namespace gopscan {

namespace {

// Finds a setting by cutting the text into lines, trimming each and comparing what stands before
// the first '=' with the name; what follows goes to the number parser. The scan runs to the end of
// the text because later lines override earlier ones. The file's path is built separately, from
// environment values passed in.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

std::optional<uint32_t> parse_number(std::string_view s) {
    unsigned base = 10;
    // A bare "0x" stays decimal and is refused at the 'x'.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    if (s.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : s) {
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        value = value * base + digit;
        // Testing after every digit keeps the 64-bit product from overflowing: 4294967295 passes,
        // 4294967296 is refused.
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

}  // namespace

std::optional<uint32_t> find_setting(std::string_view text, std::string_view name) {
    std::optional<uint32_t> found;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline gives npos, where end + 1 would wrap to 0 and the loop
        // would never finish.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        size_t equals = line.find('=');
        if (equals == std::string_view::npos || trim(line.substr(0, equals)) != name) continue;
        // A malformed later value also replaces an earlier good one, leaving the result empty.
        found = parse_number(trim(line.substr(equals + 1)));
    }
    return found;
}

std::string settings_file_path(const char* xdg_config_home, const char* home) {
    std::string base;
    if (xdg_config_home != nullptr && *xdg_config_home != '\0') {
        base = xdg_config_home;
    } else {
        base = home != nullptr ? home : "";
        base += "/.config";
    }
    return base + "/halvex/strandview.conf";
}

}  // namespace gopscan
