/*
 * Checks the serial queue and the main-thread queue with real threads and real delays. Work is
 * handed to a queue from the test thread, and drain() then waits for it, so results are read only
 * after the work that writes them. Timed work is given a margin by sleeping or polling with an
 * upper limit. The later cases cover lifetime: an item that outlives its queue, and a queue whose
 * last reference is dropped by its own work.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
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
    // The vector and the flag need no lock: only the queue's work touches them until drain()
    // returns. A second item running at the same time would find the counter above zero and set
    // the flag.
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
    // Polls for up to about two seconds, so a slow machine gets time for three ticks.
    for (int i = 0; i < 200 && ticks.load() < 3; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    timer->cancel();
    // Lets a tick that had already begun finish before the count is taken; otherwise it could
    // raise the count afterwards.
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
        // Holds the queue's thread until the gate opens, so the next two items are queued and the
        // local reference is gone before either can run.
        q->async([opened = gate.get_future().share()] { opened.wait(); });
        q->async([q]() mutable { q.reset(); }); // holds the last reference once the local one is gone
        q->async([later = std::move(later), &laterRan] { laterRan = true; });
        q.reset();
        gate.set_value();
        auto deadline = std::chrono::steady_clock::now() + 5s;
        // The last item's closure owns the watched int, so expiry shows that the closure was
        // destroyed. laterRan then tells whether it ran first.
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
    // The hop runs only while this thread iterates the main queue, so it is pumped here, at most
    // 100 times.
    for (int i = 0; i < 100 && !ranOnMain; ++i) {
        MainQueue::iterate(10ms);
    }
    EXPECT_TRUE(ranOnMain);
}

} // namespace
