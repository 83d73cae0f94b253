// The start-code searches of an x86 build, and the one it uses: SSE2.
#include "bitstream/start_code.h"

namespace gopscan {

namespace {

constexpr const start_code_search* built[] = {&stepping_searches, &word_searches, &sse2_searches};

}  // namespace

std::span<const start_code_search* const> built_searches() { return built; }

const start_code_search& chosen_searches = sse2_searches;

}  // namespace gopscan
