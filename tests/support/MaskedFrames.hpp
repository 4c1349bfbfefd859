#pragma once
// Frames as a client sends them: masked, here with the fixed key of the protocol's own example.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "tazu/kit/websocket/WebSocketFrame.hpp"

namespace tazu::test {

inline constexpr std::array<std::uint8_t, 4> maskKey{0x37, 0xfa, 0x21, 0x3d};

inline std::string masked(WebSocketOpcode op, std::string_view payload, bool fin = true)
{
    return WebSocketFrame::frame(op, payload, fin, maskKey);
}

} // namespace tazu::test
