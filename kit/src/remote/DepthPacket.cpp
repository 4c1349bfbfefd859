/*
 * Writes and reads the FDPC binary packet: a header of little-endian fields, then a 16-bit depth
 * plane, a byte confidence plane and a 16-bit color plane. FDPC::size() gives the checked total
 * length and layout() the plane offsets, which encode() and decode() share so that both agree on
 * them. The encoder tolerates planes shorter or longer than the grid; the decoder refuses a buffer
 * shorter than its header calls for.
 */
#include "tazu/kit/remote/DepthPacket.hpp"

#include <algorithm>

#include "PacketBytes.hpp"

namespace tazu {
namespace {

using packetbytes::get;
using packetbytes::put;

constexpr std::int64_t maxEncodedSide = 65535;

// Plane offsets of a w·h grid of n cells.
struct Layout {
    std::uint64_t n = 0;
    std::uint64_t depth = FDPC::headerSize;
    std::uint64_t conf = 0;
    std::uint64_t color = 0;
    std::uint64_t total = 0;
};

std::optional<Layout> layout(std::int64_t w, std::int64_t h)
{
    auto total = FDPC::size(w, h);
    if (!total) {
        return std::nullopt;
    }
    Layout l;
    l.n = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h);
    l.conf = FDPC::headerSize + 2 * l.n;
    // An odd cell count adds one pad byte after the confidence plane, so color starts an even
    // number of bytes past the header. For 3 cells, confidence starts 6 bytes after the header and
    // color 10.
    l.color = FDPC::headerSize + 3 * l.n + (l.n % 2);
    l.total = *total;
    return l;
}

} // namespace

// Five bytes per cell plus the pad byte, with each step checked for overflow: 3 by 1 cells need 15
// + 1 = 16 bytes beyond the header. A side of zero is valid and gives the header alone.
std::optional<std::uint64_t> FDPC::size(std::int64_t w, std::int64_t h)
{
    std::uint64_t n = 0;
    std::uint64_t five = 0;
    std::uint64_t total = 0;
    if (w < 0 || h < 0 || __builtin_mul_overflow(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), &n) ||
        __builtin_mul_overflow(n, std::uint64_t{5}, &five) ||
        __builtin_add_overflow(five, headerSize + (n % 2), &total)) {
        return std::nullopt;
    }
    return total;
}

// Keeps the top 5, 6 and 5 bits: (255, 128, 0) becomes 63488 + 1024 + 0 = 64512.
std::uint16_t FDPC::rgb565(std::uint8_t r, std::uint8_t g, std::uint8_t b)
{
    return static_cast<std::uint16_t>(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
}

std::optional<std::string> DepthPacket::encode() const
{
    // The sides are stored as 16-bit fields. This bound also means layout() cannot fail below, so
    // its result is dereferenced unchecked.
    if (w < 0 || h < 0 || w > maxEncodedSide || h > maxEncodedSide) {
        return std::nullopt;
    }
    auto l = *layout(w, h);
    // The zero fill matters: header bytes 6 and 7, the pad byte and whatever short planes leave
    // open are not written later.
    std::string bytes(l.total, '\0');
    char* p = bytes.data();
    std::memcpy(p, FDPC::magic.data(), 4);
    put<std::uint8_t>(p + 4, FDPC::version);
    put<std::uint8_t>(p + 5, flags);
    put(p + 8, seq);
    put(p + 12, t);
    put(p + 20, static_cast<std::uint16_t>(w));
    put(p + 22, static_cast<std::uint16_t>(h));
    put(p + 24, fx);
    put(p + 28, fy);
    put(p + 32, cx);
    put(p + 36, cy);
    for (std::size_t i = 0; i < std::min<std::size_t>(16, pose.size()); ++i) {
        put(p + 40 + 4 * i, pose[i]);
    }
    auto n = static_cast<std::size_t>(l.n);
    // Values beyond n cells are dropped, so an oversized plane cannot run into the next one.
    packetbytes::putPlane16(p + l.depth, depthMm.data(), std::min(n, depthMm.size()));
    if (auto count = std::min(n, conf.size()); count > 0) {
        std::memcpy(p + l.conf, conf.data(), count);
    }
    packetbytes::putPlane16(p + l.color, rgb565.data(), std::min(n, rgb565.size()));
    return bytes;
}

std::optional<DepthPacket> DepthPacket::decode(std::string_view bytes)
{
    // The length test comes first because the later tests and header reads index into the buffer.
    if (bytes.size() < FDPC::headerSize || bytes.substr(0, 4) != FDPC::magic ||
        static_cast<std::uint8_t>(bytes[4]) != FDPC::version) {
        return std::nullopt;
    }
    const char* p = bytes.data();
    std::int64_t w = get<std::uint16_t>(p + 20);
    std::int64_t h = get<std::uint16_t>(p + 22);
    // Zero sides are refused here although encode() accepts them. Bounding the sides before
    // layout() and the resizes also limits how much memory a header can ask for.
    if (w < 1 || h < 1 || w > FDPC::maxDecodedSide || h > FDPC::maxDecodedSide) {
        return std::nullopt;
    }
    auto l = *layout(w, h);
    // Must precede the plane copies, which read up to l.total. Bytes beyond that are ignored.
    if (bytes.size() < l.total) {
        return std::nullopt;
    }
    DepthPacket packet;
    packet.flags = get<std::uint8_t>(p + 5);
    packet.seq = get<std::uint32_t>(p + 8);
    packet.t = get<double>(p + 12);
    packet.w = w;
    packet.h = h;
    packet.fx = get<float>(p + 24);
    packet.fy = get<float>(p + 28);
    packet.cx = get<float>(p + 32);
    packet.cy = get<float>(p + 36);
    for (std::size_t i = 0; i < 16; ++i) {
        packet.pose[i] = get<float>(p + 40 + 4 * i);
    }
    auto n = static_cast<std::size_t>(l.n);
    packet.depthMm.resize(n);
    packetbytes::getPlane16(packet.depthMm.data(), p + l.depth, n);
    packet.conf.assign(reinterpret_cast<const std::uint8_t*>(p + l.conf),
                       reinterpret_cast<const std::uint8_t*>(p + l.conf) + n);
    packet.rgb565.resize(n);
    packetbytes::getPlane16(packet.rgb565.data(), p + l.color, n);
    return packet;
}

} // namespace tazu
