// Frames by number: a source that decodes frame N of an input exactly, from the input's GOP
// list, the indexer's own parsers and libavcodec.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "frames/frame.h"
#include "goplist/gop_list.h"
#include "platform/settings_store.h"

namespace gopscan {

class decoder_factory;

struct frame_source_options {
    // The list to read; empty: the input's list as the indexer names it. Where that default list
    // belongs to another input (two inputs with one stem), the input is indexed into memory and
    // served, and note() says so; a list named here that does not belong is refused.
    std::string list_path;
    // A list in memory to serve from instead of a file (copied); null: read from the file.
    const gop_list* list = nullptr;
    // When the list file does not exist: index the input as the indexer does and write the
    // list there first (else opening fails).
    bool index_missing_list = true;
    // Decoding threads, 1 to 64, each with a one-thread decoder of its own. 1 decodes on the
    // caller's thread; with more, the entries after the one being read are decoded ahead on
    // the others, and the caller's thread decodes one of them while it waits, so that N
    // threads are N decoders and every frame is the one a one-thread decode gives.
    int32_t threads = 1;
    // Bytes of decoded frames kept for stepping back and for entries decoded ahead; negative:
    // an entry's frames at the stream's size (one more), and with N threads 2N + 1 times the
    // frames of the longest span of entries decoded ahead as one (whole entries of at least a
    // dozen frames and of the longest entry's count), at most 256 MiB and 64 MiB more per
    // extra thread; 0: none kept. Each decoder holds a few pictures besides (its references
    // and the picture it decodes).
    int64_t cache_bytes = -1;
    // A frame the decoder gives no picture for.
    missing_frame missing = missing_frame::error;
    // Entries decoded before the one a run starts at, at most, while the entry before was
    // concealed: a damaged picture is concealed from the references a whole decode holds.
    int32_t preroll_entries = 3;
    // Where the "limit" and "file" settings are read, at every use; null: the platform's store.
    const settings_store* settings = nullptr;
    // Where decoders come from; null: libavcodec.
    const decoder_factory* decoders = nullptr;
    // The video stream to serve: 0, the one the indexer chooses; else a transport stream's PID
    // (1 to 0x1FFF) or a program stream's stream_id (0xE0 to 0xEF). Its list is kept under
    // chosen_stream_list_name's name unless list_path names one, and is checked at the open as
    // belonging to that stream.
    int32_t stream = 0;
};

class frame_source {
   public:
    virtual ~frame_source() = default;

    // Opens `input` as the indexer does (the same choice of source and the same settings),
    // reads its list and readies the decoder. Null with `status` filled on failure.
    static std::unique_ptr<frame_source> open(const std::string& input,
                                              const frame_source_options& options,
                                              frame_status& status);

    virtual const stream_info& info() const = 0;
    virtual const gop_list& list() const = 0;
    // A remark on how the source was opened, for a program to say once: empty, or that the list
    // beside the input belongs to another input, which was left as it is.
    virtual const std::string& note() const = 0;

    // Frame `number` (0 to frame_count - 1). Null with `status` filled on failure; the source
    // stays usable after any failure.
    virtual frame_ref get(int64_t number, frame_status& status) = 0;

    // Frames likely to be asked for next, in that order: with more than one thread, their
    // entries are decoded ahead by the other decoders, as many spans of entries as the cache
    // holds. Nothing else changes.
    virtual void expect(std::span<const int64_t> numbers) { (void)numbers; }
};

}  // namespace gopscan
