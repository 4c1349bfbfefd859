/*
 * Runs a loop that re-arms itself: sync starts it, step requests one frame, and the completion
 * callback schedules the next step. The delayed work and the callback hold only weak pointers, so
 * the object must be owned by a shared_ptr for the loop to run, and destroying it ends the loop.
 */
#include "app/shell/OccludedOutputPump.hpp"

#include <algorithm>
#include <cmath>

namespace tazu {

int OccludedOutputPump::nextDelay(double elapsedMs)
{
    // A pump of 4 ms gives 12.5, rounded to 13; one of 30 ms gives a negative delay, raised to 1.
    double delay = std::round(16.5 - elapsedMs);
    return static_cast<int>(std::max(1.0, std::min(delay, 1000.0)));
}

void OccludedOutputPump::sync(bool outputActive)
{
    if (!outputActive) {
        active_ = false;
        inFlight_ = false;
        return;
    }
    if (active_) {
        return;
    }
    active_ = true;
    scheduleNext(16);
}

void OccludedOutputPump::scheduleNext(int delayMs)
{
    if (!active_) {
        return;
    }
    std::weak_ptr<OccludedOutputPump> weak = weak_from_this();
    hooks_.after(std::chrono::milliseconds(std::max(delayMs, 1)), [weak] {
        if (auto self = weak.lock()) {
            self->step();
        }
    });
}

void OccludedOutputPump::step()
{
    if (!active_) {
        return;
    }
    if ((hooks_.engineVisible && hooks_.engineVisible()) || inFlight_) {
        scheduleNext(16);
        return;
    }
    inFlight_ = true;
    auto started = std::chrono::steady_clock::now();
    std::weak_ptr<OccludedOutputPump> weak = weak_from_this();
    hooks_.pump([weak, started] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        self->inFlight_ = false;
        double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        self->scheduleNext(nextDelay(elapsed));
    });
}

} // namespace tazu
