#pragma once
// The main queue: work run on the thread that runs the GLib main loop (windows, web views,
// script-message handlers, hooks raised by services).
#include <chrono>
#include <functional>
#include <future>

#include "platform/dispatch/SyncCall.hpp"
#include <type_traits>

namespace tazu::MainQueue {

// Records the calling thread as the main thread. The process entry calls it first; until then
// the first thread that calls any function here counts as the main thread.
void adoptCurrentThread();
bool isMain();

// Runs the work on the main thread at its next turn of the main loop (never inline).
void async(std::function<void()> work);

// Runs the work on the main thread after the delay.
void after(std::chrono::milliseconds delay, std::function<void()> work);

// Runs the work on the main thread and waits; inline when already there. Only for the bounded
// synchronous hops the services are allowed (nothing on the main thread may wait for them).
template <typename F> auto sync(F&& work) -> std::invoke_result_t<F&>
{
    return syncCall(
        isMain(), [](std::function<void()> w) { async(std::move(w)); }, std::forward<F>(work));
}

// Runs pending main-loop work for up to the given time (tests and tools without a running loop).
void iterate(std::chrono::milliseconds budget);

} // namespace tazu::MainQueue
