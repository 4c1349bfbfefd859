#pragma once
// A slow uplink on loopback: one connection forwarded to a server's port, the client's bytes at a
// fixed rate and the server's back at once, as from a phone on a weak network. Idle time earns no
// burst: the rate holds from whenever bytes are waiting.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "support/LoopbackSockets.hpp"

namespace tazu::test {

class SlowUplink {
public:
    SlowUplink(std::uint16_t serverPort, std::size_t bytesPerSecond)
        : serverPort_(serverPort), bytesPerSecond_(bytesPerSecond)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto address = loopbackAddress("127.0.0.1", 0);
        socklen_t length = address.length;
        if (::bind(listener_, address.get(), length) == 0 && ::listen(listener_, 1) == 0) {
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address.storage), &length);
            port_ = ntohs(reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port);
        }
        uplink_ = std::thread([this] { carryUp(); });
    }

    ~SlowUplink()
    {
        {
            // Wakes every blocked call; the threads then end.
            std::lock_guard lock(mutex_);
            stopping_ = true;
            for (int fd : {listener_, client_, server_}) {
                if (fd >= 0) {
                    ::shutdown(fd, SHUT_RDWR);
                }
            }
        }
        uplink_.join();
        if (downlink_.joinable()) {
            downlink_.join();
        }
        for (int fd : {listener_, client_, server_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    SlowUplink(const SlowUplink&) = delete;
    SlowUplink& operator=(const SlowUplink&) = delete;

    // Where the client connects (0 when the listener could not be made).
    std::uint16_t port() const { return port_; }

private:
    // Keeps the socket for the destructor to wake; false once it is ending.
    bool keep(int& slot, int fd)
    {
        std::lock_guard lock(mutex_);
        slot = fd;
        return fd >= 0 && !stopping_;
    }

    void carryUp()
    {
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (!keep(client_, client)) {
            return;
        }
        int server = connectTo("127.0.0.1", serverPort_);
        if (!keep(server_, server)) {
            return;
        }
        downlink_ = std::thread([client, server] {
            char buffer[64 * 1024];
            ssize_t n;
            while ((n = ::recv(server, buffer, sizeof buffer, 0)) > 0 &&
                   sendAll(client, buffer, static_cast<std::size_t>(n))) {
            }
            ::shutdown(client, SHUT_WR);
        });
        using Clock = std::chrono::steady_clock;
        auto next = Clock::now();
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(client, buffer, sizeof buffer, 0)) > 0) {
            next = std::max(next, Clock::now());
            if (!sendAll(server, buffer, static_cast<std::size_t>(n))) {
                break;
            }
            next += std::chrono::microseconds(static_cast<std::int64_t>(n) * 1'000'000 /
                                              static_cast<std::int64_t>(bytesPerSecond_));
            std::this_thread::sleep_until(next);
        }
        ::shutdown(server, SHUT_WR);
    }

    std::uint16_t serverPort_;
    std::size_t bytesPerSecond_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    bool stopping_ = false;
    int client_ = -1;
    int server_ = -1;
    std::thread uplink_;
    std::thread downlink_;
};

} // namespace tazu::test
