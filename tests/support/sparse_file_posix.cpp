// Sparse files for the tests: a file extended past its end has a hole there.
#include <sys/stat.h>

#include <fstream>

#include "support/sparse_file.h"

namespace gopscan::testing {

namespace {

bool write_bytes(const std::filesystem::path& file, const std::vector<uint8_t>& bytes,
                 std::ios::openmode mode) {
    // `mode` settles what becomes of earlier contents: trunc empties the file first, app puts the
    // bytes behind the present end, which after the resize is the end of the hole.
    std::ofstream out(file, std::ios::binary | mode);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return out.good();
}

}  // namespace

bool write_sparse(const std::filesystem::path& file, const std::vector<uint8_t>& head,
                  int64_t zeros, const std::vector<uint8_t>& tail) {
    if (!write_bytes(file, head, std::ios::trunc)) return false;
    std::filesystem::resize_file(file, head.size() + static_cast<uintmax_t>(zeros));
    if (!tail.empty() && !write_bytes(file, tail, std::ios::app)) return false;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return false;
    // Allocated blocks are counted in units of 512 bytes. For `zeros` of 4 GiB the file must
    // occupy less than 2 GiB; with `zeros` of 0 the result is false.
    return int64_t{st.st_blocks} * 512 < zeros / 2;
}

}  // namespace gopscan::testing
