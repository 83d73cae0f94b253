// Path rules of the system: the directory separator and stepping through a path by characters.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace gopscan {

// Windows separates directories with '\' only ('/' is an ordinary byte there); POSIX with '/'
// only. Path functions take the separator as a parameter so that both rule sets can be tested
// anywhere; the tool passes this one.
#ifdef _WIN32
inline constexpr char native_separator = '\\';
#else
inline constexpr char native_separator = '/';
#endif

// The character after the one at `p`, which is not the terminating NUL. In a double-byte code
// page a lead byte and its trail byte are one character; on POSIX every byte is one (UTF-8
// never puts a separator or an ASCII digit inside a multi-byte character).
const char* next_character(const char* p);

// Writes `bytes` to `target` so that no reader ever sees a partial file: the bytes go to a new
// file beside the target, which then replaces it. Fails, leaving an existing target unchanged,
// when the target exists but can't be written, or anything can't be created or written.
[[nodiscard]] bool replace_file_contents(const std::string& target, std::span<const uint8_t> bytes);

// Takes a file's bytes piece by piece, in order; false when they can't be written.
class byte_sink {
   public:
    virtual ~byte_sink() = default;
    [[nodiscard]] virtual bool write(std::span<const uint8_t> bytes) = 0;
};

// As replace_file_contents, with the bytes handed by `fill` to the sink it is given, so that
// they need not all be in memory at once. A false from `fill` fails the replacement too.
[[nodiscard]] bool replace_file_with(const std::string& target,
                                     const std::function<bool(byte_sink&)>& fill);

}  // namespace gopscan
