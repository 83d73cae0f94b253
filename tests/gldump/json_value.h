// A small JSON reader for the tests: just enough for the decodings of the expected lists and
// for gldump's output (integers only, no fractions or exponents, \u escapes only below 0x80).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gopscan::testing {

// Turns a whole JSON text into a tree of values by recursive descent. parse_json makes a parser
// for one text, parse_document asks parse for the root, and parse picks the form from the first
// character, calling itself for nested values. The helpers share the cursor at_, which only moves
// forward, so a parser serves one document. The first false ends the parse and comes out as an
// empty optional.
struct json_value {
    enum class kind { null, boolean, number, string, array, object };
    kind type = kind::null;
    bool boolean = false;
    int64_t number = 0;
    std::string text;
    std::vector<std::string> keys;  // of an object, in their order
    std::vector<json_value> items;  // an array's elements, or an object's values beside `keys`

    // Linear search; index i is valid in both vectors because the parser grows them together. The
    // result is null for an absent key and for a value that is not an object, while a key holding
    // null gives a pointer to a null value. The pointer lasts only while `items` is neither
    // changed nor destroyed.
    const json_value* find(std::string_view key) const {
        for (size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] == key) return &items[i];
        }
        return nullptr;
    }
};

class json_parser {
   public:
    // Keeps only a view, so the text must outlive the parser; the parsed values own their strings.
    explicit json_parser(std::string_view text) : text_(text) {}

    // The one value that the whole text holds, or empty when the text is not that.
    std::optional<json_value> parse_document() {
        json_value value;
        if (!parse(value, 0)) return std::nullopt;
        // Trailing white space is allowed, anything else is not: "1 2" stops here with at_ on the
        // 2.
        skip_space();
        if (at_ != text_.size()) return std::nullopt;
        return value;
    }

   private:
    void skip_space() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' ||
                                      text_[at_] == '\r' || text_[at_] == '\t')) {
            ++at_;
        }
    }
    bool take(char c) {
        skip_space();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    // Unlike take, this skips no white space and matches a mere prefix: "truex" yields true, and
    // the x then fails in the caller.
    bool take_word(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }

    // Appends to `out`, so callers hand in an empty string.
    bool parse_string(std::string& out) {
        if (!take('"')) return false;
        while (at_ < text_.size() && text_[at_] != '"') {
            char c = text_[at_++];
            // Tested before escapes are decoded, so a raw newline fails but \n passes. Without the
            // cast, bytes from 0x80 up would be negative where char is signed, and would fail too.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c == '\\') {
                if (at_ >= text_.size()) return false;
                char e = text_[at_++];
                switch (e) {
                    case '"':
                    case '\\':
                    case '/':
                        c = e;
                        break;
                    case 'n':
                        c = '\n';
                        break;
                    case 't':
                        c = '\t';
                        break;
                    case 'r':
                        c = '\r';
                        break;
                    case 'b':
                        c = '\b';
                        break;
                    case 'f':
                        c = '\f';
                        break;
                    case 'u': {
                        // substr would silently shorten the view near the end and accept fewer
                        // than four digits.
                        if (at_ + 4 > text_.size()) return false;
                        unsigned code = 0;
                        for (char h : text_.substr(at_, 4)) {
                            code *= 16;
                            if (h >= '0' && h <= '9')
                                code += static_cast<unsigned>(h - '0');
                            else if (h >= 'a' && h <= 'f')
                                code += static_cast<unsigned>(h - 'a' + 10);
                            else if (h >= 'A' && h <= 'F')
                                code += static_cast<unsigned>(h - 'A' + 10);
                            else
                                return false;
                        }
                        // Below 0x80 a code is one byte, so it fits `c`: 0041 gives 4 * 16 + 1 =
                        // 65, an A.
                        if (code >= 0x80) return false;
                        at_ += 4;
                        c = static_cast<char>(code);
                        break;
                    }
                    default:
                        return false;
                }
            }
            out += c;
        }
        return take_word("\"");
    }

    bool parse_number(int64_t& out) {
        const bool negative = take_word("-");
        const size_t start = at_;
        uint64_t magnitude = 0;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
            // 19 digits always fit in 64 bits; the range test below does the rest.
            if (at_ - start == 19) return false;
            magnitude = magnitude * 10 + static_cast<uint64_t>(text_[at_++] - '0');
        }
        // The limit is 2^63, the magnitude of INT64_MIN; the test after the digit checks takes
        // that last value away from positive numbers.
        if (magnitude > uint64_t{INT64_MAX} + 1) return false;
        const size_t digits = at_ - start;
        // Refuses a lone minus and leading zeros such as 007, but takes 0. Unknown words also end
        // here, with no digits.
        if (digits == 0 || (digits > 1 && text_[start] == '0')) return false;
        if (!negative && magnitude > uint64_t{INT64_MAX}) return false;
        // Fractions and exponents are not integers; the tests require integers.
        if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E'))
            return false;
        // Subtracting unsigned keeps 2^63 from overflowing: it wraps to itself and converts to
        // INT64_MIN.
        out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
        return true;
    }

    bool parse(json_value& value, int depth) {
        // The root has depth 0, so 65 nested arrays pass and a 66th fails; this bounds the
        // recursion.
        if (depth > 64) return false;
        skip_space();
        if (at_ >= text_.size()) return false;
        const char c = text_[at_];
        if (c == '{') {
            value.type = json_value::kind::object;
            ++at_;
            if (take('}')) return true;
            do {
                std::string key;
                skip_space();
                if (!parse_string(key) || !take(':')) return false;
                if (value.find(key) != nullptr) return false;  // a repeated key is a fault here
                value.keys.push_back(std::move(key));
                // The reference stays valid during the call, since the nested parse grows only the
                // new element's own vectors. Each comma demands another member, so a trailing
                // comma fails.
                if (!parse(value.items.emplace_back(), depth + 1)) return false;
            } while (take(','));
            return take('}');
        }
        if (c == '[') {
            value.type = json_value::kind::array;
            ++at_;
            if (take(']')) return true;
            do {
                if (!parse(value.items.emplace_back(), depth + 1)) return false;
            } while (take(','));
            return take(']');
        }
        if (c == '"') {
            value.type = json_value::kind::string;
            return parse_string(value.text);
        }
        if (take_word("true") || take_word("false")) {
            value.type = json_value::kind::boolean;
            // Four characters back from the end of the word is the t of "true" but the a of
            // "false".
            value.boolean = text_[at_ - 4] == 't';
            return true;
        }
        if (take_word("null")) return true;
        value.type = json_value::kind::number;
        return parse_number(value.number);
    }

    std::string_view text_;
    size_t at_ = 0;
};

inline std::optional<json_value> parse_json(std::string_view text) {
    return json_parser(text).parse_document();
}

}  // namespace gopscan::testing
