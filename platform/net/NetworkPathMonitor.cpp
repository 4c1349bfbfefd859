/*
 * Watches the kernel's rtnetlink messages and treats each wake-up only as a hint to look again:
 * the reported value comes from a fresh getifaddrs scan. start subscribes a socket, arms a wait
 * and posts a first report; each completed wait drains the socket, reports and arms the next.
 * Callbacks hold a bare this plus a weak copy of alive_, so they test that token before they touch
 * a member. This relies on everything running on the context's thread.
 */
#include "platform/net/NetworkPathMonitor.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>

namespace tazu {
namespace {

class NetlinkPathMonitor final : public NetworkPathMonitor {
public:
    // Expires the tokens of callbacks still queued, which would otherwise use a destroyed object.
    ~NetlinkPathMonitor() override { cancel(); }

    bool start(asio::io_context& context, Handler handler) override
    {
        handler_ = std::move(handler);
        int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        // bind subscribes to these groups, so they must be set before it. IPv6 address changes are
        // not among them.
        address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
        // On success the stream_descriptor owns fd and closes it; if bind fails nothing owns it
        // yet, so it is closed by hand.
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            socket_ = std::make_unique<asio::posix::stream_descriptor>(context, fd);
            waitForEvents();
        } else if (fd >= 0) {
            close(fd);
        }
        // Without events the path is still reported once; callers also refresh on their own timers.
        asio::post(context, [this, alive = std::weak_ptr<bool>(alive_)] {
            if (!alive.expired() && handler_) {
                handler_(currentPathSatisfied());
            }
        });
        return socket_ != nullptr;
    }

    void cancel() override
    {
        handler_ = nullptr;
        if (socket_) {
            asio::error_code ignored;
            socket_->close(ignored);
            socket_.reset();
        }
        alive_ = std::make_shared<bool>(true); // posted work of the old run sees its token expire
    }

private:
    void waitForEvents()
    {
        socket_->async_wait(asio::posix::stream_descriptor::wait_read,
                            [this, alive = std::weak_ptr<bool>(alive_)](const asio::error_code& error) {
                                // The order matters: socket_ is a member and may be read only once
                                // the token has shown that this run still exists.
                                if (error || alive.expired() || !socket_) {
                                    return;
                                }
                                drain();
                                if (handler_) {
                                    handler_(currentPathSatisfied());
                                }
                                // The handler may have called cancel, which resets socket_ and
                                // must end the chain of waits.
                                if (socket_) {
                                    waitForEvents();
                                }
                            });
    }

    // Reads every queued message; their content does not matter, only that something changed.
    // An overrun (ENOBUFS) also means that something changed.
    void drain()
    {
        char buffer[8192];
        while (true) {
            // Emptying the queue folds a burst into one report: three queued messages cost three
            // reads, then EAGAIN ends the loop. Left unread, they would complete the next wait at
            // once.
            ssize_t got = recv(socket_->native_handle(), buffer, sizeof(buffer), MSG_DONTWAIT);
            if (got > 0 || (got < 0 && (errno == EINTR || errno == ENOBUFS))) {
                continue;
            }
            return;
        }
    }

    Handler handler_;
    std::unique_ptr<asio::posix::stream_descriptor> socket_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

struct IfaddrsFree {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

} // namespace

std::unique_ptr<NetworkPathMonitor> NetworkPathMonitor::makeNetlink()
{
    return std::make_unique<NetlinkPathMonitor>();
}

bool NetworkPathMonitor::currentPathSatisfied()
{
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) {
        return false;
    }
    std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);
    for (ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        unsigned flags = entry->ifa_flags;
        // All conditions must hold for the same entry. An interface that is up without a carrier
        // lacks IFF_RUNNING, and one with only IPv6 addresses has no AF_INET entry, so neither
        // counts.
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET && (flags & IFF_UP) &&
            (flags & IFF_RUNNING) && !(flags & IFF_LOOPBACK)) {
            return true;
        }
    }
    return false;
}

} // namespace tazu
