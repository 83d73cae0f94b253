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

#include "video/sequence_header.h"

namespace gopscan {

struct gop_entry {
    int64_t offset;           // stream position to decode the group from
    int64_t first_frame;      // display-order number of its first frame
    int64_t frame_count;      // negative for a cut-off last group
    int32_t sequence_header;  // index into gop_list::sequence_headers
    bool operator==(const gop_entry&) const = default;
};

// The entries, each kept in the 28 bytes of its row in a list file, in fixed-size blocks:
// growing never moves or copies what is held, so a list of millions of entries takes its
// file's size and one block more, never twice its size. Entries are handed out as values,
// since no reference may bind to a field of a packed row.
class gop_entries {
   public:
    gop_entries() = default;
    gop_entries(std::initializer_list<gop_entry> entries) { *this = entries; }
    gop_entries& operator=(std::initializer_list<gop_entry> entries) {
        clear();
        for (const gop_entry& entry : entries) push_back(entry);
        return *this;
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    gop_entry operator[](size_t i) const {
        const row& r = at(i);
        return {r.offset, r.first_frame, r.frame_count, r.sequence_header};
    }
    gop_entry front() const { return (*this)[0]; }
    gop_entry back() const { return (*this)[size_ - 1]; }

    void push_back(const gop_entry& entry);
    void set_first_frame(size_t i, int64_t first_frame) { at(i).first_frame = first_frame; }
    void set_frame_count(size_t i, int64_t frame_count) { at(i).frame_count = frame_count; }
    void clear() {
        blocks_.clear();
        size_ = 0;
    }

    class iterator {
       public:
        using iterator_category = std::input_iterator_tag;
        using value_type = gop_entry;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = gop_entry;
        iterator() = default;
        iterator(const gop_entries* entries, size_t i) : entries_(entries), i_(i) {}
        gop_entry operator*() const { return (*entries_)[i_]; }
        iterator& operator++() {
            ++i_;
            return *this;
        }
        bool operator==(const iterator& other) const { return i_ == other.i_; }

       private:
        const gop_entries* entries_ = nullptr;
        size_t i_ = 0;
    };
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, size_}; }

    bool operator==(const gop_entries& other) const {
        return size_ == other.size_ && std::equal(begin(), end(), other.begin());
    }

   private:
#pragma pack(push, 4)
    struct row {
        int64_t offset;
        int64_t first_frame;
        int64_t frame_count;
        int32_t sequence_header;
    };
#pragma pack(pop)
    static_assert(sizeof(row) == 28);
    static constexpr size_t block_size = size_t{1} << 15;

    row& at(size_t i) { return blocks_[i / block_size][i % block_size]; }
    const row& at(size_t i) const { return blocks_[i / block_size][i % block_size]; }

    std::vector<std::vector<row>> blocks_;  // each but the last holds block_size rows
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
    gop_entries entries;                       // at least one, in stream order
    sequence_header_records sequence_headers;  // every distinct one, in the order met
};

}  // namespace gopscan
