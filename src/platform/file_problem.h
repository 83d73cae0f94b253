// Why a file can't be used, in words: the system's error numbers as short English phrases, and
// the check that an input can be opened and read at any position.
#pragma once

#include <string>

namespace gopscan {

// A failure of the system, by its error number (errno) and in words.
struct file_problem {
    int error_number = 0;  // 0: no problem
    std::string reason;
    explicit operator bool() const { return error_number != 0; }
};

// A short lowercase phrase for an error number ("permission denied", "no space left on the
// device", ...), the same in every locale: the library's messages must not depend on the host's
// locale, which strerror follows.
std::string error_cause(int error_number);

// What keeps `path` from being read as an input: it "does not exist", "is a directory", "is not
// seekable (a pipe or FIFO)", or "can't be opened: CAUSE". None when it opens and seeks. The
// check opens without blocking, so that a FIFO without a writer is refused at once instead of
// waiting for one.
file_problem input_problem(const char* path);

struct replace_failure;

// Why a file could not be written in place of `path`'s, in the same words: "is a symbolic link,
// not a regular file" for what was found there, else the system's cause. The error number for
// something found that is not a regular file: EISDIR for a directory, ELOOP for a link, EEXIST
// for the rest.
file_problem replace_problem(const replace_failure& failure);

}  // namespace gopscan
