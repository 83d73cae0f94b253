// The entry check: a count over a reader of its own, from an entry to the next.
#include "frames/entry_check.h"

#include <algorithm>
#include <cstring>

#include "goplist/picture_counter.h"
#include "video/sequence_header_parser.h"

namespace gopscan {

namespace {

// How far in front of an entry its sequence header is looked for: the header with both
// matrices and its extensions takes about 200 bytes, user data may follow it.
constexpr int64_t header_window = int64_t{64} * 1024;

}  // namespace

bool same_picture_format(const sequence_header& parsed, const sequence_header& record) {
    const auto same_matrix = [](int32_t load, const uint16_t(&a)[64], const uint16_t(&b)[64]) {
        return load == 0 || std::memcmp(a, b, sizeof a) == 0;
    };
    const bool header =
        parsed.horizontal_size_value == record.horizontal_size_value &&
        parsed.vertical_size_value == record.vertical_size_value &&
        parsed.aspect_ratio_information == record.aspect_ratio_information &&
        parsed.frame_rate_code == record.frame_rate_code &&
        parsed.bit_rate_value == record.bit_rate_value &&
        parsed.vbv_buffer_size_value == record.vbv_buffer_size_value &&
        parsed.constrained_parameters_flag == record.constrained_parameters_flag &&
        parsed.load_intra_quantiser_matrix == record.load_intra_quantiser_matrix &&
        parsed.load_non_intra_quantiser_matrix == record.load_non_intra_quantiser_matrix &&
        same_matrix(parsed.load_intra_quantiser_matrix, parsed.intra_quantiser_matrix,
                    record.intra_quantiser_matrix) &&
        same_matrix(parsed.load_non_intra_quantiser_matrix, parsed.non_intra_quantiser_matrix,
                    record.non_intra_quantiser_matrix) &&
        parsed.has_sequence_extension == record.has_sequence_extension;
    if (!header || parsed.has_sequence_extension == 0) return header;
    return parsed.profile_and_level_indication == record.profile_and_level_indication &&
           parsed.progressive_sequence == record.progressive_sequence &&
           parsed.chroma_format == record.chroma_format && parsed.low_delay == record.low_delay &&
           parsed.frame_rate_extension_n == record.frame_rate_extension_n &&
           parsed.frame_rate_extension_d == record.frame_rate_extension_d;
}

entry_check::entry_check(const gop_list& list, std::unique_ptr<video_stream> stream,
                         bool progressive_flag, bool first_top_field_first)
    : list_(list),
      stream_(std::move(stream)),
      progressive_flag_(progressive_flag),
      first_top_field_first_(first_top_field_first),
      starts_(list.entries.size(), agreement::unknown),
      ends_(list.entries.size(), agreement::unknown),
      header_at_(list.entries.size(), -1),
      header_differs_at_(list.entries.size(), -1),
      first_governed_(list.sequence_headers.size(), -1),
      header_rejected_(list.entries.size(), false),
      reachable_(list.entries.size(), agreement::unknown) {
    for (size_t entry = list.entries.size(); entry-- > 0;) {
        const auto record = static_cast<size_t>(list.entries[entry].sequence_header);
        if (record < first_governed_.size()) first_governed_[record] = static_cast<int64_t>(entry);
    }
}

bool entry_check::agrees(size_t entry) const {
    return starts_[entry] == agreement::agrees && ends_[entry] == agreement::agrees;
}

std::optional<size_t> entry_check::differing(size_t entry) const {
    if (header_differs_at_[entry] >= 0) return static_cast<size_t>(header_differs_at_[entry]);
    if (starts_[entry] == agreement::differs) return entry;
    // The entry whose first frame the count missed; for the last, the last itself.
    if (ends_[entry] == agreement::differs) return std::min(entry + 1, ends_.size() - 1);
    return std::nullopt;
}

void entry_check::check(size_t entry) {
    if (ends_[entry] != agreement::unknown || starts_[entry] != agreement::unknown) return;
    check_header(entry);
    if (starts_[entry] == agreement::differs) return;
    if (header_at_[entry] < 0) {
        // The record's header lies further back: it is checked where it is in front of the
        // first entry the record governs.
        const auto record = static_cast<size_t>(list_.entries[entry].sequence_header);
        const int64_t first = first_governed_[record];
        if (first >= 0 && static_cast<size_t>(first) != entry) {
            const auto governed = static_cast<size_t>(first);
            check(governed);
            if (header_rejected_[governed]) {
                header_differs_at_[entry] = first;
                return;
            }
        }
    }
    if (reachable(entry)) {
        check_count(entry, entry);
        return;
    }
    // A seek to the entry lands elsewhere: its I picture is found by counting on from the
    // entry before, which must agree (its count arrives at this entry's offset and first
    // frame), from the nearest entry a seek reaches.
    if (entry == 0) {
        check_count(0, 0);
        return;
    }
    // The entries in between are checked in order, each before the next, so that no chain of
    // entries a seek does not reach nests a check in another.
    const size_t from = nearest_reachable(entry);
    for (size_t between = from; between < entry; ++between) check(between);
    if (!agrees(entry - 1)) {
        starts_[entry] = agreement::differs;
        return;
    }
    check_count(entry, from);
}

bool entry_check::reachable(size_t entry) {
    if (reachable_[entry] == agreement::unknown) {
        const int64_t offset = list_.entries[entry].offset;
        reachable_[entry] =
            stream_->seek(seek_set, offset) == offset ? agreement::agrees : agreement::differs;
    }
    return reachable_[entry] == agreement::agrees;
}

size_t entry_check::nearest_reachable(size_t entry) {
    while (entry > 0 && !reachable(entry)) --entry;
    return entry;
}

int64_t entry_check::find_header_in_front(int64_t offset) {
    stream_->seek(seek_set, std::max<int64_t>(offset - header_window, 0));
    int64_t found = -1;
    while (stream_->next_start_code()) {
        const int64_t at = stream_->tell();
        if (at >= offset) break;
        const uint32_t code = stream_->show_bits(32);
        if (code == sequence_header_code) {
            found = at;
        } else if (code != extension_start_code && code != user_data_start_code) {
            found = -1;  // a picture or a group lies between: the header is not in front
        }
        stream_->skip_bits(32);
    }
    return found;
}

void entry_check::check_header(size_t entry) {
    const int64_t offset = list_.entries[entry].offset;
    const int64_t at = find_header_in_front(offset);
    // Found reading on; where a seek to it lands elsewhere, it is neither compared nor fed.
    if (at < 0 || stream_->seek(seek_set, at) != at) return;
    stream_->skip_bits(32);
    sequence_header parsed{};
    read_sequence_header(*stream_, parsed);
    const auto record = static_cast<size_t>(list_.entries[entry].sequence_header);
    if (!same_picture_format(parsed, list_.sequence_headers[record])) {
        starts_[entry] = agreement::differs;
        header_rejected_[entry] = true;
        return;
    }
    header_at_[entry] = at;
}

void entry_check::check_count(size_t entry, size_t from) {
    const gop_entry& start = list_.entries[entry];
    const gop_entry& origin = list_.entries[from];
    // Entry 0 is counted from the stream's start, as the list's scan counts it: what comes
    // before its I picture can move the count.
    stream_->seek(seek_set, from == 0 ? 0 : origin.offset);
    picture_counter counter(*stream_, progressive_flag_, first_top_field_first_);
    if (from > 0) counter.resume_at_entry(origin.first_frame);
    sequence_header sequence{};
    uint32_t last_code = 0;
    bool started = false;
    // Once the next entry's I picture is met, its first frame moves with the leading B
    // pictures after it until the next P or I picture.
    bool next_met = false;
    int64_t next_first_frame = 0;
    const auto end_agrees = [&](bool agrees) {
        ends_[entry] = agrees ? agreement::agrees : agreement::differs;
    };
    for (;;) {
        if (!next_unit_code(*stream_, last_code)) break;
        last_code = stream_->show_bits(32);
        const scan_unit unit = counter.read_unit(last_code, sequence);
        if (unit == scan_unit::failed) break;
        if (unit != scan_unit::picture) continue;
        const picture_role role = counter.role();
        // Counting from an entry before, or from the stream's start: the pictures up to this
        // entry's I picture pass.
        if (!started && (from != entry || from == 0) &&
            !(role == picture_role::starts_entry && counter.entry_offset() >= start.offset)) {
            continue;
        }
        if (!started) {
            const bool agrees =
                role == picture_role::starts_entry && counter.entry_offset() == start.offset;
            starts_[entry] = agrees ? agreement::agrees : agreement::differs;
            if (!agrees) return;
            started = true;
            continue;
        }
        const bool leading_run_ends =
            role == picture_role::starts_entry ||
            (role == picture_role::counted && counter.picture().picture_coding_type == coding_p);
        if (next_met) {
            if (leading_run_ends) {
                return end_agrees(next_first_frame == list_.entries[entry + 1].first_frame);
            }
            next_first_frame = counter.first_frame();
            continue;
        }
        if (role != picture_role::starts_entry) continue;
        const size_t next = entry + 1;
        if (next >= list_.entries.size()) return end_agrees(false);  // an entry too many
        if (counter.entry_offset() != list_.entries[next].offset) return end_agrees(false);
        next_met = true;
        next_first_frame = counter.first_frame();
    }
    if (!started) {
        starts_[entry] = agreement::differs;
        return;
    }
    if (next_met) return end_agrees(next_first_frame == list_.entries[entry + 1].first_frame);
    ends_[entry] =
        count_ends_as_listed(entry, counter, last_code) ? agreement::agrees : agreement::differs;
}

bool entry_check::count_ends_as_listed(size_t entry, const picture_counter& counter,
                                       uint32_t last_code) const {
    if (entry + 1 < list_.entries.size()) return false;  // the stream ends first
    // Without a sequence_end_code as the last start code the last two frames are not listed.
    const int64_t frames = counter.frames() - (last_code == sequence_end_code ? 0 : 2);
    return counter.first_frame() + frames == list_.total_frames;
}

}  // namespace gopscan
