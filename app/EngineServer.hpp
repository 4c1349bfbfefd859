#pragma once
// The local HTTP/1.1 server: the engine pages and their assets, installed packs' files, the native
// "/api/" endpoints and the two event streams, all on the serial queue "tazu.http".
//
// The shell makes exactly one (through std::make_shared), sets the service references and hooks
// right after construction, calls listen(0) and never stops it. Service references and hooks are
// read per request on the server's queue; after listen() they change only on that queue.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <asio/ip/tcp.hpp>

#include "app/AppConfig.hpp"
#include "app/ExportService.hpp"
#include "app/NetworkPathWatcher.hpp"
#include "app/ServiceInterfaces.hpp"
#include "app/ShowStatePersistence.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "tazu/kit/http/HTTP.hpp"
#include "tazu/kit/showstate/ShowState.hpp"

namespace tazu {

class HTTPConnection;
class StreamListener;

// A file (or part of one) sent after a reply's head, straight from the file system.
struct FileBody {
    int fd = -1; // owned: closed when the body goes away
    std::int64_t offset = 0;
    std::int64_t length = 0;

    FileBody(int fd, std::int64_t offset, std::int64_t length) : fd(fd), offset(offset), length(length) {}
    ~FileBody();
    FileBody(const FileBody&) = delete;
    FileBody& operator=(const FileBody&) = delete;
};

// What the router answers: a reply, and for static files the file bytes that follow its head.
struct EngineReply {
    HTTPResponse response;
    std::shared_ptr<FileBody> file;

    EngineReply(HTTPResponse r) : response(std::move(r)) {} // NOLINT: every reply converts
    EngineReply(HTTPResponse r, std::shared_ptr<FileBody> f) : response(std::move(r)), file(std::move(f)) {}
};

class EngineServer : public std::enable_shared_from_this<EngineServer> {
public:
    using Done = std::function<void(EngineReply)>;
    using Query = std::map<std::string, std::string>;
    using DebugHook = std::function<void(const std::string& path, const Query& query, const std::string& body,
                                         std::function<void(HTTPResponse)> reply)>;
    struct OutputState {
        bool open = false;
        std::optional<std::int64_t> screen;
        bool fullscreen = false;
    };

    EngineServer(AppConfig config, std::filesystem::path webRoot, std::shared_ptr<ExportService> exportService);
    ~EngineServer();
    EngineServer(const EngineServer&) = delete;
    EngineServer& operator=(const EngineServer&) = delete;

    // (Re)creates the listener on every interface and starts it. Throws std::system_error when the
    // listener cannot even be created; a busy port is retried 0.4 s apart (10 attempts in all) and a
    // final failure reported through fail(). Callable from any thread.
    void listen(int attempt);

    // The router: answers every request exactly once through done, now or later from any queue.
    // Runs on the server's queue.
    void handle(const HTTPRequest& request, const std::string& remote, Done done);

    // The byte range [start, end) to send for a Range header value, at most 8 MiB; nothing when the
    // value is not usable (the whole file is sent then, never 416).
    static std::optional<std::pair<std::int64_t, std::int64_t>> parseRange(std::string_view value, std::int64_t size);

    // Returns nothing when the request may proceed, else the 403 reply (logged with the reason).
    std::optional<HTTPResponse> admit(const HTTPRequest& request, const std::string& remote);

    SerialQueue& queue() { return queue_; }
    // The status text: "starting", "listening on http://0.0.0.0:<port>" or "FAILED on port …".
    std::string state();
    // The port the listener is bound to (0 until it is ready): the configured one, or the one the
    // system chose when the configuration asks for port 0.
    std::uint16_t listeningPort() const { return listeningPort_.load(); }

    const AppConfig config;
    const std::filesystem::path webRoot;
    const std::shared_ptr<ExportService> exportService;

    std::function<void(const std::string& state)> onState;  // main queue
    std::function<void(const std::string& state)> onFailed; // main queue, after a final failure
    DebugHook debugHook;                                    // main queue; only with debug hooks on
    std::shared_ptr<ModesServiceAPI> modes;
    std::shared_ptr<PacksServiceAPI> packs;
    std::shared_ptr<SystemAudioServiceAPI> systemAudio;
    std::shared_ptr<NowPlayingServiceAPI> nowPlaying;
    std::shared_ptr<VideoOutputServiceAPI> videoOutput;
    std::weak_ptr<NetworkPathWatcher> networkWatcher; // a fresh probe stands in once it is gone
    std::string pairingToken;                         // later changes only on queue()
    std::string pairingMacId;
    std::shared_ptr<ShowStatePersistence> showState;
    std::function<void(const ShowStateSnapshot&)> onShowStateUpdated;
    std::function<void(bool audioActive, bool performanceMode)> onLiveActivityUpdated;
    std::function<void(const Json& info)> onShowRecovered;
    std::function<OutputState()> resolveOutputState; // run synchronously on the main queue

private:
    friend class HTTPConnection;

    void startListener(int attempt);
    void listenerReady();
    void listenerFailed(const std::error_code& error);
    void fail(const std::string& message);
    void accept(asio::ip::tcp::socket socket);
    std::uint16_t appPort() const;

    // Router pieces.
    void routeAPI(const HTTPRequest& request, const std::string& path, const std::string& remote, const Done& done);
    void setState(const std::string& text);
    EngineReply serveStatic(const HTTPRequest& request, const std::string& path);
    std::optional<int> openInWebRoot(const std::string& relative);
    EngineReply lanIP(const std::string& remote);
    EngineReply showStateRead();
    EngineReply showStateWrite(const Json& body);
    void startAudioCapture(const Json& body, const Done& done);
    EngineReply startVideoOutput(const Json& body);
    void reportScriptError(const Json& body);

    std::mutex stateMutex_; // the state text is read from the main queue as well
    std::string state_ = "starting";
    std::atomic<std::uint16_t> listeningPort_{0};
    std::set<std::weak_ptr<HTTPConnection>, std::owner_less<>> connections_;
    int webRootFd_ = -1;           // the web folder, opened on the first static request
    bool openBeneathWorks_ = true; // false once the kernel refused openat2
    SerialQueue queue_{"tazu.http"};
    std::shared_ptr<StreamListener> listener_; // after queue_: cancelled before the queue stops
};

} // namespace tazu
