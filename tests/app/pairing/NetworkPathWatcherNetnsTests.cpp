// The watcher and the address ranking against real interfaces, inside a private network namespace
// that this test makes and deletes: a veth pair named like Ethernet, and container and VM bridges
// that must never win. The machine's own interfaces are never touched. Skipped where namespaces
// cannot be made.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "app/pairing/NetworkPathWatcher.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "platform/net/LANInterfaces.hpp"
#include "support/NetworkNamespace.hpp"

using namespace tazu;
using namespace std::chrono_literals;

namespace {

using test::Inside;
using test::Namespace;

void pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
        MainQueue::iterate(20ms);
    }
}

TEST(NetworkPathWatcherNetns, FollowsRealInterfacesAndSkipsBridges)
{
    Namespace ns;
    if (!ns.made) {
        GTEST_SKIP() << "network namespaces cannot be made here";
    }
    std::vector<NetworkSnapshot> seen;
    {
        Inside inside(ns);
        ASSERT_TRUE(inside.entered);

        // Only a down loopback: the loopback snapshot.
        NetworkPathWatcher watcher;
        NetworkSnapshot loopback{"127.0.0.1", "", std::nullopt, false, "127.0.0.1", true};
        EXPECT_EQ(watcher.current(), loopback);
        EXPECT_EQ(LANAddress::current(), "127.0.0.1");
        watcher.setOnChange([&](const NetworkSnapshot& s) { seen.push_back(s); });
        watcher.start();

        // Container and VM bridges with private addresses: listed, never chosen.
        ASSERT_TRUE(ns.run("link set lo up"));
        ASSERT_TRUE(ns.run("link add docker0 type bridge"));
        ASSERT_TRUE(ns.run("addr add 172.17.0.1/16 dev docker0"));
        ASSERT_TRUE(ns.run("link set docker0 up"));
        ASSERT_TRUE(ns.run("link add virbr0 type bridge"));
        ASSERT_TRUE(ns.run("addr add 192.168.122.1/24 dev virbr0"));
        ASSERT_TRUE(ns.run("link set virbr0 up"));
        auto listed = LANAddress::enumerateCandidates();
        LANInterfaceCandidate loCandidate{"lo", "127.0.0.1", true, true, false};
        LANInterfaceCandidate dockerCandidate{"docker0", "172.17.0.1", true, false, false};
        EXPECT_NE(std::find(listed.begin(), listed.end(), loCandidate), listed.end());
        EXPECT_NE(std::find(listed.begin(), listed.end(), dockerCandidate), listed.end());
        EXPECT_EQ(LANAddress::selectPrimary(), std::nullopt);

        // An Ethernet-named veth end with a private address: chosen, announced by the change events.
        ASSERT_TRUE(ns.run("link add eth0 type veth peer name veth0"));
        ASSERT_TRUE(ns.run("addr add 192.168.77.2/24 dev eth0"));
        ASSERT_TRUE(ns.run("addr add 192.168.77.1/24 dev veth0"));
        ASSERT_TRUE(ns.run("link set veth0 up"));
        ASSERT_TRUE(ns.run("link set eth0 up"));
        auto isEthernet = [&] { return !seen.empty() && seen.back().ip == "192.168.77.2"; };
        pumpUntil(isEthernet);
        ASSERT_TRUE(isEthernet());
        EXPECT_EQ(seen.back(), (NetworkSnapshot{"192.168.77.2", "eth0", std::nullopt, false,
                                                "Wi-Fi / Ethernet (eth0) · 192.168.77.2", true}));
        EXPECT_EQ(watcher.current(), seen.back());
        EXPECT_EQ(LANAddress::current(), "192.168.77.2");

        // The address goes away: back to the loopback snapshot, by events alone.
        ASSERT_TRUE(ns.run("addr del 192.168.77.2/24 dev eth0"));
        auto isLoopback = [&] { return seen.back().ip == "127.0.0.1"; };
        pumpUntil(isLoopback);
        ASSERT_TRUE(isLoopback());
        EXPECT_EQ(seen.back().interfaceName, "");
        EXPECT_EQ(seen.back().networkLabel, "127.0.0.1");

        watcher.cancel();
        std::size_t count = seen.size();
        ASSERT_TRUE(ns.run("addr add 192.168.77.2/24 dev eth0"));
        MainQueue::iterate(500ms);
        EXPECT_EQ(seen.size(), count);
    }
}

} // namespace
