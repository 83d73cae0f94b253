// What a C API list handle holds: the decoded list and the file's bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "goplist/gop_list.h"

struct gopscan_list {
    gopscan::gop_list list;
    std::vector<uint8_t> bytes;
};
