// Parsing the picture header and its extensions from the video reader, and the search for the
// partner of a field picture.
#pragma once

#include <cstdint>

#include "video/picture_header.h"
#include "video/video_stream.h"

namespace gopscan {

// Parses the picture whose start code the caller consumed, with the user data and extensions
// that follow it; leaves the reader at the next other start code (normally the first slice).
// `progressive` is the sequence's progressive flag. Returns 1.
int read_picture_header(video_stream& stream, picture_header& header, bool progressive);

// A picture that find_second_field parsed and then went back to, since it is not the partner.
struct picture_ahead {
    int64_t position = -1;  // of its start code; -1 when no picture is held ahead
    int64_t end = 0;        // where its parse left the reader: at the start code behind it
    int64_t partner = -1;   // of the partner field's start code, when it was found
};

// Steps over the partner of the field picture `first` that the caller has just parsed. True
// when the scan can go on: the reader stands after the partner's header, or back at the start
// code of a following picture that is not the partner. False at the end of the data or when a
// picture without a picture coding extension comes first.
//
// Each picture met on the way is parsed into `next`. Going back to one, `ahead` tells where it
// lies when `next` is what a parse of it into `first`'s record gives, and the reader can stand
// at its start code and at `end` again from the bytes it holds: a scan that reads that picture
// next may take `next` and stand at `end` instead. Otherwise ahead.position is -1.
bool find_second_field(video_stream& stream, bool progressive, const picture_header& first,
                       picture_header& next, picture_ahead& ahead);

}  // namespace gopscan
