// Settings from a small text file on POSIX systems, read afresh at every call.
#include <cstdio>
#include <cstdlib>

#include "platform/settings_store.h"

namespace gopscan {

std::string settings_location() {
    return settings_file_path(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
}

std::optional<uint32_t> read_setting(const char* name) {
    std::string path = settings_location();
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return std::nullopt;
    // A settings file is a few lines; anything past 64 KiB is not read.
    std::string text(65536, '\0');
    size_t n = std::fread(text.data(), 1, text.size(), file);
    std::fclose(file);
    text.resize(n);
    return find_setting(text, name);
}

}  // namespace gopscan
