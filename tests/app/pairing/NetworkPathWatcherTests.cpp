/*
 * A network path watcher is run against a monitor that the tests operate by hand, and the
 * snapshots it stores are compared with the ones it announces. The fixture and the fake monitor
 * share one state object, through which a test posts path updates and counts cancels.
 * Announcements are collected only while the main queue is iterated, so the tests alternate
 * between an action and a pump. Path updates need the watcher to be started first, because
 * starting is what hands the fake its context and handler.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "app/pairing/NetworkPathWatcher.hpp"
#include "platform/dispatch/MainQueue.hpp"

#include <asio/post.hpp>

using namespace tazu;
using namespace std::chrono_literals;

namespace {

// Path updates on demand. It keeps reporting after cancel(), so the watcher's own guard is tested.
class FakeMonitor final : public NetworkPathMonitor {
public:
    // Held by the fixture as well as by the fake, so a test can still read it and post through it
    // once the watcher has let go of its monitor.
    struct State {
        asio::io_context* context = nullptr;
        Handler handler;
        std::atomic<int> cancels{0};
    };
    explicit FakeMonitor(std::shared_ptr<State> state) : state_(std::move(state)) {}

    bool start(asio::io_context& context, Handler handler) override
    {
        // The pointer stays null until the watcher starts, which the tests use as the sign that it
        // has not started.
        state_->context = &context;
        state_->handler = std::move(handler);
        return true;
    }
    void cancel() override { ++state_->cancels; }

private:
    std::shared_ptr<State> state_;
};

struct Fixture {
    std::shared_ptr<FakeMonitor::State> monitor = std::make_shared<FakeMonitor::State>();
    // Declared after the monitor state because its initializer hands that state to the fake. A
    // unique_ptr lets one test destroy the watcher while a notification is still queued.
    std::unique_ptr<NetworkPathWatcher> watcher =
        std::make_unique<NetworkPathWatcher>(std::make_unique<FakeMonitor>(monitor));
    std::vector<NetworkSnapshot> changes;

    Fixture()
    {
        watcher->setOnChange([this](const NetworkSnapshot& s) { changes.push_back(s); });
    }

    // A path update as the monitor delivers it: on the watcher's queue.
    void update(bool satisfied)
    {
        // The lambda holds the state itself, not the fixture. The context is dereferenced here, so
        // the watcher must have been started before an update is sent.
        asio::post(*monitor->context, [m = monitor, satisfied] { m->handler(satisfied); });
    }

    void pump(std::chrono::milliseconds time) { MainQueue::iterate(time); }

    // Runs the main queue until n changes arrived or the time is up.
    void pumpUntil(std::size_t n, std::chrono::milliseconds limit = 3000ms)
    {
        // Running out of time is not reported here, so callers check the number of changes
        // afterwards. The loop stops at n, so a surplus change needs a further pump to show up.
        auto end = std::chrono::steady_clock::now() + limit;
        while (changes.size() < n && std::chrono::steady_clock::now() < end) {
            MainQueue::iterate(10ms);
        }
    }
};

TEST(NetworkSnapshot, EqualityCoversEveryField)
{
    NetworkSnapshot base{"10.0.0.2", "eth0", std::nullopt, false, "Wi-Fi / Ethernet (eth0) · 10.0.0.2", true};
    auto with = [&](auto change) {
        NetworkSnapshot s = base;
        change(s);
        return s;
    };
    EXPECT_EQ(base, with([](NetworkSnapshot&) {}));
    EXPECT_NE(base, with([](NetworkSnapshot& s) { s.ip = "10.0.0.3"; }));
    EXPECT_NE(base, with([](NetworkSnapshot& s) { s.interfaceName = "eth1"; }));
    // The base has no ssid at all, so this compares absent with empty, and the next check compares
    // empty with a real name.
    EXPECT_NE(base, with([](NetworkSnapshot& s) { s.ssid = ""; }));
    EXPECT_NE(with([](NetworkSnapshot& s) { s.ssid = "a"; }), with([](NetworkSnapshot& s) { s.ssid = ""; }));
    EXPECT_NE(base, with([](NetworkSnapshot& s) { s.isHotspot = true; }));
    EXPECT_NE(base, with([](NetworkSnapshot& s) { s.networkLabel = "x"; }));
    EXPECT_NE(base, with([](NetworkSnapshot& s) { s.pathSatisfied = false; }));
}

TEST(NetworkPathWatcher, FirstSnapshotIsTakenAtConstructionWithoutNotifying)
{
    Fixture f;
    // The machine's own address cannot be written down in advance, so the expected snapshot comes
    // from a second probe.
    auto probe = NetworkPathWatcher::probe(true);
    EXPECT_EQ(f.watcher->current(), probe);
    f.pump(50ms);
    EXPECT_TRUE(f.changes.empty());
    EXPECT_EQ(f.monitor->context, nullptr); // not started
}

TEST(NetworkPathWatcher, DebugOverrides)
{
    struct Case {
        std::optional<std::string> ip, interfaceName, ssid;
        std::optional<bool> hotspot;
        NetworkSnapshot expected;
    };
    const Case cases[] = {
        {"10.0.0.9",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {"10.0.0.9", "en0", std::nullopt, false, "Wi-Fi / Ethernet (en0) · 10.0.0.9", true}},
        {"172.20.10.3",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {"172.20.10.3", "en0", std::nullopt, true, "iPhone Personal Hotspot (en0) · 172.20.10.3", true}},
        {"172.20.10.3",
         "",
         "Phone",
         std::nullopt,
         {"172.20.10.3", "en0", "Phone", true, "Phone (en0) · 172.20.10.3", true}},
        {"172.20.10.3",
         "wlan0",
         std::nullopt,
         false,
         {"172.20.10.3", "wlan0", std::nullopt, false, "Wi-Fi / Ethernet (wlan0) · 172.20.10.3", true}},
        {"192.168.5.5",
         "br0",
         "",
         true,
         {"192.168.5.5", "br0", "", true, "iPhone Personal Hotspot (br0) · 192.168.5.5", true}},
    };
    Fixture f;
    for (const auto& c : cases) {
        EXPECT_EQ(f.watcher->setDebugOverride(c.ip, c.interfaceName, c.ssid, c.hotspot), c.expected);
        // Pinned: a refresh for an unusable path still answers the override as it was stored.
        EXPECT_EQ(f.watcher->refreshNow(false), c.expected);
        EXPECT_EQ(f.watcher->current(), c.expected);
    }
    // An absent and an empty address both end the override, and the other three arguments are then
    // ignored.
    for (const auto& clear : {std::optional<std::string>(), std::optional<std::string>("")}) {
        auto fresh = f.watcher->setDebugOverride(clear, "eth9", "x", true);
        EXPECT_EQ(fresh, NetworkPathWatcher::probe(true));
    }
}

TEST(NetworkPathWatcher, NotifiesOnTheMainQueueOnlyWhenTheSnapshotChanged)
{
    Fixture f;
    f.watcher->setDebugOverride("10.0.0.9", std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(f.changes.empty()); // never inline
    f.pumpUntil(1);
    ASSERT_EQ(f.changes.size(), 1u);
    EXPECT_EQ(f.changes[0].ip, "10.0.0.9");

    // The same snapshot again: stored, returned, not announced.
    f.watcher->setDebugOverride("10.0.0.9", std::nullopt, std::nullopt, std::nullopt);
    f.watcher->refreshNow(true);
    // That nothing arrives cannot be waited for, so the queue runs for a fixed time instead.
    f.pump(100ms);
    EXPECT_EQ(f.changes.size(), 1u);

    // An absent and an empty network name differ.
    f.watcher->setDebugOverride("10.0.0.9", std::nullopt, "", std::nullopt);
    f.pumpUntil(2);
    ASSERT_EQ(f.changes.size(), 2u);
    EXPECT_EQ(f.changes[1].ssid, std::optional<std::string>(""));

    // Several changes arrive in the order they were stored.
    for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
        f.watcher->setDebugOverride(ip, std::nullopt, std::nullopt, std::nullopt);
    }
    f.pumpUntil(5);
    ASSERT_EQ(f.changes.size(), 5u);
    EXPECT_EQ(f.changes[2].ip, "10.0.0.1");
    EXPECT_EQ(f.changes[4].ip, "10.0.0.3");
}

TEST(NetworkPathWatcher, OnlyPathStatusChangedIsAChange)
{
    Fixture f;
    auto first = f.watcher->refreshNow(true);
    f.pump(50ms);
    // Drops whatever the first refresh may have announced, so that the count below belongs to the
    // second alone.
    f.changes.clear();
    auto second = f.watcher->refreshNow(false);
    EXPECT_FALSE(second.pathSatisfied);
    f.pumpUntil(1);
    ASSERT_EQ(f.changes.size(), 1u);
    EXPECT_FALSE(f.changes[0].pathSatisfied);
    EXPECT_EQ(f.changes[0].ip, first.ip);
}

TEST(NetworkPathWatcher, AQueuedNotificationCallsTheCallbackSetLast)
{
    Fixture f;
    int oldCalls = 0, newCalls = 0;
    f.watcher->setOnChange([&](const NetworkSnapshot&) { ++oldCalls; });
    f.watcher->setDebugOverride("10.0.0.7", std::nullopt, std::nullopt, std::nullopt);
    // Set while the notification is already queued, so the callback has to be looked up on
    // delivery and not when the change is stored.
    f.watcher->setOnChange([&](const NetworkSnapshot&) { ++newCalls; });
    f.pump(100ms);
    EXPECT_EQ(oldCalls, 0);
    EXPECT_EQ(newCalls, 1);
}

TEST(NetworkPathWatcher, NotificationAfterTheWatcherIsGoneDoesNothing)
{
    Fixture f;
    int calls = 0;
    f.watcher->setOnChange([&](const NetworkSnapshot&) { ++calls; });
    f.watcher->setDebugOverride("10.0.0.7", std::nullopt, std::nullopt, std::nullopt);
    f.watcher.reset();
    f.pump(100ms);
    EXPECT_EQ(calls, 0);
}

// A burst of path updates 50 ms apart gives one refresh, 0.15 s after the last, with its status.
TEST(NetworkPathWatcher, BurstOfUpdatesGivesOneRefreshWithTheLastStatus)
{
    Fixture f;
    // Starts from a satisfied path, so that the burst's final false is a change and a status still
    // true means no refresh has run.
    f.watcher->refreshNow(true);
    f.watcher->start();
    ASSERT_NE(f.monitor->context, nullptr);
    f.pump(50ms);
    f.changes.clear();

    std::vector<std::chrono::steady_clock::time_point> sent;
    for (bool satisfied : {false, true, false}) {
        f.update(satisfied);
        sent.push_back(std::chrono::steady_clock::now());
        // Sleeps without running the main queue. The send times are kept to tell later whether the
        // steps really were about 50 ms.
        std::this_thread::sleep_for(50ms);
    }
    // Only after the last update plus the delay may anything have happened.
    std::this_thread::sleep_for(20ms);
    // Read about 70 ms after the last update, well inside the 150 ms delay.
    bool quietBeforeDelay = f.watcher->current().pathSatisfied;
    auto checkedAt = std::chrono::steady_clock::now();
    f.pumpUntil(1);
    // Leaves time for a second, unwanted refresh to announce itself.
    f.pump(300ms);
    // A step near 150 ms lets the delay run out between two updates, and a second refresh would
    // then be right. The limit of 140 ms leaves a margin, and such a run is skipped before its
    // results are judged.
    if (sent[1] - sent[0] >= 140ms || sent[2] - sent[1] >= 140ms || checkedAt - sent[2] >= 140ms) {
        GTEST_SKIP() << "the machine is too busy to keep 50 ms steps";
    }
    EXPECT_TRUE(quietBeforeDelay);
    ASSERT_EQ(f.changes.size(), 1u);
    EXPECT_FALSE(f.changes[0].pathSatisfied);
    EXPECT_FALSE(f.watcher->current().pathSatisfied);
}

TEST(NetworkPathWatcher, NoRefreshFromPathUpdatesAfterCancel)
{
    Fixture f;
    f.watcher->refreshNow(true);
    f.watcher->start();
    f.pump(50ms);
    f.changes.clear();
    f.update(false); // pending when cancelled
    f.watcher->cancel();
    EXPECT_EQ(f.monitor->cancels.load(), 1);
    // The fake still delivers this one, so the watcher itself must ignore it. The 400 ms below
    // outlast the 150 ms delay.
    f.update(false);
    f.pump(400ms);
    EXPECT_TRUE(f.changes.empty());
    EXPECT_TRUE(f.watcher->current().pathSatisfied);
    // Direct refreshes still work.
    EXPECT_FALSE(f.watcher->refreshNow(false).pathSatisfied);
}

} // namespace
