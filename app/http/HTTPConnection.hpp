#pragma once
// One accepted TCP connection of the engine server. Reads and parses requests, answers them strictly
// one at a time in arrival order, or carries one event stream for the rest of its life. Everything
// here runs on the server's queue.
//
// Back-pressure: no read is armed while a reply is pending, so a client that pipelines faster than
// it reads replies is held back by TCP itself. A peer that half-closed gets its last reply, then the
// connection closes. Bytes that cannot be parsed get their error reply after the replies to the
// requests that came before them, then the connection closes.
//
// A request's head is judged as soon as its header block is complete: a refused one gets its 403
// without its body being read, an admitted one that asks "Expect: 100-continue" gets "100 Continue"
// before its body is read. A request head must be complete within a deadline counted from when the
// connection turns to wait for it (after accept, and after each reply); an opened event stream has
// none.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "app/http/EngineRouter.hpp"
#include "tazu/kit/http/HTTP.hpp"

namespace tazu {

class HTTPConnection;

// What a connection asks of the server it belongs to. Called on the server's queue only; the
// server outlives its connections (it closes them all before it goes).
class HTTPConnectionHost {
public:
    using Reply = std::function<void(EngineReply)>;
    using Frames = std::function<void(std::string frame)>;

    // Nothing when the request (its head is enough) may proceed, else the refusal to send.
    virtual std::optional<HTTPResponse> admit(const HTTPRequest& head, const std::string& remote) = 0;
    // Answers the request once through reply, run on the server's queue (never once the server is gone).
    virtual void handle(const HTTPRequest& request, const std::string& remote, Reply reply) = 0;
    // Opens the event stream the request asks for, if it is one; frames then arrive through `frames`
    // on the server's queue, the first (the service's hello) after this call has returned.
    virtual std::optional<EngineRouter::EventStream> openStream(const HTTPRequest& request, const std::string& remote,
                                                                Frames frames) = 0;
    // The connection is done and will not call again.
    virtual void closed(const std::weak_ptr<HTTPConnection>& connection) = 0;

protected:
    ~HTTPConnectionHost() = default;
};

struct HTTPConnectionLimits {
    // The most time a request head may take, from when the connection waits for it.
    std::chrono::steady_clock::duration headDeadline = std::chrono::seconds(10);
};

class HTTPConnection : public std::enable_shared_from_this<HTTPConnection> {
public:
    using Limits = HTTPConnectionLimits;

    HTTPConnection(asio::ip::tcp::socket connection, HTTPConnectionHost& host, Limits limits = {});

    // Keeps itself alive until finish() and arms the first read.
    void start();
    // Closes the socket and finishes; safe to call more than once.
    void cancel();

    const std::string& remote() const { return remote_; }

    // The address text of a peer: IPv4 in dotted form (also when it arrived on the dual-stack socket
    // as an IPv4-mapped IPv6 address), IPv6 in its text form with any zone; "?" when unknown.
    static std::string remoteText(const asio::ip::tcp::socket& socket);

private:
    struct Pending {
        HTTPRequest request;
        bool admitted = false; // its head was judged before its body arrived
    };

    void readMore();
    bool judgePendingHead();
    void receive();
    void received(const std::error_code& error, std::size_t bytes);
    void fitReadBuffer(std::size_t bytes);
    void next();
    void send(EngineReply reply, bool keepAlive);
    void sendFileChunk();
    void sent(bool keepAlive);
    bool openStream(const HTTPRequest& request);
    void writeFrame(std::string frame);
    void writeNextFrame();
    void armHeadDeadline();
    void disarmHeadDeadline();
    void closeGracefully();
    void drain(std::shared_ptr<asio::steady_timer> timer);
    void finish();
    bool wantsRead() const;

    asio::ip::tcp::socket c_;
    HTTPConnectionHost& host_;
    const Limits limits_;
    std::string remote_;
    HTTPParser parser_;
    std::deque<Pending> pending_;
    bool busy_ = false;
    bool closed_ = false;
    bool reading_ = false;
    bool headJudged_ = false; // the parser's pending head was judged already
    std::shared_ptr<HTTPConnection> me_;
    std::optional<EngineRouter::EventStream> stream_;
    std::optional<std::string> streamKind_;
    // A parse error's reply, sent once the requests before it have been answered.
    std::optional<HTTPResponse> errorReply_;

    // The request head deadline; a generation tells a stale expiry from the current one.
    asio::steady_timer headTimer_;
    std::uint64_t headGeneration_ = 0;
    bool headTimerArmed_ = false;

    // The reply being sent: its head (and small body) first, then a file body when it has one.
    std::string outHead_;
    std::shared_ptr<FileBody> outFile_;
    bool outKeepAlive_ = true;

    // Event frames waiting for the one write in flight.
    std::deque<std::string> frames_;
    std::size_t framesBytes_ = 0;
    std::size_t droppedFrames_ = 0; // over the bound: dropped, counted and logged when the stream ends
    bool frameWriting_ = false;

    // Starts small and grows while reads fill it; back to small once they do not.
    std::vector<char> readBuffer_;
};

} // namespace tazu
