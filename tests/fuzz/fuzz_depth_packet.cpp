// Feeds arbitrary bytes to the depth-packet decoder: it must never read past its input, and every
// packet it accepts must encode to bytes that decode to the same packet and match the input's planes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "tazu/kit/remote/DepthPacket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A copy of exactly the input's length, so the sanitizer catches any read past it.
    std::string bytes(reinterpret_cast<const char*>(data), size);
    auto packet = tazu::DepthPacket::decode(bytes);
    if (!packet) {
        return 0;
    }
    auto n = static_cast<std::size_t>(packet->w * packet->h);
    if (packet->depthMm.size() != n || packet->conf.size() != n || packet->rgb565.size() != n ||
        packet->pose.size() != 16) {
        __builtin_trap();
    }
    auto encoded = packet->encode();
    if (!encoded || encoded->size() != *tazu::FDPC::size(packet->w, packet->h) || encoded->size() > size) {
        __builtin_trap();
    }
    // Everything but the reserved bytes and the padding comes back byte for byte (NaN payloads too).
    std::size_t padding = 104 + 3 * n;
    for (std::size_t i = 0; i < encoded->size(); ++i) {
        bool ignored = i == 6 || i == 7 || (n % 2 == 1 && i == padding);
        if (!ignored && (*encoded)[i] != bytes[i]) {
            __builtin_trap();
        }
    }
    auto again = tazu::DepthPacket::decode(*encoded);
    if (!again || again->encode() != encoded) {
        __builtin_trap();
    }
    return 0;
}
