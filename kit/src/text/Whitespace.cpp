/*
 * Classifies code points as spaces or line breaks, and trims UTF-8 text at both ends without
 * copying it. The result is a view into the caller's text, so it must not outlive that text. Both
 * public trims run the same loop and differ only in the predicate that decides what to strip. The
 * loop decodes forward from the front, then probes backward from the end, and stops on either side
 * at the first sequence that does not decode or is not to be stripped.
 */
#include "tazu/kit/text/Whitespace.hpp"

#include <cstdint>

namespace tazu::Whitespace {

bool isSpace(char32_t c)
{
    switch (c) {
    case U'\t':
    case U'\n':
    case 0x0B:
    case 0x0C:
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
    }
}

bool isLineBreak(char32_t c)
{
    return c == U'\n' || c == 0x0B || c == 0x0C || c == U'\r' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

namespace {

// Decodes one well-formed UTF-8 sequence starting at i; 0 bytes when it is not one.
std::size_t decodeAt(std::string_view s, std::size_t i, char32_t& out)
{
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    std::uint8_t b0 = byte(i);
    // The high bits of the lead byte give the length: 0xE3 is 1110 0011, so 3. A continuation byte
    // such as 0x80 gives 0.
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        return 0;
    }
    char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    out = c;
    return len;
}

// Length of the space sequence that ends at position end (exclusive); 0 when none does.
std::size_t spaceEndingAt(std::string_view s, std::size_t end, bool (*strip)(char32_t))
{
    // Tries each length until one decodes to exactly that many bytes. For U+3000 (E3 80 80),
    // lengths 1 and 2 start on a continuation byte and fail, and length 3 fits.
    for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
        char32_t c = 0;
        if (decodeAt(s, end - len, c) == len) {
            return strip(c) ? len : 0;
        }
    }
    return 0;
}

std::string_view trimmedWhere(std::string_view text, bool (*strip)(char32_t))
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t c = 0;
        std::size_t len = decodeAt(text, begin, c);
        if (len == 0 || !strip(c)) {
            break;
        }
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t len = spaceEndingAt(text, end, strip);
        if (len == 0) {
            break;
        }
        end -= len;
    }
    return text.substr(begin, end - begin);
}

bool isSpaceNotBreak(char32_t c)
{
    return isSpace(c) && !isLineBreak(c);
}

} // namespace

std::string_view trimmed(std::string_view text)
{
    return trimmedWhere(text, isSpace);
}

std::string_view trimmedSpaces(std::string_view text)
{
    return trimmedWhere(text, isSpaceNotBreak);
}

} // namespace tazu::Whitespace
