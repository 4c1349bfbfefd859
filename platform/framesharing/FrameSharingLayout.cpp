/*
 * Turns a source name into a shared-memory object name and back, two hex digits per byte, so that
 * a slash or any other byte survives the round trip.
 */
#include "platform/framesharing/FrameSharingLayout.hpp"

namespace tazu::FrameSharing {

std::string objectName(std::string_view sourceName)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string name(namePrefix);
    // As unsigned char, a byte such as 0xc3 indexes digits with 12 and 3 and gives "c3"; a signed
    // one could index below zero.
    for (unsigned char c : sourceName) {
        name += digits[c >> 4];
        name += digits[c & 0xf];
    }
    return name;
}

bool sourceNameFromObject(std::string_view object, std::string& sourceName)
{
    auto prefix = namePrefix;
    if (!object.starts_with('/')) {
        prefix.remove_prefix(1);
    }
    if (!object.starts_with(prefix)) {
        return false;
    }
    object.remove_prefix(prefix.size());
    if (object.size() % 2 != 0) {
        return false;
    }
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        return -1;
    };
    // Built apart so that a bad digit further on leaves the caller's sourceName untouched.
    std::string out;
    for (std::size_t i = 0; i < object.size(); i += 2) {
        int high = nibble(object[i]), low = nibble(object[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        out += static_cast<char>(high << 4 | low);
    }
    sourceName = std::move(out);
    return true;
}

} // namespace tazu::FrameSharing
