// Whether the stream agrees with an entry of its list, found once per entry with a count of
// its own over a reader of its own: the entry's I picture lies where the list says, the count
// from it arrives where the list says the next entry (or the stream) begins, and the sequence
// header in front of it is the one the list holds for it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "goplist/gop_list.h"
#include "goplist/picture_counter.h"
#include "video/video_stream.h"

namespace gopscan {

class entry_check {
   public:
    // `progressive_flag` and `first_top_field_first` as the picture counter takes them.
    entry_check(const gop_list& list, std::unique_ptr<video_stream> stream, bool progressive_flag,
                bool first_top_field_first);

    // Checks `entry` against the stream, once.
    void check(size_t entry);
    // Whether `entry`'s frames are right: checked, and both its start and its end agree.
    bool agrees(size_t entry) const;
    // The entry at which the list is found to differ from the stream when `entry` is checked:
    // the entry itself, or the next one when the count missed its first frame.
    std::optional<size_t> differing(size_t entry) const;
    // Where the sequence header right in front of `entry` begins (only extensions and user data
    // lie between it and the entry), or -1 when there is none there. Valid once checked.
    int64_t header_in_front(size_t entry) const { return header_at_[entry]; }
    // Whether a seek to the entry's offset lands there. A packet start of the video stream
    // found in its own payload in front of an entry (damage, or bytes that read as one) can
    // hold the offset in its header, so that the source delivers from further on.
    bool reachable(size_t entry);
    // The entry itself or the nearest before it that a seek reaches (0 at the least).
    size_t nearest_reachable(size_t entry);

   private:
    enum class agreement : int8_t { unknown, agrees, differs };

    // Counts from entry `from` (at most `entry`) through `entry` to the next.
    void check_count(size_t entry, size_t from);
    // Where the data ended within `entry`'s count: whether it ends as the list's last entry
    // and frame total say.
    bool count_ends_as_listed(size_t entry, const picture_counter& counter,
                              uint32_t last_code) const;
    // The sequence header right in front of `entry`, if any: its position, and whether it says
    // what the entry's record says of the pictures.
    void check_header(size_t entry);
    int64_t find_header_in_front(int64_t offset);

    const gop_list& list_;
    std::unique_ptr<video_stream> stream_;
    bool progressive_flag_;
    bool first_top_field_first_;
    std::vector<agreement> starts_;
    std::vector<agreement> ends_;
    std::vector<int64_t> header_at_;
    // The entry whose header in front contradicts the record this entry shares with it; -1
    // when none does.
    std::vector<int64_t> header_differs_at_;
    // Per record: the first entry it governs, or -1 when none.
    std::vector<int64_t> first_governed_;
    std::vector<bool> header_rejected_;  // its header in front contradicts its record
    std::vector<agreement> reachable_;
};

// Whether a sequence header parsed from the stream says what `record` says of the pictures it
// governs: every element of the header itself and of its sequence extension. The display and
// scalable extensions are left out: a record keeps in them values of earlier headers that the
// stream leaves out.
bool same_picture_format(const sequence_header& parsed, const sequence_header& record);

}  // namespace gopscan
