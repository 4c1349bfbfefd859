#pragma once
// Shared pieces of the TAZU Link tests: an OSC encoder and bundle splitter written from the OSC 1.0
// format (independent of the sender's), the check that TAZU's own OSC decoder reads every captured
// datagram alike, a loopback UDP receiver, environment and folder guards.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tazu/kit/osc/OSC.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/ScopedEnv.hpp"

namespace tazu::test {

using Bytes = std::string;

inline Bytes oscPadded(const std::string& text)
{
    Bytes out = text;
    out.push_back('\0');
    while (out.size() % 4 != 0) {
        out.push_back('\0');
    }
    return out;
}

inline Bytes bigEndian32(std::uint32_t v)
{
    return Bytes{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                 static_cast<char>(v)};
}

struct OscArg {
    char tag;
    Bytes bytes;
};

inline OscArg oscFloat(float v)
{
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return {'f', bigEndian32(bits)};
}
inline OscArg oscInt(std::int32_t v)
{
    return {'i', bigEndian32(static_cast<std::uint32_t>(v))};
}
inline OscArg oscString(const std::string& s)
{
    return {'s', oscPadded(s)};
}

inline Bytes osc(const std::string& address, const std::vector<OscArg>& args = {})
{
    std::string tags = ",";
    Bytes payload;
    for (const auto& arg : args) {
        tags.push_back(arg.tag);
        payload += arg.bytes;
    }
    return oscPadded(address) + oscPadded(tags) + payload;
}

// The messages of one bundle, or nothing when the datagram is not a well-formed immediate bundle.
inline std::optional<std::vector<Bytes>> splitBundle(const Bytes& datagram)
{
    const Bytes header("#bundle\0\0\0\0\0\0\0\0\x01", 16);
    if (datagram.size() < 16 || datagram.compare(0, 16, header) != 0) {
        return std::nullopt;
    }
    std::vector<Bytes> messages;
    std::size_t pos = 16;
    while (pos < datagram.size()) {
        if (pos + 4 > datagram.size()) {
            return std::nullopt;
        }
        const auto* p = reinterpret_cast<const unsigned char*>(datagram.data() + pos);
        const std::size_t size = std::size_t{p[0]} << 24 | std::size_t{p[1]} << 16 | std::size_t{p[2]} << 8 | p[3];
        if (size % 4 != 0 || pos + 4 + size > datagram.size()) {
            return std::nullopt;
        }
        messages.push_back(datagram.substr(pos + 4, size));
        pos += 4 + size;
    }
    return messages;
}

// What the relay's decoder makes of a datagram the sender wrote: the same messages as the splitter,
// each written back by the kit's encoder to exactly the sender's bytes (the sender writes only int,
// float and text arguments, which the encoder writes too). A sender/decoder mismatch fails here.
inline ::testing::AssertionResult kitDecoderAgrees(const Bytes& datagram)
{
    auto split = splitBundle(datagram);
    if (!split) {
        return ::testing::AssertionFailure() << "not an immediate bundle";
    }
    std::vector<OSCMessage> decoded;
    try {
        decoded = OSC::decode(datagram);
    } catch (const OSCError& e) {
        return ::testing::AssertionFailure() << "the kit's decoder refused the datagram: " << e.what();
    }
    if (decoded.size() != split->size()) {
        return ::testing::AssertionFailure()
               << "the kit's decoder read " << decoded.size() << " messages, the splitter " << split->size();
    }
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        auto again = OSC::encode(decoded[i]);
        if (Bytes(again.begin(), again.end()) != (*split)[i]) {
            return ::testing::AssertionFailure()
                   << "message " << i << " (" << decoded[i].address << ") reads differently in the kit's decoder";
        }
    }
    return ::testing::AssertionSuccess();
}

inline std::string oscAddress(const Bytes& message)
{
    return std::string(message.c_str());
}

// A UDP socket on 127.0.0.1 with a port of the system's choosing.
class UdpReceiver {
public:
    UdpReceiver()
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t length = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
        port_ = ntohs(addr.sin_port);
    }
    ~UdpReceiver() { ::close(fd_); }
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    int port() const { return port_; }

    std::optional<Bytes> receive(std::chrono::milliseconds timeout)
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
            return std::nullopt;
        }
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0) {
            return std::nullopt;
        }
        return Bytes(buffer, static_cast<std::size_t>(n));
    }

    // The next message, from the datagram already split or the next one to arrive.
    std::optional<Bytes> nextMessage(std::chrono::steady_clock::time_point deadline)
    {
        while (pending_.empty()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            auto datagram = receive(std::max(left, std::chrono::milliseconds(0)));
            if (!datagram) {
                return std::nullopt;
            }
            EXPECT_TRUE(kitDecoderAgrees(*datagram));
            if (auto split = splitBundle(*datagram)) {
                pending_.insert(pending_.end(), split->begin(), split->end());
            }
        }
        Bytes message = pending_.front();
        pending_.erase(pending_.begin());
        return message;
    }

    // Every message that arrives within `window`, in order.
    std::vector<Bytes> collect(std::chrono::milliseconds window)
    {
        std::vector<Bytes> messages;
        const auto deadline = std::chrono::steady_clock::now() + window;
        while (auto message = nextMessage(deadline)) {
            messages.push_back(*message);
        }
        return messages;
    }

    // Waits up to `timeout` for a message with `address`; messages before it are passed over.
    std::optional<Bytes> waitFor(const std::string& address, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (auto message = nextMessage(deadline)) {
            if (oscAddress(*message) == address) {
                return message;
            }
        }
        return std::nullopt;
    }

    void drain()
    {
        pending_.clear();
        while (receive(std::chrono::milliseconds(0))) {
        }
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<Bytes> pending_;
};

// Points the sender at a receiver: a private configuration folder and the two variables.
class LinkEnvironment {
public:
    explicit LinkEnvironment(int port)
        : config_("config"), configHome_("XDG_CONFIG_HOME", config_.path().string()),
          host_("TAZU_LINK_HOST", "127.0.0.1"), port_("TAZU_LINK_PORT", std::to_string(port))
    {
    }
    const TempDir& config() const { return config_; }

private:
    TempDir config_;
    ScopedEnv configHome_;
    ScopedEnv host_;
    ScopedEnv port_;
};

} // namespace tazu::test
