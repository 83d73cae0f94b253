// Gathered writes on Windows: the C runtime has no writev, so the pieces go through the
// stream's buffer.
#include "platform/gathered_write.h"

namespace gopscan {

bool write_gathered(std::FILE* out, std::span<const std::span<const uint8_t>> pieces) {
    for (const std::span<const uint8_t> piece : pieces) {
        if (!piece.empty() && std::fwrite(piece.data(), 1, piece.size(), out) != piece.size())
            return false;
    }
    return true;
}

}  // namespace gopscan
