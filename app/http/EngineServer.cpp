/*
 * Runs the listening socket and the live connections of the engine's HTTP server, and links both
 * to the router that produces the answers. Listener callbacks, connection bookkeeping and replies
 * run on one queue, so the listener and connection set need no lock; the state text has a mutex
 * and can be read from elsewhere. An accepted socket becomes a connection, whose requests pass
 * through admit, handle or openStream to the router, and answers come back on the queue. State
 * changes are reported to the shell's hooks on the main queue.
 */
#include "app/http/EngineServer.hpp"

#include <system_error>

#include "app/AppLog.hpp"
#include "app/http/HTTPConnection.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "platform/net/StreamListener.hpp"
#include "platform/random/RandomUUID.hpp"

namespace tazu {
namespace {

constexpr int maxListenAttempts = 10;
constexpr auto listenRetryDelay = std::chrono::milliseconds(400);

} // namespace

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
            listener_->cancel();
            listener_.reset();
        }
        // Iterates over a copy because closed() erases from connections_, which would invalidate
        // the loop if a cancel led there.
        auto open = connections_;
        for (const auto& weak : open) {
            if (auto connection = weak.lock()) {
                connection->cancel();
            }
        }
    });
}

std::string EngineServer::lendFile(std::shared_ptr<FileBody> file)
{
    auto name = randomUUIDText();
    const auto keepFor = lentFileLifetime;
    // The pending task holds the server strongly so the file does get lent, while the expiry timer
    // below holds it weakly and so doesn't prolong its life.
    queue_.async([self = shared_from_this(), name, file = std::move(file), keepFor]() mutable {
        self->router_.lentFiles.lend(name, std::move(file), LentFiles::Clock::now(), keepFor);
        // A drop nobody fetches closes its descriptor when its time is up, not at the next drop.
        self->queue_.after(keepFor, [weak = self->weak_from_this()] {
            if (auto server = weak.lock()) {
                server->router_.lentFiles.forgetExpired(LentFiles::Clock::now());
            }
        });
    });
    return std::string(LentFiles::pathPrefix) + name;
}

std::string EngineServer::state()
{
    std::lock_guard lock(stateMutex_);
    return state_;
}

void EngineServer::setState(const std::string& text)
{
    std::lock_guard lock(stateMutex_);
    state_ = text;
}

// A configured port wins; with port 0 the answer is the one the listener actually got, known only
// once listenerReady() has stored it.
std::uint16_t EngineServer::appPort() const
{
    return config.httpPort != 0 ? config.httpPort : listeningPort_.load();
}

void EngineServer::listen(int attempt)
{
    queue_.sync([this, attempt] { startListener(attempt); });
}

void EngineServer::startListener(int attempt)
{
    if (listener_) {
        listener_->cancel();
        listener_.reset();
    }
    // Throws when the listener cannot even be created; binding and listening fail through its
    // state, as a busy port does on any system. Attempts made before this call count against the ten.
    auto listener = std::make_shared<StreamListener>(
        queue_.context(),
        StreamListener::Options{config.httpPort, maxListenAttempts - attempt, listenRetryDelay, true});
    auto weak = weak_from_this();
    StreamListener::Events events;
    events.retrying = [weak, attempt](int retry, const std::error_code&) {
        if (auto self = weak.lock()) {
            AppLog::log("http: port " + std::to_string(self->config.httpPort) + " in use, retry " +
                        std::to_string(attempt + retry) + "/" + std::to_string(maxListenAttempts));
        }
    };
    events.acceptResumed = [weak](const std::error_code& error, std::uint64_t failures) {
        if (weak.lock()) {
            AppLog::log("http: accept paused: " + error.message() + " (" + std::to_string(failures) +
                        " failed), accepting again");
        }
    };
    listener->start(
        [weak](asio::ip::tcp::socket socket) {
            if (auto self = weak.lock()) {
                self->accept(std::move(socket));
            }
        },
        [weak, listener = listener.get()](const std::error_code& error) {
            // The raw pointer is only compared, never dereferenced, so a late callback from a
            // replaced listener can't change the current state.
            auto self = weak.lock();
            if (!self || self->listener_.get() != listener) {
                return; // replaced or gone meanwhile
            }
            if (error) {
                self->listenerFailed(error);
            } else {
                self->listenerReady();
            }
        },
        std::move(events));
    // Set only after start() returns: a state callback run inside start() would fail the
    // comparison above and be dropped.
    listener_ = std::move(listener);
}

void EngineServer::listenerReady()
{
    // The port is stored first because the state text and appPort() both read it.
    listeningPort_ = listener_->port();
    setState("listening on http://0.0.0.0:" + std::to_string(listeningPort_.load()));
    AppLog::log("http: " + state());
    MainQueue::async([weak = weak_from_this()] {
        if (auto self = weak.lock(); self && self->onState) {
            self->onState(self->state());
        }
    });
}

void EngineServer::listenerFailed(const std::error_code& error)
{
    listener_->cancel();
    fail("FAILED on port " + std::to_string(config.httpPort) + ": " + error.message());
}

void EngineServer::fail(const std::string& message)
{
    setState(message);
    AppLog::log("http: " + message);
    // The hooks are looked up and the state read when the task runs, so they see the text current
    // at that moment. onState comes before onFailed.
    MainQueue::async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        if (self->onState) {
            self->onState(self->state());
        }
        if (self->onFailed) {
            self->onFailed(self->state());
        }
    });
}

void EngineServer::accept(asio::ip::tcp::socket socket)
{
    auto connection = std::make_shared<HTTPConnection>(std::move(socket), *this, limits_);
    // The set holds weak pointers, so membership doesn't keep a connection alive. Inserting before
    // start() means a close during start finds its entry.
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
        // An answer already on the queue is delivered inline, possibly before handle() returns;
        // one from another queue is posted over first.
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
            // Always posted, even from the queue itself, so the hello sent during openStream()
            // reaches the connection only after it has its stream. The frame is copied because the
            // reference may not outlive the call.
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
