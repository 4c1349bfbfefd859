#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/dispatch/MainQueue.hpp"
#include "platform/dispatch/SerialQueue.hpp"

using namespace tazu;
using namespace std::chrono_literals;

namespace {

TEST(SerialQueue, RunsWorkInSubmissionOrderOneAtATime)
{
    SerialQueue q("tazu.test");
    std::vector<int> order;
    std::atomic<int> running{0};
    bool overlapped = false;
    for (int i = 0; i < 200; ++i) {
        q.async([&, i] {
            overlapped |= running.fetch_add(1) != 0;
            order.push_back(i);
            running.fetch_sub(1);
        });
    }
    q.drain();
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(order[i], i);
    }
    EXPECT_FALSE(overlapped);
}

TEST(SerialQueue, SyncReturnsValueAndRunsInlineFromItself)
{
    SerialQueue q("tazu.test");
    EXPECT_FALSE(q.isCurrent());
    EXPECT_EQ(q.sync([] { return 42; }), 42);
    // A synchronous call from the queue's own work must not deadlock.
    int nested = q.sync([&] { return q.sync([&] { return q.isCurrent() ? 7 : 0; }); });
    EXPECT_EQ(nested, 7);
}

TEST(SerialQueue, AfterRunsOnceAndCancelledWorkNeverRuns)
{
    SerialQueue q("tazu.test");
    std::atomic<int> fired{0}, cancelledFired{0};
    q.after(20ms, [&] { fired++; });
    auto item = q.after(50ms, [&] { cancelledFired++; });
    item->cancel();
    std::this_thread::sleep_for(150ms);
    q.drain();
    EXPECT_EQ(fired.load(), 1);
    EXPECT_EQ(cancelledFired.load(), 0);
}

TEST(SerialQueue, RepeatingTimerFiresUntilCancelled)
{
    SerialQueue q("tazu.test");
    std::atomic<int> ticks{0};
    auto timer = q.every(10ms, [&] { ticks++; });
    for (int i = 0; i < 200 && ticks.load() < 3; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    timer->cancel();
    q.drain();
    int afterCancel = ticks.load();
    EXPECT_GE(afterCancel, 3);
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(ticks.load(), afterCancel);
}

TEST(SerialQueue, WorkItemOutlivingItsQueueIsHarmless)
{
    std::shared_ptr<WorkItem> item;
    {
        SerialQueue q("tazu.test");
        item = q.after(10s, [] {});
    }
    item->cancel();
    EXPECT_TRUE(item->isCancelled());
}

// A service that owns its queue may be released by the last work that runs on it. The queue's
// context must stay alive until its thread has left it (an address sanitizer run shows the fault).
TEST(SerialQueue, QueueReleasedByItsOwnWorkShutsDownCleanly)
{
    for (int round = 0; round < 50; ++round) {
        auto q = std::make_shared<SerialQueue>("tazu.test");
        auto later = std::make_shared<int>(0);
        std::weak_ptr<int> watch = later;
        std::atomic<bool> laterRan{false};
        std::promise<void> gate;
        q->async([opened = gate.get_future().share()] { opened.wait(); });
        q->async([q]() mutable { q.reset(); }); // holds the last reference once the local one is gone
        q->async([later = std::move(later), &laterRan] { laterRan = true; });
        q.reset();
        gate.set_value();
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!watch.expired() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_TRUE(watch.expired()) << "work left on the queue was never released";
        EXPECT_FALSE(laterRan);
    }
}

TEST(MainQueue, HopsRunOnTheMainThread)
{
    MainQueue::adoptCurrentThread();
    SerialQueue q("tazu.test");
    std::atomic<bool> ranOnMain{false};
    q.async([&] { MainQueue::async([&] { ranOnMain = MainQueue::isMain(); }); });
    q.drain();
    for (int i = 0; i < 100 && !ranOnMain; ++i) {
        MainQueue::iterate(10ms);
    }
    EXPECT_TRUE(ranOnMain);
}

// A service's synchronous hop waits for the main thread only while its loop can still run.
TEST(MainQueue, SyncHopAnswersFromTheMainThreadElseTheFallbackAfterItsLimit)
{
    MainQueue::adoptCurrentThread();
    SerialQueue q("tazu.test");

    auto answered = std::async(std::launch::async, [&] {
        return q.sync([] { return MainQueue::sync([] { return std::optional<int>(MainQueue::isMain() ? 42 : 0); }); });
    });
    while (answered.wait_for(0ms) != std::future_status::ready) {
        MainQueue::iterate(5ms);
    }
    EXPECT_EQ(answered.get(), 42);

    // Nobody turns the main loop: the hop gives up after its limit with the default value.
    std::atomic<bool> ranLate{false};
    auto fallback = q.sync([&] {
        return MainQueue::sync(
            [&] {
                ranLate = true;
                return std::optional<int>(7);
            },
            50ms);
    });
    EXPECT_EQ(fallback, std::nullopt);
    // The work itself may still run later; it owns everything it touches.
    for (int i = 0; i < 100 && !ranLate; ++i) {
        MainQueue::iterate(5ms);
    }
    EXPECT_TRUE(ranLate);
}

// Once the loop has ended, a waiting hop is released and later hops never wait at all. Run in a
// child process: the end of the loop cannot be undone.
TEST(MainQueue, EndOfTheLoopReleasesWaitingHopsWithTheirFallback)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            MainQueue::adoptCurrentThread();
            SerialQueue q("tazu.test");
            std::promise<void> waiting;
            auto hop = std::async(std::launch::async, [&] {
                return q.sync([&] {
                    waiting.set_value();
                    return MainQueue::sync([] { return 1; }, std::chrono::hours(1));
                });
            });
            waiting.get_future().wait();
            std::this_thread::sleep_for(20ms); // let the hop reach its wait
            MainQueue::markLoopEnded();
            bool released = hop.get() == 0; // an hour-long limit: only the end can release it
            std::atomic<bool> ran{false};
            bool later = q.sync([&] { return MainQueue::sync([&] { return ran = true; }, std::chrono::hours(1)); });
            MainQueue::iterate(20ms);
            std::exit(released && MainQueue::hasLoopEnded() && !later && !ran ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(MainQueue, RepeatingTimerStopsWhenCancelledOrDropped)
{
    MainQueue::adoptCurrentThread();
    int cancelledFirings = 0;
    auto cancelled = MainQueue::every(5ms, [&] { ++cancelledFirings; });
    int droppedFirings = 0;
    std::optional<MainQueue::Timer> dropped = MainQueue::every(5ms, [&] { ++droppedFirings; });
    for (int i = 0; i < 200 && (cancelledFirings < 3 || droppedFirings < 3); ++i) {
        MainQueue::iterate(5ms);
    }
    ASSERT_GE(cancelledFirings, 3);
    ASSERT_GE(droppedFirings, 3);
    EXPECT_TRUE(cancelled.isActive());
    cancelled.cancel();
    EXPECT_FALSE(cancelled.isActive());
    dropped.reset();
    int stoppedAt = cancelledFirings, droppedAt = droppedFirings;
    MainQueue::iterate(50ms);
    EXPECT_EQ(cancelledFirings, stoppedAt);
    EXPECT_EQ(droppedFirings, droppedAt);
}

} // namespace
