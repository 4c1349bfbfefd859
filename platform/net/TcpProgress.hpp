#pragma once
// How far the peer of a TCP socket has read: the bytes it has acknowledged so far. A peer that
// stops reading closes its window and this count stops moving, long before our own writes stall.
#include <cstdint>
#include <optional>

namespace tazu {

// Nothing when the socket is not a TCP socket (or is closed).
std::optional<std::uint64_t> tcpBytesAcknowledged(int socket);

} // namespace tazu
