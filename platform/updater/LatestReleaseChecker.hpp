#pragma once
// The launch-time check for the newest published release: the update feed, then its "version.json"
// sibling, merged. One request at a time, each with a 5-second time-out; nothing is cached.
#include <functional>
#include <optional>
#include <string>

#include "platform/download/HTTPTransfers.hpp"
#include "tazu/kit/updates/AppReleaseVersion.hpp"

namespace tazu::LatestReleaseChecker {

using Completion = std::function<void(std::optional<AppReleaseVersion>)>;

// Returns at once. The completion runs exactly once, on the transfers' worker thread (callers that
// touch shared state hop to their own queue); it does not run when the transfers are destroyed first.
void load(const std::string& feedURL, HTTPTransfers& transfers, Completion completion);

} // namespace tazu::LatestReleaseChecker
