// The frame source measured on one input: every frame served in order, random single frames
// through sources that hold nothing decoded, and the peak resident memory against the cache
// budget. It prints `name value` lines and one `random` line per frame for bench/frames.py, with
// the coded pictures the frame source fed the decoder for it. A frame that a damaged stream can't
// give is counted (`frames_failed`, `served 0`), not fatal.
//
//   frame_bench [--random N] [--seed S] [--sources kept|fresh|both] [--cache BYTES]
//               [--threads N] [--list FILE.gl] INPUT
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fed_counter.h"
#include "frames/frame_source.h"
#include "goplist/gop_list_reader.h"

namespace {

using gopscan::frame_ref;
using gopscan::frame_source;
using gopscan::frame_source_options;
using gopscan::frame_status;
using gopscan::gop_list;
using gopscan::stream_info;

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

int64_t peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;  // KiB on Linux
}

// What the sequential pass learns of each frame: enough to put its entry's pictures back in
// coded order.
struct frame_seen {
    char picture_type = 'I';
    bool second_copy = false;
};

// The decoded bytes of one frame as the cache counts them.
int64_t frame_bytes(const stream_info& info) {
    const int64_t luma = int64_t{info.width} * info.height;
    const int64_t chroma = info.chroma_format == 3   ? 2 * luma
                           : info.chroma_format == 2 ? luma
                                                     : luma / 2;
    return luma + chroma;
}

// The budget a one-thread source takes when none is given: its longest entry's frames and
// one frame more (the next entry's I picture), at the stream's size.
int64_t default_budget(const stream_info& info, const gop_list& list) {
    int64_t most_frames = 1;
    for (const auto& entry : list.entries) most_frames = std::max(most_frames, entry.frame_count);
    return (most_frames + 1) * frame_bytes(info);
}

// Coded pictures a decoder starting at an entry's I picture takes in before it can give a frame.
struct frame_cost {
    // Up to and including the frame's own picture, in coded order.
    int64_t coded = 0;
    // Up to the picture after which libavcodec gives it: a decoder of a stream with B pictures
    // gives an I or P picture only once the next I or P picture is decoded.
    int64_t given = 0;
    // What the frame depends on and nothing else: the entry's I and P pictures up to its own
    // picture (a B picture: up to the anchor after it, then itself). B pictures are never
    // references, so a run that leaves out the others needs no more; an anchor's picture may
    // still have to be drained out of the decoder.
    int64_t needed = 0;
};

// The costs of the frames of the entry whose display range is `count` frames from `first`. An
// anchor (I or P) is coded before the B pictures displayed just before it; B pictures at the end
// of the range are coded after the next entry's I picture, which counts for them too. A second
// copy of a doubled picture costs what its picture does.
std::vector<frame_cost> entry_costs(const std::vector<frame_seen>& seen, int64_t first,
                                    int64_t count) {
    std::vector<size_t> picture_of(static_cast<size_t>(count));  // display picture per frame
    std::vector<char> types;
    for (int64_t i = 0; i < count; ++i) {
        const frame_seen& frame = seen[static_cast<size_t>(first + i)];
        if (!frame.second_copy || types.empty()) types.push_back(frame.picture_type);
        picture_of[static_cast<size_t>(i)] = types.size() - 1;
    }
    std::vector<frame_cost> costs(types.size());
    std::vector<size_t> waiting;  // B pictures displayed before the next anchor
    std::vector<size_t> anchors;  // in coded order
    int64_t position = 0;
    for (size_t p = 0; p < types.size(); ++p) {
        if (types[p] == 'B') {
            waiting.push_back(p);
            continue;
        }
        costs[p].coded = ++position;
        anchors.push_back(p);
        for (size_t b : waiting) costs[b].coded = ++position;
        waiting.clear();
    }
    const int64_t next_entry = ++position;  // the next entry's I picture
    for (size_t b : waiting) costs[b].coded = ++position;
    int64_t anchors_before = 0;  // in display order, up to p
    for (size_t p = 0; p < types.size(); ++p) {
        if (types[p] != 'B') ++anchors_before;
        costs[p].needed = types[p] == 'B' ? anchors_before + 2 : anchors_before;
        costs[p].given = costs[p].coded;
        if (types[p] == 'B') continue;
        const auto at = std::find(anchors.begin(), anchors.end(), p);
        costs[p].given = at + 1 == anchors.end() ? next_entry : costs[*(at + 1)].coded;
    }
    std::vector<frame_cost> result(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i)
        result[static_cast<size_t>(i)] = costs[picture_of[static_cast<size_t>(i)]];
    return result;
}

int usage() {
    std::fputs(
        "usage: frame_bench [--random N] [--seed S] [--sources kept|fresh|both] [--cache BYTES]\n"
        "                   [--threads N] [--list FILE.gl] INPUT\n",
        stderr);
    return 2;
}

int fail(const std::string& input, const frame_status& status) {
    std::fprintf(stderr, "frame_bench: %s: %s\n", input.c_str(), status.message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    int64_t random_count = 50;
    uint64_t seed = 12;
    frame_source_options options;
    std::string input;
    std::string_view sources = "both";
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        const bool has_value = i + 1 < argc;
        if (word == "--random" && has_value) {
            random_count = std::strtoll(argv[++i], nullptr, 10);
        } else if (word == "--seed" && has_value) {
            seed = std::strtoull(argv[++i], nullptr, 10);
        } else if (word == "--sources" && has_value) {
            sources = argv[++i];
        } else if (word == "--cache" && has_value) {
            options.cache_bytes = std::strtoll(argv[++i], nullptr, 10);
        } else if (word == "--threads" && has_value) {
            options.threads = static_cast<int32_t>(std::strtol(argv[++i], nullptr, 10));
        } else if (word == "--list" && has_value) {
            options.list_path = argv[++i];
        } else if (!word.starts_with("--") && input.empty()) {
            input = argv[i];
        } else {
            return usage();
        }
    }
    if (input.empty() || random_count < 0) return usage();
    if (sources != "kept" && sources != "fresh" && sources != "both") return usage();

    // 1. Every frame in order through one source with the default cache (or --cache), as
    // glframe serves them. Opening (and indexing, when the list is missing) is not timed.
    frame_status status;
    std::unique_ptr<frame_source> source = frame_source::open(input, options, status);
    if (!source) return fail(input, status);
    const stream_info info = source->info();
    const gop_list list = source->list();
    const int64_t frames = info.frame_count;
    std::vector<frame_seen> seen(static_cast<size_t>(frames));
    int64_t pictures = 0;
    // Frames of a damaged stream the source can't give: counted, and the pass goes on.
    int64_t failed = 0;
    // Seconds for every frame through `serving`; fills `seen` and counts the pictures.
    const auto sequential_pass = [&](frame_source& serving) -> double {
        pictures = 0;
        failed = 0;
        const clock_type::time_point start = clock_type::now();
        for (int64_t n = 0; n < frames; ++n) {
            frame_ref frame = serving.get(n, status);
            if (!frame) {
                if (status.error == gopscan::frame_error::range) return -1;
                ++failed;
                continue;
            }
            seen[static_cast<size_t>(n)] = {frame->info.picture_type, frame->info.second_copy};
            if (!frame->info.second_copy) ++pictures;
        }
        return seconds_since(start);
    };
    const int64_t fed_before_pass = gopscan::bench::pictures_fed();
    const double sequential = sequential_pass(*source);
    const int64_t fed_sequential = gopscan::bench::pictures_fed() - fed_before_pass;
    if (sequential < 0) return fail(input, status);
    source.reset();
    const int64_t rss_sequential = peak_rss_kib();

    std::printf("input %s\n", input.c_str());
    std::printf("frames %" PRId64 "\n", frames);
    std::printf("pictures %" PRId64 "\n", pictures);
    std::printf("sequential_fed %" PRId64 "\n", fed_sequential);
    std::printf("frames_failed %" PRId64 "\n", failed);
    std::printf("entries %zu\n", list.entries.size());
    std::printf("frame_bytes %" PRId64 "\n", frame_bytes(info));
    std::printf("budget_bytes %" PRId64 "\n", default_budget(info, list));
    std::printf("sequential_seconds %.6f\n", sequential);
    std::printf("sequential_fps %.3f\n", static_cast<double>(frames) / sequential);
    std::printf("sequential_ms_per_picture %.6f\n",
                1e3 * sequential / static_cast<double>(pictures));
    std::printf("rss_sequential_kib %" PRId64 "\n", rss_sequential);
    std::fflush(stdout);

    // 2. Random single frames, distinct, from a fixed seed, asked for through sources with no
    // cache, so that nothing decoded before can serve them:
    //   kept:  one source for all of them, as a program that holds a source asks; its decoder
    //          (and the decoder's picture buffers) stay. A frame just ahead of the one before,
    //          in the same entry or the next two, may be served by going on decoding without a
    //          seek: such a frame is marked `continues 1`.
    //   fresh: a new source for each; only get() is timed, which includes opening the decoder
    //          and its first picture buffers.
    std::vector<int64_t> order(static_cast<size_t>(frames));
    std::iota(order.begin(), order.end(), int64_t{0});
    std::mt19937_64 generator(seed);
    std::shuffle(order.begin(), order.end(), generator);
    order.resize(static_cast<size_t>(std::min(random_count, frames)));

    frame_source_options uncached = options;
    uncached.cache_bytes = 0;
    uncached.index_missing_list = false;
    std::unique_ptr<frame_source> kept = frame_source::open(input, uncached, status);
    if (!kept) return fail(input, status);
    // Opens the kept source's decoder before the first timed frame.
    if (!kept->get(frames - 1, status)) return fail(input, status);
    size_t entry_before = list.entries.size();
    int64_t number_before = frames - 1;
    for (const bool fresh : {false, true}) {
        if (sources != "both" && (sources == "fresh") != fresh) continue;
        std::vector<double> times;
        for (int64_t number : order) {
            std::unique_ptr<frame_source> one;
            if (fresh) {
                one = frame_source::open(input, uncached, status);
                if (!one) return fail(input, status);
            }
            frame_source& asked_of = fresh ? *one : *kept;
            const int64_t fed_before = gopscan::bench::pictures_fed();
            const clock_type::time_point asked = clock_type::now();
            frame_ref frame = asked_of.get(number, status);
            const double took = seconds_since(asked);
            const int64_t fed = gopscan::bench::pictures_fed() - fed_before;
            const auto location = gopscan::locate_frame(list, number);
            const gopscan::gop_entry& entry = list.entries[location->entry];
            const int64_t count =
                entry.frame_count < 0 ? frames - entry.first_frame : entry.frame_count;
            const frame_cost cost =
                entry_costs(seen, entry.first_frame, count)[static_cast<size_t>(location->skip)];
            const bool continues = !fresh && number > number_before &&
                                   location->entry >= entry_before &&
                                   location->entry <= entry_before + 2;
            std::printf("random %s %" PRId64 " entry %zu coded %" PRId64 " given %" PRId64
                        " needed %" PRId64 " ms %.3f continues %d fed %" PRId64 " served %d\n",
                        fresh ? "fresh" : "kept", number, location->entry, cost.coded, cost.given,
                        cost.needed, 1e3 * took, continues ? 1 : 0, fed, frame ? 1 : 0);
            entry_before = location->entry;
            number_before = number;
            if (!continues) times.push_back(1e3 * took);
        }
        if (times.empty()) continue;
        std::sort(times.begin(), times.end());
        const double mean =
            std::accumulate(times.begin(), times.end(), 0.0) / static_cast<double>(times.size());
        // The nearest rank.
        const auto rank =
            static_cast<size_t>(std::max(1.0, std::ceil(0.95 * static_cast<double>(times.size()))));
        const char* mode = fresh ? "fresh" : "kept";
        std::printf("random_%s_mean_ms %.3f\n", mode, mean);
        std::printf("random_%s_p95_ms %.3f\n", mode, times[rank - 1]);
    }
    // 3. The sequential pass again: the goal time per picture is the mean of the two passes,
    // which bracket the random ones on a machine whose speed drifts.
    if (!order.empty()) {
        source = frame_source::open(input, options, status);
        if (!source) return fail(input, status);
        const double again = sequential_pass(*source);
        if (again < 0) return fail(input, status);
        std::printf("sequential_again_seconds %.6f\n", again);
        std::printf("goal_ms_per_picture %.6f\n",
                    1e3 * (sequential + again) / 2 / static_cast<double>(pictures));
    }
    std::printf("peak_rss_kib %" PRId64 "\n", peak_rss_kib());
    return 0;
}
