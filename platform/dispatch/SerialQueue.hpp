#pragma once
// A serial queue: one named thread running one asio::io_context. Work submitted to it runs one item
// at a time, in submission order. A service owns one and touches its state only there; its sockets
// live on the same context.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>

#include "platform/dispatch/SyncCall.hpp"
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

namespace tazu {

// A piece of work that may still be called off: cancel() before it runs means it never runs.
// Cancelling a repeating timer stops every later firing.
class WorkItem {
public:
    void cancel();
    bool isCancelled() const { return cancelled_.load(); }

private:
    friend class SerialQueue;
    std::atomic<bool> cancelled_{false};
    std::weak_ptr<asio::steady_timer> timer_; // the pending wait holds the timer, not the item
};

class SerialQueue {
public:
    using Clock = std::chrono::steady_clock;

    explicit SerialQueue(std::string label);
    ~SerialQueue(); // stops the thread; work still waiting is dropped
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    asio::io_context& context() { return *io_; }

    // True when called from work running on this queue.
    bool isCurrent() const;

    void async(std::function<void()> work);

    // Runs the work on the queue and waits for its result. Called from the queue itself it runs
    // inline, so a service may call its own synchronous entry points without deadlocking.
    template <typename F> auto sync(F&& work) -> std::invoke_result_t<F&>
    {
        return syncCall(
            isCurrent(), [this](std::function<void()> w) { async(std::move(w)); }, std::forward<F>(work));
    }

    // Runs the work once after the delay, unless the returned item is cancelled first.
    std::shared_ptr<WorkItem> after(Clock::duration delay, std::function<void()> work);

    // Runs the work every interval (first after one interval) until the item is cancelled.
    std::shared_ptr<WorkItem> every(Clock::duration interval, std::function<void()> work);

    // Blocks until everything submitted before this call has run. Not for use on the queue itself.
    void drain();

private:
    void schedule(const std::shared_ptr<WorkItem>& item, Clock::duration delay, Clock::duration interval,
                  std::function<void()> work);

    std::string label_;
    // Shared with the queue's thread: a queue released by its own work is destroyed while that work
    // still runs, and the context must outlive it until the thread has left run().
    std::shared_ptr<asio::io_context> io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

// Seconds as a clock duration, for the delays the services state in fractional seconds.
inline SerialQueue::Clock::duration seconds(double s)
{
    return std::chrono::duration_cast<SerialQueue::Clock::duration>(std::chrono::duration<double>(s));
}

} // namespace tazu
