// The decode run: the loop of parse, feed and output, and the frame numbers of what comes out.
#include "frames/decode_run.h"

#include <algorithm>
#include <utility>

#include "frames/sequence_bytes.h"
#include "frames/stream_facts.h"
#include "goplist/gop_list_reader.h"

namespace gopscan {

decode_run::decode_run(const gop_list& list, entry_check& check, frame_cache& cache,
                       run_findings& findings, std::unique_ptr<video_stream> stream,
                       std::unique_ptr<byte_source> bytes, bool progressive_flag,
                       bool first_top_field_first, const decoder_factory& decoders, int32_t threads)
    : list_(list),
      check_(check),
      cache_(cache),
      findings_(findings),
      stream_(std::move(stream)),
      bytes_(std::move(bytes)),
      table_(*stream_, progressive_flag, first_top_field_first),
      decoders_(decoders),
      threads_(threads) {
    const auto record = static_cast<size_t>(list.entries[0].sequence_header);
    const rational rate = frame_rate_of(list.sequence_headers[record]);
    if (rate.num > 0) frame_duration_ = static_cast<double>(rate.den) / rate.num;
}

bool decode_run::start(size_t first, size_t target, std::function<bool()> stop_if_concealed,
                       bool wanted_only, frame_status& status) {
    active_ = false;
    // A run begins where a seek lands on an entry: from the nearest one before, the entries
    // in between decoded as a preroll is.
    first = check_.nearest_reachable(first);
    const gop_entry& start = list_.entries[first];
    const sequence_header& header =
        list_.sequence_headers[static_cast<size_t>(start.sequence_header)];
    const bool mpeg1 = header.has_sequence_extension == 0;
    if (!decoder_ || decoder_->mpeg1() != mpeg1) {
        std::string reason;
        decoder_ = decoders_.open(mpeg1, threads_, reason);
        if (!decoder_) {
            status = {frame_error::decode, reason, {}};
            return false;
        }
    } else {
        decoder_->flush();
    }
    // The first entry is counted from the stream's start where a seek does not reach it. The
    // decoder is given the stream's own sequence header where one lies right in front of the
    // entry, else the list's copy of it.
    const bool from_stream_start = first == 0 && !check_.reachable(0);
    stream_->seek(seek_set, from_stream_start ? 0 : start.offset);
    header_at_ = from_stream_start ? 0 : check_.header_in_front(first);
    bytes_.seek(header_at_ >= 0 ? header_at_ : start.offset);
    table_.start(start, first, header);

    first_entry_ = first;
    target_entry_ = target;
    unchecked_ = first;
    unsure_ = false;
    stop_if_concealed_ = std::move(stop_if_concealed);
    wanted_only_ = wanted_only;
    older_reference_damaged_ = false;
    newer_reference_damaged_ = false;
    damage_through_ = -1;
    left_any_out_ = false;
    sure_from_.reset();
    end_sent_ = false;
    first_packet_ = true;
    next_feed_tag_ = 0;
    active_ = true;
    return true;
}

bool decode_run::can_continue(int64_t number, size_t entry) {
    // Ahead in the same or the next entry: decoding on gets there, when the run's count agrees
    // at the entries it went through.
    if (!active_ || entry < target_entry_ || entry > table_.entry_reached() + 1 ||
        !agrees_through(entry)) {
        return false;
    }
    if (number >= table_.next_number()) return true;
    // Placed already: still on its way through the decoder?
    for (const auto& [tag, picture] : table_.pictures()) {
        if (picture.frames > 0 && picture.first_number >= 0 && number >= picture.first_number &&
            number < picture.first_number + picture.frames) {
            return true;
        }
    }
    return false;
}

decode_run::outcome decode_run::serve(int64_t number, frame_ref& frame) {
    wanted_ = number;
    wanted_frame_ = nullptr;
    lost_.reset();
    while (!wanted_frame_ && !lost_ && step()) {
    }
    wanted_ = -1;
    if (wanted_frame_) {
        frame = std::exchange(wanted_frame_, nullptr);
        return outcome::served;
    }
    if (lost_) return *lost_;
    return outcome::missing;
}

bool decode_run::step() {
    if (!active_) return false;
    if (feed_next()) return true;
    if (!table_.done()) {
        if (std::optional<int64_t> placed = table_.parse_unit()) {
            auto at = table_.pictures().find(*placed);
            if (at != table_.pictures().end()) try_emit(at);
        }
        return true;
    }
    if (!end_sent_) {
        // Everything is fed: the pictures the decoder still holds come out now.
        decoder_->send_end();
        end_sent_ = true;
        take_decoded();
        give_up_before(table_.next_tag());
        return true;
    }
    return false;
}

bool decode_run::left_out(const coded_picture& picture) const {
    if (!wanted_only_ || picture.anchor || !picture.plain || picture.drain_before) return false;
    // B pictures are placed in display order as soon as they are parsed.
    return wanted_ < picture.first_number || wanted_ >= picture.first_number + picture.frames;
}

bool decode_run::feed_next() {
    picture_map& pictures = table_.pictures();
    auto at = pictures.find(next_feed_tag_);
    if (at == pictures.end() || !at->second.complete) return false;
    coded_picture& picture = at->second;
    if (left_out(picture)) {
        pictures.erase(at);
        ++next_feed_tag_;
        left_any_out_ = true;
        return true;
    }
    if (picture.drain_before) {
        decoder_->send_end();
        take_decoded();
        give_up_before(next_feed_tag_);
        decoder_->flush();
    }
    packet_.clear();
    int64_t packet_start = picture.packet_start;
    if (first_packet_) {
        // The decoder starts here: the sequence header comes first.
        if (header_at_ >= 0) {
            packet_start = header_at_;
        } else {
            const gop_entry& start = list_.entries[first_entry_];
            packet_ = sequence_header_bytes(
                list_.sequence_headers[static_cast<size_t>(start.sequence_header)]);
        }
        first_packet_ = false;
    }
    bytes_.append(packet_start, picture.packet_end, packet_);
    picture.fed = true;
    decoder_->send(packet_, next_feed_tag_, picture.fields);
    ++next_feed_tag_;
    take_decoded();
    return true;
}

void decode_run::take_decoded() {
    decoded_picture picture;
    picture_map& pictures = table_.pictures();
    while (decoder_->receive(picture)) {
        auto at = pictures.find(picture.tag);
        if (at == pictures.end() || !at->second.fed) continue;
        const bool concealed = picture.decode_error_flags != 0 || picture.corrupt;
        if (concealed && left_any_out_) {
            active_ = false;
            lost_ = outcome::needs_every_picture;
            return;
        }
        at->second.decoded = std::move(picture);
        note_start_picture(at->second, concealed);
        inherit_damage(at->first, at->second, concealed);
        try_emit(at);
    }
    give_up_before(next_feed_tag_ - decoder_delay_limit);
}

void decode_run::inherit_damage(int64_t tag, coded_picture& picture, bool concealed) {
    const auto refer_to = [this](bool damaged) {
        older_reference_damaged_ = std::exchange(newer_reference_damaged_, damaged);
    };
    // Pictures fed before this one that gave nothing: an I or P picture among them leaves its
    // successors references the decoder never filled.
    picture_map& pictures = table_.pictures();
    for (int64_t before = damage_through_ + 1; before < tag; ++before) {
        auto at = pictures.find(before);
        if (at != pictures.end() && at->second.fed && !at->second.decoded && at->second.anchor)
            refer_to(true);
    }
    damage_through_ = std::max(damage_through_, tag);
    bool damaged = concealed;
    if (picture.info.picture_type == 'P') damaged = damaged || newer_reference_damaged_;
    if (picture.info.picture_type == 'B')
        damaged = damaged || older_reference_damaged_ || newer_reference_damaged_;
    if (picture.anchor) refer_to(damaged);
    picture.damaged = damaged;
}

void decode_run::note_start_picture(const coded_picture& picture, bool concealed) {
    if (!picture.starts_entry || picture.entry >= findings_.starts.size()) return;
    findings_.starts[picture.entry] = concealed ? start_picture::concealed : start_picture::clean;
    if (picture.entry == first_entry_ && concealed) {
        if (stop_if_concealed_ && stop_if_concealed_()) {
            active_ = false;
            lost_ = outcome::start_concealed;
            return;
        }
        unsure_ = first_entry_ > 0;
    }
    // After a start the decoder could not hold right, a clean I picture puts it right for the
    // frames of its own entry on.
    if (unsure_ && !concealed && picture.entry > first_entry_ && !sure_from_) {
        sure_from_ = picture.entry;
    }
}

bool decode_run::agrees_through(size_t entry) {
    for (; unchecked_ <= entry; ++unchecked_) {
        check_.check(unchecked_);
        if (!check_.agrees(unchecked_)) return false;
    }
    return true;
}

void decode_run::try_emit(picture_map::iterator at) {
    coded_picture& picture = at->second;
    if (!picture.decoded) return;
    picture_map& pictures = table_.pictures();
    // Decoded only as a reference. A picture of the preroll waits until it is placed: its
    // frames still move the numbers of those that follow.
    if (picture.frames == 0 || (picture.entry < target_entry_ && picture.first_number >= 0)) {
        pictures.erase(at);
        return;
    }
    if (picture.first_number < 0) return;  // not placed yet
    const decoded_picture& decoded = *picture.decoded;
    const bool may_differ = unsure_ && (!sure_from_ || picture.entry < *sure_from_);
    for (int32_t copy = 0; copy < picture.frames; ++copy) {
        const int64_t number = picture.first_number + copy;
        // Frames past the list's end are the ones it leaves out without an end code.
        if (number >= list_.total_frames) break;
        // A number is given out only when the count agrees at every entry up to its own: where
        // it does not, the run's numbers from there on are not the list's.
        const size_t entry = locate_frame(list_, number)->entry;
        if (!agrees_through(entry)) {
            active_ = false;
            mismatch_entry_ = check_.differing(unchecked_).value_or(unchecked_);
            lost_ = outcome::mismatch;
            break;
        }
        auto frame = std::make_shared<decoded_frame>();
        frame->info = picture.info;
        frame->info.number = number;
        frame->info.second_copy = copy > 0;
        frame->info.time = static_cast<double>(number) * frame_duration_;
        frame->info.decode_error_flags = decoded.decode_error_flags;
        frame->info.corrupt = picture.damaged;
        frame->info.may_differ = may_differ;
        frame->planes = decoded.planes;
        frame->owner = decoded.owner;
        if (number == wanted_) wanted_frame_ = frame;
        cache_.insert(std::move(frame));
    }
    pictures.erase(at);
}

void decode_run::give_up_before(int64_t tag) {
    picture_map& pictures = table_.pictures();
    for (auto at = pictures.begin(); at != pictures.end() && at->first < tag;) {
        // Not placed yet: its numbers come when the next I or P picture is parsed.
        const coded_picture& picture = at->second;
        if (!picture.fed || (picture.frames > 0 && picture.first_number < 0)) {
            ++at;
            continue;
        }
        give_up(at++);
    }
}

void decode_run::give_up(picture_map::iterator at) {
    // The decoder gave no picture for these bytes, and will give none.
    const coded_picture& picture = at->second;
    note_start_picture(picture, true);
    if (picture.entry >= target_entry_ && picture.first_number >= 0) {
        for (int32_t copy = 0; copy < picture.frames; ++copy) {
            findings_.missing.insert(picture.first_number + copy);
        }
        if (wanted_ >= picture.first_number && wanted_ < picture.first_number + picture.frames)
            lost_ = outcome::missing;
    }
    table_.pictures().erase(at);
}

}  // namespace gopscan
