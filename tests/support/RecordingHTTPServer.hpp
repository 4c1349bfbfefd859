/*
 * One background thread does all the serving: it polls the listener, takes one connection at a
 * time, reads the request, stores it and only then replies. The test's thread and the serving
 * thread share the request list and the hold flag under one mutex, with a condition variable to
 * end a hold. While an answer is held, later connections stay in the listen backlog and are not
 * recorded yet.
 */
#pragma once
// A small HTTP server on 127.0.0.1 that records every request (method, target, headers, body) and
// answers each with a chosen status; it can hold its answers back to act as a slow service.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tazu::test {

struct RecordedRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers; // names lower-cased
    std::string body;
};

class RecordingHTTPServer {
public:
    explicit RecordingHTTPServer(int status = 200) : status_(status)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed sin_port asks the kernel for a free port; getsockname below reads back the
        // one it chose.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        ::listen(listener_, 64);
        thread_ = std::thread([this] { serve(); });
    }

    ~RecordingHTTPServer()
    {
        // A held answer sleeps on the condition variable, and setting stopping_ notifies nobody.
        // Without this call join() could wait forever.
        release();
        stopping_ = true;
        thread_.join();
        ::close(listener_);
    }

    std::vector<RecordedRequest> requests()
    {
        std::lock_guard lock(mutex_);
        // Returns a copy, so the caller can inspect it while the server keeps recording.
        return requests_;
    }

    // Answers wait until release() (the request is recorded at once).
    void holdAnswers()
    {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    void release()
    {
        std::lock_guard lock(mutex_);
        holding_ = false;
        released_.notify_all();
    }

    std::uint16_t port = 0;

private:
    void serve()
    {
        while (!stopping_) {
            pollfd waiting{listener_, POLLIN, 0};
            // The 50 ms limit lets the loop notice stopping_ when no client connects.
            if (::poll(&waiting, 1, 50) <= 0) {
                continue;
            }
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                answer(fd);
                ::close(fd);
            }
        }
    }

    // One request per connection, bounded in size and time.
    void answer(int fd)
    {
        std::string bytes;
        char buffer[65536];
        std::size_t headerEnd = std::string::npos;
        std::size_t wanted = 0;
        // Up to 2000 polls of 10 ms give a silent client about 20 seconds. If the headers arrived
        // but the body is still short by then, the request is recorded with what came.
        for (int rounds = 0; rounds < 2000 && !stopping_; ++rounds) {
            pollfd readable{fd, POLLIN, 0};
            if (::poll(&readable, 1, 10) <= 0) {
                continue;
            }
            auto n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return;
            }
            bytes.append(buffer, static_cast<std::size_t>(n));
            // Searching all bytes so far finds a blank line split across two reads. With headerEnd
            // 40 and a Content-Length of 5, wanted is 40 + 4 + 5 = 49.
            if (headerEnd == std::string::npos && (headerEnd = bytes.find("\r\n\r\n")) != std::string::npos) {
                wanted = headerEnd + 4 + contentLength(bytes.substr(0, headerEnd));
            }
            if (headerEnd != std::string::npos && bytes.size() >= wanted) {
                break;
            }
        }
        if (headerEnd == std::string::npos) {
            return;
        }
        {
            std::unique_lock lock(mutex_);
            requests_.push_back(parse(bytes, headerEnd));
            // The wait gives up the mutex, so requests() can already see this request and
            // release() can get in.
            released_.wait(lock, [this] { return !holding_ || stopping_; });
        }
        auto reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }

    static std::size_t contentLength(const std::string& head)
    {
        auto lower = head;
        for (auto& c : lower) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        auto at = lower.find("\r\ncontent-length:");
        // 17 is the length of the search text, line break included; stoul skips the space after
        // the colon. No such header counts as an empty body.
        return at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
    }

    static RecordedRequest parse(const std::string& bytes, std::size_t headerEnd)
    {
        RecordedRequest request;
        auto head = bytes.substr(0, headerEnd);
        auto lineEnd = head.find("\r\n");
        auto requestLine = head.substr(0, lineEnd);
        auto space = requestLine.find(' ');
        request.method = requestLine.substr(0, space);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so this takes 2 characters from 4:
        // "/a".
        request.target = requestLine.substr(space + 1, requestLine.rfind(' ') - space - 1);
        // Here at is the line break before each header, hence the + 2; the last header has no
        // break after it, so next becomes npos and ends the loop.
        for (auto at = lineEnd; at != std::string::npos && at < head.size();) {
            auto next = head.find("\r\n", at + 2);
            auto line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                auto name = line.substr(0, colon);
                for (auto& c : name) {
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                }
                auto value = line.find_first_not_of(' ', colon + 1);
                // A repeated header keeps its last value.
                request.headers[name] = value == std::string::npos ? "" : line.substr(value);
            }
            at = next;
        }
        request.body = bytes.substr(headerEnd + 4);
        return request;
    }

    int status_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable released_;
    bool holding_ = false;
    std::vector<RecordedRequest> requests_;
    std::thread thread_;
};

} // namespace tazu::test
