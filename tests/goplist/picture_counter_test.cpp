// The picture counter over field pictures whose partner does not come: a picture that the search
// for a partner read ahead is taken as the next picture, and the count must be the one a count
// that reads it once more from the source gives.
#include "goplist/picture_counter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "support/bit_writer.h"
#include "support/memory_source.h"

namespace gopscan::testing {
namespace {

// Memory bytes never change, so a seek may be served from the bytes the reader holds.
class keeping_source final : public byte_source {
   public:
    keeping_source(std::vector<uint8_t> bytes, int32_t piece) : inner_(std::move(bytes), piece) {}
    int64_t tell() override { return inner_.tell(); }
    int64_t seek(int whence, int64_t offset) override { return inner_.seek(whence, offset); }
    int32_t read(uint8_t* destination, int32_t count) override {
        return inner_.read(destination, count);
    }
    bool seek_keeps_bytes(int64_t) override { return true; }

   private:
    memory_source inner_;
};

// Delivers `before` until the first seek and `after` from then on, as a source that gathers its
// bytes anew after a seek may.
class changing_source final : public byte_source {
   public:
    changing_source(std::vector<uint8_t> before, std::vector<uint8_t> after)
        : before_(std::move(before)), after_(std::move(after)) {}
    int64_t tell() override { return current().tell(); }
    int64_t seek(int whence, int64_t offset) override {
        if (whence != seek_end) seeked_ = true;  // measuring the size is no seek back
        return current().seek(whence, offset);
    }
    int32_t read(uint8_t* destination, int32_t count) override {
        return current().read(destination, count);
    }

   private:
    memory_source& current() { return seeked_ ? after_ : before_; }
    memory_source before_;
    memory_source after_;
    bool seeked_ = false;
};

// clang-format off
bit_writer& picture(bit_writer& w, uint32_t reference, uint32_t type) {
    w.start_code(0x00).put(reference, 10).put(type, 3).put(0xFFFF, 16);  // tr, type, vbv_delay
    if (type == 2 || type == 3) w.put(0, 1).put(7, 3);                    // forward vector
    if (type == 3) w.put(0, 1).put(7, 3);                                 // backward vector
    return w.put(0, 1);                                                   // extra_bit_picture
}

bit_writer& coding_extension(bit_writer& w, uint32_t structure, uint32_t rff = 0) {
    return w.start_code(0xB5).put(8, 4).put(0xFFFF, 16).put(0, 2)  // f_codes, intra_dc_precision
            .put(structure, 2).put(1, 1).put(0, 5)                   // picture_structure, tff, ..
            .put(rff, 1).put(1, 1).put(0, 1).put(0, 1);              // rff, 420, progressive, composite
}

bit_writer& intra_matrix_extension(bit_writer& w) {
    w.start_code(0xB5).put(3, 4).put(1, 1);                 // quant matrix, load_intra
    for (uint32_t i = 0; i < 64; ++i) w.put(16 + i, 8);
    return w.put(0, 1).put(0, 1).put(0, 1);                 // no other matrices
}

bit_writer& display_extension(bit_writer& w) {
    w.start_code(0xB5).put(7, 4);                           // picture display
    for (int i = 0; i < 2; ++i) w.put(0x1234, 16).put(1, 1).put(0x0567, 16).put(1, 1);
    return w;
}

bit_writer& slice(bit_writer& w) { return w.start_code(0x01).bytes({0x12, 0x34, 0x56}); }

// Field pictures, each of whose partners but the first never comes.
std::vector<uint8_t> lone_fields() {
    bit_writer w;
    w.start_code(0xB8).put(0, 25).put(1, 1).put(0, 1);      // a closed group
    picture(w, 0, 1);                                       // I top field with an intra matrix
    coding_extension(w, 1);
    intra_matrix_extension(w);
    slice(w);
    picture(w, 0, 1);                                       // its bottom field
    coding_extension(w, 2);
    slice(w);
    picture(w, 1, 2);                                       // P top fields, no slices, none paired;
    coding_extension(w, 1);                                 // their records keep the matrix
    picture(w, 2, 2);
    coding_extension(w, 1);
    picture(w, 3, 2);                                       // a display extension before the
    display_extension(w);                                   // coding extension: its count of
    coding_extension(w, 1);                                 // offsets is read from an older record
    slice(w);
    picture(w, 4, 3);                                       // B top field, repeating a field
    coding_extension(w, 1, 1);
    picture(w, 4, 3);                                       // a frame of the same reference is
    coding_extension(w, 3);                                 // passed over by the search
    slice(w);
    picture(w, 5, 2);                                       // P frame
    coding_extension(w, 3);
    slice(w);
    picture(w, 6, 2);                                       // P top field: the count can't go on
    coding_extension(w, 1);
    w.start_code(0xB7);
    return w.data();
}
// clang-format on

// What the count shows after each unit it reads.
struct unit_seen {
    scan_unit unit;
    picture_role role;
    int64_t offset;
    int32_t frames;
    bool field_pair;
    int64_t position;
    int64_t entry_offset;
    int64_t first_frame;
    int64_t entry_frames;
    std::vector<uint8_t> record;  // the picture's header record, byte for byte

    bool operator==(const unit_seen&) const = default;
};

std::vector<unit_seen> count(std::unique_ptr<byte_source> source) {
    video_stream stream;
    stream.attach(std::move(source));
    const int32_t interlaced = 0;
    picture_counter counter(stream, interlaced, 1);
    sequence_header sequence{};
    std::vector<unit_seen> seen;
    for (uint32_t code = 0; next_unit_code(stream, code);) {
        code = stream.show_bits(32);
        const scan_unit unit = counter.read_unit(code, sequence);
        const auto* record = reinterpret_cast<const uint8_t*>(&counter.picture());
        seen.push_back({unit, counter.role(), counter.picture_offset(), counter.picture_frames(),
                        counter.field_pair(), stream.tell(), counter.entry_offset(),
                        counter.first_frame(), counter.frames(),
                        std::vector<uint8_t>(record, record + sizeof(picture_header))});
        if (unit == scan_unit::failed) break;
    }
    return seen;
}

TEST(picture_counter_test, takes_pictures_read_ahead_as_a_count_reading_them_again_does) {
    const std::vector<uint8_t> bytes = lone_fields();
    // Small pieces put piece ends inside headers, where the reader can't go back without a load.
    for (const int32_t piece : {1, 2, 3, 5, 7, 13, 40, 0x80000}) {
        SCOPED_TRACE(piece);
        const std::vector<unit_seen> again = count(std::make_unique<memory_source>(bytes, piece));
        EXPECT_EQ(count(std::make_unique<keeping_source>(bytes, piece)), again);

        std::vector<int32_t> references;
        for (const unit_seen& u : again) {
            if (u.unit != scan_unit::picture) continue;
            picture_header h;
            std::memcpy(&h, u.record.data(), sizeof h);
            references.push_back(h.temporal_reference);
            EXPECT_EQ(h.intra_quantiser_matrix[63], 16 + 63);
        }
        EXPECT_EQ(references, (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
        EXPECT_EQ(again.back().unit, scan_unit::failed);  // the last field's partner never comes
    }
}

TEST(picture_counter_test, reads_a_picture_again_where_a_seek_back_delivers_other_bytes) {
    // The P top field's search reads the P frame behind it ahead, then goes back to it, where
    // the source now delivers another temporal reference.
    const auto stream_with = [](uint32_t frame_reference) {
        bit_writer w;
        picture(w, 0, 1);
        coding_extension(w, 3);
        slice(w);
        picture(w, 1, 2);
        coding_extension(w, 1);
        picture(w, frame_reference, 2);
        coding_extension(w, 3);
        slice(w);
        return w.data();
    };
    video_stream stream;
    stream.attach(std::make_unique<changing_source>(stream_with(2), stream_with(9)));
    const int32_t interlaced = 0;
    picture_counter counter(stream, interlaced, 1);
    sequence_header sequence{};
    std::vector<int32_t> references;
    for (uint32_t code = 0; next_unit_code(stream, code);) {
        code = stream.show_bits(32);
        if (counter.read_unit(code, sequence) == scan_unit::picture) {
            references.push_back(counter.picture().temporal_reference);
        }
    }
    EXPECT_EQ(references, (std::vector<int32_t>{0, 1, 9}));
}

}  // namespace
}  // namespace gopscan::testing
