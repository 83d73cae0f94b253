// The C API's per-thread error state and the guard that keeps C++ exceptions out of C callers.
#pragma once

#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "gopscan/gopscan.h"

namespace gopscan::capi {

// Records `message` (and the failing indexing step, or "", and the system's error number, or
// 0) as this thread's last error and returns `result`. Needs no memory: the strings are moved.
gopscan_result fail(gopscan_result result, std::string message, std::string step = {},
                    int system_error = 0) noexcept;

// The same for a message that lives as long as the program (a literal), kept by its address:
// for when memory has run out, where even a short string may need some.
gopscan_result fail_fixed(gopscan_result result, const char* message) noexcept;

// Memory asked for and not given: `what` added to the message when there is memory for that.
inline gopscan_result fail_memory(const char* what) noexcept {
    try {
        return fail(GOPSCAN_ERROR_MEMORY, std::string("out of memory: ") + what);
    } catch (...) {
        return fail_fixed(GOPSCAN_ERROR_MEMORY, "out of memory");
    }
}

// Runs `body`, which returns a gopscan_result; memory running out anywhere below becomes
// GOPSCAN_ERROR_MEMORY, and no exception ever crosses into C. Every message a call builds is
// built inside it, since building one asks for memory.
template <class body_type>
gopscan_result guarded(body_type&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return fail_fixed(GOPSCAN_ERROR_MEMORY, "out of memory");
    } catch (const std::exception& error) {
        // Any other standard exception (a container's length error) is memory asked for and
        // not given as well.
        return fail_memory(error.what());
    } catch (...) {
        return fail_fixed(GOPSCAN_ERROR_MEMORY, "unexpected failure inside the library");
    }
}

// Zero-fills `record`, padding included, so that what the library hands out holds no stray
// bytes of its own memory.
template <class record>
void zero_fill(record& r) {
    std::memset(static_cast<void*>(&r), 0, sizeof r);
}

// Copies the first `size` bytes of `full` (all of it at most) into `out`, a struct without a
// size member that the caller's header may declare shorter, or longer, than this library's.
template <class record>
void fill_prefix(record* out, const record& full, size_t size) {
    std::memcpy(static_cast<void*>(out), &full, size < sizeof(record) ? size : sizeof(record));
}

// Copies the first `out->size` bytes of `full` into `out`, keeping `out->size`: the caller's
// struct may be an older, shorter version. False when `out` is too short to hold `min_size`.
template <class record>
bool fill_sized(record* out, const record& full, size_t min_size) {
    if (out == nullptr || out->size < min_size) return false;
    const size_t n = out->size < sizeof(record) ? out->size : sizeof(record);
    const size_t caller_size = out->size;
    std::memcpy(static_cast<void*>(out), &full, n);
    out->size = caller_size;
    return true;
}

}  // namespace gopscan::capi
