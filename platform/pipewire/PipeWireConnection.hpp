#pragma once
// A connection to the PipeWire daemon with a thread loop of its own; everything on it is done with
// the loop locked.
#include <pipewire/pipewire.h>

#include <chrono>
#include <cstdint>

namespace tazu {

void ensurePipeWireInitialised();

struct PipeWireConnection {
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;

    bool open(const char* threadName)
    {
        ensurePipeWireInitialised();
        loop = pw_thread_loop_new(threadName, nullptr);
        context = loop ? pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0) : nullptr;
        if (context == nullptr || pw_thread_loop_start(loop) != 0) {
            return false;
        }
        pw_thread_loop_lock(loop);
        core = pw_context_connect(context, nullptr, 0);
        pw_thread_loop_unlock(loop);
        return core != nullptr;
    }

    // Waits (locked) until `done` holds or the time is up.
    template <typename Done> bool waitFor(Done done, std::chrono::milliseconds limit)
    {
        timespec deadline{};
        pw_thread_loop_get_time(loop, &deadline, static_cast<std::int64_t>(limit.count()) * SPA_NSEC_PER_MSEC);
        while (!done()) {
            if (pw_thread_loop_timed_wait_full(loop, &deadline) != 0) {
                return done();
            }
        }
        return true;
    }

    void close()
    {
        if (loop != nullptr) {
            pw_thread_loop_lock(loop);
            if (core != nullptr) {
                pw_core_disconnect(core);
                core = nullptr;
            }
            pw_thread_loop_unlock(loop);
            pw_thread_loop_stop(loop);
        }
        if (context != nullptr) {
            pw_context_destroy(context);
            context = nullptr;
        }
        if (loop != nullptr) {
            pw_thread_loop_destroy(loop);
            loop = nullptr;
        }
    }
};

} // namespace tazu
