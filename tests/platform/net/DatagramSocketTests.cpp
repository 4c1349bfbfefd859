// The datagram socket on loopback: which sender reaches which bound address, with its address.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/net/DatagramSocket.hpp"
#include "support/LoopbackSockets.hpp"

using namespace tazu;
using namespace std::chrono_literals;

namespace {

TEST(DatagramSocket, ReceivesFromTheSendersItsAddressTakes)
{
    struct Case {
        const char* bound;
        const char* sender;
        const char* seenFrom; // the sender's address as the socket reports it
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
        {"::1", "::1", "::1"},
        {"::", "::1", "::1"},
        {"::", "127.0.0.1", "::ffff:127.0.0.1"}, // the wildcard is dual stack
    };
    for (const auto& c : cases) {
        const std::string label = std::string(c.bound) + " <- " + c.sender;
        asio::io_context io;
        auto socket = std::make_shared<DatagramSocket>(io);
        // Port 0 lets the system pick a free port, which is read back below for the senders. The
        // bind returns an error code, so a false value means success.
        ASSERT_FALSE(socket->bind(asio::ip::make_address(c.bound), 0)) << label;
        const auto port = socket->localEndpoint().port();
        ASSERT_NE(port, 0) << label;
        std::string received;
        std::string from;
        // The handler runs only inside run_for below, on this thread, so the two strings it fills
        // need no lock.
        socket->receive([&](std::span<const std::uint8_t> bytes, const asio::ip::udp::endpoint& sender) {
            received.assign(bytes.begin(), bytes.end());
            from = sender.address().to_string();
        });
        test::sendDatagram(c.sender, port, "");      // an empty datagram arrives as one
        test::sendDatagram(c.sender, port, "/ping"); // and receiving goes on
        auto end = std::chrono::steady_clock::now() + 5s;
        // Waits for the second datagram, so a socket that stopped receiving after the zero-length
        // one would use up the five seconds and fail the checks below.
        while (received != "/ping" && std::chrono::steady_clock::now() < end) {
            io.run_for(10ms);
        }
        EXPECT_EQ(received, "/ping") << label;
        EXPECT_EQ(from, c.seenFrom) << label;
        socket->close();
    }
}

TEST(DatagramSocket, APortInUseIsRefused)
{
    asio::io_context io;
    auto first = std::make_shared<DatagramSocket>(io);
    ASSERT_FALSE(first->bind(asio::ip::address_v4::loopback(), 0));
    // The first socket stays open through the check, because its system-chosen port is the one
    // asked for here. Address and port both match, so the second bind has to report the conflict.
    auto second = std::make_shared<DatagramSocket>(io);
    EXPECT_EQ(second->bind(asio::ip::address_v4::loopback(), first->localEndpoint().port()),
              asio::error::address_in_use);
}

} // namespace
