#include "platform/dispatch/SerialQueue.hpp"

#include <pthread.h>

#include <asio/post.hpp>

namespace tazu {
namespace {
thread_local const SerialQueue* currentQueue = nullptr;
}

void WorkItem::cancel()
{
    cancelled_.store(true);
    if (auto timer = timer_.lock()) {
        // The timer belongs to its queue's thread; the flag alone already stops the work,
        // cancelling only frees the wait early.
        asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }
}

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), io_(std::make_shared<asio::io_context>()), guard_(asio::make_work_guard(*io_))
{
    thread_ = std::thread([this, io = io_, name = label_.substr(0, 15)] {
        // Linux keeps at most 15 characters of a thread's name.
        pthread_setname_np(pthread_self(), name.c_str());
        currentQueue = this;
        io->run();
        currentQueue = nullptr;
    });
}

SerialQueue::~SerialQueue()
{
    guard_.reset();
    io_->stop();
    if (thread_.joinable()) {
        if (isCurrent()) {
            thread_.detach(); // the last owner let go from inside the queue's own work
        } else {
            thread_.join();
        }
    }
}

bool SerialQueue::isCurrent() const
{
    return currentQueue == this;
}

void SerialQueue::async(std::function<void()> work)
{
    asio::post(*io_, std::move(work));
}

std::shared_ptr<WorkItem> SerialQueue::after(Clock::duration delay, std::function<void()> work)
{
    auto item = std::make_shared<WorkItem>();
    schedule(item, delay, Clock::duration::zero(), std::move(work));
    return item;
}

std::shared_ptr<WorkItem> SerialQueue::every(Clock::duration interval, std::function<void()> work)
{
    auto item = std::make_shared<WorkItem>();
    schedule(item, interval, interval, std::move(work));
    return item;
}

void SerialQueue::schedule(const std::shared_ptr<WorkItem>& item, Clock::duration delay, Clock::duration interval,
                           std::function<void()> work)
{
    auto timer = std::make_shared<asio::steady_timer>(*io_);
    item->timer_ = timer;
    timer->expires_after(delay);
    auto fire = std::make_shared<std::function<void(const asio::error_code&)>>();
    std::weak_ptr<std::function<void(const asio::error_code&)>> weakFire = fire;
    *fire = [item, timer, interval, work = std::move(work), weakFire](const asio::error_code& ec) {
        auto self = weakFire.lock();
        if (ec || item->isCancelled()) {
            return;
        }
        if (interval > Clock::duration::zero()) {
            // Next firing measured from the planned time, so a slow handler does not drift the beat.
            timer->expires_at(timer->expiry() + interval);
            timer->async_wait([self](const asio::error_code& e) { (*self)(e); });
        }
        work();
    };
    timer->async_wait([fire](const asio::error_code& e) { (*fire)(e); });
}

void SerialQueue::drain()
{
    sync([] {});
}

} // namespace tazu
