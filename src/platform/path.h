// Path rules of the system (the directory separator, stepping through a path by characters)
// and the replacement of a file whole.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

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

// Why a file could not be replaced: the step that failed, what was found at the target when
// that was the reason, and the system's error for the failing call as an errno value (on
// Windows the errno value nearest to its error code; 0 when no call failed).
struct replace_failure {
    enum class step : uint8_t {
        none,
        not_a_file,  // something other than a regular file is at the target: `found` says what
        target,      // the target can't be examined, or is a regular file that can't be written
        create,      // no new file can be made beside the target
        write,       // the new file's bytes can't be written, synced or closed
        content,     // the bytes to write could not be produced
        rename,      // the new file can't take the target's place
    };
    enum class node : uint8_t {
        none,
        directory,
        symbolic_link,
        fifo,
        character_device,
        block_device,
        socket,
        other,
    };
    step failed = step::none;
    node found = node::none;
    int error = 0;
};

// The cause as a phrase that follows a path and a colon: "is a symbolic link, not a regular
// file", "can't be written: No space left on device".
std::string describe(const replace_failure& failure);

// Takes a file's bytes piece by piece, in order; false when they can't be written.
class byte_sink {
   public:
    virtual ~byte_sink() = default;
    [[nodiscard]] virtual bool write(std::span<const uint8_t> bytes) = 0;
};

// Writes a file so that no reader ever sees it partial, under these rules:
// - only a regular file, or nothing, at `target` is replaced; anything else there (a directory,
//   a device, a FIFO, a socket, a symbolic link, whatever it points to) is left as it is and
//   the write fails, naming it; an existing file this user may not write stays too;
// - the bytes, handed by `fill` to the sink it is given, go to a new file with a short name of
//   the writer's own in the target's directory, which is synced to the disk and then renamed
//   over the target (and the directory synced where the system allows it), so that the target
//   holds either its old bytes or all the new ones, also after a crash;
// - on any failure the new file is removed; one that a killed writer left behind is removed by
//   a later write into that directory once it is old enough and no writer holds it.
// A false from `fill` fails the replacement too.
[[nodiscard]] bool replace_file_with(const std::string& target,
                                     const std::function<bool(byte_sink&)>& fill,
                                     replace_failure& failure);
[[nodiscard]] bool replace_file_with(const std::string& target,
                                     const std::function<bool(byte_sink&)>& fill);
// As replace_file_with, for bytes all in memory.
[[nodiscard]] bool replace_file_contents(const std::string& target, std::span<const uint8_t> bytes);

// The names replace_file_with gives its new files: this prefix and six letters or digits.
inline constexpr char replacement_prefix[] = ".gopscan-";
// Whether a file name (no directory) is one of those names.
bool is_replacement_name(std::string_view name);
// A new file left behind is removed by a later write only once it is older than this: a live
// writer holds its file no longer than its list takes to write, and on systems where the
// writer's hold can't be seen (a network file system) the age alone keeps it safe.
inline constexpr int64_t stale_replacement_seconds = 15 * 60;

#ifndef _WIN32
// The call that syncs a new file to the disk before its rename: fsync, unless a test puts a
// failing one here.
extern int (*replacement_sync_call)(int fd);
#endif

}  // namespace gopscan
