#pragma once
// Comparing a secret a peer sent (a pairing or crowd token, a session token) with the one we hold,
// without telling the peer through the time taken how much of it was right. Pure; any thread.
#include <string_view>

namespace tazu {

// Equal UTF-8 bytes, compared in time that depends only on the lengths.
bool tokensEqual(std::string_view a, std::string_view b);

} // namespace tazu
