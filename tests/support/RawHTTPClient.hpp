#pragma once
// A deliberately plain HTTP client for server tests: raw loopback sockets, exact bytes in and out,
// every wait bounded. A client can be bound to another loopback address (127.0.0.2) so the server
// sees a caller that is not on its loopback list.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace tazu::test {

struct RawReply {
    int status = 0;
    std::string head;                           // status line and headers, up to and including the empty line
    std::map<std::string, std::string> headers; // lower-case names
    std::string body;
};

class RawHTTPClient {
public:
    // Connects to 127.0.0.1:port, from `from` when given (an address on the loopback interface).
    explicit RawHTTPClient(std::uint16_t port, const char* from = nullptr)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (from) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &local.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                throw std::runtime_error("cannot bind the client to " + std::string(from));
            }
        }
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
            throw std::runtime_error("cannot connect to port " + std::to_string(port));
        }
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~RawHTTPClient()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    RawHTTPClient(const RawHTTPClient&) = delete;
    RawHTTPClient& operator=(const RawHTTPClient&) = delete;

    int fd() const { return fd_; }

    void send(const std::string& bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                throw std::runtime_error("send failed");
            }
            done += static_cast<std::size_t>(n);
        }
    }

    void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

    // Reads until `count` bytes are buffered or the peer closes or the time is up.
    bool fill(std::size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (buffer_.size() < count) {
            if (!readSome(end)) {
                return false;
            }
        }
        return true;
    }

    // One reply: the head, then Content-Length body bytes (none when `headRequest`).
    std::optional<RawReply> reply(bool headRequest = false,
                                  std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
    {
        auto end = std::chrono::steady_clock::now() + limit;
        std::size_t headEnd;
        while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!readSome(end)) {
                return std::nullopt;
            }
        }
        RawReply r;
        r.head = buffer_.substr(0, headEnd + 4);
        r.status = std::stoi(r.head.substr(9, 3));
        std::size_t line = r.head.find("\r\n") + 2;
        while (line < headEnd) {
            std::size_t lineEnd = r.head.find("\r\n", line);
            std::string text = r.head.substr(line, lineEnd - line);
            std::size_t colon = text.find(": ");
            std::string name = text.substr(0, colon);
            for (auto& c : name) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            r.headers[name] = text.substr(colon + 2);
            line = lineEnd + 2;
        }
        std::size_t length = headRequest || !r.headers.count("content-length")
                                 ? 0
                                 : static_cast<std::size_t>(std::stoull(r.headers["content-length"]));
        while (buffer_.size() < headEnd + 4 + length) {
            if (!readSome(end)) {
                return std::nullopt;
            }
        }
        r.body = buffer_.substr(headEnd + 4, length);
        buffer_.erase(0, headEnd + 4 + length);
        return r;
    }

    // Everything that arrives until the peer closes or the time is up.
    std::string drain(std::chrono::milliseconds limit)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (readSome(end)) {
        }
        return std::exchange(buffer_, {});
    }

    // True when the peer closes (end of stream or reset) within the time, with nothing more to read.
    bool closedWithin(std::chrono::milliseconds limit)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (readSome(end)) {
        }
        return closed_;
    }

    std::string& buffered() { return buffer_; }

private:
    bool readSome(std::chrono::steady_clock::time_point end)
    {
        if (closed_) {
            return false;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char chunk[65536];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool closed_ = false;
    std::string buffer_;
};

} // namespace tazu::test
