// Whether the tests over sparse files scan their gigabytes in this build.
#include "support/sparse_file.h"

#include <cstdlib>
#include <string>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits in its own nested condition because a preprocessor without __has_feature
// could not parse it.
#define GOPSCAN_CLANG_ASAN 1
#endif
#endif
#ifndef GOPSCAN_CLANG_ASAN
#define GOPSCAN_CLANG_ASAN 0
#endif

namespace gopscan::testing {

bool skip_gigabyte_scans() {
#if defined(__SANITIZE_ADDRESS__) || GOPSCAN_CLANG_ASAN
    const char* wanted = std::getenv("GOPSCAN_LARGE_TESTS");
    return wanted == nullptr || std::string(wanted) != "1";
#else
    return false;
#endif
}

}  // namespace gopscan::testing
