// The C API's per-thread error state and the guard that keeps C++ exceptions out of C callers.
#pragma once

#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "gopscan/gopscan.h"

namespace gopscan::capi {

// Records `message` (and the failing indexing step, or "", and the system's error number, or
// 0) as this thread's last error and returns `result`.
gopscan_result fail(gopscan_result result, std::string message, std::string step = {},
                    int system_error = 0);

// Runs `body`, which returns a gopscan_result; memory running out anywhere below becomes
// GOPSCAN_ERROR_MEMORY, and no exception ever crosses into C.
template <class body_type>
gopscan_result guarded(body_type&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return fail(GOPSCAN_ERROR_MEMORY, "out of memory");
    } catch (const std::exception& error) {
        // Any other standard exception (a container's length error) is memory asked for and
        // not given as well.
        return fail(GOPSCAN_ERROR_MEMORY, std::string("out of memory: ") + error.what());
    } catch (...) {
        return fail(GOPSCAN_ERROR_MEMORY, "unexpected failure inside the library");
    }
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
