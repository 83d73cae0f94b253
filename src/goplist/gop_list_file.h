// The GOP list file: a 32-byte signature with the format version, the totals, one 28-byte row
// per entry, then each sequence header in a form whose extension groups are present only when
// their flags are set. Every number is little-endian, with no gaps anywhere.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "goplist/gop_list.h"

namespace gopscan {

inline constexpr char gop_list_signature[] = "GOP_LIST";
inline constexpr char gop_list_version[] = "00000003";

// The file's bytes.
std::vector<uint8_t> encode_gop_list(const gop_list& list);
// One sequence header record, 56 to 284 bytes.
void encode_sequence_header(const sequence_header& header, std::vector<uint8_t>& out);

// Writes the list to `path`, replacing any file of that name only once the whole list is
// written: a failure leaves no partial list and an existing one unchanged.
[[nodiscard]] bool write_gop_list(const gop_list& list, const std::string& path);

}  // namespace gopscan
