// Path rules and whole-file replacement on Windows.
#include <windows.h>

#include "platform/path.h"

namespace gopscan {

// Steps through paths by the characters of the ANSI code page and replaces whole files. The
// caller's bytes pass through a sink into a temporary file beside the target, which is closed and
// then moved over it. When filling, closing or moving fails, the temporary is deleted.
const char* next_character(const char* p) { return CharNextA(p); }

namespace {

class handle_sink final : public byte_sink {
   public:
    explicit handle_sink(HANDLE file) : file_(file) {}
    bool write(std::span<const uint8_t> bytes) override {
        while (!bytes.empty()) {
            // WriteFile takes a 32-bit count, so larger spans go in pieces: 600 MiB is written as
            // 256, 256 and 88.
            DWORD chunk = bytes.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(bytes.size());
            DWORD written = 0;
            if (!WriteFile(file_, bytes.data(), chunk, &written, nullptr) || written != chunk)
                return false;
            bytes = bytes.subspan(written);
        }
        return true;
    }

   private:
    HANDLE file_;
};

}  // namespace

bool replace_file_contents(const std::string& target, std::span<const uint8_t> bytes) {
    return replace_file_with(target, [bytes](byte_sink& sink) { return sink.write(bytes); });
}

bool replace_file_with(const std::string& target, const std::function<bool(byte_sink&)>& fill) {
    std::string temporary = target + "." + std::to_string(GetCurrentProcessId()) + ".tmp";
    HANDLE file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    handle_sink sink(file);
    bool ok = fill(sink);
    // CloseHandle stands first so that it runs even after a failed fill; the unshared handle would
    // block the move and the deletion.
    ok = CloseHandle(file) && ok;
    // Replacing fails for a read-only target, which then stays as it was.
    if (ok && MoveFileExA(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING))
        return true;
    DeleteFileA(temporary.c_str());
    return false;
}

}  // namespace gopscan
