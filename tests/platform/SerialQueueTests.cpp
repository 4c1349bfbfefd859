#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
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

} // namespace
