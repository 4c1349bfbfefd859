#pragma once
// Updates never interrupt a show. This file holds the filter for an update-feed address given on
// the command line or in the environment: only https, or plain http to this machine, is taken.
#include <optional>
#include <string>

namespace tazu {

struct UpdateFeedOverridePolicy {
    // The trimmed address when it is a URL with a host and the scheme "https", or the scheme "http"
    // with a loopback host; nothing otherwise (the caller keeps its default feed).
    static std::optional<std::string> accept(const std::optional<std::string>& text);
};

} // namespace tazu
