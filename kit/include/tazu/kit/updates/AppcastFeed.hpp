#pragma once
// Our appcast: an RSS 2.0 feed whose items name a release with `<tazu:shortVersionString>` (the
// marketing version), `<tazu:version>` (the build) and one enclosure carrying the archive's url,
// length and `tazu:edSignature` (base64 of the Ed25519 signature of the whole archive). The two
// versions may also be given as attributes of the enclosure. Names are matched without regard to
// case, as the release check matches them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tazu/kit/updates/AppReleaseVersion.hpp"

namespace tazu {

struct AppcastItem {
    std::string shortVersion; // trimmed, never empty
    std::string version;      // trimmed; may be empty
    std::string url;          // the enclosure's url, entities decoded, never empty
    std::int64_t length = 0;  // 0 when not given or not a non-negative decimal number
    std::string edSignature;  // empty when the enclosure carries none

    // The build as a positive number, when the version reads as one.
    std::optional<std::int64_t> build() const;

    bool operator==(const AppcastItem&) const = default;
};

struct AppcastFeed {
    // Items past this many are not read (a hostile feed cannot make us keep more).
    static constexpr std::size_t maxItems = 4096;

    // The items in document order; an item without a marketing version or an enclosure url is left out.
    static std::vector<AppcastItem> items(std::string_view xml);
    // The greatest item: by marketing version, then by build when both are present; on a tie the
    // earlier item stays.
    static std::optional<AppcastItem> newest(const std::vector<AppcastItem>& items);
    // A newer marketing version than this build's, or the same one with both builds present and greater.
    static bool isNewer(const AppcastItem& item, const AppReleaseVersion& local);
    // The newest item of the feed when it is newer than this build.
    static std::optional<AppcastItem> update(std::string_view xml, const AppReleaseVersion& local);

    // "&amp;", "&lt;", "&gt;", "&quot;", "&apos;" and numeric references decoded; anything else kept as written.
    static std::string decodedEntities(std::string_view text);
};

} // namespace tazu
