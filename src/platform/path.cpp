// What the two systems' file replacements share: the causes in words and the names of their
// new files.
#include "platform/path.h"

#include <cstring>

namespace gopscan {

namespace {

// Gives the words that describe puts after "is ". The switch has no default, so a compiler can
// warn when a new node is left out; none and other share the general phrase.
const char* node_name(replace_failure::node found) {
    switch (found) {
        case replace_failure::node::directory:
            return "a directory";
        case replace_failure::node::symbolic_link:
            return "a symbolic link";
        case replace_failure::node::fifo:
            return "a FIFO";
        case replace_failure::node::character_device:
            return "a character device";
        case replace_failure::node::block_device:
            return "a block device";
        case replace_failure::node::socket:
            return "a socket";
        case replace_failure::node::none:
        case replace_failure::node::other:
            break;
    }
    return "not a regular file";
}

}  // namespace

bool replace_file_contents(const std::string& target, std::span<const uint8_t> bytes) {
    // The lambda captures the span, not the bytes, so their memory must stay valid until the call
    // returns.
    return replace_file_with(target, [bytes](byte_sink& sink) { return sink.write(bytes); });
}

bool replace_file_with(const std::string& target, const std::function<bool(byte_sink&)>& fill) {
    replace_failure ignored;
    return replace_file_with(target, fill, ignored);
}

std::string describe(const replace_failure& failure) {
    using step = replace_failure::step;
    std::string text;
    switch (failure.failed) {
        case step::none:
            return "was written";
        case step::not_a_file:
            text = std::string("is ") + node_name(failure.found);
            // The general phrase already says this; adding it again would give "is not a regular
            // file, not a regular file".
            if (failure.found != replace_failure::node::other &&
                failure.found != replace_failure::node::none) {
                text += ", not a regular file";
            }
            return text;
        case step::target:
            text = "can't be replaced";
            break;
        case step::create:
            text = "can't be created";
            break;
        case step::write:
            text = "can't be written";
            break;
        case step::content:
            // Returns at once: the producer of the bytes gave up, with no system error to append.
            return "can't be written: its bytes could not be produced";
        case step::rename:
            text = "can't take the new file's place";
            break;
    }
    if (failure.error != 0) text += std::string(": ") + std::strerror(failure.error);
    return text;
}

// The cleanup of stale files relies on this test before it deletes, so loosening it would put
// other files at risk.
bool is_replacement_name(std::string_view name) {
    // sizeof counts the closing NUL: 10 - 1 = 9, so a full name has 9 + 6 = 15 characters.
    constexpr size_t prefix_size = sizeof replacement_prefix - 1;
    if (name.size() != prefix_size + 6 || name.substr(0, prefix_size) != replacement_prefix)
        return false;
    for (char c : name.substr(prefix_size)) {
        // Plain ASCII ranges, unlike isalnum, don't depend on the locale.
        const bool alphanumeric =
            (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!alphanumeric) return false;
    }
    return true;
}

}  // namespace gopscan
