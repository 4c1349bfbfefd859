#pragma once
// A connection to the sound server on a private main loop, for questions answered at once (the
// input devices, the programs). Its context steps are shared with the capture's threaded loop.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <pulse/pulseaudio.h>

namespace tazu {

class PulseQuery {
public:
    // A context named "TAZU" on `api`; null when libpulse cannot make one.
    static pa_context* newContext(pa_mainloop_api* api);
    // Starts connecting to the running server, never spawning one: 0, or libpulse's error number.
    static int connect(pa_context* context);
    // Ready, or past hope (failed, terminated): waiting longer changes nothing.
    static bool settled(pa_context_state_t state);

    // Connects, waits until the context is ready, lets `send` queue the question (false when it
    // could not), then turns the loop until `answered` holds. False when libpulse could not be loaded,
    // no server answered within `limit`, it refused, the question could not be sent or the context
    // ended first.
    static bool ask(std::chrono::milliseconds limit, const std::function<bool(pa_context*)>& send,
                    const std::function<bool()>& answered);

private:
    struct LoopFree {
        void operator()(pa_mainloop* loop) const;
    };
    struct ContextClose {
        void operator()(pa_context* context) const;
    };

    PulseQuery() = default;
    static std::optional<PulseQuery> open(std::chrono::milliseconds limit);
    bool runUntil(const std::function<bool()>& done);
    void turn();

    std::chrono::steady_clock::time_point deadline_;
    std::unique_ptr<pa_mainloop, LoopFree> loop_; // outlives the context
    std::unique_ptr<pa_context, ContextClose> context_;
};

} // namespace tazu
