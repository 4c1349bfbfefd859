// Bytes from the update feed and its version file: reading never throws or crashes, an identity
// that comes out has a marketing version and positive builds, and merging keeps them so.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "tazu/kit/updates/AppReleaseVersion.hpp"

namespace {

void check(const std::optional<tazu::AppReleaseVersion>& release)
{
    if (!release) {
        return;
    }
    if (release->marketingVersion.empty() || (release->macBuild && *release->macBuild < 1) ||
        (release->iosBuild && *release->iosBuild < 1)) {
        std::abort();
    }
    (void)release->identityKey();
    (void)tazu::AppReleaseVersion::parse(release->payload());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto appcast = tazu::LatestReleaseSource::parseAppcast(bytes);
    auto json = tazu::LatestReleaseSource::parseVersionJSON(bytes);
    check(appcast);
    check(json);
    check(tazu::LatestReleaseSource::merge(appcast, json));
    (void)tazu::LatestReleaseSource::companionVersionJSONURL(bytes);
    (void)tazu::AppReleaseVersion::parseMarketing(bytes);
    return 0;
}
