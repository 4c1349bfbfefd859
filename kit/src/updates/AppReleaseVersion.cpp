#include "tazu/kit/updates/AppReleaseVersion.hpp"

#include <algorithm>

#include "tazu/kit/text/DecimalText.hpp"
#include "tazu/kit/text/Whitespace.hpp"

namespace tazu {
namespace {

std::optional<std::string> nonEmptyTrimmed(const Json* value)
{
    if (!value || !value->is_string()) {
        return std::nullopt;
    }
    std::string_view text = Whitespace::trimmed(value->get_ref<const std::string&>());
    if (text.empty()) {
        return std::nullopt;
    }
    return std::string(text);
}

int compareBuilds(const std::optional<std::int64_t>& local, const std::optional<std::int64_t>& peer)
{
    if (!local || !peer || *local == *peer) {
        return 0;
    }
    return *local > *peer ? 1 : -1;
}

bool macBehind(const AppReleaseVersion& local, const AppReleaseVersion& other)
{
    int marketing = AppReleaseVersion::compareMarketing(local.marketingVersion, other.marketingVersion);
    return marketing < 0 || (marketing == 0 && compareBuilds(local.macBuild, other.macBuild) < 0);
}

bool macAhead(const AppReleaseVersion& local, const AppReleaseVersion& other)
{
    int marketing = AppReleaseVersion::compareMarketing(local.marketingVersion, other.marketingVersion);
    return marketing > 0 || (marketing == 0 && compareBuilds(local.macBuild, other.macBuild) > 0);
}

std::string concat(std::initializer_list<std::string_view> parts)
{
    std::string out;
    for (auto part : parts) {
        out += part;
    }
    return out;
}

} // namespace

AppReleaseVersion::AppReleaseVersion(std::string_view marketing, std::optional<std::int64_t> mac,
                                     std::optional<std::int64_t> ios)
    : marketingVersion(Whitespace::trimmed(marketing)), macBuild(mac), iosBuild(ios)
{
}

std::optional<std::int64_t> AppReleaseVersion::buildNumber(const Json* value)
{
    if (!value) {
        return std::nullopt;
    }
    std::optional<std::int64_t> number;
    if (value->is_number()) {
        number = JSON::toInt64(*value);
    } else if (value->is_string()) {
        std::string_view text = Whitespace::trimmed(value->get_ref<const std::string&>());
        number = DecimalText::integer(text);
    }
    if (number && *number > 0) {
        return number;
    }
    return std::nullopt;
}

AppReleaseVersion AppReleaseVersion::current(const Json& info)
{
    auto marketing = nonEmptyTrimmed(JSON::member(info, "CFBundleShortVersionString"));
    return AppReleaseVersion(marketing.value_or("0"), buildNumber(JSON::member(info, macBuildInfoKey)),
                             buildNumber(JSON::member(info, iosBuildInfoKey)));
}

std::optional<AppReleaseVersion> AppReleaseVersion::parse(const Json* dictionary)
{
    if (!dictionary || !dictionary->is_object()) {
        return std::nullopt;
    }
    const Json* source = dictionary;
    if (!JSON::member(*dictionary, "marketingVersion")) {
        const Json* data = JSON::member(*dictionary, "data");
        if (data && data->is_object()) {
            source = data;
        }
    }
    auto marketing = nonEmptyTrimmed(JSON::member(*source, "marketingVersion"));
    if (!marketing) {
        return std::nullopt;
    }
    return AppReleaseVersion(*marketing, buildNumber(JSON::member(*source, "macBuild")),
                             buildNumber(JSON::member(*source, "iosBuild")));
}

Json AppReleaseVersion::payload() const
{
    Json out = Json::object();
    out["marketingVersion"] = marketingVersion;
    if (macBuild) {
        out["macBuild"] = *macBuild;
    }
    if (iosBuild) {
        out["iosBuild"] = *iosBuild;
    }
    return out;
}

std::string AppReleaseVersion::identityKey() const
{
    std::string key = marketingVersion;
    if (macBuild) {
        key += "+mac" + std::to_string(*macBuild);
    }
    if (iosBuild) {
        key += "+ios" + std::to_string(*iosBuild);
    }
    return key;
}

std::vector<std::int64_t> AppReleaseVersion::parseMarketing(std::string_view text)
{
    std::string_view head = text;
    std::size_t start = head.find_first_not_of("-+");
    if (start != std::string_view::npos) {
        head = head.substr(start);
        head = head.substr(0, head.find_first_of("-+"));
    }
    std::vector<std::int64_t> numbers;
    std::size_t at = 0;
    while (at <= head.size()) {
        std::size_t dot = head.find('.', at);
        std::string_view piece = head.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
        if (!piece.empty()) {
            std::string digits;
            for (char c : piece) {
                if (c >= '0' && c <= '9') {
                    digits += c;
                }
            }
            numbers.push_back(DecimalText::integer(digits).value_or(0));
        }
        if (dot == std::string_view::npos) {
            break;
        }
        at = dot + 1;
    }
    return numbers;
}

int AppReleaseVersion::compareMarketing(std::string_view a, std::string_view b)
{
    auto left = parseMarketing(a);
    auto right = parseMarketing(b);
    std::size_t count = std::max(left.size(), right.size());
    for (std::size_t i = 0; i < count; ++i) {
        std::int64_t l = i < left.size() ? left[i] : 0;
        std::int64_t r = i < right.size() ? right[i] : 0;
        if (l != r) {
            return l < r ? -1 : 1;
        }
    }
    return 0;
}

AppReleaseComparison AppReleaseVersion::compare(const AppReleaseVersion& local, const AppReleaseVersion& peer)
{
    int marketing = compareMarketing(local.marketingVersion, peer.marketingVersion);
    if (marketing < 0) {
        return AppReleaseComparison::peerNewer;
    }
    if (marketing > 0) {
        return AppReleaseComparison::localNewer;
    }
    int mac = compareBuilds(local.macBuild, peer.macBuild);
    int ios = compareBuilds(local.iosBuild, peer.iosBuild);
    if (mac != 0 && ios != 0 && mac != ios) {
        return AppReleaseComparison::diverged;
    }
    if (mac > 0 || ios > 0) {
        return AppReleaseComparison::localNewer;
    }
    if (mac < 0 || ios < 0) {
        return AppReleaseComparison::peerNewer;
    }
    return AppReleaseComparison::equal;
}

namespace UpdateNoticePolicy {

std::string catalogMessage(Role role, const AppReleaseVersion& release)
{
    std::string key = release.identityKey();
    if (role == Role::mac) {
        return concat({"A newer TAZU release (", key,
                       ") is available. Update this Mac app, and update TAZU Remote on connected iPhones."});
    }
    return concat({"A newer TAZU release (", key,
                   ") is available. Update TAZU Remote, and update TAZU on your Mac if you have not already."});
}

std::string divergedMessage(Role role, const AppReleaseVersion& release)
{
    std::string key = release.identityKey();
    if (role == Role::mac) {
        return concat(
            {"A connected Remote was built from a different TAZU release (", key, "). Update both to the latest."});
    }
    return concat({"This Remote and the connected Mac were built from different TAZU releases (", key,
                   "). Update both to the latest."});
}

AppReleaseComparison compareTracks(const AppReleaseVersion& local, const AppReleaseVersion& peer, Role role)
{
    bool thisBehind = false;
    bool otherBehind = false;
    if (role == Role::mac) {
        thisBehind = macBehind(local, peer);
        otherBehind = compareBuilds(local.iosBuild, peer.iosBuild) > 0;
    } else {
        thisBehind = compareBuilds(local.iosBuild, peer.iosBuild) < 0;
        otherBehind = macAhead(local, peer);
    }
    if (thisBehind && otherBehind) {
        return AppReleaseComparison::diverged;
    }
    if (thisBehind) {
        return AppReleaseComparison::peerNewer;
    }
    return otherBehind ? AppReleaseComparison::localNewer : AppReleaseComparison::equal;
}

namespace {

std::string peerMessage(Role role, AppReleaseComparison comparison, const AppReleaseVersion& peer)
{
    std::string key = peer.identityKey();
    bool mac = role == Role::mac;
    switch (comparison) {
    case AppReleaseComparison::peerNewer:
        return mac ? concat({"A connected Remote is newer than this copy of TAZU. Update TAZU on this Mac from ",
                             webAddress, "."})
                   : concat({"The connected Mac is running a newer TAZU (", key,
                             "). Update TAZU Remote to stay in sync."});
    case AppReleaseComparison::localNewer:
        return mac ? std::string(
                         "A connected Remote is older than this copy of TAZU. Update TAZU Remote on the iPhone.")
                   : concat({"This Mac is running an older TAZU (", key, "). Update the TAZU app on the Mac from ",
                             webAddress, "."});
    case AppReleaseComparison::diverged: return divergedMessage(role, peer);
    case AppReleaseComparison::equal: break;
    }
    return {};
}

} // namespace

std::optional<UpdateNotice> notice(const AppReleaseVersion& local, const std::optional<AppReleaseVersion>& peer,
                                   const std::optional<AppReleaseVersion>& catalog, Role role)
{
    if (catalog) {
        bool behind =
            role == Role::mac ? macBehind(local, *catalog) : compareBuilds(local.iosBuild, catalog->iosBuild) < 0;
        if (behind) {
            return UpdateNotice{UpdateNotice::Kind::updateThisApp, std::string(title), catalogMessage(role, *catalog),
                                "catalog:" + catalog->identityKey(), *catalog};
        }
    }
    if (!peer) {
        return std::nullopt;
    }
    AppReleaseComparison comparison = compareTracks(local, *peer, role);
    if (comparison == AppReleaseComparison::equal) {
        return std::nullopt;
    }
    auto kind = comparison == AppReleaseComparison::localNewer ? UpdateNotice::Kind::updateOtherApp
                                                               : UpdateNotice::Kind::updateThisApp;
    return UpdateNotice{kind, std::string(title), peerMessage(role, comparison, *peer), "peer:" + peer->identityKey(),
                        *peer};
}

} // namespace UpdateNoticePolicy
} // namespace tazu
