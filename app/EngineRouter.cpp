// The engine server's router: the "/api/" table and the static files. Runs on the server's queue;
// a service reference or hook that the shell has not set makes its rows fall through.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "app/EngineServer.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "tazu/kit/pairing/RemotePairingPayload.hpp"

namespace tazu {
namespace {

// A longer range is cut to this size, and the client learns the true end from Content-Range and
// can ask for the rest. A GET without a usable range is not cut.
constexpr std::int64_t maxRangeReply = 8388608; // 8 MiB per reply
// Compared with the length of the reply, not of the file, so a short range of a large file is also
// read whole. Exactly 65536 bytes still count as small.
constexpr std::int64_t readWholeLimit = 65536;  // smaller files go out in one write with their head

HTTPResponse notFound()
{
    return HTTPResponse::text("nf", 404);
}

HTTPResponse fileNotFound()
{
    return HTTPResponse::text("Not found", 404);
}

// Also the answer when a required field is missing or a pid does not fit, not just when the text
// cannot be parsed.
HTTPResponse badJSON()
{
    return HTTPResponse::text("invalid json", 400);
}

// For rows that match the path first and check the method afterwards. Rows that test the method in
// their own condition fall through to the 404 instead.
HTTPResponse wrongMethod()
{
    return HTTPResponse::text("method", 405);
}

HTTPResponse ok()
{
    return HTTPResponse::json(Json{{"ok", true}});
}

bool isRead(const std::string& method)
{
    return method == "GET" || method == "HEAD";
}

bool isWrite(const std::string& method)
{
    return method == "PUT" || method == "POST";
}

// Body fields, read by type as the pages send them.
std::optional<std::string> textField(const Json& body, std::string_view key)
{
    return JSON::stringMember(body, key);
}

// A Boolean; the numbers 0 and 1 pass as false and true; anything else is false.
bool flagField(const Json& body, std::string_view key)
{
    const Json* v = JSON::member(body, key);
    if (!v) {
        return false;
    }
    if (v->is_boolean()) {
        return v->get<bool>();
    }
    auto d = JSON::toDouble(*v);
    return d && *d == 1.0;
}

// Any number, a fractional one cut to its integer part; true and false pass as 1 and 0. Nothing when
// absent, of another type, or outside the 64-bit range.
std::optional<std::int64_t> intField(const Json& body, std::string_view key)
{
    const Json* v = JSON::member(body, key);
    if (!v) {
        return std::nullopt;
    }
    if (v->is_boolean()) {
        return v->get<bool>() ? 1 : 0;
    }
    return JSON::toInt64(*v);
}

// The body as a JSON object, or an empty object (rows whose body is optional).
Json objectOrEmpty(const HTTPRequest& request)
{
    // Malformed text counts as a missing body, so these rows run with their defaults and do not
    // answer 400.
    auto body = JSON::parseObject(request.body);
    return body ? std::move(*body) : Json::object();
}

HTTPResponse packReply(const PackResult& result)
{
    // The error key is present in both cases, null when there is nothing to report.
    Json body{{"ok", result.ok}, {"error", result.error ? Json(*result.error) : Json(nullptr)}};
    return HTTPResponse::json(body, result.ok ? 200 : 400);
}

// Decimal with an optional "+", digits only, within 64 bits.
std::optional<std::int64_t> decimal(std::string_view text)
{
    // One sign is removed at most: "++5" fails in the loop, and a lone "+" is caught as empty. A
    // minus is refused, so the result is never negative.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        // Tested before the multiplication, so value cannot overflow. With value
        // 922337203685477580, a digit 7 passes and gives the largest 64-bit number, while a digit
        // 8 lowers the limit to 922337203685477579 and is refused.
        if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

// HEAD on an API row: the row's status and headers, its body's length, no body.
EngineReply headOf(EngineReply reply)
{
    auto& headers = reply.response.headers;
    bool hasLength = false;
    for (const auto& [name, value] : headers) {
        std::string lower = name;
        for (auto& c : lower) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        // Header names ignore case, hence the lower-case copy. A length that the row has set
        // itself must stay, because for a file reply the body here is empty and would count as 0.
        hasLength |= lower == "content-length";
    }
    if (!hasLength) {
        // Measured before the body is cleared below; the other order would announce 0.
        headers.emplace_back("Content-Length", std::to_string(reply.response.body.size()));
    }
    reply.response.body.clear();
    // Without this the file would still be attached to the reply as its body.
    reply.file.reset();
    return reply;
}

} // namespace

void EngineServer::handle(const HTTPRequest& request, const std::string& remote, Done done)
{
    const std::string path = request.path();
    if (!path.starts_with("/api/")) {
        done(serveStatic(request, path));
        return;
    }
    // Checked before any API row is tried, so a refused caller causes no side effects.
    if (!HelperSecurity::isAllowed(path, remote)) {
        done(HTTPResponse::text("Forbidden: this endpoint is only accessible from localhost", 403));
        return;
    }
    if (request.method == "HEAD") {
        // The row still sees HEAD as its method, so it matches the rows for reading but not those
        // that ask for POST. Wrapping done strips the body even when the row answers later.
        routeAPI(request, path, remote, [done](EngineReply reply) { done(headOf(std::move(reply))); });
        return;
    }
    routeAPI(request, path, remote, done);
}

// Rows are tried from top to bottom and the first that returns wins. A row either calls done
// itself or copies it into work that finishes later; the request is only borrowed, so such work
// must copy what it needs from it.
void EngineServer::routeAPI(const HTTPRequest& request, const std::string& path, const std::string& remote,
                            const Done& done)
{
    const std::string& m = request.method;

    if (path == "/api/lan-ip") {
        return done(lanIP(remote));
    }
    if (path.starts_with("/api/native/") && debugHook) {
        // The hook runs on the main queue after this call has returned, so path, query and body go
        // along as copies.
        MainQueue::async([hook = debugHook, path, query = request.query(), body = request.body, done] {
            hook(path, query, body, [done](HTTPResponse reply) { done(std::move(reply)); });
        });
        return;
    }
    if (modes) {
        if (path == "/api/modes") {
            return done(HTTPResponse::json(modes->catalogJSON()));
        }
        if (path == "/api/modes/status") {
            if (isRead(m)) {
                return done(HTTPResponse::json(modes->statusJSON()));
            }
            if (!isWrite(m)) {
                return done(wrongMethod());
            }
            // This row needs a body: unlike objectOrEmpty, text that is no JSON object ends in a
            // 400 and the status stays as it was.
            auto body = JSON::parseObject(request.body);
            if (!body) {
                return done(badJSON());
            }
            modes->setStatus(std::move(*body));
            return done(ok());
        }
        if (path == "/api/modes/reload") {
            // Reload comes first so that the catalog in the reply is read after it.
            modes->reload();
            return done(HTTPResponse::json(modes->catalogJSON()));
        }
    }
    if (packs) {
        if (path == "/api/packs") {
            return done(HTTPResponse::json(packs->catalogJSON()));
        }
        if (m == "POST" &&
            (path == "/api/packs/download" || path == "/api/packs/pause" || path == "/api/packs/remove")) {
            auto body = JSON::parseObject(request.body);
            // The id is empty both for a bad body and for a body without a text id. Passing the
            // check below therefore also proves that body holds a value, which the download branch
            // relies on.
            auto id = body ? textField(*body, "id") : std::nullopt;
            if (!id) {
                return done(badJSON());
            }
            if (path == "/api/packs/download") {
                return done(packReply(packs->startDownload(*id, textField(*body, "baseUrl"))));
            }
            // Of the three paths let in above, only pause and remove are left here, and whatever
            // is not pause removes the pack. A further path in that condition needs its own branch
            // before this line.
            return done(packReply(path == "/api/packs/pause" ? packs->pauseDownload(*id) : packs->removePack(*id)));
        }
        if (m == "POST" && path == "/api/packs/config") {
            auto body = JSON::parseObject(request.body);
            auto url = body ? textField(*body, "baseUrl") : std::nullopt;
            if (!url) {
                return done(badJSON());
            }
            auto result = packs->setBaseURL(*url);
            // The base URL is the one in the result, and it is sent along with a refusal too.
            Json reply{{"ok", result.ok},
                       {"baseUrl", result.baseURL},
                       {"error", result.error ? Json(*result.error) : Json(nullptr)}};
            return done(HTTPResponse::json(reply, result.ok ? 200 : 400));
        }
    }
    if (showState && path == "/api/show/state") {
        if (isRead(m)) {
            return done(showStateRead());
        }
        if (!isWrite(m)) {
            return done(wrongMethod());
        }
        auto body = JSON::parseObject(request.body);
        return done(body ? showStateWrite(*body) : badJSON());
    }
    if (m == "POST" && path == "/api/show/recovered") {
        // The reply does not wait for the hook, and a missing hook still gets an ok. The hook is
        // copied so that the queued work does not need this object.
        MainQueue::async([hook = onShowRecovered, info = objectOrEmpty(request)] {
            if (hook) {
                hook(info);
            }
        });
        return done(ok());
    }
    if (systemAudio && isRead(m) && path == "/api/audio/native/status") {
        return done(HTTPResponse::json(systemAudio->statusDict()));
    }
    if (nowPlaying && isRead(m) && path == "/api/nowplaying") {
        return done(HTTPResponse::json(nowPlaying->statusDict(ShowStatePersistence::now())));
    }
    if (systemAudio && isRead(m) && path == "/api/audio/native/apps") {
        Json apps = Json::array();
        for (const auto& entry : systemAudio->listRunningApps()) {
            apps.push_back(entry.toDict());
        }
        return done(HTTPResponse::json(Json{{"apps", std::move(apps)}}));
    }
    if (systemAudio && m == "POST" && path == "/api/audio/native/start") {
        return startAudioCapture(objectOrEmpty(request), done);
    }
    if (videoOutput && isRead(m) && path == "/api/output/status") {
        return done(HTTPResponse::json(videoOutput->statusDict()));
    }
    if (videoOutput && m == "POST" && path == "/api/output/start") {
        return done(startVideoOutput(objectOrEmpty(request)));
    }
    if (videoOutput && m == "POST" && path == "/api/output/stop") {
        // The stop comes before statusDict, so the reply shows the state after it.
        videoOutput->stop();
        return done(HTTPResponse::json(Json{{"ok", true}, {"status", videoOutput->statusDict()}}));
    }
    if (systemAudio && m == "POST" && path == "/api/audio/native/stop") {
        // The reply is sent from the completion callback, so the status is read once the stop has
        // been reported and not while it is still under way.
        systemAudio->stopCapture([audio = systemAudio, done] {
            done(HTTPResponse::json(Json{{"ok", true}, {"status", audio->statusDict()}}));
        });
        return;
    }
    if (m == "POST" && path == "/api/telemetry/error") {
        // The page gets its ok whether or not the report is sent on; that is decided later, on the
        // main queue.
        reportScriptError(objectOrEmpty(request));
        return done(ok());
    }
    if (HelperSecurity::helperPaths().contains(path)) {
        exportService->handle(path, request.query(), request.body,
                              [done](HTTPResponse reply) { done(std::move(reply)); });
        return;
    }
    // Reached for an unknown path, for a method that the matching row does not take, and for a row
    // whose service is not set.
    done(notFound());
}

EngineReply EngineServer::lanIP(const std::string& remote)
{
    // The watcher is held weakly. When it is gone the network is probed directly, so the address
    // can still be reported.
    auto watcher = networkWatcher.lock();
    NetworkSnapshot network = watcher ? watcher->refreshNow(true) : NetworkPathWatcher::probe(true);
    Json reply{{"ip", network.ip},
               {"port", appPort()},
               {"relayPort", config.relayPort},
               {"relayTLSPort", config.relayTLSPort},
               {"interfaceName", network.interfaceName},
               {"ssid", network.ssid ? Json(*network.ssid) : Json(nullptr)},
               {"isHotspot", network.isHotspot},
               {"networkLabel", network.networkLabel}};
    // Only callers on this machine see the pairing token.
    if (HelperSecurity::isLoopbackAddress(remote) && !pairingToken.empty()) {
        reply["token"] = pairingToken;
        // The pairing URL is built from the token, so it belongs under the same condition as the
        // token itself.
        reply["pairingURL"] = RemotePairingPayload::pairingURL(network.ip, appPort(), config.relayPort, pairingToken,
                                                               config.relayTLSPort, pairingMacId);
    }
    return HTTPResponse::json(reply);
}

EngineReply EngineServer::showStateRead()
{
    auto snapshot = showState->load();
    auto bytes = snapshot ? snapshot->jsonData() : std::nullopt;
    // No saved state and a state that gives no JSON are answered alike, with status 200 and an
    // empty marker, so a first start is no error for the page.
    if (!bytes) {
        return HTTPResponse::json(Json{{"empty", true}});
    }
    return HTTPResponse(200, {{"Content-Type", "application/json"}}, std::move(*bytes));
}

// Builds a new snapshot from the body, lets the shell's output state override the page's, stores
// it and then tells the hooks. Only mode is required. Another field that is absent becomes empty
// or false in the snapshot and is not filled in from the one before.
EngineReply EngineServer::showStateWrite(const Json& body)
{
    auto mode = textField(body, "mode");
    if (!mode) {
        return badJSON();
    }
    ShowStateSnapshot snapshot;
    snapshot.version = 1;
    snapshot.mode = *mode;
    snapshot.ftStyle = intField(body, "ftStyle");
    snapshot.modePreset = textField(body, "modePreset");
    snapshot.look = textField(body, "look");
    // Anything but an object is skipped without an error, which leaves the dynamics empty.
    if (const Json* dynamics = JSON::member(body, "dynamics"); dynamics && dynamics->is_object()) {
        for (const auto& [key, value] : dynamics->items()) {
            snapshot.dynamics.emplace(key, JSONValue::fromAny(value));
        }
    }
    snapshot.outputOpen = flagField(body, "outputOpen");
    snapshot.outputScreen = intField(body, "outputScreen");
    snapshot.outputFullscreen = flagField(body, "outputFullscreen");
    if (resolveOutputState) {
        // The stored output state is always the shell's own view of its output window.
        auto output = MainQueue::sync(resolveOutputState);
        snapshot.outputOpen = output.open;
        snapshot.outputScreen = output.screen;
        snapshot.outputFullscreen = output.fullscreen;
    }
    // Set on each write and never read from the body, so a page cannot mark the exit as clean.
    snapshot.cleanExit = false;
    snapshot.updatedAt = ShowStatePersistence::now();
    showState->update(snapshot, flagField(body, "immediate"));

    // Hooks and snapshot are copied and the two flags are read now, because the body is only
    // borrowed and the work runs after this returns. The two flags go to the live hook alone and
    // are not part of the snapshot.
    MainQueue::async([updated = onShowStateUpdated, live = onLiveActivityUpdated, snapshot,
                      audioActive = flagField(body, "audioActive"), performance = flagField(body, "performanceMode")] {
        if (updated) {
            updated(snapshot);
        }
        if (live) {
            live(audioActive, performance);
        }
    });
    return ok();
}

void EngineServer::startAudioCapture(const Json& body, const Done& done)
{
    // Only the exact text "app" selects one application; a missing or unknown mode means system
    // audio.
    auto mode = textField(body, "mode") == "app" ? AudioCaptureModeKind::app : AudioCaptureModeKind::system;
    std::optional<std::int32_t> pid;
    if (JSON::member(body, "pid")) {
        // A pid that is no number counts as no pid, while a number beyond 32 bits gets a 400. Cut
        // to 32 bits, 4294967297 would become 1 and name another process.
        auto value = intField(body, "pid");
        // A pid that does not fit a process id is refused, never passed on truncated.
        if (value &&
            (*value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max())) {
            return done(badJSON());
        }
        if (value) {
            pid = static_cast<std::int32_t>(*value);
        }
    }
    std::optional<AudioCaptureBackend> backend;
    // An unknown name is treated like a missing one: backend stays empty and startCapture gets no
    // forced choice.
    auto forced = textField(body, "forceBackend");
    if (forced == "coreAudioProcessTap") {
        backend = AudioCaptureBackend::coreAudioProcessTap;
    } else if (forced == "screenCaptureKitFallback") {
        backend = AudioCaptureBackend::screenCaptureKitFallback;
    } else if (forced == "unavailable") {
        backend = AudioCaptureBackend::unavailable;
    }
    std::int64_t timeoutMs = intField(body, "timeoutMs").value_or(15000);
    systemAudio->startCapture(mode, pid, timeoutMs, backend, [done](Json result) {
        // Only a Boolean true in ok gives 200; a number 1 does not. The two TCC codes give 403 so
        // that a page can tell them from other failures, which stay at 400.
        int status = 400;
        if (const Json* okValue = JSON::member(result, "ok");
            okValue && okValue->is_boolean() && okValue->get<bool>()) {
            status = 200;
        } else if (auto code = JSON::stringMember(result, "code"); code == "TCC_DENIED" || code == "TCC_TIMED_OUT") {
            status = 403;
        }
        done(HTTPResponse::json(result, status));
    });
}

EngineReply EngineServer::startVideoOutput(const Json& body)
{
    // Missing fields do not fail the start: the rate falls back to 60 and the name to TAZU, while
    // the resolution parser gets the empty value and settles it. The HTTP status comes from the
    // result.
    auto result = videoOutput->start(
        flagField(body, "syphon"), flagField(body, "ndi"), VideoOutputResolution::parse(textField(body, "resolution")),
        intField(body, "fps").value_or(60), textField(body, "sourceName").value_or("TAZU"));
    return HTTPResponse::json(result.body, result.status);
}

void EngineServer::reportScriptError(const Json& body)
{
    ScriptErrorReport report;
    report.message = textField(body, "message").value_or("Unknown JS error");
    report.source = textField(body, "source");
    report.line = intField(body, "line");
    report.col = intField(body, "col");
    report.stack = textField(body, "stack");
    report.kind = textField(body, "kind");
    // The report is complete before it is queued, so it needs nothing from the request. Consent is
    // asked at the moment of sending, and without it the report is dropped.
    MainQueue::async([report] {
        auto sentry = SentryServiceAPI::shared();
        if (sentry && sentry->isOptedIn()) {
            sentry->captureScriptError(report);
        }
    });
}

// Gives the first byte and the byte after the last. For size 1000, "bytes=200-299" gives 200 and
// 300, "bytes=-100" gives 900 and 1000, "bytes=990-2000" gives 990 and 1000, and "bytes=1000-"
// gives nothing. On nothing, serveStatic sends the whole file with status 200.
std::optional<std::pair<std::int64_t, std::int64_t>> EngineServer::parseRange(std::string_view value, std::int64_t size)
{
    constexpr std::string_view prefix = "bytes=";
    // An empty file has no byte to name, and size - 1 below must not become negative.
    if (size <= 0 || !value.starts_with(prefix)) {
        return std::nullopt;
    }
    std::string_view rest = value.substr(prefix.size());
    std::string_view piece;
    // Takes the first part that is not empty and ignores the rest: "bytes=,0-9,20-29" gives 0-9.
    // After a trailing comma, from equals the size of rest, which find and substr still accept,
    // and the loop then ends.
    for (std::size_t from = 0; from <= rest.size();) {
        std::size_t comma = rest.find(',', from);
        std::string_view candidate = rest.substr(from, comma == std::string_view::npos ? rest.npos : comma - from);
        if (!candidate.empty()) {
            piece = candidate;
            break;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        from = comma + 1;
    }
    // If no part was found, piece is empty, has no dash and leaves here as well.
    std::size_t dash = piece.find('-');
    if (dash == std::string_view::npos || piece.find('-', dash + 1) != std::string_view::npos) {
        return std::nullopt; // exactly two parts
    }
    std::string_view first = piece.substr(0, dash);
    std::string_view second = piece.substr(dash + 1);
    std::int64_t start = 0;
    std::int64_t last = 0;
    if (!first.empty()) {
        auto from = decimal(first);
        if (!from || *from >= size) {
            return std::nullopt;
        }
        start = *from;
        auto to = decimal(second);
        // An end that cannot be read counts as open, so "5-abc" means the same as "5-". An end
        // past the file is pulled back to its last byte.
        last = to ? std::min(size - 1, *to) : size - 1;
    } else {
        auto n = decimal(second);
        // "-0" asks for no bytes and is refused. A count above the size gives the whole file: 500
        // of 300 bytes starts at 0.
        if (!n || *n < 1) {
            return std::nullopt;
        }
        start = std::max<std::int64_t>(0, size - *n);
        last = size - 1;
    }
    // Catches a reversed range such as "9-5".
    if (last < start) {
        return std::nullopt;
    }
    // The cap is applied to the inclusive end, then 1 is added to make it exclusive. For
    // "bytes=100-" on 20000000 bytes this gives 100 and 8388708, which is 8388608 bytes.
    return std::make_pair(start, std::min(start + maxRangeReply - 1, last) + 1);
}

// The web folder's file for a relative path, opened with one openat2 below the folder: a final
// link is not followed, and no link or ".." may lead out of the folder. Nothing, with errno, when it
// cannot be opened so.
std::optional<int> EngineServer::openInWebRoot(const std::string& relative)
{
    // Once the call has proved unusable it is not tried again, and ENOSYS sends serveStatic to its
    // general road.
    if (!openBeneathWorks_) {
        errno = ENOSYS;
        return std::nullopt;
    }
    // Opened on first use and kept, so later requests stay with the same folder even if its path
    // is renamed. A failed open is not remembered, and the next request tries again.
    if (webRootFd_ < 0) {
        webRootFd_ = ::open(webRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (webRootFd_ < 0) {
            return std::nullopt;
        }
    }
    open_how how{};
    // O_NONBLOCK keeps the open from hanging on a named pipe. Folders and devices can still be
    // opened here, so the caller must check the type.
    how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // With RESOLVE_BENEATH an absolute link fails with EXDEV even when it points inside the
    // folder. The caller does not take that for a missing file.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, webRootFd_, relative.c_str(), &how, sizeof how));
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
        openBeneathWorks_ = false; // an older kernel or a sandbox that refuses the call
        errno = ENOSYS;
    }
    return fd < 0 ? std::nullopt : std::optional<int>(fd);
}

EngineReply EngineServer::serveStatic(const HTTPRequest& request, const std::string& path)
{
    const bool get = request.method == "GET";
    if (!get && request.method != "HEAD") {
        return wrongMethod();
    }
    std::optional<std::filesystem::path> packFile;
    if (path.starts_with("/packs/") && packs) {
        // When the packs know no such file, the path is looked up in the web folder like any
        // other.
        packFile = packs->resolvePackFile(path);
    }
    std::optional<int> fd;
    std::string name;
    if (!packFile) {
        // The common case: one call opens the file safely below the web folder. A file that is not
        // there (or a final link) is answered at once; anything unusual, such as a link inside the
        // folder written as an absolute path, takes the general road below.
        auto relative = StaticPath::relative(path);
        if (!relative) {
            return fileNotFound();
        }
        fd = openInWebRoot(*relative);
        // errno still belongs to the open above, so no other call may come between. Other values,
        // such as ENOSYS, leave fd empty and lead to the general road.
        if (!fd && (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)) {
            return fileNotFound();
        }
        name = std::move(*relative);
    }
    if (!fd) {
        auto file = packFile ? packFile : StaticPath::resolve(path, webRoot);
        struct stat attributes {};
        // A final symbolic link is never followed: links, folders and devices are not served.
        if (!file || ::lstat(file->c_str(), &attributes) != 0 || !S_ISREG(attributes.st_mode)) {
            return fileNotFound();
        }
        // O_NOFOLLOW repeats the rule for links, since the file can be replaced after lstat.
        int opened = ::open(file->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (opened < 0) {
            return HTTPResponse::text("io", 500);
        }
        fd = opened;
        name = file->string();
    }
    auto body = std::make_shared<FileBody>(*fd, 0, 0); // owns the descriptor from here on
    struct stat attributes {};
    // This looks at the open descriptor, so the file that is tested is the one that is read. For
    // files from openInWebRoot it is the only check that turns away folders and devices.
    if (::fstat(*fd, &attributes) != 0 || !S_ISREG(attributes.st_mode)) {
        return fileNotFound();
    }
    const std::int64_t size = attributes.st_size;
    HTTPResponse reply(200, {{"Content-Type", MIME::type(name)}, {"Accept-Ranges", "bytes"}}, {});
    std::int64_t start = 0;
    std::int64_t length = size;
    auto rangeHeader = request.headers.find("range");
    auto range = rangeHeader != request.headers.end() ? parseRange(rangeHeader->second, size) : std::nullopt;
    if (range) {
        start = range->first;
        length = range->second - range->first;
        reply.status = 206;
        // Content-Range names the last byte itself, hence the 1 taken off: 200 and 300 of 1000
        // become "bytes 200-299/1000".
        reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                        std::to_string(range->second - 1) + "/" + std::to_string(size));
    }
    // Set before HEAD leaves, so that HEAD reports the same length as GET.
    reply.headers.emplace_back("Content-Length", std::to_string(length));
    if (!get) {
        return reply; // HEAD never reads the file
    }
    body->offset = start;
    body->length = length;
    if (length > readWholeLimit) {
        return EngineReply(std::move(reply), std::move(body)); // streamed after the head
    }
    reply.body.resize(static_cast<std::size_t>(length));
    std::int64_t done = 0;
    while (done < length) {
        // One pread may return less than asked, so the loop goes on from what has arrived. Zero
        // means that the file has become shorter since fstat; the announced length can then not be
        // kept, and a 500 replaces the reply.
        ssize_t n = ::pread(*fd, reply.body.data() + done, static_cast<std::size_t>(length - done), start + done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return HTTPResponse::text("io", 500);
        }
        done += n;
    }
    return reply;
}

} // namespace tazu
