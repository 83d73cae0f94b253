// The GOP list: one entry per I picture, telling where decoding of its group starts, which
// display frames belong to it and which sequence header governs it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <vector>

#include "goplist/progress.h"
#include "video/sequence_header.h"
#include "video/video_stream.h"

namespace gopscan {

// Packed to the 28 bytes of its row in a list file, so that a list in memory takes no more
// than its file.
#pragma pack(push, 4)
struct gop_entry {
    int64_t offset;           // stream position to decode the group from
    int64_t first_frame;      // display-order number of its first frame
    int64_t frame_count;      // negative for a cut-off last group
    int32_t sequence_header;  // index into gop_list::sequence_headers
    bool operator==(const gop_entry&) const = default;
};
#pragma pack(pop)
static_assert(sizeof(gop_entry) == 28);

// A sequence of values in fixed-size blocks: growing never moves or copies what is held, so a
// list of millions of entries takes its size and one block more, never twice its size.
template <typename T>
class block_vector {
   public:
    static constexpr size_t block_size = size_t{1} << 15;

    block_vector() = default;
    block_vector(std::initializer_list<T> values) { *this = values; }
    block_vector& operator=(std::initializer_list<T> values) {
        clear();
        for (const T& value : values) push_back(value);
        return *this;
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](size_t i) { return blocks_[i / block_size][i % block_size]; }
    const T& operator[](size_t i) const { return blocks_[i / block_size][i % block_size]; }
    T& front() { return (*this)[0]; }
    const T& front() const { return (*this)[0]; }
    T& back() { return (*this)[size_ - 1]; }
    const T& back() const { return (*this)[size_ - 1]; }

    void push_back(const T& value) {
        if (blocks_.empty() || blocks_.back().size() == block_size) {
            blocks_.emplace_back();
            blocks_.back().reserve(block_size);
        }
        blocks_.back().push_back(value);
        ++size_;
    }
    void clear() {
        blocks_.clear();
        size_ = 0;
    }

    template <typename Holder, typename Value>
    class basic_iterator {
       public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = Value*;
        using reference = Value&;
        basic_iterator() = default;
        basic_iterator(Holder* holder, size_t i) : holder_(holder), i_(i) {}
        reference operator*() const { return (*holder_)[i_]; }
        pointer operator->() const { return &(*holder_)[i_]; }
        basic_iterator& operator++() {
            ++i_;
            return *this;
        }
        basic_iterator operator++(int) { return {holder_, i_++}; }
        bool operator==(const basic_iterator& other) const { return i_ == other.i_; }

       private:
        Holder* holder_ = nullptr;
        size_t i_ = 0;
    };
    using iterator = basic_iterator<block_vector, T>;
    using const_iterator = basic_iterator<const block_vector, const T>;
    iterator begin() { return {this, 0}; }
    iterator end() { return {this, size_}; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size_}; }

    bool operator==(const block_vector& other) const {
        return size_ == other.size_ && std::equal(begin(), end(), other.begin());
    }

   private:
    std::vector<std::vector<T>> blocks_;  // each but the last holds block_size values
    size_t size_ = 0;
};

// Sequence header records kept as the bytes a list file holds for them (56 to 284 each, where
// the whole record takes 412), in blocks that no record straddles. Reading one back decodes it:
// the fields its file form leaves out come back as zero, as they do from a file.
class sequence_header_records {
   public:
    sequence_header_records() = default;
    sequence_header_records(std::initializer_list<sequence_header> headers) { *this = headers; }
    sequence_header_records& operator=(std::initializer_list<sequence_header> headers);

    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    void push_back(const sequence_header& header);
    void clear();
    sequence_header operator[](size_t i) const;

    // The records' bytes in order, one span per block.
    std::vector<std::span<const uint8_t>> blocks() const;

    // Walks the records in order, decoding each one once.
    class iterator {
       public:
        using iterator_category = std::input_iterator_tag;
        using value_type = sequence_header;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = const sequence_header&;
        iterator() = default;
        // At the first record, or past the last one.
        iterator(const sequence_header_records* records, bool at_end)
            : records_(records), i_(at_end ? records->count_ : 0) {
            if (i_ < records_->count_) load();
        }
        const sequence_header& operator*() const { return header_; }
        iterator& operator++() {
            if (++i_ < records_->count_) {
                at_ += size_;
                if (at_ == records_->blocks_[block_].size()) {
                    ++block_;
                    at_ = 0;
                }
                load();
            }
            return *this;
        }
        bool operator==(const iterator& other) const { return i_ == other.i_; }

       private:
        void load();

        const sequence_header_records* records_ = nullptr;
        size_t i_ = 0;
        size_t block_ = 0;
        size_t at_ = 0;
        size_t size_ = 0;  // of the record at (block_, at_)
        sequence_header header_{};
    };
    iterator begin() const { return {this, false}; }
    iterator end() const { return {this, true}; }

   private:
    static constexpr size_t block_bytes = size_t{1} << 20;
    // Every `marked`-th record's block and position, so that reading one walks past at most
    // marked - 1 records of its block.
    static constexpr size_t marked = 64;
    struct place {
        size_t block;
        size_t at;
    };

    std::vector<std::vector<uint8_t>> blocks_;  // each at most block_bytes
    std::vector<place> marks_;
    size_t count_ = 0;
};

struct gop_list {
    int64_t stream_size = 0;
    int64_t total_frames = 0;                  // the last entry's first_frame plus its frame_count
    block_vector<gop_entry> entries;           // at least one, in stream order
    sequence_header_records sequence_headers;  // every distinct one, in the order met
};

// Scans the whole stream once from its first byte and builds its list. `progressive_flag` and
// `first_top_field_first` come from the caller's probe of the first sequence and picture
// headers. Null when the stream holds no I picture after a sequence header, when a header of
// the first group can't be parsed, or when the scan is cancelled or memory runs out.
std::unique_ptr<gop_list> new_gop_list(video_stream& stream, const int32_t& progressive_flag,
                                       int32_t first_top_field_first, int32_t progress_kind);

// The same scan reporting to a reporter of the caller's, which it closes on every way out.
std::unique_ptr<gop_list> new_gop_list(video_stream& stream, const int32_t& progressive_flag,
                                       int32_t first_top_field_first, progress& reporter);

}  // namespace gopscan
