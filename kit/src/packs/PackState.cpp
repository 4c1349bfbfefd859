/*
 * Works out the state of each pack and the values needed to download it, without touching disk or
 * network itself. The caller passes in what it found on disk, and refreshed derives the next state
 * from that and the current one. The catalog functions merge states with pack specifications into
 * the JSON shown to clients. The transfer functions check and build URLs and handle the byte
 * ranges for resuming a partial download.
 */
#include "tazu/kit/packs/PackState.hpp"

#include <array>

#include "tazu/kit/http/OriginPolicy.hpp"
#include "tazu/kit/text/URL.hpp"
#include "tazu/kit/text/Whitespace.hpp"
#include "text/HTTPText.hpp"

namespace tazu {
namespace {

// The order must match the enumerators of PackStatus, since both conversions below cast between
// position and status.
constexpr std::array<std::string_view, 6> statusTexts{"not_installed", "downloading", "paused",
                                                      "verifying",     "installed",   "error"};

std::optional<std::int64_t> digits(std::string_view text)
{
    // Eighteen digits stay below the 64-bit limit of about 9.2 * 10^18, so the sum below cannot
    // overflow. Signs and spaces are refused.
    if (text.empty() || text.size() > 18) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

} // namespace

std::string_view packStatusText(PackStatus status)
{
    return statusTexts[static_cast<std::size_t>(status)];
}

std::optional<PackStatus> packStatusFrom(std::string_view text)
{
    for (std::size_t i = 0; i < statusTexts.size(); ++i) {
        if (statusTexts[i] == text) {
            return static_cast<PackStatus>(i);
        }
    }
    return std::nullopt;
}

namespace PackStates {

// Applies its rules from strongest to weakest, and the first that fits wins: work in progress, the
// installed marker, a partial file, an earlier error, and finally not installed.
std::optional<PackRuntimeState> refreshed(const std::optional<PackRuntimeState>& current, std::int64_t packBytes,
                                          const DiskFacts& facts)
{
    const bool inError = current && current->status == PackStatus::error;
    const std::int64_t kept = current ? current->resumedFrom : 0;
    // While a transfer or verification runs, the current state is newer than the facts on disk and
    // is returned unchanged, even if there is none.
    if (facts.transferRegistered || (current && current->status == PackStatus::verifying)) {
        return current;
    }
    // The marker outranks a leftover partial file and clears an earlier error.
    if (facts.markerExists) {
        return PackRuntimeState{PackStatus::installed, packBytes, packBytes, kept, std::nullopt};
    }
    // An error survives the refresh with its message, but the received size is taken anew from the
    // partial file. Without an error the same file means paused.
    if (facts.partSize >= 1 && inError) {
        return PackRuntimeState{PackStatus::error, facts.partSize, packBytes, kept, current->error};
    }
    if (facts.partSize >= 1) {
        return PackRuntimeState{PackStatus::paused, facts.partSize, packBytes, kept, std::nullopt};
    }
    // With no partial file left, an error stays exactly as it was; otherwise the pack starts over
    // with resumedFrom at 0.
    if (inError) {
        return current;
    }
    return PackRuntimeState{PackStatus::notInstalled, 0, packBytes, 0, std::nullopt};
}

Json catalogEntry(const PackSpec& pack, const std::optional<PackRuntimeState>& state)
{
    Json files = Json::array();
    for (const auto& file : pack.files) {
        files.push_back(Json{{"path", file.path}, {"bytes", file.bytes}, {"sha256", file.sha256}});
    }
    Json entry{{"id", pack.id},
               {"name", pack.name},
               {"description", pack.description},
               {"modes", pack.modes},
               {"archive", pack.archive},
               {"bytes", pack.bytes},
               {"sha256", pack.sha256},
               {"extractedBytes", pack.extractedBytes},
               {"files", std::move(files)},
               {"basePath", "/packs/" + pack.id}};
    entry["status"] = packStatusText(state ? state->status : PackStatus::notInstalled);
    entry["bytesReceived"] = state ? state->bytesReceived : 0;
    // A state that does not know its total yet falls back to the size in the manifest.
    entry["totalBytes"] = state && state->totalBytes >= 1 ? state->totalBytes : pack.bytes;
    entry["resumedFrom"] = state ? state->resumedFrom : 0;
    entry["error"] = state && state->error ? Json(*state->error) : Json(nullptr);
    return entry;
}

Json catalog(const std::string& baseURL, const std::string& packsDir, const std::vector<PackSpec>& offered,
             const std::map<std::string, PackRuntimeState>& states)
{
    Json packs = Json::array();
    for (const auto& pack : offered) {
        // The list follows the offered packs in their order. One without a state appears as not
        // installed, and a state whose pack is not offered is ignored.
        auto found = states.find(pack.id);
        packs.push_back(catalogEntry(pack, found != states.end() ? std::optional(found->second) : std::nullopt));
    }
    return Json{{"baseUrl", baseURL}, {"packsDir", packsDir}, {"packs", std::move(packs)}};
}

std::string eventData(const Json& catalog)
{
    return JSON::sortedEscaped(catalog);
}

} // namespace PackStates

namespace PackTransfer {

std::string trimmedBaseURL(std::string_view text)
{
    std::string_view trimmed = Whitespace::trimmed(text);
    // Trailing slashes go because archiveURL puts its own between base and archive: " x/y// "
    // becomes "x/y".
    while (!trimmed.empty() && trimmed.back() == '/') {
        trimmed.remove_suffix(1);
    }
    return std::string(trimmed);
}

bool acceptableBaseURL(std::string_view text)
{
    auto parts = URL::split(text);
    if (!parts || !parts->host || parts->host->empty()) {
        return false;
    }
    // Any host passes here, with http or https in either letter case. Whether a given URL may be
    // fetched is a separate question for fetchAllowed.
    const std::string scheme = httptext::lowered(parts->scheme);
    return scheme == "http" || scheme == "https";
}

bool fetchAllowed(std::string_view url)
{
    auto parts = URL::split(url);
    return parts && OriginPolicy::isHTTPSOrLocalHTTP(*parts);
}

std::optional<std::string> archiveURL(std::string_view baseURL, std::string_view archive)
{
    // Slashes are stripped at both ends of the archive path, while those inside it stay.
    while (!archive.empty() && archive.front() == '/') {
        archive.remove_prefix(1);
    }
    while (!archive.empty() && archive.back() == '/') {
        archive.remove_suffix(1);
    }
    std::string url = std::string(baseURL) + "/" + std::string(archive);
    // The joined text is split again because a base without a host would give a URL that cannot be
    // fetched.
    auto parts = URL::split(url);
    if (!parts || !parts->host || parts->host->empty()) {
        return std::nullopt;
    }
    return url;
}

std::optional<std::int64_t> rangeStart(std::int64_t partSize, std::int64_t packBytes)
{
    // A size of 0 means the total is unknown, so any partial file may be resumed. With 500 of 2000
    // bytes the range starts at 500; with 2000 of 2000 nothing is left to ask for.
    if (partSize >= 1 && (packBytes == 0 || packBytes > partSize)) {
        return partSize;
    }
    return std::nullopt;
}

// Reads the first byte position from a Content-Range value: "bytes 500-1999/2000" gives 500. The
// total after the slash is not examined, so "*" is accepted there.
std::optional<std::int64_t> contentRangeStart(std::string_view value)
{
    value = Whitespace::trimmed(value);
    if (httptext::lowered(value.substr(0, 6)) != "bytes ") {
        return std::nullopt;
    }
    value.remove_prefix(6);
    const auto dash = value.find('-');
    const auto slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
        return std::nullopt;
    }
    auto first = digits(value.substr(0, dash));
    auto last = digits(value.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *last < *first) {
        return std::nullopt;
    }
    return first;
}

} // namespace PackTransfer
} // namespace tazu
