/*
 * Owns the listening socket and the open connections of the HTTP server and does their work on its
 * own queue. listen opens the socket there, and the outcome arrives as a later step in
 * listenerReady or listenerFailed, which record the state text and inform the shell's hooks on the
 * main queue. Once ready, accept takes peers one after another and hands each to an
 * HTTPConnection, whose requests pass through handle to the router and come back on the queue.
 * Callbacks hold the server weakly, so it must be owned by a shared_ptr.
 */
#include "app/EngineServer.hpp"

#include <system_error>

#include <asio/ip/v6_only.hpp>

#include "app/AppLog.hpp"
#include "app/HTTPConnection.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "platform/net/CloseOnExec.hpp"

namespace tazu {
namespace {

// Attempts count from 0, so a start at 0 makes ten tries with nine waits of 0.4 seconds between
// them, 3.6 seconds in all.
constexpr int maxListenAttempts = 10;
constexpr double listenRetryDelay = 0.4;

} // namespace

// Members are initialised in the order of their declaration, so config must be declared before
// router_: the parameter is copied into the first and then moved into the second. The router asks
// for the port through a function because it may be known only after binding.
EngineServer::EngineServer(AppConfig config, std::filesystem::path webRoot,
                           std::shared_ptr<ExportService> exportService)
    : config(config),
      router_(std::move(config), std::move(webRoot), std::move(exportService), [this] { return appPort(); })
{
}

EngineServer::~EngineServer()
{
    // The process never stops its server; tests do. Close everything on the queue before it stops.
    queue_.sync([this] {
        if (listener_) {
            std::error_code ignored;
            listener_->close(ignored);
            listener_.reset();
        }
        // A copy, because closed erases from connections_ and would upset the loop if a cancel led
        // there.
        auto open = connections_;
        for (const auto& weak : open) {
            if (auto connection = weak.lock()) {
                connection->cancel();
            }
        }
    });
}

std::string EngineServer::state()
{
    // The text is written on the server's queue and read on the main queue, so both sides take the
    // lock and the caller gets a copy.
    std::lock_guard lock(stateMutex_);
    return state_;
}

void EngineServer::setState(const std::string& text)
{
    std::lock_guard lock(stateMutex_);
    state_ = text;
}

std::uint16_t EngineServer::appPort() const
{
    // A configured port of 0 lets the system choose, and that number is known only after
    // listenerReady has stored it.
    return config.httpPort != 0 ? config.httpPort : listeningPort_.load();
}

void EngineServer::listen(int attempt)
{
    // Waits until binding has been tried, but its failure reaches the caller through the state and
    // the hooks, not from here.
    queue_.sync([this, attempt] { startListener(attempt); });
}

void EngineServer::startListener(int attempt)
{
    // An earlier listener must let go of the port first, or the new one would find it in use.
    if (listener_) {
        std::error_code ignored;
        listener_->close(ignored);
        listener_.reset();
    }
    // One dual-stack socket takes every interface (IPv4 peers arrive as mapped addresses); a system
    // without IPv6 gets a plain IPv4 socket.
    auto listener = std::make_unique<asio::ip::tcp::acceptor>(queue_.context());
    std::error_code error;
    asio::ip::tcp::endpoint endpoint(asio::ip::tcp::v6(), config.httpPort);
    listener->open(asio::ip::tcp::v6(), error);
    if (!error) {
        // Whether an IPv6 socket also takes IPv4 depends on the system, so it is set explicitly.
        // If that fails, the IPv4 socket below is used, just as when the open fails.
        listener->set_option(asio::ip::v6_only(false), error);
    }
    if (error) {
        std::error_code ignored;
        listener->close(ignored);
        endpoint = asio::ip::tcp::endpoint(asio::ip::tcp::v4(), config.httpPort);
        listener->open(asio::ip::tcp::v4(), error);
    }
    if (error) {
        throw std::system_error(error); // the listener cannot even be created
    }
    closeOnExec(listener->native_handle());
    // Must come before bind: it lets a restarted server take its port while old connections are
    // still winding down. The error is overwritten by that of bind.
    listener->set_option(asio::socket_base::reuse_address(true), error);

    // Binding and listening fail through the listener's state, as a busy port does on any system:
    // reported asynchronously, with the retry road for an address in use.
    listener->bind(endpoint, error);
    if (!error) {
        listener->listen(asio::socket_base::max_listen_connections, error);
    }
    // Stored even after a failure, since listenerFailed closes it and the step below compares
    // against it. The raw pointer there serves only for that comparison.
    listener_ = std::move(listener);
    auto weak = weak_from_this();
    queue_.async([weak, error, attempt, listener = listener_.get()] {
        auto self = weak.lock();
        if (!self || self->listener_.get() != listener) {
            return; // replaced or gone meanwhile
        }
        if (error) {
            self->listenerFailed(error, attempt);
        } else {
            self->listenerReady();
        }
    });
}

void EngineServer::listenerReady()
{
    std::error_code error;
    // Read back from the socket, because the configured port may be 0.
    listeningPort_ = listener_->local_endpoint(error).port();
    setState("listening on http://0.0.0.0:" + std::to_string(listeningPort_.load()));
    AppLog::log("http: " + state());
    MainQueue::async([weak = weak_from_this()] {
        if (auto self = weak.lock(); self && self->onState) {
            self->onState(self->state());
        }
    });
    accept();
}

void EngineServer::listenerFailed(const std::error_code& error, int attempt)
{
    std::error_code ignored;
    listener_->close(ignored);
    const std::string port = std::to_string(config.httpPort);
    // Any other error, or a busy port on the last attempt, goes straight to fail.
    if (error == asio::error::address_in_use && attempt + 1 < maxListenAttempts) {
        AppLog::log("http: port " + port + " in use, retry " + std::to_string(attempt + 1) + "/" +
                    std::to_string(maxListenAttempts));
        queue_.after(seconds(listenRetryDelay), [weak = weak_from_this(), attempt, port] {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            // startListener throws when no socket can be created. Inside this timer callback there
            // is no caller to catch it, so it becomes a failed state.
            try {
                self->startListener(attempt + 1);
            } catch (const std::system_error& thrown) {
                self->fail("FAILED on port " + port + ": " + thrown.code().message());
            }
        });
        return;
    }
    fail("FAILED on port " + port + ": " + error.message());
}

void EngineServer::fail(const std::string& message)
{
    setState(message);
    AppLog::log("http: " + message);
    MainQueue::async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        if (self->onState) {
            // The text is read when the hook runs, so it is the newest one. onState comes before
            // onFailed.
            self->onState(self->state());
        }
        if (self->onFailed) {
            self->onFailed(self->state());
        }
    });
}

void EngineServer::accept()
{
    // Each call takes one peer and the handler asks for the next. The chain ends when the listener
    // is closed or replaced, which is why the handler compares its pointer first.
    listener_->async_accept([weak = weak_from_this(), listener = listener_.get()](const std::error_code& error,
                                                                                  asio::ip::tcp::socket socket) {
        auto self = weak.lock();
        if (!self || self->listener_.get() != listener || error == asio::error::operation_aborted) {
            return;
        }
        if (error) {
            // Out of descriptors or a peer that left while waiting: try again shortly, without spinning.
            self->queue_.after(seconds(0.05), [weak] {
                if (auto again = weak.lock(); again && again->listener_) {
                    again->accept();
                }
            });
            return;
        }
        // Keeps child processes from inheriting the connection and holding it open.
        closeOnExec(socket.native_handle());
        self->adopt(std::move(socket));
        self->accept();
    });
}

void EngineServer::adopt(asio::ip::tcp::socket socket)
{
    auto connection = std::make_shared<HTTPConnection>(std::move(socket), *this, limits_);
    // The set holds weak references, so it does not keep a connection alive. The entry is made
    // before start so that closed can find it.
    connections_.insert(connection);
    connection->start();
}

std::optional<HTTPResponse> EngineServer::admit(const HTTPRequest& head, const std::string& remote)
{
    return router_.admit(head, remote);
}

void EngineServer::handle(const HTTPRequest& request, const std::string& remote, Reply reply)
{
    router_.handle(request, remote, [weak = weak_from_this(), reply = std::move(reply)](EngineReply answer) {
        auto self = weak.lock();
        if (!self) {
            return; // the reply arrived after the server went away
        }
        // The connection gets its reply on the queue in either case: directly when the answer
        // arrives there, otherwise by a hop.
        if (self->queue().isCurrent()) {
            reply(std::move(answer));
            return;
        }
        self->queue().async([reply, answer = std::move(answer)]() mutable { reply(std::move(answer)); });
    });
}

std::optional<EngineRouter::EventStream> EngineServer::openStream(const HTTPRequest& request, const std::string& remote,
                                                                  Frames frames)
{
    EventSink sink = [weak = weak_from_this(), frames = std::move(frames)](const std::string& frame) {
        if (auto self = weak.lock()) {
            // The frame is only borrowed, so it is copied for the later call on the queue.
            self->queue().async([frames, frame] { frames(frame); });
        }
    };
    return router_.openStream(request, remote, std::move(sink));
}

void EngineServer::closed(const std::weak_ptr<HTTPConnection>& connection)
{
    connections_.erase(connection);
}

} // namespace tazu
