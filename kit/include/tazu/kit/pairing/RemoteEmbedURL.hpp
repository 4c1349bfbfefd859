#pragma once
// The address of the remote page a companion shows embedded: the base URL's "remote.html" with the
// embed, client, token and touch-look query items. Numbers are written without the user's locale.
#include <optional>
#include <string>
#include <string_view>

namespace tazu::RemoteEmbedURL {

std::string make(std::string_view base, const std::optional<std::string>& cid, const std::optional<std::string>& token,
                 double warp, double glow, bool inject, double width, double fade, std::string_view color);

} // namespace tazu::RemoteEmbedURL
