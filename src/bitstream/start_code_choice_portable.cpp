// The start-code searches of a build without SSE2, and the one it uses: words.
#include "bitstream/start_code.h"

namespace gopscan {

namespace {

constexpr const start_code_search* built[] = {&stepping_searches, &word_searches};

}  // namespace

std::span<const start_code_search* const> built_searches() { return built; }

const start_code_search& chosen_searches = word_searches;

}  // namespace gopscan
