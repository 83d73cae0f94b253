// The tool's settings, from a settings store.
#include "source/settings.h"

namespace gopscan {

int32_t get_search_limit(const settings_store& settings) {
    std::optional<uint32_t> value = settings.read("limit");
    return value ? static_cast<int32_t>(*value) : default_search_limit;
}

int get_multi_file_flag(const settings_store& settings) {
    std::optional<uint32_t> value = settings.read("file");
    return value && *value == 1 ? 1 : 0;
}

}  // namespace gopscan
