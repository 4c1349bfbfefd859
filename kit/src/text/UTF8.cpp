#include "tazu/kit/text/UTF8.hpp"

#include <cstdint>
#include <cstring>

namespace tazu::UTF8 {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

struct Scan {
    std::size_t length; // bytes that form a valid sequence or a valid prefix of one (at least 1)
    bool complete;      // the sequence is whole and well-formed
};

// Unicode's table of well-formed byte sequences: the lead byte fixes how many continuation bytes
// follow and the range of the first of them.
Scan scan(std::string_view s, std::size_t i)
{
    unsigned char b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        return {1, true};
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 == 0xE0) {
        need = 2, lo = 0xA0;
    } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
        need = 2;
    } else if (b0 == 0xED) {
        need = 2, hi = 0x9F;
    } else if (b0 == 0xF0) {
        need = 3, lo = 0x90;
    } else if (b0 >= 0xF1 && b0 <= 0xF3) {
        need = 3;
    } else if (b0 == 0xF4) {
        need = 3, hi = 0x8F;
    } else {
        return {1, false};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            return {k, false};
        }
        unsigned char b = static_cast<unsigned char>(s[i + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) {
            return {k, false};
        }
    }
    return {need + 1, true};
}

} // namespace

bool isValid(std::string_view bytes)
{
    for (std::size_t i = 0; i < bytes.size();) {
        // Plain ASCII, the common case, eight bytes at a time.
        if (i + 8 <= bytes.size()) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + i, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        Scan sc = scan(bytes, i);
        if (!sc.complete) {
            return false;
        }
        i += sc.length;
    }
    return true;
}

std::string repaired(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        Scan sc = scan(bytes, i);
        // One U+FFFD for each maximal invalid subpart, as the platform decoder does.
        out.append(sc.complete ? bytes.substr(i, sc.length) : replacement);
        i += sc.length;
    }
    return out;
}

std::string_view prefixOnBoundary(std::string_view text, std::size_t maxBytes)
{
    if (text.size() <= maxBytes) {
        return text;
    }
    std::size_t end = maxBytes;
    // Step back over continuation bytes so the cut lands before a lead byte.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

std::string firstCharacters(std::string_view text, std::size_t count)
{
    std::string valid = repaired(text);
    std::size_t i = 0;
    for (std::size_t n = 0; i < valid.size() && n < count; ++n) {
        auto lead = static_cast<unsigned char>(valid[i]);
        i += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    }
    valid.resize(i);
    return valid;
}

} // namespace tazu::UTF8
