// Settings from the current user's registry: the key is opened, read and closed at every call.
#include <windows.h>

#include "platform/settings_store.h"

namespace gopscan {

namespace {
constexpr const char settings_key[] = "Software\\halvex\\strandview";
}  // namespace

std::string settings_location() {
    return std::string("HKEY_CURRENT_USER\\") + settings_key + " (REG_DWORD values)";
}

std::optional<uint32_t> read_setting(const char* name) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, settings_key, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    // The value's type is not tested: any value of at most 4 bytes is taken as it is stored.
    BYTE buffer[4] = {};
    DWORD size = sizeof buffer;
    LONG status = RegQueryValueExA(key, name, nullptr, nullptr, buffer, &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return std::nullopt;
    return static_cast<uint32_t>(buffer[0] | buffer[1] << 8 | buffer[2] << 16 |
                                 static_cast<uint32_t>(buffer[3]) << 24);
}

}  // namespace gopscan
