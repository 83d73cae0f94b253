// Parsing and walking glframe's FRAMES argument.
#include "glframe/frame_list.h"

#include <charconv>

namespace gopscan {

namespace {

// Reads the FRAMES argument into ranges and serves their numbers one at a time, without expanding
// a range in memory. parse checks each number with parse_number, which refuses trailing
// characters, overflow and values below zero, and keeps the ranges in the order given. next walks
// them with two pieces of state, the index of the range and the number last served. peek runs the
// same walk on a copy, and first_outside looks at the ranges alone, so neither moves the walk on.
bool parse_number(std::string_view text, int64_t& value) {
    if (text.empty()) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value >= 0;
}

}  // namespace

std::optional<frame_list> frame_list::parse(std::string_view text, int64_t count) {
    frame_list list;
    if (text.empty()) {
        if (count > 0) list.items_.push_back({0, count - 1});
        return list;
    }
    for (;;) {
        const size_t comma = text.find(',');
        const std::string_view word = text.substr(0, comma);
        // A dash after the first character separates the ends (numbers are never negative).
        const size_t dash = word.find('-', 1);
        item range{};
        if (dash == std::string_view::npos) {
            if (!parse_number(word, range.first)) return std::nullopt;
            range.last = range.first;
        } else if (!parse_number(word.substr(0, dash), range.first) ||
                   !parse_number(word.substr(dash + 1), range.last)) {
            return std::nullopt;
        }
        list.items_.push_back(range);
        if (comma == std::string_view::npos) break;
        // After a trailing comma the text is empty, and the next round refuses the empty word:
        // "3," is no list.
        text.remove_prefix(comma + 1);
    }
    return list;
}

std::optional<int64_t> frame_list::next() {
    while (item_ < items_.size()) {
        const item& range = items_[item_];
        // An empty current_ means the range at item_ has not begun. "5-3" serves 5, 4, 3; the end
        // is compared before stepping, so a single number is served once.
        if (!current_) {
            current_ = range.first;
        } else if (*current_ == range.last) {
            ++item_;
            current_.reset();
            continue;
        } else {
            *current_ += range.first <= range.last ? 1 : -1;
        }
        return current_;
    }
    return std::nullopt;
}

std::vector<int64_t> frame_list::peek(size_t count) const {
    frame_list ahead = *this;
    std::vector<int64_t> numbers;
    while (numbers.size() < count) {
        std::optional<int64_t> number = ahead.next();
        if (!number) break;
        numbers.push_back(*number);
    }
    return numbers;
}

std::optional<int64_t> frame_list::first_outside(int64_t count) const {
    for (const item& range : items_) {
        // Counting up, the first one outside is `count` itself once the range reaches it;
        // counting down, only the range's start can be outside.
        if (range.first >= count) return range.first;
        // With 100 frames, "98-105" gives 100 here, while "105-98" has already given 105 above.
        if (range.last >= count) return count;
    }
    return std::nullopt;
}

}  // namespace gopscan
