/*
 * Models an app release as a marketing version with optional Mac and iOS build numbers, reads the
 * latest release from feed text, and decides which update notice to show. Releases are built from
 * the app's own info, a JSON dictionary or an appcast, and merge can join two sources into one.
 * The notice policy checks the local release against the catalog first and the peer second, then
 * hides a notice whose key was dismissed. Marketing versions are compared piece by piece as
 * numbers, and a build number missing on either side counts as no difference. Callers pass in the
 * feed bytes and store the returned JSON.
 */
#include "tazu/kit/updates/AppReleaseVersion.hpp"

// Must stand before the include: pcre2.h uses it to map the plain pcre2_ names to the 8-bit
// functions, which take UTF-8 bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <memory>

#include "tazu/kit/text/DecimalText.hpp"
#include "tazu/kit/text/URL.hpp"
#include "tazu/kit/text/UTF8.hpp"
#include "tazu/kit/text/Whitespace.hpp"

namespace tazu {
namespace {

// Turns a missing value, a value of another type and a blank string into the same empty result, so
// callers need one check. The text is copied because the trimmed view points into the JSON value.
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

// An unknown build on either side compares as equal, so a missing number alone never makes a
// release look older or newer.
int compareBuilds(const std::optional<std::int64_t>& local, const std::optional<std::int64_t>& peer)
{
    if (!local || !peer || *local == *peer) {
        return 0;
    }
    return *local > *peer ? 1 : -1;
}

// The Mac track is ordered by marketing version first and by Mac build only on a tie. 1.4 with
// build 90 is behind 1.5 with build 10, because the builds are not looked at.
bool macBehind(const AppReleaseVersion& local, const AppReleaseVersion& other)
{
    int marketing = AppReleaseVersion::compareMarketing(local.marketingVersion, other.marketingVersion);
    return marketing < 0 || (marketing == 0 && compareBuilds(local.macBuild, other.macBuild) < 0);
}

// Not the negation of macBehind: both are false when the marketing versions tie and the builds are
// equal or one is unknown.
bool macAhead(const AppReleaseVersion& local, const AppReleaseVersion& other)
{
    int marketing = AppReleaseVersion::compareMarketing(local.marketingVersion, other.marketingVersion);
    return marketing > 0 || (marketing == 0 && compareBuilds(local.macBuild, other.macBuild) > 0);
}

// Deleters that let unique_ptr own the objects PCRE2 allocates, so early returns release them too.
struct CodeFree {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataFree {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using Pattern = std::unique_ptr<pcre2_code, CodeFree>;

// Caseless, with \s and \p{N} in their Unicode meaning. Nothing when the pattern does not compile.
// JIT-compiled where the platform has it: the interpreter looks for a caseless first letter in both
// cases and, when one case never comes, reads to the end of the text on every call, so a feed of
// many matches would take time quadratic in its size.
Pattern compiled(const std::string& pattern)
{
    int error = 0;
    PCRE2_SIZE offset = 0;
    Pattern code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                               PCRE2_CASELESS | PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr));
    if (code) {
        pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE); // the interpreter remains when JIT is unavailable
    }
    return code;
}

// The first capture group of every match, in order. The text must be valid UTF-8 (the caller checks
// it once): each match skips the library's own check, which reads the whole text and would make a
// feed of many matches take time quadratic in its size.
std::vector<std::string> matches(std::string_view text, const pcre2_code* code)
{
    std::vector<std::string> captures;
    if (code == nullptr) {
        return captures;
    }
    // Sized from the pattern, so there is room for the offsets of all its groups and one block
    // serves each round of the loop.
    std::unique_ptr<pcre2_match_data, MatchDataFree> match(pcre2_match_data_create_from_pattern(code, nullptr));
    auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    PCRE2_SIZE start = 0;
    while (start <= text.size()) {
        int rc = pcre2_match(code, subject, text.size(), start, PCRE2_NO_UTF_CHECK, match.get(), nullptr);
        // Negative covers both "no match" and a matching error; either one ends the search and
        // keeps the captures found so far.
        if (rc < 0) {
            break;
        }
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(match.get());
        // The result is one more than the highest group that was set, so 2 means group 1 took
        // part. Its offsets are at ov[2] and ov[3]; ov[0] and ov[1] frame the whole match.
        if (rc >= 2 && ov[2] != PCRE2_UNSET) {
            captures.emplace_back(text.substr(ov[2], ov[3] - ov[2]));
        }
        // Goes on where the match ended. An empty match would be found again at the same place
        // forever, so it moves one byte on instead.
        start = ov[1] > ov[0] ? ov[1] : ov[0] + 1;
    }
    return captures;
}

// A numeral other than the ASCII digits (so the piece reads as no integer).
bool hasOtherNumerals(std::string_view piece)
{
    // Compiled on the first call and kept. The lookahead takes the ASCII digits out of \p{N}, so
    // "12" does not match but a piece with an Arabic-Indic digit does.
    static const Pattern code = compiled(R"((?![0-9])\p{N})");
    if (code == nullptr) {
        return false;
    }
    std::unique_ptr<pcre2_match_data, MatchDataFree> match(pcre2_match_data_create_from_pattern(code.get(), nullptr));
    // The library's UTF-8 check stays on here, since the piece may come from any caller. Invalid
    // UTF-8 gives a negative result and so counts as having no other numerals.
    return pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(piece.data()), piece.size(), 0, 0, match.get(),
                       nullptr) >= 0;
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

// Trims the marketing version but does not reject an empty one; parse and parseAppcast make that
// check before they construct, and merge handles an empty one itself.
AppReleaseVersion::AppReleaseVersion(std::string_view marketing, std::optional<std::int64_t> mac,
                                     std::optional<std::int64_t> ios)
    : marketingVersion(Whitespace::trimmed(marketing)), macBuild(mac), iosBuild(ios)
{
}

// Accepts a JSON number or a string holding one, with blanks around it allowed. Only positive
// builds count: 0, negative numbers and unreadable text all become "unknown", which the
// comparisons treat as no difference.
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

// Does not fail: without a usable marketing version the release becomes "0", which sorts below a
// version with any piece above zero.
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
    // The fields may sit at the top level or inside a "data" object. What decides is whether the
    // top-level field is found, not whether it is usable: with a blank marketingVersion there,
    // "data" is not tried and the result is empty.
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

// Writes the same field names that parse reads at the top level. Unknown builds are left out
// rather than written as null.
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

// Builds a text such as "1.4+mac120+ios88", leaving out unknown builds. The policy uses it both in
// messages and in dismiss keys, so a change of format would make stored dismissals stop matching.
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
    // Skips leading signs, then cuts at the next "-" or "+", so that suffixes do not count:
    // "1.4.2-beta.3" becomes "1.4.2" and gives 1, 4, 2. Text made only of signs is kept whole.
    std::size_t start = head.find_first_not_of("-+");
    if (start != std::string_view::npos) {
        head = head.substr(start);
        head = head.substr(0, head.find_first_of("-+"));
    }
    std::vector<std::int64_t> numbers;
    std::size_t at = 0;
    // The bound includes the size because a trailing dot puts the position exactly there. The last
    // piece is then empty and adds nothing: "1.4." gives 1, 4, and "1..4" gives 1, 4 as well.
    while (at <= head.size()) {
        std::size_t dot = head.find('.', at);
        std::string_view piece = head.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
        // A piece with numerals outside ASCII counts as 0 as a whole; otherwise its ASCII digits
        // would be picked out below and give a misleading number.
        if (!piece.empty() && hasOtherNumerals(piece)) {
            numbers.push_back(0);
        } else if (!piece.empty()) {
            std::string digits;
            // Keeps the digits and drops all else, so "v2" gives 2 and "1b3" gives 13. A piece
            // whose digits do not convert to an integer counts as 0.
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
        // The shorter list is padded with zeros, so "1.4" equals "1.4.0" and is less than "1.4.1".
        // Pieces compare as numbers, so "1.10" is above "1.9".
        std::int64_t l = i < left.size() ? left[i] : 0;
        std::int64_t r = i < right.size() ? right[i] : 0;
        if (l != r) {
            return l < r ? -1 : 1;
        }
    }
    return 0;
}

// The marketing version decides alone unless it ties; then both build tracks are weighed together.
// Unlike compareTracks, this takes no account of which app is asking.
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
    // Both tracks differ and point in opposite directions. With local Mac 12 and iOS 5 against
    // peer Mac 10 and iOS 7, the results are 1 and -1, so neither side is simply newer. If one
    // track is unknown or equal, the other decides.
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

std::string_view UpdateNotice::kindName(Kind kind)
{
    return kind == Kind::updateThisApp ? "updateThisApp" : "updateOtherApp";
}

// Searches through kindName, so the two directions cannot drift apart. A new kind has to be added
// to this list and to kindName to be recognised.
std::optional<UpdateNotice::Kind> UpdateNotice::kindNamed(std::string_view name)
{
    for (Kind kind : {Kind::updateThisApp, Kind::updateOtherApp}) {
        if (name == kindName(kind)) {
            return kind;
        }
    }
    return std::nullopt;
}

namespace LatestReleaseSource {
namespace {

// Changes ASCII letters only and ignores the locale, which is enough for URL schemes and file
// names and leaves UTF-8 bytes alone.
std::string lowercased(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// Accepts only http and https, in any letter case. What comes back is the trimmed text as written,
// not a URL put together again from its parts.
std::optional<std::string> webURL(const Json* value)
{
    if (!value || !value->is_string()) {
        return std::nullopt;
    }
    std::string_view text = Whitespace::trimmed(value->get_ref<const std::string&>());
    auto parts = URL::split(text);
    if (!parts) {
        return std::nullopt;
    }
    std::string scheme = lowercased(parts->scheme);
    if (scheme != "https" && scheme != "http") {
        return std::nullopt;
    }
    return std::string(text);
}

// Where the last path component starts and ends; trailing slashes belong to no component.
struct LastComponent {
    std::size_t start = 0;
    std::size_t end = 0;
};

std::optional<LastComponent> lastComponent(std::string_view path)
{
    // For "/mac/appcast.xml/" the last character that is not a slash is at 15 and the slash before
    // it at 4, so the component is [5, 16). An empty path or one of slashes only has no component.
    std::size_t end = path.find_last_not_of('/');
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    std::size_t slash = path.rfind('/', end);
    std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    return LastComponent{start, end + 1};
}

// Decides whether a file name looks like a feed: it contains "appcast" or has the extension "xml",
// in any case. When percent-decoding fails, the raw component is tested. A name that is just
// ".xml" does not count, because the dot must not come first.
bool namesAppcast(std::string_view component)
{
    std::string name = lowercased(URL::percentDecoded(component).value_or(std::string(component)));
    if (name.find("appcast") != std::string::npos) {
        return true;
    }
    std::size_t dot = name.rfind('.');
    return dot != std::string::npos && dot > 0 && name.substr(dot + 1) == "xml";
}

// Latin-1 bytes equal their code points, so each one from 0x80 up becomes two UTF-8 bytes: 0xE9
// gives C3 A9. The output is valid UTF-8 for any input, which matches relies on.
std::string latin1ToUTF8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char byte : bytes) {
        auto c = static_cast<unsigned char>(byte);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The name goes into the patterns unescaped, so it must hold no regex characters; the names passed
// here are plain letters.
std::string prefixed(std::string_view name)
{
    return std::string(appcastNamespacePrefix) + ":" + std::string(name);
}

// An element written without attributes. The atomic group keeps a feed without the closing tag
// from backtracking through every split of a long run of blanks; it matches what the plain form
// "\s*([^<]+)\s*" matches.
Pattern elementPattern(std::string_view name)
{
    std::string tag = prefixed(name);
    return compiled("<" + tag + R"(>(?>\s*([^<]+))\s*</)" + tag + ">");
}

// An attribute in double quotes, "=" without blanks around it.
Pattern attributePattern(std::string_view name)
{
    // The possessive "++" does not give characters back, so a value without a closing quote fails
    // at once instead of being retried at shorter lengths.
    return compiled(prefixed(name) + R"re(="([^"]++)")re");
}

void append(std::vector<std::string>& to, std::vector<std::string> more)
{
    to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// Strictly newer only: on equal marketing versions both Mac builds must be known and the
// candidate's larger. On a tie the earlier entry stays.
bool replacesBest(const AppReleaseVersion& candidate, const AppReleaseVersion& best)
{
    int marketing = AppReleaseVersion::compareMarketing(candidate.marketingVersion, best.marketingVersion);
    if (marketing != 0) {
        return marketing > 0;
    }
    return candidate.macBuild && best.macBuild && *candidate.macBuild > *best.macBuild;
}

} // namespace

std::string feedURL(const Json& info)
{
    // The order is the priority. A value that is missing or not a web URL falls through to the
    // next key, and at last to the built-in default.
    for (auto key : {updateFeedURLInfoKey, feedURLInfoKey}) {
        if (auto url = webURL(JSON::member(info, key))) {
            return *url;
        }
    }
    return std::string(defaultFeedURL);
}

// Derives the address of the version JSON that lies beside a feed by swapping the last path
// component. A path "/mac/appcast.xml" with the query "?a=1" becomes "/mac/version.json?a=1";
// trailing slashes of the path are dropped. Gives nothing when the component does not look like a
// feed, so an unrelated page is not rewritten.
std::optional<std::string> companionVersionJSONURL(std::string_view feedURL)
{
    auto parts = URL::split(feedURL);
    if (!parts) {
        return std::nullopt;
    }
    auto component = lastComponent(parts->path);
    if (!component || !namesAppcast(parts->path.substr(component->start, component->end - component->start))) {
        return std::nullopt;
    }
    // The parts point into feedURL: keep what stands before the component and after the path.
    std::size_t pathAt = static_cast<std::size_t>(parts->path.data() - feedURL.data());
    std::string sibling(feedURL.substr(0, pathAt + component->start));
    sibling += "version.json";
    sibling += feedURL.substr(pathAt + parts->path.size());
    return sibling;
}

std::optional<AppReleaseVersion> parseAppcast(std::string_view bytes)
{
    static const Pattern shortElement = elementPattern("shortVersionString");
    static const Pattern shortAttribute = attributePattern("shortVersionString");
    static const Pattern versionElement = elementPattern("version");
    static const Pattern versionAttribute = attributePattern("version");

    // Declared outside the branch because text may point into it until the last search is done.
    // Bytes that are not UTF-8 are read as Latin-1, which makes the search without a UTF-8 check
    // valid.
    std::string latin1;
    std::string_view text = bytes;
    if (!UTF8::isValid(bytes)) {
        latin1 = latin1ToUTF8(bytes);
        text = latin1;
    }
    // Elements go before attributes in both lists, each in feed order. The lists are then paired
    // by index, so the order of these appends must stay the same for versions and builds.
    std::vector<std::string> shortVersions = matches(text, shortElement.get());
    append(shortVersions, matches(text, shortAttribute.get()));
    std::vector<std::string> builds = matches(text, versionElement.get());
    append(builds, matches(text, versionAttribute.get()));

    std::optional<AppReleaseVersion> best;
    for (std::size_t i = 0; i < shortVersions.size(); ++i) {
        std::string_view marketing = Whitespace::trimmed(shortVersions[i]);
        if (marketing.empty()) {
            // Skips the entry but not its index, so later versions keep their own builds.
            continue;
        }
        std::optional<std::int64_t> build;
        if (i < builds.size()) {
            // Wrapped as a JSON string so that feed builds follow the same rule as all others:
            // trimmed and positive, or unknown.
            Json written = builds[i];
            build = AppReleaseVersion::buildNumber(&written);
        }
        AppReleaseVersion candidate(marketing, build, std::nullopt);
        if (!best || replacesBest(candidate, *best)) {
            best = std::move(candidate);
        }
    }
    return best;
}

// Text that does not parse as a JSON object gives no release, just like an object without a
// marketing version.
std::optional<AppReleaseVersion> parseVersionJSON(std::string_view bytes)
{
    auto object = JSON::parseObject(bytes);
    return object ? AppReleaseVersion::parse(*object) : std::nullopt;
}

// With both present, the JSON wins field by field and the appcast fills the gaps. JSON 1.4 with
// iOS 9 and an appcast with Mac 120 give 1.4 with Mac 120 and iOS 9. With one present it is
// returned unchanged; with neither the result is empty.
std::optional<AppReleaseVersion> merge(const std::optional<AppReleaseVersion>& appcast,
                                       const std::optional<AppReleaseVersion>& json)
{
    if (!appcast || !json) {
        return json ? json : appcast;
    }
    const std::string& marketing = json->marketingVersion.empty() ? appcast->marketingVersion : json->marketingVersion;
    return AppReleaseVersion(marketing, json->macBuild ? json->macBuild : appcast->macBuild,
                             json->iosBuild ? json->iosBuild : appcast->iosBuild);
}

} // namespace LatestReleaseSource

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

// Judges each app on its own track: the Mac app by marketing version and Mac build, the Remote by
// iOS build alone. "This" and "other" swap with the role. For the Mac role, local 1.4 with iOS 20
// against peer 1.5 with iOS 18 has this app behind and the other behind as well, so the result is
// diverged.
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
    // The notice function returns before it asks for a message in this case; the empty string only
    // completes the switch.
    case AppReleaseComparison::equal: break;
    }
    return {};
}

} // namespace

std::optional<UpdateNotice> notice(const AppReleaseVersion& local, const std::optional<AppReleaseVersion>& peer,
                                   const std::optional<AppReleaseVersion>& catalog, Role role)
{
    // The catalog comes first: when this app is behind it, the peer is not looked at. The Remote
    // compares only iOS builds, so a higher marketing version in the catalog does not trigger its
    // notice by itself.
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
    // A diverged pair also counts as "update this app"; its message asks for both to be updated.
    auto kind = comparison == AppReleaseComparison::localNewer ? UpdateNotice::Kind::updateOtherApp
                                                               : UpdateNotice::Kind::updateThisApp;
    return UpdateNotice{kind, std::string(title), peerMessage(role, comparison, *peer), "peer:" + peer->identityKey(),
                        *peer};
}

// Reads two stored forms: an array of keys, or one non-empty string taken as a single key. An
// array with any element that is not a string is discarded whole, so its notices show again.
std::set<std::string> dismissedKeys(const Json* stored)
{
    if (!stored) {
        return {};
    }
    if (stored->is_array()) {
        std::set<std::string> keys;
        for (const Json& element : *stored) {
            if (!element.is_string()) {
                return {};
            }
            keys.insert(element.get<std::string>());
        }
        return keys;
    }
    if (stored->is_string() && !stored->get_ref<const std::string&>().empty()) {
        return {stored->get<std::string>()};
    }
    return {};
}

bool isDismissed(const UpdateNotice& notice, const Json* stored)
{
    return dismissedKeys(stored).count(notice.dismissKey) > 0;
}

std::optional<UpdateNotice> visible(const std::optional<UpdateNotice>& notice, const Json* stored)
{
    if (!notice || isDismissed(*notice, stored)) {
        return std::nullopt;
    }
    return notice;
}

// Returns the full new list for the caller to store; nothing is saved here. The set removes
// duplicates and sorts the keys, so dismissing the same notice twice gives the same JSON. A single
// stored string comes back as an array.
Json dismissing(const UpdateNotice& notice, const Json* stored)
{
    std::set<std::string> keys = dismissedKeys(stored);
    keys.insert(notice.dismissKey);
    Json sorted = Json::array();
    for (const auto& key : keys) {
        sorted.push_back(key);
    }
    return sorted;
}

} // namespace UpdateNoticePolicy
} // namespace tazu
