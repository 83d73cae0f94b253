// A decode lane: where its runs start, and how a frame is decoded in one.
#include "frames/decode_lane.h"

namespace gopscan {

decode_lane::decode_lane(const gop_list& list, frame_cache& cache, lane_readers readers,
                         const lane_settings& settings)
    : list_(list),
      preroll_entries_(settings.preroll_entries),
      check_(list, std::move(readers.check), settings.progressive_flag,
             settings.first_top_field_first),
      run_(list, check_, cache, findings_, std::move(readers.parse), std::move(readers.packets),
           settings.progressive_flag, settings.first_top_field_first, *settings.decoders,
           settings.decoder_threads) {
    findings_.starts.assign(list.entries.size(), start_picture::unknown);
}

decode_lane::result decode_lane::serve(int64_t number, size_t entry, bool wanted_only,
                                       frame_ref& frame, size_t& mismatch_entry,
                                       frame_status& status) {
    if (findings_.missing.count(number) != 0) return result::missing;
    decode_run::outcome outcome = decode_run::outcome::missing;
    bool fresh = true;
    if (run_.can_continue(number, entry)) {
        run_.read_on();
        outcome = run_.serve(number, frame);
        fresh = outcome == decode_run::outcome::needs_every_picture;
    }
    wanted_only = wanted_only && !findings_.concealed.contains(entry);
    for (size_t start = choose_start(entry); fresh;) {
        if (outcome == decode_run::outcome::needs_every_picture) {
            // Concealed from what B pictures left out would have left behind.
            findings_.concealed.insert(entry);
            wanted_only = false;
        }
        const auto step_back = [this, start, entry] { return can_step_back(start, entry); };
        if (!run_.start(start, entry, step_back, wanted_only, status)) return result::failed;
        outcome = run_.serve(number, frame);
        if (outcome == decode_run::outcome::start_concealed) {
            // The run's first I picture came out concealed: the decoder needs what the entry
            // before leaves it.
            --start;
            continue;
        }
        fresh = outcome == decode_run::outcome::needs_every_picture;
    }
    switch (outcome) {
        case decode_run::outcome::served:
            return result::served;
        case decode_run::outcome::mismatch:
            mismatch_entry = run_.mismatch_entry();
            return result::mismatch;
        default:
            return result::missing;
    }
}

size_t decode_lane::choose_start(size_t entry) {
    size_t start = entry;
    while (findings_.starts[start] == start_picture::concealed && can_step_back(start, entry))
        --start;
    return start;
}

bool decode_lane::can_step_back(size_t start, size_t entry) {
    if (start == 0 || entry - start >= static_cast<size_t>(preroll_entries_)) return false;
    const size_t before = start - 1;
    check_.check(before);
    if (!check_.agrees(before)) return false;
    // Both decoded by one decoder: MPEG-1 and MPEG-2 video are not mixed in one run.
    const auto mpeg2 = [this](size_t at) {
        const auto record = static_cast<size_t>(list_.entries[at].sequence_header);
        return list_.sequence_headers[record].has_sequence_extension != 0;
    };
    return mpeg2(before) == mpeg2(start);
}

}  // namespace gopscan
