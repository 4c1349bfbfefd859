/*
 * Counts and cuts UTF-8 text by user-visible characters rather than bytes, using a simplified set
 * of grapheme cluster rules. `count` and `prefix` both run `walk`, which decodes with scalarAt and
 * decides for each scalar whether it joins the cluster before it.
 */
#include "tazu/kit/text/Characters.hpp"

#include <cstdint>

namespace tazu::Characters {
namespace {

bool extendsCluster(char32_t c)
{
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
           (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F) ||
           (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0020 && c <= 0xE007F) || (c >= 0xE0100 && c <= 0xE01EF) ||
           c == 0x200C || c == 0x200D;
}

bool isRegionalIndicator(char32_t c)
{
    return c >= 0x1F1E6 && c <= 0x1F1FF;
}

// Walks the clusters; stops before the cluster that would be number `limit` + 1.
struct Walk {
    std::size_t characters;
    std::size_t end;
};

Walk walk(std::string_view text, std::size_t limit)
{
    std::size_t characters = 0;
    std::size_t at = 0;
    char32_t previous = 0;
    int regionalRun = 0;
    while (at < text.size()) {
        Scalar s = scalarAt(text, at);
        // The first scalar opens a cluster even if it is a combining mark. Regional indicators
        // pair up: of four in a row the second and fourth join, giving two characters.
        bool joins = at > 0 && (extendsCluster(s.value) || previous == 0x200D ||
                                (isRegionalIndicator(s.value) && regionalRun % 2 == 1));
        if (!joins) {
            // Checked only where a new cluster starts, so marks that follow the last permitted
            // character stay with it.
            if (characters == limit) {
                return {characters, at};
            }
            ++characters;
        }
        regionalRun = isRegionalIndicator(s.value) ? regionalRun + 1 : 0;
        previous = s.value;
        at += s.length;
    }
    return {characters, text.size()};
}

} // namespace

// Needs `at` < text.size(). An invalid lead byte, or a sequence cut off by the end of the text,
// yields that byte with length 1, so `walk` still moves forward.
Scalar scalarAt(std::string_view text, std::size_t at)
{
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    std::uint8_t lead = byte(at);
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 1;
    if (length == 1 || at + length > text.size()) {
        return {lead, 1};
    }
    // The mask keeps the payload bits of the lead byte. For E2 82 AC, length 3 gives mask 0x0F and
    // value 2; the loop then builds 0x82 and 0x20AC.
    char32_t value = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    return {value, length};
}

std::size_t count(std::string_view text)
{
    return walk(text, SIZE_MAX).characters;
}

std::string_view prefix(std::string_view text, std::size_t count)
{
    return text.substr(0, walk(text, count).end);
}

} // namespace tazu::Characters
