// The files an input reads.
#include "support/files_read.h"

#include "source/file_set.h"

namespace gopscan::testing {

std::vector<std::string> files_read(const std::filesystem::path& folder, const std::string& input,
                                    bool follow_numbered) {
    // The input is listed without checking that it exists.
    std::vector<std::string> names{input};
    if (follow_numbered) {
        std::string name = input;
        // The call moves the name on in place, so it must run before the existence test and the
        // push.
        while (next_numbered_name(name, '/') && std::filesystem::exists(folder / name))
            names.push_back(name);
    }
    return names;
}

}  // namespace gopscan::testing
