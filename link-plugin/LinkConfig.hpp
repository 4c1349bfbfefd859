#pragma once
// Where the sender sends: "link.conf" and two environment variables over the defaults.
#include <cstdint>
#include <string>

namespace tazu {

struct LinkTarget {
    std::string host;
    std::int32_t port = 9000;
};

// "link.conf" in the user's configuration folder ($XDG_CONFIG_HOME/tazu, else ~/.config/tazu).
std::string configPath();
// Defaults, then "link.conf", then TAZU_LINK_HOST and TAZU_LINK_PORT. Never fails.
LinkTarget resolveTarget();

} // namespace tazu
