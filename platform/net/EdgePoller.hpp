#pragma once
// Edge-triggered readiness for sockets taken out of asio's reactor, one poller per io_context.
// asio re-arms its epoll entry (or reads speculatively) before every wait, one system call per
// read more than needed on sockets that carry one small message at a time. Here each socket is
// registered once for input and output edges; its owner reads until a read leaves room in its
// buffer and then simply waits for the next edge. The poller's own epoll descriptor waits in
// asio's reactor, so everything still runs on the context's thread.
//
// A socket whose traffic is many small messages that nobody waits on one by one (an audience
// phone's touches) can be paced: its edges then gather on a second epoll descriptor that is looked
// at every `pacePeriod` while anything is paced, instead of waking the thread for each message.
// That descriptor stays out of asio's reactor: there, every new edge would wake the thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

namespace tazu {

class EdgePoller : public asio::execution_context::service {
public:
    using key_type = EdgePoller;
    static asio::execution_context::id id;

    // What a registered descriptor hears: the epoll event bits of each edge.
    using Listener = std::function<void(std::uint32_t events)>;

    // A registration; the listener is not called again once it is removed.
    class Watch;

    explicit EdgePoller(asio::io_context& context);
    ~EdgePoller() override;

    // Registers the descriptor for input, output, hang-up and error edges. Throws std::system_error
    // when epoll refuses it. Runs on the context's thread, like the listener. `shutdown` runs when
    // the context shuts down with the descriptor still registered: its owner lets go of what it was
    // going to call (as asio drops the handlers of pending operations).
    Watch* add(int fd, Listener listener, std::function<void()> shutdown);
    // Unregisters; the descriptor stays open (its owner closes it).
    void remove(Watch* watch);
    // From now on the descriptor's edges are heard at most `pacePeriod` late. Bytes that are
    // already waiting are not lost: the move itself counts as an edge.
    void pace(Watch* watch);

    // Short beside the 16 ms an audience's touches wait for their batch anyway.
    static constexpr std::chrono::milliseconds pacePeriod{4};

private:
    void shutdown() override;
    void arm();
    void tickPaced();
    void dispatch(int epoll);

    asio::posix::stream_descriptor epoll_;
    int pacedEpoll_ = -1;
    asio::steady_timer pacer_;
    std::size_t pacedCount_ = 0;
    bool pacerRunning_ = false;
    std::unordered_map<Watch*, std::unique_ptr<Watch>> watches_;
    // Removed during a dispatch: freed once the batch of events that may still name them is done.
    std::vector<std::unique_ptr<Watch>> retired_;
    bool armed_ = false;
    bool dispatching_ = false;
};

} // namespace tazu
