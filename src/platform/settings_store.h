// The two 4-byte settings the tool shares with its companion plug-in: "limit" and "file".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gopscan {

// Where the tool's settings are read: one 4-byte setting by name, afresh at every call, nothing
// cached, so that a value changed between two uses is seen by the second. Every reader of a
// setting is handed a store; the tool hands the platform's, tests a fake.
class settings_store {
   public:
    virtual ~settings_store() = default;
    // Empty when the store, the value or a well-formed number for it is missing.
    [[nodiscard]] virtual std::optional<uint32_t> read(const char* name) const = 0;
};

// The platform's store: read_setting.
const settings_store& platform_settings();

// Reads one 4-byte setting afresh, nothing cached. Empty when the store, the value or a
// well-formed number for it is missing.
//   Windows: the REG_DWORD `name` under HKEY_CURRENT_USER\Software\halvex\strandview.
//   POSIX:   the line `name=VALUE` of $XDG_CONFIG_HOME/halvex/strandview.conf
//            ($HOME/.config/halvex/strandview.conf when XDG_CONFIG_HOME is unset or empty).
std::optional<uint32_t> read_setting(const char* name);

// Where read_setting looks, for people: the registry key on Windows, the settings file's path
// (for the current environment) on POSIX.
std::string settings_location();

// The settings file's grammar, shared so that it can be tested on its own: lines of
// `name = VALUE` (spaces around '=' allowed), '#' starting a comment line, VALUE a decimal or
// 0x-prefixed hexadecimal number below 2^32. A later line for the same name wins.
std::optional<uint32_t> find_setting(std::string_view text, std::string_view name);

// Where the POSIX settings file lives for the given environment values (null when unset).
std::string settings_file_path(const char* xdg_config_home, const char* home);

}  // namespace gopscan
