// The VapourSynth source plug-in (API 4): core.gopscan.Source, a clip of an input's frames by
// the list's numbers, with VapourSynth's frame properties and our own.
#include <VapourSynth4.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "frames/frame_source.h"
#include "frames/stream_facts.h"
#include "goplist/gop_list_reader.h"
#include "vapoursynth/source_pool.h"

namespace gopscan {
namespace {

// Turns an input's frames into a VapourSynth clip. Plug-in initialisation registers a function
// whose call runs create, which checks the arguments, opens a source_pool, fills a source_data and
// hands it to a new node. From then on VapourSynth calls get_frame with a frame number; it takes
// the decoded frame from the pool, copies its planes into a VapourSynth frame and adds the
// properties. The source_data is written only while the clip is being built and read as const
// afterwards, so parallel requests share it. Failures travel as message strings, and this prefix
// is put in front of them where they reach VapourSynth.
constexpr const char* prefix = "gopscan.Source: ";

// What a sequence header gives every frame it governs.
struct header_props {
    rational duration;  // 0/0 when the frame rate is reserved
    // Set on a frame only when both terms are above 0.
    rational sample_aspect;
    bool colour = false;  // the sequence display extension describes the colours
    int32_t primaries = 0;
    int32_t transfer = 0;
    int32_t matrix = 0;
};

// The state of one clip. create owns it until the node exists; after that the node does, and
// free_source ends it together with its pool.
struct source_data {
    std::unique_ptr<source_pool> pool;
    std::string input;
    // Width and height stay 0 when the sequence headers differ in size, and the rate stays 0/0
    // when it is unknown.
    VSVideoInfo vi{};
    bool mpeg1 = false;
    int64_t first_pts = -1;  // frame 0's, -1 for none
    // 1 is 4:2:0, 2 is 4:2:2 and 3 is 4:4:4.
    int32_t chroma_format = 1;
    double frame_seconds = 0;  // of the clip's rate: a frame's time is its number times this
    // In the order of the list's sequence_headers, because an entry's sequence_header is used as
    // an index here.
    std::vector<header_props> headers;
};

// Divides both terms by their greatest common divisor: 50/2 gives 25/1. A term of zero or less
// gives 0/0, which callers recognise by testing num > 0, so an unknown rate never becomes a
// division by zero.
rational reduced(int64_t num, int64_t den) {
    if (num <= 0 || den <= 0) return {0, 0};
    const int64_t divisor = std::gcd(num, den);
    return {static_cast<int32_t>(num / divisor), static_cast<int32_t>(den / divisor)};
}

header_props props_of(const sequence_header& header) {
    header_props props;
    const rational rate = frame_rate_of(header);
    // The terms are swapped because a duration is the inverse of a rate: 30000/1001 frames a
    // second lasts 1001/30000 s.
    props.duration = reduced(rate.den, rate.num);
    props.sample_aspect = sample_aspect_of(header);
    // Without colour_description the stream says nothing of its colours, and the properties
    // stay unset rather than guessed.
    props.colour = header.has_sequence_display_extension != 0 && header.colour_description != 0;
    props.primaries = header.colour_primaries;
    props.transfer = header.transfer_characteristics;
    props.matrix = header.matrix_coefficients;
    return props;
}

void set_int(const VSAPI* vsapi, VSMap* props, const char* key, int64_t value) {
    vsapi->mapSetInt(props, key, value, maReplace);
}

// Combines three scopes: the clip's facts from `d`, those of the governing sequence header from
// `d.headers`, and the picture's own from `info`. A property whose value is unknown is left unset,
// so a script can tell "unknown" from a real 0.
void set_props(const source_data& d, int n, const frame_info& info, VSMap* props,
               const VSAPI* vsapi) {
    const gop_list& list = d.pool->list();
    const std::optional<frame_location> location = locate_frame(list, n);
    // A frame that can't be located falls back to header 0.
    const size_t header =
        location ? static_cast<size_t>(list.entries[location->entry].sequence_header) : 0;
    // An index past the end takes the last header: with two headers, 5 becomes 1. The size - 1
    // relies on create having refused a list without headers, as it would wrap round for an empty
    // vector.
    const header_props& h = d.headers[std::min(header, d.headers.size() - 1)];

    if (h.duration.num > 0) {
        set_int(vsapi, props, "_DurationNum", h.duration.num);
        set_int(vsapi, props, "_DurationDen", h.duration.den);
    }
    // Computed from the frame number, not from time stamps: at 30000/1001 frames a second, frame
    // 300 gets 300 * 1001 / 30000 = 10.01 s.
    if (d.frame_seconds > 0)
        vsapi->mapSetFloat(props, "_AbsoluteTime", static_cast<double>(n) * d.frame_seconds,
                           maReplace);
    const char type[] = {info.picture_type, '\0'};
    vsapi->mapSetData(props, "_PictType", type, 1, dtUtf8, maReplace);
    // 0: progressive, 1: bottom field first, 2: top field first.
    set_int(vsapi, props, "_FieldBased",
            d.mpeg1 || info.progressive_frame ? 0
            : info.top_field_first            ? 2
                                              : 1);
    if (h.sample_aspect.num > 0 && h.sample_aspect.den > 0) {
        set_int(vsapi, props, "_SARNum", h.sample_aspect.num);
        set_int(vsapi, props, "_SARDen", h.sample_aspect.den);
    }
    // The sequence display extension codes colours as VapourSynth numbers them.
    if (h.colour) {
        set_int(vsapi, props, "_Primaries", h.primaries);
        set_int(vsapi, props, "_Transfer", h.transfer);
        set_int(vsapi, props, "_Matrix", h.matrix);
    }
    set_int(vsapi, props, "_ColorRange", 1);  // limited: MPEG video codes no other range
    // MPEG-1 places chroma between the luma samples, MPEG-2 beside the left one.
    if (d.chroma_format != 3) set_int(vsapi, props, "_ChromaLocation", d.mpeg1 ? 1 : 0);

    set_int(vsapi, props, "GopscanTopFieldFirst", info.top_field_first);
    set_int(vsapi, props, "GopscanRepeatFirstField", info.repeat_first_field);
    set_int(vsapi, props, "GopscanProgressiveFrame", info.progressive_frame);
    set_int(vsapi, props, "GopscanFieldPair", info.field_pair);
    set_int(vsapi, props, "GopscanSecondCopy", info.second_copy);
    set_int(vsapi, props, "GopscanCorrupt", info.corrupt);
    set_int(vsapi, props, "GopscanDecodeErrorFlags", info.decode_error_flags);
    set_int(vsapi, props, "GopscanMayDiffer", info.may_differ);
    set_int(vsapi, props, "GopscanSubstitute", info.substitute);
    // Present only on substitutes, so its absence needs no special number.
    if (info.substitute) set_int(vsapi, props, "GopscanSubstituteOf", info.substitute_of);
    // The container's time stamps, 90 kHz as carried (33 bits, so they wrap); unset where the
    // picture has none.
    if (info.pts >= 0) set_int(vsapi, props, "GopscanPts", info.pts);
    // The same value on each frame of the clip, so a script can relate a frame's GopscanPts to the
    // start without requesting frame 0.
    if (d.first_pts >= 0) set_int(vsapi, props, "GopscanFirstPts", d.first_pts);
}

// The frame's planes into a frame of VapourSynth's; an error message when they don't fit.
std::string copy_planes(const decoded_frame& frame, VSFrame* out, const VSAPI* vsapi) {
    for (int p = 0; p < 3; ++p) {
        const frame_plane& plane = frame.planes[static_cast<size_t>(p)];
        const int width = vsapi->getFrameWidth(out, p);
        const int height = vsapi->getFrameHeight(out, p);
        // Checked before any byte of the plane is copied, since the loop below trusts these sizes
        // for both buffers. One sample is one byte in the 8-bit format chosen by create, so the
        // width also serves as the byte count of a row.
        if (plane.width != width || plane.height != height) {
            return "plane " + std::to_string(p) + " is " + std::to_string(plane.width) + "x" +
                   std::to_string(plane.height) + ", not " + std::to_string(width) + "x" +
                   std::to_string(height);
        }
        uint8_t* to = vsapi->getWritePtr(out, p);
        const ptrdiff_t stride = vsapi->getStride(out, p);
        for (int row = 0; row < height; ++row) {
            // Rows are copied one at a time because the two strides can differ and may exceed the
            // width. The offset into the source is computed in 64 bits, so row times stride can't
            // overflow an int.
            std::memcpy(to + row * stride, plane.data + int64_t{row} * plane.stride,
                        static_cast<size_t>(width));
        }
    }
    return {};
}

const VSFrame* VS_CC get_frame(int n, int activation_reason, void* instance_data, void**,
                               VSFrameContext* frame_ctx, VSCore* core, const VSAPI* vsapi) {
    // The filter has no input nodes and requests no frames, so all its work is done in the initial
    // activation.
    if (activation_reason != arInitial) return nullptr;
    const auto& d = *static_cast<const source_data*>(instance_data);
    try {
        frame_status status;
        // The reference is held until the end of the block, keeping the planes and info at hand
        // for the copy and the properties. An empty one means failure, with the reason in
        // `status`.
        frame_ref frame = d.pool->get(n, status);
        if (!frame) {
            vsapi->setFilterError((prefix + d.input + ": " + status.message).c_str(), frame_ctx);
            return nullptr;
        }
        // A clip of one size holds frames of that size; one of several sizes (vi 0x0) takes
        // each frame's own.
        const int width = d.vi.width != 0 ? d.vi.width : frame->planes[0].width;
        const int height = d.vi.height != 0 ? d.vi.height : frame->planes[0].height;
        // No frame is given to copy properties from, so the new one starts without any.
        VSFrame* out = vsapi->newVideoFrame(&d.vi.format, width, height, nullptr, core);
        const std::string wrong = copy_planes(*frame, out, vsapi);
        if (!wrong.empty()) {
            // This frame won't be returned, so its reference has to be given up here or it would
            // leak.
            vsapi->freeFrame(out);
            vsapi->setFilterError(
                (prefix + d.input + ": frame " + std::to_string(n) + ": " + wrong).c_str(),
                frame_ctx);
            return nullptr;
        }
        set_props(d, n, frame->info, vsapi->getFramePropertiesRW(out), vsapi);
        return out;
    } catch (const std::bad_alloc&) {
        vsapi->setFilterError((std::string(prefix) + "out of memory").c_str(), frame_ctx);
        return nullptr;
    }
}

void VS_CC free_source(void* instance_data, VSCore*, const VSAPI*) {
    delete static_cast<source_data*>(instance_data);
}

// Reads an optional integer argument within [least, most]; false with `error` set otherwise.
bool int_argument(const VSMap* in, const char* key, int64_t least, int64_t most, int64_t& value,
                  std::string& error, const VSAPI* vsapi) {
    // An absent argument leaves `value` untouched, and the caller's default is not held to the
    // range. That lets a default lie outside it: pid starts at 0, meaning not given, while an
    // explicit pid=0 is refused.
    int missing = 0;
    const int64_t given = vsapi->mapGetInt(in, key, 0, &missing);
    if (missing) return true;
    if (given < least || given > most) {
        error = std::string(key) + " must be from " + std::to_string(least) + " to " +
                std::to_string(most);
        return false;
    }
    value = given;
    return true;
}

// Builds the clip; an error message (without the prefix) when it can't be made.
std::string create(const VSMap* in, VSMap* out, VSCore* core, const VSAPI* vsapi) {
    int missing = 0;
    auto d = std::make_unique<source_data>();
    // The argument is registered without "opt", so VapourSynth itself rejects a call that lacks it
    // and `missing` needs no test here.
    d->input = vsapi->mapGetData(in, "source", 0, &missing);

    frame_source_options options;
    if (const char* list = vsapi->mapGetData(in, "list", 0, &missing); !missing)
        options.list_path = list;
    std::string error;
    int64_t threads = 1;
    int64_t cache = -1;
    int64_t pid = 0;
    if (!int_argument(in, "pid", 1, 0x1FFF, pid, error, vsapi) ||
        !int_argument(in, "threads", 1, 64, threads, error, vsapi) ||
        !int_argument(in, "cache", -1, std::numeric_limits<int64_t>::max(), cache, error, vsapi))
        return error;
    // Both narrowing casts keep the value, as the ranges above end at 64 and 0x1FFF (8191).
    options.threads = static_cast<int32_t>(threads);
    options.cache_bytes = cache;
    options.stream = static_cast<int32_t>(pid);
    if (const char* choice = vsapi->mapGetData(in, "missing", 0, &missing); !missing) {
        const std::string_view word = choice;
        if (word == "error") {
            options.missing = missing_frame::error;
        } else if (word == "previous") {
            options.missing = missing_frame::previous;
        } else {
            return "missing must be \"error\" or \"previous\", not \"" + std::string(word) + "\"";
        }
    }

    // As many sources as the core runs threads: more could never be busy at once.
    VSCoreInfo core_info{};
    vsapi->getCoreInfo(core, &core_info);
    frame_status status;
    d->pool = source_pool::open(d->input, options, core_info.numThreads, status);
    if (!d->pool) return d->input + ": " + status.message;
    // A note doesn't stop the clip from being made; it is logged as a warning.
    if (!d->pool->note().empty()) {
        vsapi->logMessage(mtWarning,
                          ("gopscan.Source: " + d->input + ": " + d->pool->note()).c_str(), core);
    }

    const stream_info& info = d->pool->info();
    const gop_list& list = d->pool->list();
    if (info.frame_count <= 0) return d->input + ": the list holds no frames";
    // VapourSynth counts frames in an int, so this test must come before the cast that fills
    // numFrames.
    if (info.frame_count > std::numeric_limits<int>::max())
        return d->input + ": " + std::to_string(info.frame_count) +
               " frames are more than a clip holds";
    d->mpeg1 = info.mpeg1;
    d->first_pts = info.first_pts;
    d->chroma_format = info.chroma_format;
    // These are base-2 logarithms of the subsampling: 4:2:0 gives 1 and 1, 4:2:2 gives 1 and 0,
    // 4:4:4 gives 0 and 0.
    const int sub_w = info.chroma_format == 3 ? 0 : 1;
    const int sub_h = info.chroma_format == 1 ? 1 : 0;
    if (!vsapi->queryVideoFormat(&d->vi.format, cfYUV, stInteger, 8, sub_w, sub_h, core))
        return "no 8-bit YUV format of this chroma subsampling";

    // Stays true only if all headers match the stream's size. With 720x576 and 704x576 in one list
    // it turns false, vi keeps 0x0, and get_frame sizes each frame by its luma plane.
    bool one_size = true;
    for (const sequence_header& header : list.sequence_headers) {
        d->headers.push_back(props_of(header));
        one_size = one_size && header.horizontal_size_value == info.width &&
                   header.vertical_size_value == info.height;
    }
    if (d->headers.empty()) return d->input + ": the list holds no sequence header";
    if (one_size) {
        // Subsampled planes need whole samples: with 4:2:0 both sizes must be even, so 720x576
        // passes and 721x576 is refused.
        if (info.width % (1 << sub_w) != 0 || info.height % (1 << sub_h) != 0)
            return d->input + ": the size " + std::to_string(info.width) + "x" +
                   std::to_string(info.height) + " does not fit the chroma subsampling";
        d->vi.width = info.width;
        d->vi.height = info.height;
    }
    // With an unknown rate, vi stays at 0/0 and frame_seconds at 0, which makes set_props leave
    // out _AbsoluteTime.
    const rational rate = reduced(info.frame_rate.num, info.frame_rate.den);
    if (rate.num > 0) {
        d->vi.fpsNum = rate.num;
        d->vi.fpsDen = rate.den;
        d->frame_seconds = static_cast<double>(rate.den) / rate.num;
    }
    d->vi.numFrames = static_cast<int>(info.frame_count);

    // Any number of threads may ask at once: the pool serves them.
    VSNode* node = vsapi->createVideoFilter2("Source", &d->vi, get_frame, free_source, fmParallel,
                                             nullptr, 0, d.get(), core);
    if (node == nullptr) return "VapourSynth refused the clip's format";
    // The node's now: free_source deletes it.
    static_cast<void>(d.release());
    // Passes our reference to the node on to the map, so it isn't freed here. The key must match
    // the "clip" of the registered return type.
    vsapi->mapConsumeNode(out, "clip", node, maAppend);
    return {};
}

// Adapts create to VapourSynth's C interface: an empty string is success, any other becomes the
// map's error. Running out of memory is caught here so that the exception doesn't pass into the
// caller.
void VS_CC create_source(const VSMap* in, VSMap* out, void*, VSCore* core, const VSAPI* vsapi) {
    try {
        const std::string error = create(in, out, core, vsapi);
        if (!error.empty()) vsapi->mapSetError(out, (prefix + error).c_str());
    } catch (const std::bad_alloc&) {
        vsapi->mapSetError(out, (std::string(prefix) + "out of memory").c_str());
    }
}

}  // namespace
}  // namespace gopscan

// The entry point VapourSynth looks up by this name.
// NOLINTNEXTLINE(readability-identifier-naming)
VS_EXTERNAL_API(void) VapourSynthPluginInit2(VSPlugin* plugin, const VSPLUGINAPI* vspapi) {
    // The second argument is the namespace scripts use, as in core.gopscan.
    vspapi->configPlugin("org.gopscan.source", "gopscan",
                         "Frame-accurate MPEG-1 and MPEG-2 video by frame number",
                         VS_MAKE_VERSION(GOPSCAN_VERSION_MAJOR, GOPSCAN_VERSION_MINOR),
                         VAPOURSYNTH_API_VERSION, 0, plugin);
    // The names and types here have to agree with the keys create reads; "opt" marks the arguments
    // it can do without.
    vspapi->registerFunction("Source",
                             "source:data;list:data:opt;pid:int:opt;threads:int:opt;"
                             "cache:int:opt;missing:data:opt;",
                             "clip:vnode;", gopscan::create_source, nullptr, plugin);
}
