// Feeds arbitrary text to the appcast reader. Oracles: every item read has a marketing version and
// an url, the newest is one of the items and no item is greater than it, and entity decoding never
// makes a text longer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tazu/kit/updates/AppcastFeed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto items = tazu::AppcastFeed::items(text);
    for (const auto& item : items) {
        if (item.shortVersion.empty() || item.url.empty() || item.length < 0) {
            __builtin_trap();
        }
    }
    const auto newest = tazu::AppcastFeed::newest(items);
    if (newest.has_value() != !items.empty()) {
        __builtin_trap();
    }
    if (newest) {
        const tazu::AppReleaseVersion best(newest->shortVersion, newest->build(), std::nullopt);
        for (const auto& item : items) {
            if (tazu::AppcastFeed::isNewer(item, best)) {
                __builtin_trap();
            }
        }
    }
    if (tazu::AppcastFeed::decodedEntities(text).size() > text.size()) {
        __builtin_trap();
    }
    return 0;
}
