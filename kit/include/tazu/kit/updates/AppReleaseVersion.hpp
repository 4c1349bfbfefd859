#pragma once
// The release identity of a build or of a peer (marketing version, Mac build, phone build), the
// newest published release read from the update feed and its "version.json", and the newer-release
// notices with their dismissal. Pure functions without I/O; any thread.
#include <cstdint>
#include <optional>
#include <set>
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

    // "updateThisApp" or "updateOtherApp"; any other name is no kind.
    static std::string_view kindName(Kind kind);
    static std::optional<Kind> kindNamed(std::string_view name);

    bool operator==(const UpdateNotice&) const = default;
};

namespace LatestReleaseSource {

// The prefix of our appcast's own elements and attributes ("tazu:version", "tazu:edSignature"),
// shared by the release check and the updater.
inline constexpr std::string_view appcastNamespacePrefix = "tazu";
inline constexpr std::string_view defaultFeedURL = "https://tazu.app/appcast.xml";
// Info.json entries naming the feed, tried in this order: the updater's own feed entry (the same
// text the updater reads), then ours.
inline constexpr std::string_view updateFeedURLInfoKey = "updateFeedURL";
inline constexpr std::string_view feedURLInfoKey = "TAZUFeedURL";

// The first entry that holds an http or https URL (trimmed), else the default feed.
std::string feedURL(const Json& info);
// The feed's "version.json" sibling, when the feed's last path component names an appcast or ends
// in ".xml".
std::optional<std::string> companionVersionJSONURL(std::string_view feedURL);
// The newest release the appcast lists (UTF-8, else Latin-1), or nothing.
std::optional<AppReleaseVersion> parseAppcast(std::string_view bytes);
std::optional<AppReleaseVersion> parseVersionJSON(std::string_view bytes);
// The version file wins field by field; the phone build can only come from it.
std::optional<AppReleaseVersion> merge(const std::optional<AppReleaseVersion>& appcast,
                                       const std::optional<AppReleaseVersion>& json);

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

// Dismissal works on the value stored in the user defaults under this key (null when none): an
// array of dismiss keys sorted ascending, or, from older stores, a single text.
inline constexpr std::string_view dismissedDefaultsKey = "TAZUDismissedUpdateNotice";

std::set<std::string> dismissedKeys(const Json* stored);
bool isDismissed(const UpdateNotice& notice, const Json* stored);
// The notice unless it is dismissed.
std::optional<UpdateNotice> visible(const std::optional<UpdateNotice>& notice, const Json* stored);
// The value to store under dismissedDefaultsKey once the notice is dismissed; it replaces whatever
// was stored there.
Json dismissing(const UpdateNotice& notice, const Json* stored);

} // namespace UpdateNoticePolicy
} // namespace tazu
