// The frame source: decoding runs from a list's entries, every coded picture named by the
// indexer's own picture counter and placed in display order by its coding type, so that a
// decoded frame is known by the packet it came from and never by the decoder's output count.
#include "frames/frame_source.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <map>
#include <new>
#include <optional>
#include <utility>

#include "driver/index_input.h"
#include "source/settings.h"
#include "driver/suffix.h"
#include "frames/decoder.h"
#include "frames/frame_cache.h"
#include "frames/open_failure.h"
#include "frames/sequence_bytes.h"
#include "frames/stream_facts.h"
#include "goplist/gop_list_file.h"
#include "goplist/gop_list_reader.h"
#include "goplist/picture_counter.h"

namespace gopscan {

namespace {

frame_status failure(frame_error error, std::string message) {
    return {error, std::move(message), {}};
}

const settings_store& settings_of(const frame_source_options& options) {
    return options.settings != nullptr ? *options.settings : platform_settings();
}

frame_status index_failure_of(const char* doing, const index_failure& failed) {
    return {frame_error::index, std::string(doing) + ": " + failed.step + " failed", failed.step};
}

// A progress reporter that shows nothing: the library never prints.
class silent_progress final : public progress {
   public:
    void update(int32_t) override {}
    bool cancelled() override { return false; }
    void close() override {}
};

// A coded picture between the parse and the decoder's output, known by its tag: its serial
// number in the run, which the decoder hands back with the picture decoded from it.
struct coded_picture {
    int64_t packet_start = 0;
    int64_t packet_end = -1;  // -1: runs to the next unit, not parsed yet, or to the end
    bool complete = false;    // packet_end is known, or the data ended
    bool anchor = false;      // an I or P picture: displayed after the B pictures that follow
    int32_t frames = 0;       // the frame numbers it takes; 0 when not counted
    int64_t first_number = -1;  // the first of them, once placed in display order
    bool fed = false;
    // A sequence header of another picture size comes first: at such a change the decoder drops
    // any picture it still holds, so it is drained before.
    bool drain_before = false;
    std::optional<decoded_picture> decoded;
    frame_info info;
};

// How far the stream is known to agree with an entry of its list.
enum class agreement : int8_t { unknown, agrees, differs };

std::array<int32_t, 3> format_of(const sequence_header& header) {
    return {header.horizontal_size_value, header.vertical_size_value,
            header.has_sequence_extension ? header.chroma_format : 1};
}

char picture_type_letter(int32_t coding_type) {
    switch (coding_type) {
        case coding_i:
            return 'I';
        case coding_p:
            return 'P';
        case coding_b:
            return 'B';
        default:
            return 'D';
    }
}

class mpeg_frame_source final : public frame_source {
   public:
    bool open(const std::string& input, const frame_source_options& options,
              frame_status& status);

    const stream_info& info() const override { return info_; }
    const gop_list& list() const override { return list_; }
    frame_ref get(int64_t number, frame_status& status) override;

   private:
    // A picture fed this many pictures before the newest one and not decoded yet will not come
    // any more: the decoder gives each picture as soon as it is decoded.
    static constexpr int64_t decoder_delay_limit = 8;
    // Bytes of one coded picture handed to the decoder at most (a picture of the largest size
    // and profile holds a few megabytes; zero-byte stuffing may make a packet any size).
    static constexpr size_t max_packet_bytes = size_t{64} << 20;
    // The most the default cache budget comes to.
    static constexpr int64_t default_budget_limit = int64_t{256} << 20;

    bool read_list(const std::string& input, const frame_source_options& options,
                   frame_status& status);
    void describe_stream();

    // The frames of `entry` are right when its I picture lies where the list says and the count
    // from it arrives where the list says the next entry (or the stream) begins.
    bool range_agrees(size_t entry) const;
    std::optional<size_t> differing_entry(size_t entry) const;
    frame_status mismatch(size_t entry) const;

    bool can_continue(int64_t number, size_t entry);
    bool start_run(size_t entry, frame_status& status);
    // One step of the run: feeds a picture, parses a unit or drains the decoder. False when
    // nothing is left to do.
    bool step();
    bool feed_next();
    // Appends the stream's bytes from `start` to `end` (-1: to the end of the data) to packet_.
    void copy_packet(int64_t start, int64_t end);
    void parse_unit();
    void take_picture();
    void note_sequence_header();
    void end_of_data();
    // Checks `entry` against the stream once, with a count of its own over the checking
    // reader: its I picture lies where the list says, and the count from it arrives at the
    // next entry's first frame (for the last entry, at the list's frame total).
    void check_entry(size_t entry);
    // Whether the run's numbers are right up to and including `entry`: the count agrees at
    // every entry from the one the run began at.
    bool run_agrees_through(size_t entry);
    void place(int64_t tag);
    void take_decoded();
    void try_emit(std::map<int64_t, coded_picture>::iterator at);
    void give_up_before(int64_t tag);
    void give_up(std::map<int64_t, coded_picture>::iterator at);

    gop_list list_;
    stream_info info_;
    int32_t progressive_flag_ = 1;
    int32_t first_top_field_first_ = 0;
    int32_t threads_ = 1;
    std::unique_ptr<video_stream> stream_;  // the parse
    std::unique_ptr<video_stream> checker_;  // the same stream, read for check_entry
    std::unique_ptr<byte_source> bytes_;    // the same stream, read for the packets
    std::unique_ptr<decoder> decoder_;
    std::optional<frame_cache> cache_;
    // Per entry: its I picture lies where the list says; the count from it arrives at the next
    // entry's first frame (for the last, at the list's frame total). An entry's frames are served
    // only when both hold.
    std::vector<agreement> starts_;
    std::vector<agreement> ends_;

    // The run: decoding from one entry on.
    bool run_active_ = false;
    size_t run_first_entry_ = 0;
    size_t run_entry_ = 0;  // the newest entry the run's count has reached
    size_t run_unchecked_ = 0;  // entries from run_first_entry_ to before here agree
    std::optional<picture_counter> counter_;
    sequence_header sequence_{};
    // The picture size and chroma format the decoder was last given.
    std::array<int32_t, 3> decoder_format_{};
    bool drain_pending_ = false;
    uint32_t last_code_ = 0;
    int64_t unit_start_ = -1;  // the first header of the picture being parsed
    bool parse_done_ = false;
    bool end_sent_ = false;
    bool first_packet_ = true;
    std::map<int64_t, coded_picture> pictures_;
    int64_t next_tag_ = 0;
    int64_t next_feed_tag_ = 0;
    std::optional<int64_t> held_anchor_;
    int64_t next_number_ = 0;
    std::vector<uint8_t> packet_;
    std::vector<uint8_t> ahead_;  // bytes read past the last packet's end
    bool bytes_behind_ = false;   // the last packet was cut short: the source is not at its end
    int64_t ahead_position_ = 0;

    // The frame asked for.
    int64_t wanted_ = -1;
    frame_ref wanted_frame_;
    bool wanted_lost_ = false;
};

bool mpeg_frame_source::read_list(const std::string& input, const frame_source_options& options,
                                  frame_status& status) {
    const std::string path =
        options.list_path.empty() ? gop_list_name(input.c_str()) : options.list_path;
    std::error_code ignored;
    if (!std::filesystem::exists(path, ignored) && options.index_missing_list) {
        silent_progress reporter;
        index_failure indexing;
        std::unique_ptr<gop_list> made =
            index_input(input.c_str(), settings_of(options), reporter, indexing);
        if (!made) {
            status = open_failure(input, index_failure_of("can't be indexed", indexing));
            return false;
        }
        if (!write_gop_list(*made, path)) {
            status = list_write_failure(path, errno);
            return false;
        }
    }
    std::string reason;
    if (!read_gop_list(path, list_, reason)) {
        status = list_read_failure(path, reason, errno);
        return false;
    }
    return true;
}

bool mpeg_frame_source::open(const std::string& input, const frame_source_options& options,
                             frame_status& status) {
    threads_ = options.threads;
    if (!input_readable(input, status)) return false;
    if (!read_list(input, options, status)) return false;

    const settings_store& settings = settings_of(options);
    stream_ = std::make_unique<video_stream>();
    if (!open_video_stream(input.c_str(), *stream_, settings)) {
        status = open_failure(
            input, failure(frame_error::open, "can't be opened as an MPEG video stream"));
        return false;
    }
    // The probe the indexer made: the list does not hold the first picture's field order,
    // which decides which pictures count twice.
    stream_probe probe;
    index_failure probing;
    const int64_t window_end = stream_->tell() + int64_t{get_search_limit(settings)};
    if (!probe_stream(*stream_, window_end, input.c_str(), probe, probing)) {
        status = index_failure_of("can't be probed", probing);
        return false;
    }
    if (stream_->stream_size() != list_.stream_size) {
        status = failure(frame_error::list, "the list does not belong to this input");
        return false;
    }
    progressive_flag_ = probe.progressive_flag;
    first_top_field_first_ = probe.picture.top_field_first;
    bytes_ = open_video_source(input.c_str(), settings);
    checker_ = std::make_unique<video_stream>();
    if (!bytes_ || !open_video_stream(input.c_str(), *checker_, settings)) {
        status = open_failure(
            input, failure(frame_error::open, "can't be opened as an MPEG video stream"));
        return false;
    }
    describe_stream();
    starts_.assign(list_.entries.size(), agreement::unknown);
    ends_.assign(list_.entries.size(), agreement::unknown);

    int64_t budget = options.cache_bytes;
    if (budget < 0) {
        // Two entries' frames at the stream's size.
        int64_t most_frames = 1;
        for (const gop_entry& entry : list_.entries)
            most_frames = std::max(most_frames, entry.frame_count);
        const int64_t luma = int64_t{info_.width} * info_.height;
        const int64_t chroma = info_.chroma_format == 3 ? 2 * luma
                               : info_.chroma_format == 2 ? luma
                                                          : luma / 2;
        const int64_t frame_bytes = std::max<int64_t>(luma + chroma, 1);
        most_frames = std::min(most_frames, default_budget_limit / frame_bytes / 2 + 1);
        budget = std::min(2 * most_frames * frame_bytes, default_budget_limit);
    }
    cache_.emplace(budget);
    return true;
}

void mpeg_frame_source::describe_stream() {
    const sequence_header& first = list_.sequence_headers[static_cast<size_t>(
        list_.entries.front().sequence_header)];
    info_.width = first.horizontal_size_value;
    info_.height = first.vertical_size_value;
    info_.mpeg1 = first.has_sequence_extension == 0;
    info_.chroma_format = info_.mpeg1 ? 1 : std::clamp(first.chroma_format, 1, 3);
    info_.frame_rate = frame_rate_of(first);
    info_.sample_aspect = sample_aspect_of(first);
    info_.display_aspect = display_aspect_of(first);
    info_.frame_count = std::max<int64_t>(list_.total_frames, 0);
    info_.stream_size = list_.stream_size;
    info_.progressive_sequence = info_.mpeg1 || first.progressive_sequence != 0;
    info_.top_field_first = first_top_field_first_ != 0;
    info_.matrix_coefficients =
        first.has_sequence_display_extension && first.colour_description
            ? first.matrix_coefficients
            : 5;
}

bool mpeg_frame_source::range_agrees(size_t entry) const {
    return starts_[entry] == agreement::agrees && ends_[entry] == agreement::agrees;
}

std::optional<size_t> mpeg_frame_source::differing_entry(size_t entry) const {
    if (starts_[entry] == agreement::differs) return entry;
    // The entry whose first frame the count missed; for the last, the last itself.
    if (ends_[entry] == agreement::differs) return std::min(entry + 1, ends_.size() - 1);
    return std::nullopt;
}

frame_status mpeg_frame_source::mismatch(size_t entry) const {
    return failure(frame_error::mismatch,
                   "the list does not match the stream at entry " + std::to_string(entry));
}

frame_ref mpeg_frame_source::get(int64_t number, frame_status& status) {
    status = {};
    std::optional<frame_location> location = locate_frame(list_, number);
    if (!location) {
        status = failure(frame_error::range,
                         "frame " + std::to_string(number) +
                             (list_.total_frames > 0
                                  ? " is outside 0 to " + std::to_string(list_.total_frames - 1)
                                  : " is outside the list, which holds no frames"));
        return nullptr;
    }
    const size_t entry = location->entry;
    try {
        check_entry(entry);
        if (std::optional<size_t> differs = differing_entry(entry)) {
            status = mismatch(*differs);
            return nullptr;
        }
        if (frame_ref held = cache_->find(number)) return held;
        if (!can_continue(number, entry) && !start_run(entry, status)) return nullptr;
        wanted_ = number;
        wanted_frame_ = nullptr;
        wanted_lost_ = false;
        while (!wanted_frame_ && !wanted_lost_ && step()) {
        }
    } catch (const std::bad_alloc&) {
        run_active_ = false;
        status = failure(frame_error::memory, "out of memory");
        return nullptr;
    }
    wanted_ = -1;
    if (wanted_frame_) return std::exchange(wanted_frame_, nullptr);
    status = failure(frame_error::decode,
                     "the decoder gave no picture for frame " + std::to_string(number));
    return nullptr;
}

bool mpeg_frame_source::can_continue(int64_t number, size_t entry) {
    // Ahead in the same or the next entry: decoding on gets there, when the run's count agrees
    // at the entries it went through.
    if (!run_active_ || entry > run_entry_ + 1 || !run_agrees_through(entry)) return false;
    if (number >= next_number_) return true;
    // Placed already: still on its way through the decoder?
    for (const auto& [tag, picture] : pictures_) {
        if (picture.frames > 0 && picture.first_number >= 0 && number >= picture.first_number &&
            number < picture.first_number + picture.frames) {
            return true;
        }
    }
    return false;
}

bool mpeg_frame_source::start_run(size_t entry, frame_status& status) {
    run_active_ = false;
    const gop_entry& start = list_.entries[entry];
    const sequence_header& header =
        list_.sequence_headers[static_cast<size_t>(start.sequence_header)];
    const bool mpeg1 = header.has_sequence_extension == 0;
    if (!decoder_ || decoder_->mpeg1() != mpeg1) {
        std::string reason;
        decoder_ = decoder::open(mpeg1, threads_, reason);
        if (!decoder_) {
            status = failure(frame_error::decode, reason);
            return false;
        }
    } else {
        decoder_->flush();
    }
    stream_->seek(seek_set, start.offset);
    bytes_->seek(seek_set, start.offset);

    counter_.emplace(*stream_, progressive_flag_, first_top_field_first_);
    // The first entry is counted as from the stream's start; a later one takes its first frame
    // from the list, which the count then checks at the entries that follow.
    if (entry > 0) counter_->resume_at_entry(start.first_frame);
    next_number_ = entry > 0 ? start.first_frame : 0;

    decoder_format_ = format_of(header);
    drain_pending_ = false;
    run_first_entry_ = entry;
    run_entry_ = entry;
    run_unchecked_ = entry;
    last_code_ = 0;
    unit_start_ = -1;
    parse_done_ = false;
    end_sent_ = false;
    first_packet_ = true;
    pictures_.clear();
    next_tag_ = 0;
    next_feed_tag_ = 0;
    held_anchor_.reset();
    ahead_.clear();
    bytes_behind_ = false;
    run_active_ = true;
    return true;
}

bool mpeg_frame_source::step() {
    if (!run_active_) return false;
    if (feed_next()) return true;
    if (!parse_done_) {
        parse_unit();
        return true;
    }
    if (!end_sent_) {
        // Everything is fed: the pictures the decoder still holds come out now.
        decoder_->send_end();
        end_sent_ = true;
        take_decoded();
        give_up_before(next_tag_);
        return true;
    }
    return false;
}

bool mpeg_frame_source::feed_next() {
    auto at = pictures_.find(next_feed_tag_);
    if (at == pictures_.end() || !at->second.complete) return false;
    coded_picture& picture = at->second;
    if (picture.drain_before) {
        decoder_->send_end();
        take_decoded();
        give_up_before(next_feed_tag_);
        decoder_->flush();
    }
    packet_.clear();
    if (first_packet_) {
        // The decoder starts here: give it the entry's sequence header first.
        const gop_entry& start = list_.entries[run_first_entry_];
        packet_ = sequence_header_bytes(
            list_.sequence_headers[static_cast<size_t>(start.sequence_header)]);
        first_packet_ = false;
    }
    copy_packet(picture.packet_start, picture.packet_end);
    picture.fed = true;
    decoder_->send(packet_, next_feed_tag_);
    ++next_feed_tag_;
    take_decoded();
    return true;
}

void mpeg_frame_source::copy_packet(int64_t start, int64_t end) {
    if (bytes_behind_) {
        // The last packet was cut short: its rest was never read.
        bytes_->seek(seek_set, start);
        bytes_behind_ = false;
        ahead_.clear();
    }
    // Bytes read past the last packet's end begin this one.
    if (!ahead_.empty() && ahead_position_ == start) {
        const size_t take = end < 0 ? ahead_.size()
                                    : static_cast<size_t>(std::min<int64_t>(
                                          end - start, static_cast<int64_t>(ahead_.size())));
        packet_.insert(packet_.end(), ahead_.begin(), ahead_.begin() + static_cast<ptrdiff_t>(take));
        ahead_.erase(ahead_.begin(), ahead_.begin() + static_cast<ptrdiff_t>(take));
        ahead_position_ += static_cast<int64_t>(take);
        if (!ahead_.empty()) return;
    }
    ahead_.clear();
    // A read delivers bytes of consecutive positions, ending just before the source's tell()
    // after it, and never runs past the end of a container packet; positions rise through the
    // stream. Between two container packets tell() gives the end of the one before, so a read
    // may begin further on than asked and pass the end: what lies past it is kept for the next
    // packet.
    int64_t position = bytes_->tell();
    const size_t limit = packet_.size() + max_packet_bytes;
    while (end < 0 || position < end) {
        if (packet_.size() >= limit) {
            // No coded picture is this large: the rest is stuffing or damage, and is left out.
            bytes_behind_ = true;
            break;
        }
        constexpr int64_t most = 1 << 20;
        const int64_t want = end < 0 ? most : std::clamp<int64_t>(end - position, 1, most);
        const size_t held = packet_.size();
        packet_.resize(held + static_cast<size_t>(want));
        const int32_t got = bytes_->read(packet_.data() + held, static_cast<int32_t>(want));
        packet_.resize(held + static_cast<size_t>(std::max(got, 0)));
        if (got <= 0) break;
        const int64_t after = bytes_->tell();
        if (end >= 0 && after > end) {
            const int64_t first = after - got;
            const auto keep = static_cast<size_t>(std::clamp<int64_t>(end - first, 0, got));
            ahead_.assign(packet_.begin() + static_cast<ptrdiff_t>(held + keep), packet_.end());
            ahead_position_ = first + static_cast<int64_t>(keep);
            packet_.resize(held + keep);
            break;
        }
        position = after;
    }
}

void mpeg_frame_source::parse_unit() {
    if (!next_unit_code(*stream_, last_code_)) {
        end_of_data();
        return;
    }
    const uint32_t code = stream_->show_bits(32);
    last_code_ = code;
    if (code == sequence_header_code || code == group_start_code || code == picture_start_code) {
        if (unit_start_ < 0) {
            unit_start_ = stream_->tell();
            // The picture before ends where the headers of the next begin.
            if (next_tag_ > 0) {
                auto before = pictures_.find(next_tag_ - 1);
                if (before != pictures_.end() && !before->second.complete) {
                    before->second.packet_end = unit_start_;
                    before->second.complete = true;
                }
            }
        }
    }
    switch (counter_->read_unit(code, sequence_)) {
        case scan_unit::sequence_header:
            note_sequence_header();
            break;
        case scan_unit::picture:
            take_picture();
            break;
        case scan_unit::failed:
            // The count can't go on: the stream ends here for the list too.
            end_of_data();
            break;
        default:
            break;
    }
}

void mpeg_frame_source::note_sequence_header() {
    const std::array<int32_t, 3> format = format_of(sequence_);
    if (format != decoder_format_) {
        decoder_format_ = format;
        drain_pending_ = true;
    }
}

void mpeg_frame_source::take_picture() {
    const picture_role role = counter_->role();
    // The entries the run reaches; check_entry finds whether they lie where the list says.
    if (role == picture_role::starts_entry && next_tag_ > 0) ++run_entry_;

    const picture_header& header = counter_->picture();
    coded_picture picture;
    picture.packet_start = unit_start_;
    unit_start_ = -1;
    picture.anchor = header.picture_coding_type != coding_b;
    picture.drain_before = std::exchange(drain_pending_, false);
    picture.frames = role == picture_role::not_counted ? 0 : counter_->picture_frames();
    frame_info& info = picture.info;
    info.picture_type = picture_type_letter(header.picture_coding_type);
    const bool extended = header.has_picture_coding_extension != 0;
    info.top_field_first = extended && (header.picture_structure == frame_picture
                                            ? header.top_field_first != 0
                                            : header.picture_structure == top_field);
    info.repeat_first_field = extended && header.repeat_first_field != 0;
    info.progressive_frame = !extended || header.progressive_frame != 0;
    info.field_pair = counter_->field_pair();
    const int64_t tag = next_tag_++;
    pictures_.emplace(tag, std::move(picture));
    place(tag);
}

void mpeg_frame_source::place(int64_t tag) {
    // B pictures are displayed as they come; an I or P picture once the next one comes, since
    // the B pictures between them are displayed before it.
    std::optional<int64_t> shown = tag;
    if (pictures_.at(tag).anchor) shown = std::exchange(held_anchor_, tag);
    if (!shown) return;
    auto at = pictures_.find(*shown);
    if (at == pictures_.end()) return;
    at->second.first_number = next_number_;
    next_number_ += at->second.frames;
    try_emit(at);
}

void mpeg_frame_source::end_of_data() {
    parse_done_ = true;
    if (next_tag_ > 0) {
        auto last = pictures_.find(next_tag_ - 1);
        if (last != pictures_.end()) last->second.complete = true;
    }
    if (held_anchor_) {
        auto at = pictures_.find(*std::exchange(held_anchor_, std::nullopt));
        if (at != pictures_.end()) {
            at->second.first_number = next_number_;
            next_number_ += at->second.frames;
            try_emit(at);
        }
    }
}

void mpeg_frame_source::check_entry(size_t entry) {
    if (ends_[entry] != agreement::unknown || starts_[entry] != agreement::unknown) return;
    const gop_entry& start = list_.entries[entry];
    checker_->seek(seek_set, start.offset);
    picture_counter counter(*checker_, progressive_flag_, first_top_field_first_);
    if (entry > 0) counter.resume_at_entry(start.first_frame);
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
        if (!next_unit_code(*checker_, last_code)) break;
        last_code = checker_->show_bits(32);
        const scan_unit unit = counter.read_unit(last_code, sequence);
        if (unit == scan_unit::failed) break;
        if (unit != scan_unit::picture) continue;
        const picture_role role = counter.role();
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
    if (entry + 1 < list_.entries.size()) return end_agrees(false);  // the stream ends first
    // Without a sequence_end_code as the last start code the last two frames are not listed.
    const int64_t frames = counter.frames() - (last_code == sequence_end_code ? 0 : 2);
    end_agrees(counter.first_frame() + frames == list_.total_frames);
}

bool mpeg_frame_source::run_agrees_through(size_t entry) {
    for (; run_unchecked_ <= entry; ++run_unchecked_) {
        check_entry(run_unchecked_);
        if (!range_agrees(run_unchecked_)) return false;
    }
    return true;
}

void mpeg_frame_source::take_decoded() {
    decoded_picture picture;
    while (decoder_->receive(picture)) {
        auto at = pictures_.find(picture.tag);
        if (at == pictures_.end() || !at->second.fed) continue;
        at->second.decoded = std::move(picture);
        try_emit(at);
    }
    give_up_before(next_feed_tag_ - decoder_delay_limit);
}

void mpeg_frame_source::try_emit(std::map<int64_t, coded_picture>::iterator at) {
    coded_picture& picture = at->second;
    if (!picture.decoded) return;
    if (picture.frames == 0) {
        pictures_.erase(at);  // decoded only as a reference
        return;
    }
    if (picture.first_number < 0) return;  // not placed yet
    const decoded_picture& decoded = *picture.decoded;
    for (int32_t copy = 0; copy < picture.frames; ++copy) {
        const int64_t number = picture.first_number + copy;
        // Frames past the list's end are the ones it leaves out without an end code.
        if (number >= list_.total_frames) break;
        // A number is given out only when the count agrees at every entry up to its own: where
        // it does not, the run's numbers from there on are not the list's.
        if (!run_agrees_through(locate_frame(list_, number)->entry)) {
            run_active_ = false;
            wanted_lost_ = true;
            break;
        }
        auto frame = std::make_shared<decoded_frame>();
        frame->info = picture.info;
        frame->info.number = number;
        frame->info.second_copy = copy > 0;
        frame->info.decode_error_flags = decoded.decode_error_flags;
        frame->info.corrupt = decoded.corrupt;
        frame->planes = decoded.planes;
        frame->owner = decoded.owner;
        if (number == wanted_) wanted_frame_ = frame;
        cache_->insert(std::move(frame));
    }
    pictures_.erase(at);
}

void mpeg_frame_source::give_up_before(int64_t tag) {
    for (auto at = pictures_.begin(); at != pictures_.end() && at->first < tag;) {
        // Not placed yet: its numbers come when the next I or P picture is parsed.
        const coded_picture& picture = at->second;
        if (!picture.fed || (picture.frames > 0 && picture.first_number < 0)) {
            ++at;
            continue;
        }
        give_up(at++);
    }
}

void mpeg_frame_source::give_up(std::map<int64_t, coded_picture>::iterator at) {
    // The decoder gave no picture for these bytes, and will give none.
    const coded_picture& picture = at->second;
    if (wanted_ >= picture.first_number && wanted_ < picture.first_number + picture.frames)
        wanted_lost_ = true;
    pictures_.erase(at);
}

}  // namespace

std::unique_ptr<frame_source> frame_source::open(const std::string& input,
                                                 const frame_source_options& options,
                                                 frame_status& status) {
    status = {};
    try {
        auto source = std::make_unique<mpeg_frame_source>();
        if (!source->open(input, options, status)) return nullptr;
        return source;
    } catch (const std::bad_alloc&) {
        status = failure(frame_error::memory, "out of memory");
        return nullptr;
    }
}

}  // namespace gopscan
