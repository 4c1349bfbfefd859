// The subscriber table of an event stream on its service's queue.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/events/EventSubscribers.hpp"

using namespace tazu;
using namespace std::chrono_literals;

namespace {

// What each subscriber received, read from the test thread.
struct Received {
    std::mutex m;
    std::vector<std::vector<std::string>> frames;

    // Grows the list under the lock and returns a callback that keeps the index, not a reference
    // to the inner vector, because a later resize may move the vectors. The callback also holds a
    // pointer to this object, so a Received must outlive the table that calls it.
    EventSink sink(std::size_t index)
    {
        std::lock_guard lock(m);
        frames.resize(std::max(frames.size(), index + 1));
        return [this, index](const std::string& frame) {
            std::lock_guard lock(m);
            frames[index].push_back(frame);
        };
    }
    std::vector<std::string> of(std::size_t index)
    {
        std::lock_guard lock(m);
        return frames[index];
    }
};

TEST(EventSubscribers, HelloToTheNewcomerChangesToAllIdsNeverReused)
{
    SerialQueue q("tazu.test.events");
    EventSubscribers table(q, 1h); // no heartbeat during this test
    Received got;
    const std::string hello = EventSubscribers::frame("hello", R"({"rev":"r1"})");
    EXPECT_EQ(hello, "event: hello\ndata: {\"rev\":\"r1\"}\n\n");

    // Each use of the table goes through q.sync, so it runs on the queue the table was built with.
    auto first = q.sync([&] { return table.subscribe(got.sink(0), hello); });
    auto second = q.sync([&] { return table.subscribe(got.sink(1), hello); });
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
    q.sync([&] {
        table.broadcast("change");
        table.unsubscribe(first);
        table.unsubscribe(99); // unknown: nothing happens
        table.broadcast("later");
    });
    auto third = q.sync([&] { return table.subscribe(got.sink(2), hello); });
    EXPECT_EQ(third, 3); // the freed id 1 is not handed out again
    EXPECT_EQ(got.of(0), (std::vector<std::string>{hello, "change"}));
    EXPECT_EQ(got.of(1), (std::vector<std::string>{hello, "change", "later"}));
    EXPECT_EQ(got.of(2), (std::vector<std::string>{hello}));
    EXPECT_EQ(q.sync([&] { return table.count(); }), 2u);
}

TEST(EventSubscribers, HeartbeatPingsEverySubscriberUntilTheTableGoes)
{
    SerialQueue q("tazu.test.events");
    // Declared outside the inner block so that it outlives the table, whose heartbeat writes into
    // it.
    Received got;
    {
        EventSubscribers table(q, 20ms);
        q.sync([&] { table.subscribe(got.sink(0), "hi"); });
        // Three frames are the greeting and two pings, due after about 40 ms. The 3 s deadline
        // only stops a broken heartbeat from hanging the loop.
        auto end = std::chrono::steady_clock::now() + 3s;
        while (got.of(0).size() < 3 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(5ms);
        }
    }
    auto frames = got.of(0);
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[0], "hi");
    for (std::size_t i = 1; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i], ": ping\n\n");
    }
    // Three heartbeat periods of 20 ms, long enough for a surviving timer to add frames beyond the
    // copy taken above.
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(got.of(0).size(), frames.size()); // nothing after the table went away
}

} // namespace
