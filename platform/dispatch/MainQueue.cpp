/*
 * Hands work to the GLib main loop as idle or timeout sources. Each callable is boxed on the heap,
 * run by runOnce or runAgain and freed by destroyWork when GLib drops the source. postAndWait adds
 * a wait on top of async, and the state behind hops ties that wait to the end of the loop.
 */
#include "platform/dispatch/MainQueue.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <glib.h>

namespace tazu::MainQueue {
namespace {

std::atomic<std::thread::id> mainThread{};

using Work = std::function<void()>;

gboolean runOnce(gpointer data)
{
    (*static_cast<Work*>(data))();
    return G_SOURCE_REMOVE;
}

gboolean runAgain(gpointer data)
{
    (*static_cast<Work*>(data))();
    return G_SOURCE_CONTINUE;
}

// GLib calls this when the source goes away, after runOnce or through Timer::cancel, so the run
// functions must not free the box themselves.
void destroyWork(gpointer data)
{
    std::unique_ptr<Work> owned(static_cast<Work*>(data));
}

// The work boxed for a GLib source, which owns it from then on and frees it through destroyWork.
gpointer boxForSource(Work work)
{
    return std::make_unique<Work>(std::move(work)).release();
}

void claimIfUnset()
{
    // A default id stands for no thread, so the exchange takes effect only while nobody is
    // recorded and never overrides adoptCurrentThread.
    std::thread::id none{};
    mainThread.compare_exchange_strong(none, std::this_thread::get_id());
}

// Waiting hops and the end of the loop share one lock, so the end releases every waiter at once.
struct HopState {
    std::mutex mutex;
    std::condition_variable changed;
    bool loopEnded = false;
};

HopState& hops()
{
    static HopState state;
    return state;
}

} // namespace

void adoptCurrentThread()
{
    mainThread.store(std::this_thread::get_id());
}

bool isMain()
{
    claimIfUnset();
    return mainThread.load() == std::this_thread::get_id();
}

void async(std::function<void()> work)
{
    g_idle_add_full(G_PRIORITY_DEFAULT, runOnce, boxForSource(std::move(work)), destroyWork);
}

void after(std::chrono::milliseconds delay, std::function<void()> work)
{
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), runOnce, boxForSource(std::move(work)),
                       destroyWork);
}

Timer every(std::chrono::milliseconds interval, std::function<void()> work)
{
    return Timer(g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(interval.count()), runAgain,
                                    boxForSource(std::move(work)), destroyWork));
}

Timer::~Timer()
{
    cancel();
}

Timer::Timer(Timer&& other) noexcept : source_(std::exchange(other.source_, 0)) {}

Timer& Timer::operator=(Timer&& other) noexcept
{
    if (this != &other) {
        cancel();
        source_ = std::exchange(other.source_, 0);
    }
    return *this;
}

void Timer::cancel()
{
    if (source_ != 0) {
        // The id is cleared before the removal, so a second cancel does nothing. GLib keeps the
        // box until a running callback returns, so the work may cancel its own timer.
        g_source_remove(std::exchange(source_, 0));
    }
}

void markLoopEnded()
{
    auto& state = hops();
    {
        std::lock_guard lock(state.mutex);
        state.loopEnded = true;
    }
    state.changed.notify_all();
}

bool hasLoopEnded()
{
    auto& state = hops();
    std::lock_guard lock(state.mutex);
    return state.loopEnded;
}

// On the main thread this would block the very loop that has to run the work and wait out the
// whole limit; sync runs such calls inline instead.
bool postAndWait(std::function<void()> work, std::chrono::milliseconds limit)
{
    auto& state = hops();
    // Shared with the posted work, which may still run and set the flag after a timeout has ended
    // this call.
    auto ran = std::make_shared<bool>(false); // guarded by state.mutex
    {
        std::lock_guard lock(state.mutex);
        if (state.loopEnded) {
            return false;
        }
    }
    async([ran, work = std::move(work)] {
        work();
        auto& shared = hops();
        {
            std::lock_guard lock(shared.mutex);
            *ran = true;
        }
        shared.changed.notify_all();
    });
    std::unique_lock lock(state.mutex);
    state.changed.wait_for(lock, limit, [&] { return *ran || state.loopEnded; });
    return *ran;
}

void iterate(std::chrono::milliseconds budget)
{
    claimIfUnset();
    auto end = std::chrono::steady_clock::now() + budget;
    GMainContext* context = g_main_context_default();
    while (std::chrono::steady_clock::now() < end) {
        // The clock is checked only between turns, so long work can overrun the budget. The short
        // sleep keeps an idle loop from spinning.
        if (!g_main_context_iteration(context, FALSE)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

} // namespace tazu::MainQueue
