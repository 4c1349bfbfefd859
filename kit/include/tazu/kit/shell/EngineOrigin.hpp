#pragma once
// The engine's own origin: the pages TAZU serves itself, "http://localhost:<httpPort>" and
// "http://127.0.0.1:<httpPort>". Only these pages receive the native information, the show state
// and the script-message handlers; any other page (another local server, a site the engine page
// navigated to, a cross-origin frame) gets none of them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tazu::EngineOrigin {

// The two origins in the form a browser writes them.
std::vector<std::string> origins(std::int64_t httpPort);

// Whether the address belongs to one of the two origins. The scheme and host are compared without
// regard to case; user information, another port or another host never match.
bool contains(std::string_view url, std::int64_t httpPort);

// Whether the host is written exactly as one of the two host names, on any port. Another loopback
// address ("127.0.0.2", "::1") or spelling ("LOCALHOST", "127.1") is some other program's.
bool isEngineHost(std::string_view host);

// Whether a top-level page at this address belongs in the default browser: an http or https address
// whose host is not one of the two host names. Addresses without a host and other schemes do not.
bool belongsInBrowser(std::string_view url);

} // namespace tazu::EngineOrigin
