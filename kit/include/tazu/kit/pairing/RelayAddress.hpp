#pragma once
// A relay address typed by hand on the companion side: "host", "host:http", "host:http:relay",
// "host/relay" or an http(s) URL with an optional "relay" query item.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tazu {

struct RelayAddress {
    std::string host;
    std::int64_t http = 0;
    std::int64_t relay = 0;

    bool operator==(const RelayAddress&) const = default;

    static std::optional<RelayAddress> parse(std::string_view text, std::int64_t defaultHTTP,
                                             std::int64_t defaultRelay);
};

} // namespace tazu
