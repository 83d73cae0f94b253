// A decoder for tests that decodes nothing: each picture comes out as a small frame whose
// samples are a hash of its packet's bytes, and a rule chosen by the test makes it come out
// late, never, or concealed. A concealed picture's samples also take in those of the picture
// that came out before it, as libavcodec's concealment draws on what it decoded before, so a
// run that did not decode what a whole decode did gives other samples.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "frames/decoder.h"

namespace gopscan::testing {

enum class fake_outcome : uint8_t { normal, concealed, never, late };

// What the fake knows of a coded picture: its picture_coding_type (0 when the packet holds
// none) and a hash of its bytes from the picture start code on (the same wherever the run
// started, whatever headers came in front).
struct fake_picture {
    int32_t coding_type = 0;
    uint64_t hash = 0;
};

using fake_rule = std::function<fake_outcome(const fake_picture&)>;

inline fake_picture describe_packet(std::span<const uint8_t> bytes) {
    fake_picture picture;
    size_t at = 0;
    for (; at + 6 <= bytes.size(); ++at) {
        if (bytes[at] == 0 && bytes[at + 1] == 0 && bytes[at + 2] == 1 && bytes[at + 3] == 0) break;
    }
    if (at + 6 > bytes.size()) return picture;
    picture.coding_type = (bytes[at + 5] >> 3) & 7;
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (size_t i = at; i < bytes.size(); ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
    picture.hash = hash;
    return picture;
}

class fake_decoder final : public decoder {
   public:
    fake_decoder(bool mpeg1, fake_rule rule) : mpeg1_(mpeg1), rule_(std::move(rule)) {}

    bool mpeg1() const override { return mpeg1_; }

    bool send(std::span<const uint8_t> bytes, int64_t tag, bool) override {
        const fake_picture picture = describe_packet(bytes);
        const fake_outcome outcome = rule_ ? rule_(picture) : fake_outcome::normal;
        if (outcome == fake_outcome::never) return true;
        uint64_t value = picture.hash;
        if (outcome == fake_outcome::concealed) value ^= last_value_ * 31 + 7;
        last_value_ = value;
        decoded_picture out = make(value, tag, outcome == fake_outcome::concealed);
        if (late_) ready_.push_back(std::move(*std::exchange(late_, std::nullopt)));
        if (outcome == fake_outcome::late) {
            late_ = std::move(out);
        } else {
            ready_.push_back(std::move(out));
        }
        return true;
    }
    void send_end() override {
        if (late_) ready_.push_back(std::move(*std::exchange(late_, std::nullopt)));
    }
    bool receive(decoded_picture& picture) override {
        if (ready_.empty()) return false;
        picture = std::move(ready_.front());
        ready_.pop_front();
        return true;
    }
    void flush() override {
        ready_.clear();
        late_.reset();
        last_value_ = 0;
    }

   private:
    static constexpr int32_t side = 16;

    static decoded_picture make(uint64_t value, int64_t tag, bool concealed) {
        auto samples = std::make_shared<std::vector<uint8_t>>(side * side * 3 / 2);
        for (size_t i = 0; i < samples->size(); ++i)
            (*samples)[i] = static_cast<uint8_t>(value >> (8 * (i % 8)));
        decoded_picture picture;
        picture.tag = tag;
        picture.width = side;
        picture.height = side;
        const uint8_t* base = samples->data();
        picture.planes = {frame_plane{base, side, side, side},
                          frame_plane{base + side * side, side / 2, side / 2, side / 2},
                          frame_plane{base + side * side * 5 / 4, side / 2, side / 2, side / 2}};
        picture.decode_error_flags = concealed ? 4 : 0;
        picture.owner = std::move(samples);
        return picture;
    }

    bool mpeg1_;
    fake_rule rule_;
    uint64_t last_value_ = 0;
    std::optional<decoded_picture> late_;
    std::deque<decoded_picture> ready_;
};

class fake_decoders final : public decoder_factory {
   public:
    explicit fake_decoders(fake_rule rule) : rule_(std::move(rule)) {}
    std::unique_ptr<decoder> open(bool mpeg1, int32_t, std::string&) const override {
        return std::make_unique<fake_decoder>(mpeg1, rule_);
    }

   private:
    fake_rule rule_;
};

}  // namespace gopscan::testing
