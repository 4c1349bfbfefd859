/*
 * Packs a JPEG image behind a fixed-size header that carries the sequence number, image size and
 * flags.
 */
#include "tazu/kit/remote/TZCF.hpp"

#include <cstring>

#include "PacketBytes.hpp"

namespace tazu::TZCF {

std::optional<std::string> frame(std::uint32_t seq, std::int64_t w, std::int64_t h, std::string_view jpeg,
                                 bool mirrored, bool switchToVideo)
{
    // Width and height are stored in 16 bits each; larger values would be cut off silently.
    if (w < 0 || h < 0 || w > 65535 || h > 65535) {
        return std::nullopt;
    }
    std::string bytes(headerSize + jpeg.size(), '\0');
    char* p = bytes.data();
    std::memcpy(p, magic.data(), 4);
    p[4] = 1;
    // Bit 1 is inverted: it is set when switchToVideo is false.
    p[5] = static_cast<char>((mirrored ? 1 : 0) | (switchToVideo ? 0 : 2));
    packetbytes::put(p + 8, seq);
    packetbytes::put(p + 12, static_cast<std::uint16_t>(w));
    packetbytes::put(p + 14, static_cast<std::uint16_t>(h));
    if (!jpeg.empty()) {
        std::memcpy(p + headerSize, jpeg.data(), jpeg.size());
    }
    return bytes;
}

} // namespace tazu::TZCF
