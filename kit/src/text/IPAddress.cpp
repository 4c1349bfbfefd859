#include "tazu/kit/text/IPAddress.hpp"

#include <arpa/inet.h>

#include <algorithm>

namespace tazu {
namespace {

// An empty zone fails, so "fe80::1%" is refused rather than read as an address without a zone.
bool isZoneText(std::string_view zone)
{
    return !zone.empty() && std::all_of(zone.begin(), zone.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_';
    });
}

// inet_pton reads only the standard forms (unlike inet_aton); a NUL would end its C text early and let
// "127.0.0.1<NUL>anything" pass, so the text is checked first.
template <std::size_t N> std::optional<std::array<std::uint8_t, N>> fromText(int family, std::string_view text)
{
    if (text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    std::array<std::uint8_t, N> bytes{};
    if (::inet_pton(family, std::string(text).c_str(), bytes.data()) != 1) {
        return std::nullopt;
    }
    return bytes;
}

} // namespace

std::optional<IPAddress> IPAddress::parse(std::string_view text)
{
    if (auto v4Bytes = fromText<4>(AF_INET, text)) {
        return v4(*v4Bytes);
    }
    const auto percent = text.find('%');
    std::string_view zone;
    if (percent != std::string_view::npos) {
        zone = text.substr(percent + 1);
        if (!isZoneText(zone)) {
            return std::nullopt;
        }
    }
    if (auto v6Bytes = fromText<16>(AF_INET6, text.substr(0, percent))) {
        return v6(*v6Bytes, std::string(zone));
    }
    return std::nullopt;
}

IPAddress IPAddress::v4(const std::array<std::uint8_t, 4>& bytes)
{
    IPAddress address;
    address.family_ = Family::v4;
    std::copy(bytes.begin(), bytes.end(), address.bytes_.begin());
    return address;
}

IPAddress IPAddress::v6(const std::array<std::uint8_t, 16>& bytes, std::string zone)
{
    IPAddress address;
    address.family_ = Family::v6;
    address.bytes_ = bytes;
    address.zone_ = std::move(zone);
    return address;
}

// The span points into this object and must not outlive it.
std::span<const std::uint8_t> IPAddress::bytes() const
{
    return {bytes_.data(), isV4() ? 4u : 16u};
}

bool IPAddress::isIPv4Mapped() const
{
    // Ten zero bytes, then FF FF; the last four bytes hold the IPv4 address.
    return isV6() && std::all_of(bytes_.begin(), bytes_.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
           bytes_[10] == 0xFF && bytes_[11] == 0xFF;
}

std::optional<IPAddress> IPAddress::mappedIPv4() const
{
    if (!isIPv4Mapped()) {
        return std::nullopt;
    }
    return v4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

bool IPAddress::isLoopback() const
{
    if (auto inner = mappedIPv4()) {
        return inner->isLoopback();
    }
    if (isV4()) {
        return bytes_[0] == 127;
    }
    return std::all_of(bytes_.begin(), bytes_.begin() + 15, [](std::uint8_t b) { return b == 0; }) && bytes_[15] == 1;
}

bool IPAddress::isLoopbackHostAddress() const
{
    if (auto inner = mappedIPv4()) {
        return inner->isLoopbackHostAddress();
    }
    if (isV4()) {
        return bytes_[0] == 127 && bytes_[1] == 0 && bytes_[2] == 0 && bytes_[3] == 1;
    }
    return isLoopback(); // ::1 is IPv6's only loopback address
}

bool IPAddress::isPrivate() const
{
    if (auto inner = mappedIPv4()) {
        return inner->isPrivate();
    }
    const auto a = bytes_[0];
    const auto b = bytes_[1];
    if (isV4()) {
        return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
    }
    // fc00::/7: the mask drops the lowest bit, so first bytes FC and FD both match.
    return (a & 0xFE) == 0xFC;
}

bool IPAddress::isLinkLocal() const
{
    if (auto inner = mappedIPv4()) {
        return inner->isLinkLocal();
    }
    if (isV4()) {
        return bytes_[0] == 169 && bytes_[1] == 254;
    }
    // fe80::/10: only the top two bits of the second byte count, so 80 to BF match.
    return bytes_[0] == 0xFE && (bytes_[1] & 0xC0) == 0x80;
}

bool IPAddress::isSharedAddressSpace() const
{
    if (auto inner = mappedIPv4()) {
        return inner->isSharedAddressSpace();
    }
    return isV4() && bytes_[0] == 100 && (bytes_[1] & 0xC0) == 64;
}

std::string IPAddress::text() const
{
    // INET6_ADDRSTRLEN has room for the longest address and its NUL, but not for a zone, which is
    // added to the string afterwards.
    char buffer[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(isV4() ? AF_INET : AF_INET6, bytes_.data(), buffer, sizeof buffer);
    std::string out = buffer;
    if (!zone_.empty()) {
        out += "%" + zone_;
    }
    return out;
}

} // namespace tazu
