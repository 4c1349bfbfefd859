#pragma once
// The release identity of a build or of a peer (marketing version, Mac build, phone build), and
// the newer-release notice that the relay puts into a phone's client-list row.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tazu/kit/text/JSON.hpp"

namespace tazu {

enum class AppReleaseComparison { equal, peerNewer, localNewer, diverged };

struct AppReleaseVersion {
    std::string marketingVersion;
    std::optional<std::int64_t> macBuild;
    std::optional<std::int64_t> iosBuild;

    AppReleaseVersion() = default;
    // The marketing version is trimmed of white space and line breaks; builds are kept as given.
    AppReleaseVersion(std::string_view marketing, std::optional<std::int64_t> mac, std::optional<std::int64_t> ios);

    static constexpr std::string_view macBuildInfoKey = "TAZUMacBuild";
    static constexpr std::string_view iosBuildInfoKey = "TAZUIosBuild";

    // This build's identity from a bundle's information dictionary (Info.json); never fails.
    static AppReleaseVersion current(const Json& info);
    // A peer's identity from its dictionary form (at the top level or inside "data").
    static std::optional<AppReleaseVersion> parse(const Json* dictionary);
    static std::optional<AppReleaseVersion> parse(const Json& dictionary) { return parse(&dictionary); }
    Json payload() const;
    // "2.4.1+mac812+ios95": names the identity in notices.
    std::string identityKey() const;

    static std::vector<std::int64_t> parseMarketing(std::string_view text);
    static int compareMarketing(std::string_view a, std::string_view b);
    static AppReleaseComparison compare(const AppReleaseVersion& local, const AppReleaseVersion& peer);

    // A positive build number read from an untyped value, or nothing.
    static std::optional<std::int64_t> buildNumber(const Json* value);

    bool operator==(const AppReleaseVersion&) const = default;
};

struct UpdateNotice {
    enum class Kind { updateThisApp, updateOtherApp };
    Kind kind = Kind::updateThisApp;
    std::string title;
    std::string message;
    std::string dismissKey;
    AppReleaseVersion release;

    bool operator==(const UpdateNotice&) const = default;
};

namespace LatestReleaseSource {

// The prefix of our appcast's own elements and attributes ("tazu:version", "tazu:edSignature"),
// shared by the release check and the updater.
inline constexpr std::string_view appcastNamespacePrefix = "tazu";
inline constexpr std::string_view defaultFeedURL = "https://tazu.app/appcast.xml";

} // namespace LatestReleaseSource

namespace UpdateNoticePolicy {

enum class Role { remote, mac };

inline constexpr std::string_view title = "Update available";
// The product's web address as the notices name it.
inline constexpr std::string_view webAddress = "tazu.app";

std::string catalogMessage(Role role, const AppReleaseVersion& release);
std::string divergedMessage(Role role, const AppReleaseVersion& release);
AppReleaseComparison compareTracks(const AppReleaseVersion& local, const AppReleaseVersion& peer, Role role);
std::optional<UpdateNotice> notice(const AppReleaseVersion& local, const std::optional<AppReleaseVersion>& peer,
                                   const std::optional<AppReleaseVersion>& catalog, Role role);

} // namespace UpdateNoticePolicy
} // namespace tazu
