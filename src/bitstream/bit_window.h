// The 32-bit bit window that the video reader and the program-stream scanning reader serve bits
// from, over a buffer of theirs with an 8-byte carry area directly in front of it, or over bytes
// a source lends that have at least 8 more of the stream directly in front of them; and their
// start-code search across the pieces they load.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "bitstream/start_code.h"

namespace gopscan {

inline constexpr int32_t carry_size = 8;

// `owner` derives from this and supplies load_next(): make the next piece of its stream the
// current one (piece_ and buffer_fill_, as a rule loaded into buffer()), set read_pointer_, and
// return false when nothing was loaded. An owner that searches for start codes with
// search_across_pieces supplies next_search_piece too (see there).
template <class owner>
class bit_window {
   public:
    // The next n bits (0 to 32), consumed. Past the end of the data missing bits read as zero.
    [[gnu::always_inline]] uint32_t read_bits(int n) {
        if (n == 0) return 0;
        if (n > bit_count_) return read_bits_across_refills(n);
        const uint32_t result = bit_window_ >> (bit_count_ - n);
        bit_count_ -= n;
        refill_window();
        return result;
    }

    // The next n bits without consuming them; bits the window does not hold read as zero.
    uint32_t show_bits(int n) const {
        if (n == 0) return 0;  // a full window would otherwise be shifted by 32
        if (n <= bit_count_) return bit_window_ >> (bit_count_ - n);
        return n - bit_count_ >= 32 ? 0 : bit_window_ << (n - bit_count_);
    }

    // False when the data ended before n bits were skipped.
    [[gnu::always_inline]] bool skip_bits(int n) {
        if (n > bit_count_) return skip_bits_across_refills(n);
        bit_count_ -= n;
        refill_window();
        return true;
    }

    // The fields of the given widths that follow, each as read_bits would read it in turn.
    // With more than 24 bits in the window, reads of up to 32 bits take at most 4 bytes: while
    // the piece holds 4 more, no refill on the way loads and the fields are read at once.
    // Otherwise they are read one by one, since a load may end the data early or deliver bytes
    // that a load between two of the fields would not.
    template <int... widths>
    [[gnu::always_inline]] std::array<uint32_t, sizeof...(widths)> read_fields() {
        constexpr int total = (widths + ...);
        static_assert(total > 0 && total <= 32);
        std::array<uint32_t, sizeof...(widths)> values{};
        size_t i = 0;
        if (bit_count_ > 24 && piece_ + buffer_fill_ - read_pointer_ >= 4) {
            const uint32_t all = read_bits_in_piece(total);
            int behind = total;
            ((behind -= widths, values[i++] = all >> behind & low_bits(widths)), ...);
        } else {
            ((values[i++] = read_bits(widths)), ...);
        }
        return values;
    }

    int bit_count() const { return bit_count_; }

   protected:
    // The carry area, a buffer of `buffer_size` bytes and `tail_size` more, as one run of bytes.
    bit_window(int32_t buffer_size, int32_t tail_size)
        : storage_(new uint8_t[static_cast<size_t>(carry_size + buffer_size + tail_size)]()),
          piece_(buffer()),
          read_pointer_(buffer()) {}

    uint8_t* carry_area() { return storage_.get(); }
    uint8_t* buffer() { return storage_.get() + carry_size; }
    const uint8_t* buffer() const { return storage_.get() + carry_size; }

    // Tops the window up with whole bytes while 8 bits are free, loading the next piece when
    // the buffer is used up. A load here carries nothing into the carry area.
    [[gnu::always_inline]] void refill_window() {
        bit_window_ &= low_bits(bit_count_);
        if (bit_count_ > 24) return;
        // With 4 bytes left in the buffer the whole bytes that fit are taken in one step.
        if (piece_ + buffer_fill_ - read_pointer_ >= 4) {
            const uint32_t next = uint32_t{read_pointer_[0]} << 24 |
                                  uint32_t{read_pointer_[1]} << 16 |
                                  uint32_t{read_pointer_[2]} << 8 | read_pointer_[3];
            const int bits = (32 - bit_count_) & ~7;
            bit_window_ =
                static_cast<uint32_t>(uint64_t{bit_window_} << bits | next >> (32 - bits));
            bit_count_ += bits;
            read_pointer_ += bits / 8;
            return;
        }
        refill_bytewise();
    }

    // Moves read_pointer_ back to the first whole byte held in the window. Bytes that then lie
    // in the carry area are written back from the window, since a load by the refill did not
    // carry them there; in front of lent bytes lie the stream's own.
    void step_back_over_window() {
        const int k = bit_count_ / 8;
        read_pointer_ -= k;
        if (read_pointer_ < piece_ && piece_ == buffer()) {
            auto* p = const_cast<uint8_t*>(read_pointer_);
            for (int i = 0; i < k; ++i) {
                p[i] = static_cast<uint8_t>(bit_window_ >> (8 * (k - 1 - i)));
            }
        }
    }

    // Stops at the first start code from read_pointer_ on, without consuming it; false when
    // there is none. `reach` is where the bytes searched or held end, counted from the bytes
    // read. Where the current piece holds none, the owner's next_search_piece(reach,
    // give_up_beyond) makes the next bytes current: bytes it lends with the stream's own in
    // front of them, or a load into the buffer after carry_for_load(); it adds what it took to
    // `reach` and returns false, with the window as the end of the search is to leave it, when
    // there are none. The search goes on from two bytes in front of the new piece: the last two
    // before it have not been tested as the start of a prefix.
    bool search_across_pieces(int64_t reach, int64_t give_up_beyond) {
        const uint8_t* found = find_start_code(read_pointer_, piece_ + buffer_fill_);
        while (found == nullptr) {
            if (!static_cast<owner*>(this)->next_search_piece(reach, give_up_beyond)) return false;
            found = find_start_code(piece_ - 2, piece_ + buffer_fill_);
        }
        stand_at(found);
        return true;
    }

    // Before a search loads the buffer again: the 8 bytes that end the current piece are
    // carried into the carry area, in front of the piece to come. False, with the window
    // emptied, when the bytes searched reach beyond `give_up_beyond`: the search ends there,
    // having found nothing.
    bool carry_for_load(int64_t reach, int64_t give_up_beyond) {
        std::memmove(carry_area(), piece_ + buffer_fill_ - carry_size, carry_size);
        read_pointer_ = buffer() - 2;
        if (reach > give_up_beyond) {
            empty_window();
            return false;
        }
        return true;
    }

    // Loads the window from the byte at p on.
    void stand_at(const uint8_t* p) {
        read_pointer_ = p;
        bit_count_ = 0;
        refill_window();
    }

    // At the end of the data: no later search may find a start code in stale window bytes.
    void empty_window() {
        bit_window_ = 0;
        bit_count_ = 0;
    }

   private:
    static constexpr uint32_t low_bits(int n) {
        return static_cast<uint32_t>((uint64_t{1} << n) - 1);
    }

    // read_bits(n) for n of 1 to 32 with more than 24 bits in the window and at least 4 more
    // bytes in the piece, so that its refills take at most those 4 and load nothing: the window
    // and the 4 bytes hold the n bits and the window that follows them.
    uint32_t read_bits_in_piece(int n) {
        const uint64_t bits = uint64_t{bit_window_} << 32 | uint32_t{read_pointer_[0]} << 24 |
                              uint32_t{read_pointer_[1]} << 16 | uint32_t{read_pointer_[2]} << 8 |
                              read_pointer_[3];
        const int behind = bit_count_ + 32 - n;  // the bits of `bits` behind the n read
        const uint32_t result = static_cast<uint32_t>(bits >> behind) & low_bits(n);
        int count = bit_count_ - n;  // below 0 when the window held fewer than n bits
        if (count <= 24) {
            const int bytes = (32 - count) / 8;
            read_pointer_ += bytes;
            count += 8 * bytes;
        }
        bit_count_ = count;
        bit_window_ = static_cast<uint32_t>(bits >> (behind - count)) & low_bits(count);
        return result;
    }

    // read_bits when the window holds fewer than n bits: all it holds go to the top of the
    // n-bit value, and the rest come from the refills.
    uint32_t read_bits_across_refills(int n) {
        uint32_t result = 0;
        while (n > bit_count_) {
            if (bit_count_ > 0) result |= bit_window_ << (n - bit_count_);
            n -= bit_count_;
            bit_count_ = 0;
            refill_window();
            if (bit_count_ == 0) return result;
        }
        result |= bit_window_ >> (bit_count_ - n);
        bit_count_ -= n;
        refill_window();
        return result;
    }

    bool skip_bits_across_refills(int n) {
        while (n > bit_count_) {
            n -= bit_count_;
            bit_count_ = 0;
            refill_window();
            if (bit_count_ == 0) return false;
        }
        bit_count_ -= n;
        refill_window();
        return true;
    }

    // The refill near the end of the buffer: byte by byte, loading the next piece on the way.
    void refill_bytewise() {
        while (bit_count_ <= 24) {
            if (read_pointer_ >= piece_ + buffer_fill_ && !static_cast<owner*>(this)->load_next()) {
                return;
            }
            bit_window_ = bit_window_ << 8 | *read_pointer_++;
            bit_count_ += 8;
        }
    }

   protected:
    std::unique_ptr<uint8_t[]> storage_;
    // The current piece, buffer_fill_ bytes: in buffer(), or lent by the owner's source.
    const uint8_t* piece_;
    // The floor(bit_count_ / 8) bytes in front of read_pointer_ are the whole bytes held in the
    // window. It lies at most 2 bytes in front of the piece after every operation, so stepping
    // back over the window's at most 4 whole bytes stays inside the carry area (or, in front of
    // lent bytes, inside the 8 stream bytes there).
    const uint8_t* read_pointer_;
    uint32_t bit_window_ = 0;  // the low bit_count_ bits are unread, all above them zero
    int32_t buffer_fill_ = 0;
    int32_t bit_count_ = 0;
};

}  // namespace gopscan
