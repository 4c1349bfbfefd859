#pragma once
// The state of one content pack as the engine page sees it, the rules that derive it from what lies
// on disk, the catalogue the page reads, and the rules of a transfer that need no I/O.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tazu/kit/packs/Manifest.hpp"
#include "tazu/kit/text/JSON.hpp"

namespace tazu {

enum class PackStatus { notInstalled, downloading, paused, verifying, installed, error };

// "not_installed", "downloading", "paused", "verifying", "installed", "error".
std::string_view packStatusText(PackStatus status);
// Only the exact lower-case words give a status.
std::optional<PackStatus> packStatusFrom(std::string_view text);

struct PackRuntimeState {
    PackStatus status = PackStatus::notInstalled;
    std::int64_t bytesReceived = 0;
    std::int64_t totalBytes = 0; // 0 or less: no size given
    std::int64_t resumedFrom = 0;
    std::optional<std::string> error;

    bool operator==(const PackRuntimeState&) const = default;
};

namespace PackStates {

// What the disk (and the transfer table) says about one pack at a refresh.
struct DiskFacts {
    bool transferRegistered = false;
    bool markerExists = false;
    std::int64_t partSize = 0; // the partial archive's size, 0 when absent
};

// The state after a refresh by the seven rules, first that fits: a registered transfer or
// "verifying" keep the state; the marker means installed; a partial keeps an error or means paused;
// an error without a partial stays; otherwise not installed. Nothing when the pack keeps having no
// state.
std::optional<PackRuntimeState> refreshed(const std::optional<PackRuntimeState>& current, std::int64_t packBytes,
                                          const DiskFacts& facts);

// One catalogue entry: the record's nine keys and the state's six (defaults without a state).
Json catalogEntry(const PackSpec& pack, const std::optional<PackRuntimeState>& state);
// {"baseUrl", "packsDir", "packs"}.
Json catalog(const std::string& baseURL, const std::string& packsDir, const std::vector<PackSpec>& offered,
             const std::map<std::string, PackRuntimeState>& states);

// The JSON text an event frame carries: sorted keys, compact, "/" written "\/".
std::string eventData(const Json& catalog);

} // namespace PackStates

namespace PackTransfer {

// The base address as stored: trimmed of white space and line breaks, without trailing "/".
std::string trimmedBaseURL(std::string_view text);
// An http or https URL (scheme in any case) with a host.
bool acceptableBaseURL(std::string_view text);
// Fetches go over https, or over plain http only to a loopback host (pack pages run as script on the
// engine's origin).
bool fetchAllowed(std::string_view url);
// The base address, "/", and the archive without "/" at either end; nothing when it is not a URL.
std::optional<std::string> archiveURL(std::string_view baseURL, std::string_view archive);

// The offset for "Range: bytes=<offset>-": when part of the archive is there and the pack's size is
// unknown or larger than it.
std::optional<std::int64_t> rangeStart(std::int64_t partSize, std::int64_t packBytes);

// The first byte a "Content-Range: bytes <first>-<last>/<size>" value names; nothing when malformed.
std::optional<std::int64_t> contentRangeStart(std::string_view value);

} // namespace PackTransfer
} // namespace tazu
