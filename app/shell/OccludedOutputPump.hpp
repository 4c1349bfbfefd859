#pragma once
// Keeps the engine page producing output frames while its window is not visible: while the video
// output is active, about every 16.5 ms the page is asked to pump one frame, unless its window is
// visible or the last request has not completed. GTK reports no occlusion, so a minimised, hidden
// or unmapped engine window (or none) counts as not visible. Main thread only.
#include <chrono>
#include <functional>
#include <memory>

namespace tazu {

class OccludedOutputPump : public std::enable_shared_from_this<OccludedOutputPump> {
public:
    struct Hooks {
        std::function<bool()> engineVisible;
        // Runs the page's pump script; `done` is called once it completed (with any outcome).
        std::function<void(std::function<void()> done)> pump;
        // Runs the work after the delay on the main queue.
        std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
    };

    static constexpr const char* script = "window.__videoOutput?.pumpIfOccluded?.()";

    explicit OccludedOutputPump(Hooks hooks) : hooks_(std::move(hooks)) {}

    // Starts the loop (first step after 16 ms) when the output is active, else stops it.
    void sync(bool outputActive);
    void scheduleNext(int delayMs);
    bool isActive() const { return active_; }
    bool isInFlight() const { return inFlight_; }

    // The next delay after a pump that took `elapsedMs`: 16.5 − elapsed, rounded half away from
    // zero, at least 1.
    static int nextDelay(double elapsedMs);

private:
    void step();

    Hooks hooks_;
    bool active_ = false;
    bool inFlight_ = false;
};

} // namespace tazu
