#pragma once
// The engine server's request handler: one route table for the "/api/" endpoints (which also says
// which rows answer loopback callers only), the two event streams and the static files. It owns the
// service references and hooks the shell sets; it knows nothing of sockets, so it can be driven
// directly with a request and a remote address text.
//
// Runs on the server's queue. The shell sets the references and hooks right after construction;
// after the server listens they change only on that queue. A reference or hook left unset makes its
// rows fall through (to 404 "nf" in the end).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/AppConfig.hpp"
#include "app/ServiceInterfaces.hpp"
#include "app/export/ExportService.hpp"
#include "app/http/LentFiles.hpp"
#include "app/pairing/NetworkPathWatcher.hpp"
#include "app/showstate/ShowStatePersistence.hpp"
#include "platform/net/ServedFolder.hpp"
#include "tazu/kit/http/HTTP.hpp"
#include "tazu/kit/pairing/PairingTokenVault.hpp"
#include "tazu/kit/showstate/ShowState.hpp"

namespace tazu {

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

class EngineRouter {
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

    // The service reference or hook a row needs; without it the row falls through.
    enum class Needs { nothing, modes, packs, showState, systemAudio, nowPlaying, videoOutput, debugHook };
    // exact: the path itself; subtree: the path itself or anything below it ("<path>/…").
    enum class Match { exact, subtree };

    // One request on its way through the table.
    struct Call {
        const HTTPRequest& request;
        const std::string& path; // decoded, as HTTPRequest::path gives it
        const std::string& remote;
        const Done& done;
    };

    struct Route {
        std::vector<std::string_view> methods; // empty: any method
        std::string_view path;
        Match match;
        Needs needs;
        bool loopbackOnly;
        void (*handler)(EngineRouter& router, const Call& call); // null for an event-stream row
        bool matchesPath(std::string_view candidate) const;
        bool matchesMethod(std::string_view method) const;
        bool opensStream() const { return handler == nullptr; }
    };

    // An open subscription to a service's event stream; close() ends it (once).
    struct EventStream {
        std::string kind; // "modes" or "packs"
        std::function<void()> close;
    };

    // appPort: the port the engine pages are served from (asked per request).
    EngineRouter(AppConfig config, std::filesystem::path webRoot, std::shared_ptr<ExportService> exportService,
                 std::function<std::uint16_t()> appPort);

    // Answers every request exactly once through done, now or later from any queue.
    void handle(const HTTPRequest& request, const std::string& remote, Done done);
    // Returns nothing when the request may proceed, else the 403 reply (logged with the reason). Needs
    // only the request's head.
    std::optional<HTTPResponse> admit(const HTTPRequest& head, const std::string& remote);
    // Subscribes `sink` to the event stream this request asks for, when it asks for one this caller
    // may open and the service is there. The service sends its hello through the sink at once.
    std::optional<EventStream> openStream(const HTTPRequest& request, const std::string& remote, EventSink sink);

    // The route table, in matching order.
    static const std::vector<Route>& routes();
    // Loopback-only by the table: a path that a loopback-only row matches.
    static bool isLoopbackOnly(std::string_view path);
    static bool isAllowed(std::string_view path, std::string_view remote);

    // The byte range [start, end) to send for a Range header value, at most 8 MiB; nothing when the
    // value is not usable (the whole file is sent then, never 416).
    static std::optional<std::pair<std::int64_t, std::int64_t>> parseRange(std::string_view value, std::int64_t size);

    const AppConfig config;
    const std::filesystem::path webRoot;
    const std::shared_ptr<ExportService> exportService;

    DebugHook debugHook; // main queue; only with debug hooks on
    std::shared_ptr<ModesServiceAPI> modes;
    std::shared_ptr<PacksServiceAPI> packs;
    std::shared_ptr<SystemAudioServiceAPI> systemAudio;
    std::shared_ptr<NowPlayingServiceAPI> nowPlaying;
    std::shared_ptr<VideoOutputServiceAPI> videoOutput;
    std::weak_ptr<NetworkPathWatcher> networkWatcher; // a fresh probe stands in once it is gone
    // The owner of the pairing token and machine id, asked on every request that shows them.
    std::shared_ptr<const PairingTokenVault> pairingVault;
    std::shared_ptr<ShowStatePersistence> showState;
    std::function<void(const ShowStateSnapshot&)> onShowStateUpdated;
    std::function<void(bool audioActive, bool performanceMode)> onLiveActivityUpdated;
    std::function<void(const Json& info)> onShowRecovered;
    std::function<OutputState()> resolveOutputState; // run synchronously on the main queue
    // Dropped files waiting for the engine page's one fetch each ("/api/dropped/<name>").
    LentFiles lentFiles;

private:
    bool has(Needs needs) const;
    void route(const Call& call);

    // Row handlers that need more than a line.
    static void modesStatus(EngineRouter& router, const Call& call);
    static void packAction(EngineRouter& router, const Call& call);
    static void packsConfig(EngineRouter& router, const Call& call);
    static void showStateRow(EngineRouter& router, const Call& call);
    static void debugRow(EngineRouter& router, const Call& call);
    static void lentFile(EngineRouter& router, const Call& call);
    EngineReply serveStatic(const HTTPRequest& request, const std::string& path);
    void lanIPWhenPaired(const std::string& remote, const Done& done);
    EngineReply lanIP(const std::string& remote);
    EngineReply showStateRead();
    EngineReply showStateWrite(const Json& body);
    void startAudioCapture(const Json& body, const Done& done);
    EngineReply startVideoOutput(const Json& body);
    void reportScriptError(const Json& body);

    std::function<std::uint16_t()> appPort_;
    ServedFolder webFolder_; // the web folder, held open from the first static request
};

} // namespace tazu
