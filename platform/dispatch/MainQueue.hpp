#pragma once
// The main queue: work run on the thread that runs the GLib main loop (windows, web views,
// script-message handlers, hooks raised by services).
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace tazu::MainQueue {

// Records the calling thread as the main thread. The process entry calls it first; until then
// the first thread that calls any function here counts as the main thread.
void adoptCurrentThread();
bool isMain();

// Runs the work on the main thread at its next turn of the main loop (never inline).
void async(std::function<void()> work);

// Runs the work on the main thread after the delay.
void after(std::chrono::milliseconds delay, std::function<void()> work);

// A repeating main-queue timer. The work runs every interval until cancel() or until the handle
// goes away, whichever comes first.
class Timer {
public:
    Timer() = default;
    ~Timer();
    Timer(Timer&& other) noexcept;
    Timer& operator=(Timer&& other) noexcept;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void cancel();
    bool isActive() const { return source_ != 0; }

private:
    friend Timer every(std::chrono::milliseconds interval, std::function<void()> work);
    explicit Timer(unsigned source) : source_(source) {}
    unsigned source_ = 0;
};

// Runs the work on the main thread every interval (first after one interval). Main thread only.
[[nodiscard]] Timer every(std::chrono::milliseconds interval, std::function<void()> work);

// Called once the main loop has run its last turn (the application's quit sequence). From then on
// no hop waits for the main thread any more, and hops already waiting are released.
void markLoopEnded();
bool hasLoopEnded();

// How long a synchronous hop waits for the main thread before it gives up.
inline constexpr std::chrono::milliseconds syncLimit{2000};

// Posts the work and waits until it has run (true), the limit has passed or the main loop has
// ended (false; the work may still run later, or never).
bool postAndWait(std::function<void()> work, std::chrono::milliseconds limit);

// Runs the work on the main thread and returns its result; inline when already there. Only for the
// bounded synchronous hops the services are allowed: when the main thread does not answer within
// the limit, or its loop has ended, the answer is the result type's default value, so a service
// never waits on a loop that can no longer run.
template <typename F>
auto sync(F&& work, std::chrono::milliseconds limit = syncLimit) -> std::invoke_result_t<std::decay_t<F>&>
{
    using R = std::invoke_result_t<std::decay_t<F>&>;
    if (isMain()) {
        return work();
    }
    struct Outcome {
        std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
        std::exception_ptr error;
    };
    auto outcome = std::make_shared<Outcome>();
    auto task = [outcome, work = std::decay_t<F>(std::forward<F>(work))]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                work();
            } else {
                outcome->value.emplace(work());
            }
        } catch (...) {
            outcome->error = std::current_exception();
        }
    };
    if (!postAndWait(std::move(task), limit)) {
        if constexpr (std::is_void_v<R>) {
            return;
        } else {
            return R{};
        }
    }
    if (outcome->error) {
        std::rethrow_exception(outcome->error);
    }
    if constexpr (!std::is_void_v<R>) {
        return std::move(*outcome->value);
    }
}

// Runs pending main-loop work for up to the given time (tests and tools without a running loop).
void iterate(std::chrono::milliseconds budget);

} // namespace tazu::MainQueue
