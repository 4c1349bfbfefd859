/*
 * Delivers epoll edges to listeners from two epoll sets. add puts a descriptor in the prompt set,
 * which asio waits on; pace moves it to a second set that a timer looks at. Both paths end in
 * dispatch, which collects events and calls the listeners. Nothing is locked, so calls belong on
 * the context's thread. The map owns the watches while epoll holds raw pointers to them, so their
 * lifetime needs care during a dispatch.
 */
#include "platform/net/EdgePoller.hpp"

#include <cerrno>

#include <sys/epoll.h>
#include <unistd.h>

namespace tazu {
namespace {

// Events taken per epoll_wait; a full batch means more may be waiting.
constexpr int batchSize = 128;

int createEpoll()
{
    int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) {
        throw std::system_error(errno, std::system_category(), "epoll_create1");
    }
    return fd;
}

} // namespace

class EdgePoller::Watch {
public:
    Watch(int fd, Listener listener, std::function<void()> shutdown)
        : fd(fd), listener(std::move(listener)), shutdown(std::move(shutdown))
    {
    }
    int fd;
    Listener listener;
    std::function<void()> shutdown;
    // Lets dispatch pass over events already fetched for a watch that an earlier listener in the
    // batch removed.
    bool removed = false;
    // Tells remove which of the two epoll sets holds the descriptor.
    bool paced = false;
};

asio::execution_context::id EdgePoller::id;

EdgePoller::EdgePoller(asio::io_context& context)
    : asio::execution_context::service(context), epoll_(context, createEpoll()), pacedEpoll_(createEpoll()),
      pacer_(context)
{
}

EdgePoller::~EdgePoller()
{
    // shutdown sets this to -1 after closing it, which prevents a second close here.
    if (pacedEpoll_ >= 0) {
        ::close(pacedEpoll_);
    }
}

EdgePoller::Watch* EdgePoller::add(int fd, Listener listener, std::function<void()> shutdown)
{
    auto watch = std::make_unique<Watch>(fd, std::move(listener), std::move(shutdown));
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = watch.get();
    // If epoll refuses, the exception leaves the map untouched and the local pointer frees the
    // watch.
    if (::epoll_ctl(epoll_.native_handle(), EPOLL_CTL_ADD, fd, &ev) != 0) {
        throw std::system_error(errno, std::system_category(), "epoll_ctl");
    }
    Watch* raw = watch.get();
    watches_.emplace(raw, std::move(watch));
    arm();
    return raw;
}

void EdgePoller::remove(Watch* watch)
{
    auto it = watches_.find(watch);
    if (it == watches_.end()) {
        return;
    }
    if (watch->paced) {
        ::epoll_ctl(pacedEpoll_, EPOLL_CTL_DEL, watch->fd, nullptr);
        --pacedCount_;
    } else {
        ::epoll_ctl(epoll_.native_handle(), EPOLL_CTL_DEL, watch->fd, nullptr);
    }
    watch->removed = true;
    // Outside a dispatch no fetched event can name the watch, so the erase below frees it at once.
    if (dispatching_) {
        retired_.push_back(std::move(it->second));
    }
    watches_.erase(it);
}

void EdgePoller::pace(Watch* watch)
{
    if (watch->paced || watch->removed || pacedEpoll_ < 0) {
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = watch;
    // Added with bytes waiting, the descriptor is reported at once, so nothing between the two
    // calls is missed.
    if (::epoll_ctl(pacedEpoll_, EPOLL_CTL_ADD, watch->fd, &ev) != 0) {
        return; // it stays on the prompt set
    }
    ::epoll_ctl(epoll_.native_handle(), EPOLL_CTL_DEL, watch->fd, nullptr);
    watch->paced = true;
    ++pacedCount_;
    tickPaced();
}

void EdgePoller::shutdown()
{
    asio::error_code ec;
    epoll_.close(ec);
    pacer_.cancel();
    pacedCount_ = 0;
    ::close(pacedEpoll_);
    pacedEpoll_ = -1;
    // Owners told here may be destroyed meanwhile and remove themselves: the list is ours first.
    auto watches = std::move(watches_);
    watches_.clear();
    for (auto& [raw, watch] : watches) {
        watch->removed = true;
        if (watch->shutdown) {
            watch->shutdown();
        }
    }
    retired_.clear();
}

// The epoll descriptor waits in asio's reactor while anything is registered.
void EdgePoller::arm()
{
    if (armed_ || watches_.empty() || !epoll_.is_open()) {
        return;
    }
    armed_ = true;
    epoll_.async_wait(asio::posix::stream_descriptor::wait_read, [this](const asio::error_code& ec) {
        // Cleared before dispatching, so an add made by a listener can arm the wait itself; the
        // arm() afterwards then does nothing.
        armed_ = false;
        if (!ec) {
            dispatch(epoll_.native_handle());
            arm();
        }
    });
}

// The pacer runs while anything is paced.
void EdgePoller::tickPaced()
{
    if (pacerRunning_ || pacedCount_ == 0 || pacedEpoll_ < 0) {
        return;
    }
    pacerRunning_ = true;
    pacer_.expires_after(pacePeriod);
    pacer_.async_wait([this](const asio::error_code& ec) {
        pacerRunning_ = false;
        if (!ec) {
            dispatch(pacedEpoll_);
            // Starts the next period only if something is still paced, so the timer stops by
            // itself after the last removal.
            tickPaced();
        }
    });
}

void EdgePoller::dispatch(int epoll)
{
    epoll_event events[batchSize];
    dispatching_ = true;
    int n = 0;
    do {
        // A timeout of 0 never blocks the thread. 128 events cause another round, 40 end the loop,
        // and so does a failure, whose -1 also skips the inner loop.
        n = ::epoll_wait(epoll, events, batchSize, 0);
        for (int i = 0; i < n; ++i) {
            auto* watch = static_cast<Watch*>(events[i].data.ptr);
            if (!watch->removed) {
                watch->listener(events[i].events);
            }
        }
    } while (n == batchSize);
    dispatching_ = false;
    retired_.clear();
}

} // namespace tazu
