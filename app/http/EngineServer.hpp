#pragma once
// The local HTTP/1.1 server: the listener and the connections of "tazu.http", in front of the
// router (the engine pages and their assets, installed packs' files, the native "/api/" endpoints
// and the two event streams).
//
// The shell makes exactly one (through std::make_shared), sets the router's service references and
// hooks right after construction, calls listen(0) and never stops it. Service references and hooks
// are read per request on the server's queue; after listen() they change only on that queue.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <asio/ip/tcp.hpp>

#include "app/AppConfig.hpp"
#include "app/export/ExportService.hpp"
#include "app/http/EngineRouter.hpp"
#include "app/http/HTTPConnection.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "tazu/kit/http/HTTP.hpp"

namespace tazu {

class StreamListener;

class EngineServer : public std::enable_shared_from_this<EngineServer>, public HTTPConnectionHost {
public:
    using Done = EngineRouter::Done;
    using Query = EngineRouter::Query;
    using DebugHook = EngineRouter::DebugHook;
    using OutputState = EngineRouter::OutputState;

    EngineServer(AppConfig config, std::filesystem::path webRoot, std::shared_ptr<ExportService> exportService);
    ~EngineServer();
    EngineServer(const EngineServer&) = delete;
    EngineServer& operator=(const EngineServer&) = delete;

    // (Re)creates the listener on every interface and starts it. Throws std::system_error when the
    // listener cannot even be created; a busy port is retried 0.4 s apart (10 attempts in all) and a
    // final failure reported through fail(). Callable from any thread.
    void listen(int attempt);

    // The request handler with the service references and hooks the shell sets.
    EngineRouter& router() { return router_; }

    // The time a connection has to complete a request head (10 s); set before listen().
    void setRequestHeadDeadline(std::chrono::steady_clock::duration deadline) { limits_.headDeadline = deadline; }

    SerialQueue& queue() { return queue_; }
    // Lends an open file to the engine page for a single fetch and returns the path to fetch it
    // from. Any thread: the name is made here and the file reaches the router on its queue ahead
    // of any request that could ask for it.
    std::string lendFile(std::shared_ptr<FileBody> file);
    // How long a lent file waits for its fetch; set before lending.
    LentFiles::Clock::duration lentFileLifetime = LentFiles::lifetime;
    // The status text: "starting", "listening on http://0.0.0.0:<port>" or "FAILED on port …".
    std::string state();
    // The port the listener is bound to (0 until it is ready): the configured one, or the one the
    // system chose when the configuration asks for port 0.
    std::uint16_t listeningPort() const { return listeningPort_.load(); }

    const AppConfig config;

    std::function<void(const std::string& state)> onState;  // main queue
    std::function<void(const std::string& state)> onFailed; // main queue, after a final failure

    // What its connections ask of the server (on the server's queue).
    std::optional<HTTPResponse> admit(const HTTPRequest& head, const std::string& remote) override;
    void handle(const HTTPRequest& request, const std::string& remote, Reply reply) override;
    std::optional<EngineRouter::EventStream> openStream(const HTTPRequest& request, const std::string& remote,
                                                        Frames frames) override;
    void closed(const std::weak_ptr<HTTPConnection>& connection) override;

private:
    void startListener(int attempt);
    void listenerReady();
    void listenerFailed(const std::error_code& error);
    void fail(const std::string& message);
    void accept(asio::ip::tcp::socket socket);
    std::uint16_t appPort() const;
    void setState(const std::string& text);

    std::mutex stateMutex_; // the state text is read from the main queue as well
    std::string state_ = "starting";
    std::atomic<std::uint16_t> listeningPort_{0};
    EngineRouter router_;
    HTTPConnection::Limits limits_;
    std::set<std::weak_ptr<HTTPConnection>, std::owner_less<>> connections_;
    SerialQueue queue_{"tazu.http"};
    std::shared_ptr<StreamListener> listener_; // after queue_: cancelled before the queue stops
};

} // namespace tazu
