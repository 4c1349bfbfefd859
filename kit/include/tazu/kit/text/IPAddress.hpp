#pragma once
// An IP address as the trust rules read it: IPv4 or IPv6 bytes in network order, with an IPv6 zone
// ("fe80::1%eth0") kept apart. Only the standard text forms are read: IPv4 as four dotted decimal parts
// without leading zeros (never "127.1", "0x7f.0.0.1", "0177.0.0.1" or "2130706433", which other
// readers take for loopback), IPv6 as RFC 4291 text. Each policy builds its own rule from the tests
// below. A pure value; any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tazu {

class IPAddress {
public:
    enum class Family { v4, v6 };

    // Nothing for any other text: names, brackets, spaces, NUL, a zone on IPv4, an empty zone or one
    // with other characters than letters, digits, ".", "-" and "_".
    static std::optional<IPAddress> parse(std::string_view text);
    static IPAddress v4(const std::array<std::uint8_t, 4>& bytes);
    static IPAddress v6(const std::array<std::uint8_t, 16>& bytes, std::string zone = {});

    Family family() const { return family_; }
    bool isV4() const { return family_ == Family::v4; }
    bool isV6() const { return family_ == Family::v6; }
    // 4 or 16 bytes, network order.
    std::span<const std::uint8_t> bytes() const;
    // The IPv6 zone without its "%" (empty when none).
    const std::string& zone() const { return zone_; }

    // ::ffff:a.b.c.d, and the IPv4 address it carries.
    bool isIPv4Mapped() const;
    std::optional<IPAddress> mappedIPv4() const;

    // Each test also holds for the IPv4 address inside an IPv4-mapped one.
    bool isLoopback() const;            // 127.0.0.0/8, ::1
    bool isLoopbackHostAddress() const; // 127.0.0.1, ::1: the loopback interface's own address, not all of 127/8
    bool isPrivate() const;             // 10/8, 172.16/12, 192.168/16, fc00::/7
    bool isLinkLocal() const;           // 169.254/16, fe80::/10
    bool isSharedAddressSpace() const;  // 100.64/10 (carrier-grade NAT)

    // The standard text form ("::ffff:127.0.0.1", "fe80::1%eth0").
    std::string text() const;

    bool operator==(const IPAddress&) const = default;

private:
    Family family_ = Family::v4;
    std::array<std::uint8_t, 16> bytes_{};
    std::string zone_;
};

} // namespace tazu
