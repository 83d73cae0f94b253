// Child processes for the end-to-end tests, through CreateProcess, with the settings file's values
// put in the registry for the child's run.
#include <windows.h>

#include <array>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/settings_store.h"
#include "support/run_tool.h"

namespace gopscan::testing {

namespace {

namespace fs = std::filesystem;

constexpr const char settings_key[] = "Software\\halvex\\strandview";
constexpr std::array<const char*, 2> setting_names = {"limit", "file"};

// One argument as the C runtime's command-line parser reads it back: quoted when it holds
// white space or quotes (or is empty), a quote escaped with a backslash, and the backslashes
// before a quote or the closing quote doubled.
std::string quoted(const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
        return argument;
    }
    std::string text = "\"";
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        text.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        text.push_back(c);
    }
    text.append(2 * backslashes, '\\');
    return text + "\"";
}

bool same_name(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The current environment with `overrides` set on top, as CreateProcess takes it: NAME=VALUE
// strings, each ended by a zero byte, and one more zero byte at the end. Names are compared
// without letter case, as Windows does.
std::string environment_block(const std::map<std::string, std::string>& overrides) {
    std::string block;
    if (char* current = GetEnvironmentStringsA()) {
        for (const char* entry = current; *entry != '\0'; entry += std::strlen(entry) + 1) {
            const std::string text(entry);
            // Entries such as "=C:=C:\dir" start with '=': their name runs to the second one.
            const size_t equals = text.find('=', 1);
            const std::string name = text.substr(0, equals);
            bool overridden = false;
            for (const auto& [override_name, value] : overrides) {
                overridden = overridden || same_name(name, override_name);
            }
            if (!overridden) block += text + '\0';
        }
        FreeEnvironmentStringsA(current);
    }
    for (const auto& [name, value] : overrides) block += name + '=' + value + '\0';
    return block + '\0';
}

// The values the settings file below `config_home` gives, by the file's own grammar.
std::array<std::optional<uint32_t>, 2> settings_from_file(const std::string& config_home) {
    std::array<std::optional<uint32_t>, 2> values;
    if (config_home.empty()) return values;
    std::ifstream in(fs::path(config_home) / "halvex" / "strandview.conf", std::ios::binary);
    if (!in) return values;
    std::stringstream text;
    text << in.rdbuf();
    for (size_t i = 0; i < setting_names.size(); ++i) {
        values[i] = find_setting(text.str(), setting_names[i]);
    }
    return values;
}

// One registry value as it was: its type and bytes, or its absence.
struct saved_value {
    bool present = false;
    DWORD type = 0;
    std::vector<BYTE> bytes;
};

// The tool's key of the current user holds the values a child is to read, for the life of
// the object, and what it held before afterwards. Every test process goes through the one
// named mutex, so that no child reads the values meant for another.
class registry_settings {
   public:
    explicit registry_settings(const std::array<std::optional<uint32_t>, 2>& values) {
        mutex_ = CreateMutexA(nullptr, FALSE, "gopscan-tests-registry-settings");
        // An abandoned mutex (a test process killed while it held it) is still ours now.
        if (mutex_ != nullptr) WaitForSingleObject(mutex_, INFINITE);
        HKEY parent;
        parent_existed_ = RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\halvex", 0, KEY_READ,
                                        &parent) == ERROR_SUCCESS;
        if (parent_existed_) RegCloseKey(parent);
        DWORD disposition = 0;
        if (RegCreateKeyExA(HKEY_CURRENT_USER, settings_key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key_, &disposition) != ERROR_SUCCESS) {
            key_ = nullptr;
            return;
        }
        key_created_ = disposition == REG_CREATED_NEW_KEY;
        for (size_t i = 0; i < setting_names.size(); ++i) {
            saved_[i] = read_value(setting_names[i]);
            if (values[i]) {
                const DWORD value = *values[i];
                RegSetValueExA(key_, setting_names[i], 0, REG_DWORD,
                               reinterpret_cast<const BYTE*>(&value), sizeof value);
            } else {
                RegDeleteValueA(key_, setting_names[i]);
            }
        }
    }

    ~registry_settings() {
        if (key_ != nullptr) {
            for (size_t i = 0; i < setting_names.size(); ++i) {
                if (saved_[i].present) {
                    RegSetValueExA(key_, setting_names[i], 0, saved_[i].type,
                                   saved_[i].bytes.data(),
                                   static_cast<DWORD>(saved_[i].bytes.size()));
                } else {
                    RegDeleteValueA(key_, setting_names[i]);
                }
            }
            RegCloseKey(key_);
            if (key_created_) RegDeleteKeyA(HKEY_CURRENT_USER, settings_key);
            if (!parent_existed_) RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\halvex");
        }
        if (mutex_ != nullptr) {
            ReleaseMutex(mutex_);
            CloseHandle(mutex_);
        }
    }

    registry_settings(const registry_settings&) = delete;
    registry_settings& operator=(const registry_settings&) = delete;

   private:
    saved_value read_value(const char* name) const {
        saved_value saved;
        DWORD size = 0;
        if (RegQueryValueExA(key_, name, nullptr, &saved.type, nullptr, &size) != ERROR_SUCCESS) {
            return saved;
        }
        saved.bytes.resize(size);
        saved.present = RegQueryValueExA(key_, name, nullptr, &saved.type, saved.bytes.data(),
                                         &size) == ERROR_SUCCESS;
        saved.bytes.resize(size);
        return saved;
    }

    HANDLE mutex_ = nullptr;
    HKEY key_ = nullptr;
    bool key_created_ = false;
    bool parent_existed_ = false;
    std::array<saved_value, 2> saved_;
};

// Everything the pipe gives until its writing end is closed.
void drain(HANDLE pipe, std::string& text) {
    char chunk[4096];
    DWORD n = 0;
    while (ReadFile(pipe, chunk, sizeof chunk, &n, nullptr) && n > 0) text.append(chunk, n);
}

// The C runtime writes each LF of a text stream as CR LF.
std::string lf_line_ends(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        result.push_back(text[i]);
    }
    return result;
}

}  // namespace

tool_result run_tool(const std::string& program, const std::vector<std::string>& arguments,
                     const std::string& cwd, const std::map<std::string, std::string>& environment,
                     int time_limit_seconds) {
    tool_result result;
    // Both pipes' writing ends are inherited by the child (and only by it: the tests start one
    // child at a time); the reading ends stay here.
    SECURITY_ATTRIBUTES inherit{};
    inherit.nLength = sizeof inherit;
    inherit.bInheritHandle = TRUE;
    HANDLE err_read = nullptr, err_write = nullptr, out_read = nullptr, out_write = nullptr;
    if (!CreatePipe(&err_read, &err_write, &inherit, 0)) return result;
    if (!CreatePipe(&out_read, &out_write, &inherit, 0)) {
        CloseHandle(err_read);
        CloseHandle(err_write);
        return result;
    }
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    HANDLE no_input = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                  OPEN_EXISTING, 0, nullptr);

    const std::string application = fs::absolute(program).make_preferred().string();
    std::string command_line = quoted(application);
    for (const std::string& argument : arguments) command_line += ' ' + quoted(argument);
    std::string block = environment_block(environment);
    const auto config_home = environment.find("XDG_CONFIG_HOME");

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = no_input;
    startup.hStdOutput = out_write;
    startup.hStdError = err_write;
    PROCESS_INFORMATION process{};
    const registry_settings settings(
        settings_from_file(config_home == environment.end() ? std::string() : config_home->second));
    const bool started =
        CreateProcessA(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0,
                       block.data(), cwd.c_str(), &startup, &process) != 0;
    CloseHandle(err_write);
    CloseHandle(out_write);
    if (no_input != INVALID_HANDLE_VALUE) CloseHandle(no_input);
    if (!started) {
        CloseHandle(err_read);
        CloseHandle(out_read);
        return result;
    }
    // Both streams are read while the child runs, so that a chatty child never blocks on a
    // full pipe.
    std::thread err_reader(drain, err_read, std::ref(result.standard_error));
    std::thread out_reader(drain, out_read, std::ref(result.standard_output));
    const DWORD waited =
        WaitForSingleObject(process.hProcess, static_cast<DWORD>(time_limit_seconds) * 1000);
    const bool exited = waited == WAIT_OBJECT_0;
    if (!exited) {
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    err_reader.join();
    out_reader.join();
    DWORD code = 0;
    if (exited && GetExitCodeProcess(process.hProcess, &code)) {
        result.exit_status = static_cast<int>(code);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    CloseHandle(err_read);
    CloseHandle(out_read);
    result.standard_error = lf_line_ends(result.standard_error);
    result.standard_output = lf_line_ends(result.standard_output);
    return result;
}

}  // namespace gopscan::testing
