#pragma once
// One accepted TCP connection of the engine server. Reads and parses requests, answers them strictly
// one at a time in arrival order, or carries one event stream for the rest of its life. Everything
// here runs on the server's queue.
//
// Back-pressure: no read is armed while a reply is pending, so a client that pipelines faster than
// it reads replies is held back by TCP itself. A peer that half-closed gets its last reply, then the
// connection closes. Bytes that cannot be parsed get their error reply after the replies to the
// requests that came before them, then the connection closes.
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "app/EngineServer.hpp"
#include "tazu/kit/http/HTTP.hpp"

namespace tazu {

class HTTPConnection : public std::enable_shared_from_this<HTTPConnection> {
public:
    HTTPConnection(asio::ip::tcp::socket connection, EngineServer& server);

    // Keeps itself alive until finish() and arms the first read.
    void start();
    // Closes the socket and finishes; safe to call more than once.
    void cancel();

    const std::string& remote() const { return remote_; }

    // The address text of a peer: IPv4 in dotted form (also when it arrived on the dual-stack socket
    // as an IPv4-mapped IPv6 address), IPv6 in its text form with any zone; "?" when unknown.
    static std::string remoteText(const asio::ip::tcp::socket& socket);

private:
    void receive();
    void received(const std::error_code& error, std::size_t bytes);
    void next();
    void send(EngineReply reply, bool keepAlive);
    void sendFileChunk();
    void sent(bool keepAlive);
    void openStream(const std::string& kind);
    void writeFrame(std::string frame);
    void writeNextFrame();
    void closeGracefully();
    void drain(std::shared_ptr<asio::steady_timer> timer);
    void finish();
    bool wantsRead() const;

    asio::ip::tcp::socket c_;
    EngineServer& server_; // outlives every connection: it cancels them all before it goes
    std::string remote_;
    HTTPParser parser_;
    std::deque<HTTPRequest> pending_;
    bool busy_ = false;
    bool closed_ = false;
    bool reading_ = false;
    std::shared_ptr<HTTPConnection> me_;
    std::optional<std::int64_t> streamId_;
    std::optional<std::string> streamKind_;
    // A parse error's reply, sent once the requests before it have been answered.
    std::optional<HTTPResponse> errorReply_;

    // The reply being sent: its head (and small body) first, then a file body when it has one.
    std::string outHead_;
    std::shared_ptr<FileBody> outFile_;
    bool outKeepAlive_ = true;

    // Event frames waiting for the one write in flight.
    std::deque<std::string> frames_;
    std::size_t framesBytes_ = 0;
    std::size_t droppedFrames_ = 0; // over the bound: dropped, counted and logged when the stream ends
    bool frameWriting_ = false;

    std::array<char, 65536> readBuffer_{};
};

} // namespace tazu
