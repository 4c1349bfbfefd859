/*
 * Serves registered bodies over real sockets and misbehaves on request, so that download code can
 * be tested against resumes, wrong ranges and cut-off transfers. The constructor takes a free port
 * and starts an accept thread; each connection gets a thread that cuts the incoming bytes into
 * request heads and hands them to answer. That method records the request, copies the resource
 * under the mutex and sends the reply without holding it. The mutex guards resources, requests,
 * open sockets and connection threads, while the stop flag and byte count are atomic. A path has
 * to be registered with serve before it is requested, or the client gets a 404.
 */
#pragma once
// A small HTTP/1.1 file server on 127.0.0.1 (or another address of this host) for download tests:
// each path has a body and a way of answering (honouring "Range: bytes=P-", ignoring it, 404, a
// short body closed cleanly, slow blocks, a 206 from the wrong offset, a body that never ends, or a
// redirect). Every request's path and Range value are recorded, and the body bytes sent are counted.
// One thread per connection; everything stops and joins in the destructor.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tazu::test {

// The threads hold a pointer to this object, so it must stay where it is; the mutex and atomic
// members already rule out copying and moving.
class RangeHTTPServer {
public:
    // endless: no length; the body (from the range's start) and then filler bytes until the client
    // goes (or endlessLimit bytes in all). redirect: `status` with "Location: <location>".
    enum class Mode { normal, ignoreRange, notFound, shortBody, slow, wrongOffset, endless, redirect };
    // 64 x 1048576 = 67108864 bytes, which bounds a test whose client does not hang up.
    static constexpr std::size_t endlessLimit = 64u << 20;

    struct Resource {
        std::string body;
        Mode mode = Mode::normal;
        // Must be above zero, because the sending loop advances by this amount.
        std::size_t slowBlock = 1000;            // slow: bytes per block
        std::chrono::milliseconds slowDelay{20}; // slow: pause between blocks
        int status = 302;                        // redirect
        std::string location{};                  // redirect
        std::string contentType{};               // sent as Content-Type when set
    };

    struct Request {
        std::string path;
        // The value as the client wrote it, such as "bytes=500-"; empty optional when the header
        // was absent, which lets a test tell a fresh download from a resumed one.
        std::optional<std::string> range;
    };

    explicit RangeHTTPServer(std::string host = "127.0.0.1") : host_(std::move(host))
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The port stays 0, so the system picks a free one and tests can run side by side.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, host_.c_str(), &address.sin_addr);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 64);
        // Reads back the address in order to learn which port was picked.
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started last, when the listener and port_ are set. Clients may connect even before the
        // thread runs, as the listen queue holds them.
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    // The order matters. The flag is set first, so that the accept call woken by the shutdown ends
    // its loop instead of retrying. Once the acceptor is joined no connection can be added, and
    // the lists are complete when they are walked.
    ~RangeHTTPServer()
    {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        // The threads are moved out and joined after the lock is released: each one takes the
        // mutex in finish(), so joining under it would deadlock.
        std::vector<std::thread> connections;
        {
            std::lock_guard lock(mutex_);
            // Shutdown only wakes threads blocked in recv or send. Closing is left to the thread
            // that owns the socket.
            for (int fd : open_) {
                ::shutdown(fd, SHUT_RDWR);
            }
            connections.swap(connections_);
        }
        for (auto& connection : connections) {
            connection.join();
        }
    }

    std::uint16_t port() const { return port_; }
    std::string base() const { return "http://" + host_ + ":" + std::to_string(port_); }
    std::uint64_t bodyBytesSent() const { return sent_; }

    // Replaces what the path had before. A reply already under way keeps its own copy of the old
    // resource.
    void serve(const std::string& path, Resource resource)
    {
        std::lock_guard lock(mutex_);
        resources_[path] = std::move(resource);
    }

    std::vector<Request> requests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    std::vector<Request> requestsFor(const std::string& path) const
    {
        auto all = requests();
        std::erase_if(all, [&](const Request& r) { return r.path != path; });
        return all;
    }

private:
    void acceptLoop()
    {
        while (!stopping_) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stopping_) {
                    return;
                }
                continue;
            }
            // Socket and thread are registered under one lock, before the acceptor can be joined,
            // so the destructor finds a connection accepted at the last moment too.
            std::lock_guard lock(mutex_);
            open_.push_back(fd);
            connections_.emplace_back([this, fd] { serveConnection(fd); });
        }
    }

    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that hung
    // up into a false return; otherwise SIGPIPE would end the test process.
    static bool sendAll(int fd, const char* data, std::size_t size)
    {
        while (size > 0) {
            ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // Counts a block only when it was sent whole, so bodyBytesSent() leaves out the part of a
    // block that got through before a failure. Heads and the fixed 404 and redirect texts are not
    // counted.
    bool sendBody(int fd, const char* data, std::size_t size)
    {
        const bool sent = sendAll(fd, data, size);
        sent_ += sent ? size : 0;
        return sent;
    }

    // The body from `from`, then filler, until the client goes or the limit is reached.
    bool sendEndless(int fd, const std::string& body, std::size_t from)
    {
        if (!sendBody(fd, body.data() + from, body.size() - from)) {
            return false;
        }
        const std::string filler(64 * 1024, 'f');
        // The limit covers the body part as well, and is checked before each 64 KiB block, so the
        // total can pass it by less than one block.
        for (std::size_t total = body.size() - from; total < endlessLimit && !stopping_; total += filler.size()) {
            if (!sendBody(fd, filler.data(), filler.size())) {
                return false;
            }
        }
        // False even after the full amount: the reply has no length, so closing the connection is
        // what ends it.
        return false;
    }

    // Searches a lower-case copy but cuts the value from the original, which keeps its case. The
    // leading line break makes the name match only at the start of a line.
    static std::optional<std::string> header(const std::string& head, const std::string& lowerName)
    {
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        auto at = lower.find("\r\n" + lowerName + ":");
        if (at == std::string::npos) {
            return std::nullopt;
        }
        // Skips the two line-break characters and the colon. For the last header no line break
        // follows, so end is npos and substr takes the rest.
        auto start = at + 3 + lowerName.size();
        auto end = head.find("\r\n", start);
        std::string value = head.substr(start, end - start);
        value.erase(0, value.find_first_not_of(' '));
        return value;
    }

    // Bytes after one head stay in the buffer, so requests sent back to back are answered in turn.
    // Requests must have no body, since its bytes would be read as the next head. A connection
    // closes after 100 requests at the latest.
    void serveConnection(int fd)
    {
        std::string buffer;
        char chunk[4096];
        for (int served = 0; served < 100 && !stopping_; ++served) {
            std::size_t end;
            while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
                ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) {
                    return finish(fd);
                }
                buffer.append(chunk, static_cast<std::size_t>(n));
            }
            const std::string head = buffer.substr(0, end);
            buffer.erase(0, end + 4);
            if (!answer(fd, head)) {
                return finish(fd);
            }
        }
        finish(fd);
    }

    // Closing under the mutex, together with the removal from open_, keeps the destructor from
    // shutting down a descriptor number that has since been reused.
    void finish(int fd)
    {
        std::lock_guard lock(mutex_);
        std::erase(open_, fd);
        ::close(fd);
    }

    // False when the connection must close.
    bool answer(int fd, const std::string& head)
    {
        // In "GET /a.bin HTTP/1.1" the spaces are at 3 and 10, so the path is the 6 characters
        // from position 4. The method is not looked at.
        const auto firstSpace = head.find(' ');
        const auto secondSpace = head.find(' ', firstSpace + 1);
        const std::string path = head.substr(firstSpace + 1, secondSpace - firstSpace - 1);
        const auto range = header(head, "range");
        Resource resource;
        bool found = false;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back({path, range});
            if (auto it = resources_.find(path); it != resources_.end()) {
                // A copy, so that a slow or endless reply does not hold the mutex and block other
                // connections.
                resource = it->second;
                found = true;
            }
        }
        if (!found || resource.mode == Mode::notFound) {
            const std::string reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found";
            return sendAll(fd, reply.data(), reply.size());
        }
        if (resource.mode == Mode::redirect) {
            const std::string reply = "HTTP/1.1 " + std::to_string(resource.status) +
                                      " Moved\r\nLocation: " + resource.location + "\r\nContent-Length: 5\r\n\r\nmoved";
            return sendAll(fd, reply.data(), reply.size());
        }
        const std::string& body = resource.body;
        std::size_t from = 0;
        if (range && range->starts_with("bytes=") && resource.mode != Mode::ignoreRange) {
            // stoull stops at the dash: "bytes=500-" gives 500. An end position after the dash is
            // ignored, and the reply runs to the end of the body.
            from = std::stoull(range->substr(6));
        }
        // Start 0 is let through so that an empty body still gets a 200. With 1000 bytes, a start
        // of 999 sends one byte and 1000 gets the 416.
        if (from > 0 && from >= body.size()) {
            const std::string reply = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n";
            return sendAll(fd, reply.data(), reply.size());
        }
        std::string status = "200 OK";
        std::string extra;
        if (from > 0) {
            status = "206 Partial Content";
            // For a start of 400 in 1000 bytes, wrongOffset announces "bytes 0-999/1000" while the
            // 600 bytes that follow still begin at 400.
            const std::size_t named = resource.mode == Mode::wrongOffset ? 0 : from;
            extra = "Content-Range: bytes " + std::to_string(named) + "-" + std::to_string(body.size() - 1) + "/" +
                    std::to_string(body.size()) + "\r\n";
        }
        const std::size_t length = body.size() - from;
        if (!resource.contentType.empty()) {
            extra += "Content-Type: " + resource.contentType + "\r\n";
        }
        if (resource.mode == Mode::endless) {
            const std::string reply = "HTTP/1.1 " + status + "\r\n" + extra + "Connection: close\r\n\r\n";
            return sendAll(fd, reply.data(), reply.size()) && sendEndless(fd, body, from);
        }
        if (resource.mode == Mode::shortBody) {
            // No length, half the bytes, then a clean close: the client takes it as complete.
            const std::string reply = "HTTP/1.1 " + status + "\r\n" + extra + "Connection: close\r\n\r\n";
            sendAll(fd, reply.data(), reply.size());
            // The result does not matter, as the connection closes either way. A body of 1000
            // asked from 400 sends 300 bytes.
            sendBody(fd, body.data() + from, length / 2);
            return false;
        }
        const std::string reply =
            "HTTP/1.1 " + status + "\r\n" + extra + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
        if (!sendAll(fd, reply.data(), reply.size())) {
            return false;
        }
        if (resource.mode != Mode::slow) {
            return sendBody(fd, body.data() + from, length);
        }
        // A body of 2500 with blocks of 1000 goes out as 1000, 1000 and 500, with a pause after
        // each. The flag is checked per block, so the destructor waits for one pause at most.
        for (std::size_t at = from; at < body.size() && !stopping_; at += resource.slowBlock) {
            if (!sendBody(fd, body.data() + at, std::min(resource.slowBlock, body.size() - at))) {
                return false;
            }
            std::this_thread::sleep_for(resource.slowDelay);
        }
        return !stopping_;
    }

    std::string host_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<bool> stopping_{false};
    // Mutable so that the const getters can lock it.
    mutable std::mutex mutex_;
    std::map<std::string, Resource> resources_;
    std::vector<Request> requests_;
    std::vector<int> open_;
    // Finished threads stay here until the destructor joins them.
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

} // namespace tazu::test
