/*
 * Plays the client side of a WebSocket connection from the test's own thread. The constructor
 * connects and, given a TLS context, runs the TLS handshake; handshake() comes next and has to
 * succeed before frames are exchanged, though a test may send its own opening bytes with sendRaw
 * and fetch the answer with readHead. Outgoing data passes through sendRaw, incoming data through
 * readable and receive, and these three hide whether TLS is in use. Lost connections and time-outs
 * show up as false, 0 or an empty optional.
 */
#pragma once
// A deliberately plain WebSocket client for tests: a blocking loopback socket with time-outs,
// exact control over every byte sent, and frame-by-frame reading of what comes back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "support/MaskedFrames.hpp"
#include "tazu/kit/websocket/WebSocketFrame.hpp"

namespace tazu::test {

struct RawFrame {
    bool fin = false;
    std::uint8_t opcode = 0;
    std::string payload;
    // Meant for close frames, whose payload starts with the code, high byte first: 0x03 0xE8 gives
    // 1000. A shorter payload gives 1005, the value the protocol reserves for "no code received".
    // The casts keep bytes above 0x7F from turning negative.
    std::uint16_t closeCode() const
    {
        return payload.size() >= 2 ? std::uint16_t((std::uint8_t(payload[0]) << 8) | std::uint8_t(payload[1])) : 1005;
    }
    std::string closeReason() const { return payload.size() > 2 ? payload.substr(2) : std::string(); }
};

class RawWebSocketClient {
public:
    // Over TLS when a client context is given; then tlsOk() tells whether the TLS handshake passed.
    explicit RawWebSocketClient(std::uint16_t port, const char* host = "127.0.0.1", SSL_CTX* tls = nullptr)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, host, &addr.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (tls && connected_) {
            // Bounds the blocking reads inside SSL_connect to 5 s each, so a peer that stays
            // silent cannot hang the test. The setting stays on the socket for later reads.
            timeval tv{5, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ssl_ = SSL_new(tls);
            SSL_set_fd(ssl_, fd_);
            tlsOk_ = SSL_connect(ssl_) == 1;
        }
    }
    ~RawWebSocketClient()
    {
        // Freed before the descriptor it uses is closed. SSL_free sends no closing alert, so the
        // peer just sees the TCP connection end.
        if (ssl_) {
            SSL_free(ssl_);
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    RawWebSocketClient(const RawWebSocketClient&) = delete;
    RawWebSocketClient& operator=(const RawWebSocketClient&) = delete;

    bool connected() const { return connected_; }
    bool tlsOk() const { return tlsOk_; }

    // The extra headers must each end with a line break, since the empty line that closes the head
    // is added straight after them. Passing an empty string sends a request without Origin. The
    // key is fixed, so the accept value a server derives from it is the same each time.
    static std::string upgradeRequest(const std::string& extraHeaders = "Origin: http://127.0.0.1:5300\r\n")
    {
        return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
               extraHeaders + "\r\n";
    }

    // Sends the upgrade request and returns the status code of the answer (0 when none came).
    int handshake(const std::string& extraHeaders = "Origin: http://127.0.0.1:5300\r\n")
    {
        sendRaw(upgradeRequest(extraHeaders));
        return readHead();
    }

    // Reads one byte at a time so that frames sent right behind the head stay unread for
    // readFrame. The 5 s default applies to each byte, not to the whole head.
    int readHead()
    {
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            auto c = readBytes(1);
            if (!c) {
                return 0;
            }
            head += *c;
        }
        lastHead = head;
        // In "HTTP/1.1 101" the code is the three characters from position 9.
        return head.size() > 12 ? std::stoi(head.substr(9, 3)) : 0;
    }

    bool sendRaw(const std::string& bytes)
    {
        std::size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ssl_ ? SSL_write(ssl_, bytes.data() + off, static_cast<int>(bytes.size() - off))
                             : ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            off += static_cast<std::size_t>(n);
        }
        return true;
    }

    bool send(WebSocketOpcode op, const std::string& payload, bool fin = true)
    {
        return sendRaw(masked(op, payload, fin));
    }

    // The next frame, or nothing when the connection closed or nothing came in time.
    std::optional<RawFrame> readFrame(std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        // The time-out applies to each part separately, so a frame arriving in pieces can take up
        // to three times as long.
        auto head = readBytes(2, timeout);
        if (!head) {
            return std::nullopt;
        }
        RawFrame f;
        f.fin = (std::uint8_t((*head)[0]) & 0x80) != 0;
        f.opcode = std::uint8_t((*head)[0]) & 0x0F;
        // Drops the mask bit without checking it; the payload is taken as unmasked, as servers
        // send it.
        std::uint64_t len = std::uint8_t((*head)[1]) & 0x7F;
        // Lengths up to 125 stand in the byte itself; 126 and 127 announce 2 or 8 length bytes,
        // high byte first. After 126, the bytes 0x01 0x00 mean 256.
        std::size_t extra = len == 126 ? 2 : len == 127 ? 8 : 0;
        if (extra) {
            auto ext = readBytes(extra, timeout);
            if (!ext) {
                return std::nullopt;
            }
            len = 0;
            for (char c : *ext) {
                len = (len << 8) | std::uint8_t(c);
            }
        }
        auto payload = readBytes(static_cast<std::size_t>(len), timeout);
        if (!payload) {
            return std::nullopt;
        }
        f.payload = std::move(*payload);
        return f;
    }

    // Skips frames until the peer closes the socket; true when it did within the time.
    bool waitForEnd(std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        char buf[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            // Waits in slices of 100 ms so that the deadline is checked again while the peer is
            // quiet.
            if (!readable(100)) {
                continue;
            }
            ssize_t n = receive(buf, sizeof buf);
            // An orderly close and a reset both count as the end.
            if (n <= 0) {
                return true;
            }
        }
        return false;
    }

    void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
    int fd() const { return fd_; }

    // Last complete answer head with its closing empty line, for checks on headers; a failed read
    // leaves the earlier one in place.
    std::string lastHead;

private:
    // Returns exactly n bytes or nothing. Bytes taken before a time-out are dropped, so the stream
    // cannot be picked up again in mid-frame. For n = 0 it returns an empty string without
    // waiting, which is how empty frames pass.
    std::optional<std::string> readBytes(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        std::string out;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out.size() < n) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return std::nullopt;
            }
            if (!readable(static_cast<int>(left.count()))) {
                return std::nullopt;
            }
            char buf[65536];
            // Asks for no more than is missing, so the start of the next frame stays unread.
            ssize_t got = receive(buf, std::min(sizeof buf, n - out.size()));
            if (got <= 0) {
                return std::nullopt;
            }
            out.append(buf, static_cast<std::size_t>(got));
        }
        return out;
    }

    bool readable(int timeoutMs)
    {
        // OpenSSL may already hold decrypted bytes from an earlier record; poll sees only the
        // socket and would wait for data that has arrived.
        if (ssl_ && SSL_pending(ssl_) > 0) {
            return true;
        }
        pollfd p{fd_, POLLIN, 0};
        // poll also reports a hang-up, and the receive that follows then returns the end of the
        // stream.
        return ::poll(&p, 1, timeoutMs) > 0;
    }

    ssize_t receive(char* buf, std::size_t size)
    {
        return ssl_ ? SSL_read(ssl_, buf, static_cast<int>(size)) : ::recv(fd_, buf, size, 0);
    }

    int fd_ = -1;
    bool connected_ = false;
    SSL* ssl_ = nullptr;
    bool tlsOk_ = false;
};

} // namespace tazu::test
