/*
 * Answers HTTP requests with a file or with the result of a service. handle() sends paths below
 * "/api/" through the route table and serves other paths as files; the table also decides which
 * API paths callers on other machines are refused. A matching row's handler answers through
 * call.done, at once or later from a callback. The services are optional pointers, and a row whose
 * service is null is skipped as if it were not in the table. Event streams use the same table but
 * are opened through openStream(), and admit() is a separate origin check on the request head.
 */
#include "app/http/EngineRouter.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/AppLog.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "tazu/kit/http/OriginPolicy.hpp"
#include "tazu/kit/pairing/RemotePairingPayload.hpp"
#include "tazu/kit/text/UTF8.hpp"

namespace tazu {
namespace {

// parseRange() clips a longer range to this size. The client then gets a shorter 206 than it asked
// for, and Content-Range tells it where to go on. A request without a usable range is not clipped.
constexpr std::int64_t maxRangeReply = 8388608; // 8 MiB per reply
// Compared with the number of bytes to send, not with the file's size: a 100-byte range of a large
// file is read whole, and so is a body of exactly 65536 bytes.
constexpr std::int64_t readWholeLimit = 65536;  // smaller files go out in one write with their head

const std::string localhostOnly = "Forbidden: this endpoint is only accessible from localhost";

// The answer for an API path that no row takes; files that cannot be found use the longer text
// below.
HTTPResponse notFound()
{
    return HTTPResponse::text("nf", 404);
}

HTTPResponse fileNotFound()
{
    return HTTPResponse::text("Not found", 404);
}

HTTPResponse badJSON()
{
    return HTTPResponse::text("invalid json", 400);
}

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
    // A malformed body counts as an empty one here, so the row runs on its defaults instead of
    // answering 400. An unreadable body on "/api/audio/native/start", for example, asks for system
    // capture with a 15000 ms timeout.
    auto body = JSON::parseObject(request.body);
    return body ? std::move(*body) : Json::object();
}

// "error" is present in each reply and is null when the result carries none, so a page can read it
// without testing for the key.
HTTPResponse packReply(const PackResult& result)
{
    Json body{{"ok", result.ok}, {"error", result.error ? Json(*result.error) : Json(nullptr)}};
    return HTTPResponse::json(body, result.ok ? 200 : 400);
}

// Decimal with an optional "+", digits only, within 64 bits.
std::optional<std::int64_t> decimal(std::string_view text)
{
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    // Also reached by a lone "+". A second sign, as in "++5" or "+-5", fails the digit test below.
    if (text.empty()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        // Tested before multiplying, because signed overflow is undefined. With 922337203685477580
        // read so far, a next digit 7 gives exactly the largest 64-bit value and passes; for an 8
        // the bound drops to 922337203685477579 and the text is refused.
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
    // Header names are case-insensitive, so they are compared in lower case. A length the row has
    // already set is kept; adding a second could contradict it.
    bool hasLength = false;
    for (const auto& [name, value] : headers) {
        std::string lower = name;
        for (auto& c : lower) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        hasLength |= lower == "content-length";
    }
    // The length has to be taken before the body is cleared below, or it would always read 0.
    if (!hasLength) {
        headers.emplace_back("Content-Length", std::to_string(reply.response.body.size()));
    }
    reply.response.body.clear();
    reply.file.reset();
    return reply;
}

} // namespace

FileBody::~FileBody()
{
    // The object owns the descriptor, and a negative one means there is nothing to close. Replies
    // hold it through a shared pointer, so the file stays open until the last holder lets go.
    if (fd >= 0) {
        ::close(fd);
    }
}

// ---- The route table ----

namespace {

using Route = EngineRouter::Route;
using Call = EngineRouter::Call;
using Needs = EngineRouter::Needs;
using Match = EngineRouter::Match;

// An empty list stands for every method, see matchesMethod().
const std::vector<std::string_view> anyMethod;
const std::vector<std::string_view> reads{"GET", "HEAD"};
const std::vector<std::string_view> posts{"POST"};
// HEAD is left out for lent files and event streams. A HEAD request on those rows finds no handler
// and ends as 404, so it never reaches lentFiles.take().
const std::vector<std::string_view> gets{"GET"};

// A row that answers 404 "nf" for a loopback-only subtree, so that every path below it (the
// unknown ones too) is refused to other callers as the known ones are.
Route fence(std::string_view path)
{
    // It needs no service and takes any method, so it also catches a known path whose own row was
    // skipped for a wrong method or a null service.
    return {anyMethod,      path, Match::subtree,
            Needs::nothing, true, [](EngineRouter&, const Call& call) {
                call.done(notFound()); }};
}

// The export service's exact paths: loopback only, always present.
Route exportPath(std::string_view path)
{
    // The service answers later from its own queue, when this Call no longer exists, so done is
    // copied into the callback rather than reached through call.
    return {anyMethod, path, Match::exact, Needs::nothing, true, [](EngineRouter& router, const Call& call) {
                router.exportService->handle(call.path, call.request.query(), call.request.body,
                                             [done = call.done](HTTPResponse reply) { done(std::move(reply)); });
            }};
}

} // namespace

// The order of the rows is part of the behaviour. The fences stand last because each would
// otherwise hide the real rows of its subtree; a new row below a fenced path belongs above its
// fence. The table is built on the first call and shared from then on.
const std::vector<EngineRouter::Route>& EngineRouter::routes()
{
    // First match wins: method, path, then the service the row needs. Paths are case-sensitive.
    static const std::vector<Route> table = {
        {anyMethod, "/api/lan-ip", Match::exact, Needs::nothing, false,
         [](EngineRouter& r, const Call& c) { r.lanIPWhenPaired(c.remote, c.done); }},
        {anyMethod, "/api/native", Match::subtree, Needs::debugHook, true, &EngineRouter::debugRow},
        {gets, "/api/dropped", Match::subtree, Needs::nothing, true, &EngineRouter::lentFile},
        {gets, "/api/modes/events", Match::exact, Needs::modes, true, nullptr},
        {gets, "/api/packs/events", Match::exact, Needs::packs, true, nullptr},
        {anyMethod, "/api/modes", Match::exact, Needs::modes, true,
         [](EngineRouter& r, const Call& c) { c.done(HTTPResponse::json(r.modes->catalogJSON())); }},
        {anyMethod, "/api/modes/status", Match::exact, Needs::modes, true, &EngineRouter::modesStatus},
        {anyMethod, "/api/modes/reload", Match::exact, Needs::modes, true,
         [](EngineRouter& r, const Call& c) {
             r.modes->reload();
             c.done(HTTPResponse::json(r.modes->catalogJSON()));
         }},
        {anyMethod, "/api/packs", Match::exact, Needs::packs, true,
         [](EngineRouter& r, const Call& c) { c.done(HTTPResponse::json(r.packs->catalogJSON())); }},
        {posts, "/api/packs/download", Match::exact, Needs::packs, true, &EngineRouter::packAction},
        {posts, "/api/packs/pause", Match::exact, Needs::packs, true, &EngineRouter::packAction},
        {posts, "/api/packs/remove", Match::exact, Needs::packs, true, &EngineRouter::packAction},
        {posts, "/api/packs/config", Match::exact, Needs::packs, true, &EngineRouter::packsConfig},
        {anyMethod, "/api/show/state", Match::exact, Needs::showState, true, &EngineRouter::showStateRow},
        {posts, "/api/show/recovered", Match::exact, Needs::nothing, true,
         [](EngineRouter& r, const Call& c) {
             // The body is parsed now, while the request exists, and the hook is copied, since the
             // block may run after this handler has returned. The reply does not wait for the hook
             // and is the same when none is set.
             MainQueue::async([hook = r.onShowRecovered, info = objectOrEmpty(c.request)] {
                 if (hook) {
                     hook(info);
                 }
             });
             c.done(ok());
         }},
        {reads, "/api/audio/native/status", Match::exact, Needs::systemAudio, true,
         [](EngineRouter& r, const Call& c) { c.done(HTTPResponse::json(r.systemAudio->statusDict())); }},
        {reads, "/api/nowplaying", Match::exact, Needs::nowPlaying, false,
         [](EngineRouter& r, const Call& c) {
             // This row and "/api/lan-ip" are the only two in the table that callers on other
             // machines may use.
             c.done(HTTPResponse::json(r.nowPlaying->statusDict(ShowStatePersistence::now())));
         }},
        {reads, "/api/audio/native/apps", Match::exact, Needs::systemAudio, true,
         [](EngineRouter& r, const Call& c) {
             Json apps = Json::array();
             for (const auto& entry : r.systemAudio->listRunningApps()) {
                 apps.push_back(entry.toDict());
             }
             c.done(HTTPResponse::json(Json{{"apps", std::move(apps)}}));
         }},
        {posts, "/api/audio/native/start", Match::exact, Needs::systemAudio, true,
         [](EngineRouter& r, const Call& c) { r.startAudioCapture(objectOrEmpty(c.request), c.done); }},
        {posts, "/api/audio/native/stop", Match::exact, Needs::systemAudio, true,
         [](EngineRouter& r, const Call& c) {
             // The reply is sent from the completion callback, so the status in it is read after
             // the stop has been reported and not while it is still under way.
             r.systemAudio->stopCapture([audio = r.systemAudio, done = c.done] {
                 done(HTTPResponse::json(Json{{"ok", true}, {"status", audio->statusDict()}}));
             });
         }},
        {reads, "/api/output/status", Match::exact, Needs::videoOutput, true,
         [](EngineRouter& r, const Call& c) { c.done(HTTPResponse::json(r.videoOutput->statusDict())); }},
        {posts, "/api/output/start", Match::exact, Needs::videoOutput, true,
         [](EngineRouter& r, const Call& c) { c.done(r.startVideoOutput(objectOrEmpty(c.request))); }},
        {posts, "/api/output/stop", Match::exact, Needs::videoOutput, true,
         [](EngineRouter& r, const Call& c) {
             r.videoOutput->stop();
             c.done(HTTPResponse::json(Json{{"ok", true}, {"status", r.videoOutput->statusDict()}}));
         }},
        {posts, "/api/telemetry/error", Match::exact, Needs::nothing, true,
         [](EngineRouter& r, const Call& c) {
             r.reportScriptError(objectOrEmpty(c.request));
             c.done(ok());
         }},
        exportPath("/api/log"),
        exportPath("/api/vstart"),
        exportPath("/api/vframe"),
        exportPath("/api/vend"),
        exportPath("/api/astore"),
        exportPath("/api/vmux"),
        exportPath("/api/aexport"),
        exportPath("/api/tile"),
        exportPath("/api/finish"),
        exportPath("/api/reveal"),
        exportPath("/api/vcancel"),
        fence("/api/modes"),
        fence("/api/packs"),
        fence("/api/show"),
        fence("/api/telemetry"),
        fence("/api/native"),
        fence("/api/audio"),
        fence("/api/output"),
    };
    return table;
}

bool EngineRouter::Route::matchesPath(std::string_view candidate) const
{
    if (candidate == path) {
        return true;
    }
    // The rest must begin with a slash, so that "/api/modes" covers "/api/modes/x" but not
    // "/api/modesx".
    return match == Match::subtree && candidate.starts_with(path) && candidate.substr(path.size()).starts_with('/');
}

bool EngineRouter::Route::matchesMethod(std::string_view method) const
{
    return methods.empty() || std::find(methods.begin(), methods.end(), method) != methods.end();
}

bool EngineRouter::isLoopbackOnly(std::string_view path)
{
    // Method and service are ignored on purpose of the result: a path is closed to other machines
    // if any row that covers it is loopback-only, even when that row could not run for this
    // request.
    const auto& table = routes();
    return std::any_of(table.begin(), table.end(),
                       [&](const Route& row) { return row.loopbackOnly && row.matchesPath(path); });
}

bool EngineRouter::isAllowed(std::string_view path, std::string_view remote)
{
    return !isLoopbackOnly(path) || HelperSecurity::isLoopbackAddress(remote);
}

// ---- Entry points ----

EngineRouter::EngineRouter(AppConfig config, std::filesystem::path webRoot,
                           std::shared_ptr<ExportService> exportService, std::function<std::uint16_t()> appPort)
    : config(std::move(config)), webRoot(std::move(webRoot)), exportService(std::move(exportService)),
      appPort_(std::move(appPort)), webFolder_(this->webRoot)
{
}

bool EngineRouter::has(Needs needs) const
{
    // There is no default case, so a compiler can warn when a new Needs value is left out here.
    // The return after the switch only serves values outside the enumeration.
    switch (needs) {
    case Needs::nothing: return true;
    case Needs::modes: return modes != nullptr;
    case Needs::packs: return packs != nullptr;
    case Needs::showState: return showState != nullptr;
    case Needs::systemAudio: return systemAudio != nullptr;
    case Needs::nowPlaying: return nowPlaying != nullptr;
    case Needs::videoOutput: return videoOutput != nullptr;
    case Needs::debugHook: return debugHook != nullptr;
    }
    return false;
}

std::optional<HTTPResponse> EngineRouter::admit(const HTTPRequest& head, const std::string& remote)
{
    // Nothing means the request may go on; otherwise the result is the finished 403. handle() and
    // openStream() do not repeat this check, so it has to come before them. The logged path is cut
    // to 80 characters because the client chooses its length.
    const std::string path = head.path();
    const bool isAPI = path.starts_with("/api/");
    auto verdict = OriginPolicy::checkHTTP(head.headers, appPort_(), isAPI);
    if (verdict.isAllowed()) {
        return std::nullopt;
    }
    AppLog::log("http: rejected " + head.method + " " + UTF8::firstCharacters(path, 80) + " from " + remote + " (" +
                *verdict.rejectReason + ")");
    return HTTPResponse::text("Forbidden", 403);
}

void EngineRouter::handle(const HTTPRequest& request, const std::string& remote, Done done)
{
    const std::string path = request.path();
    if (!path.starts_with("/api/")) {
        done(serveStatic(request, path));
        return;
    }
    // Checked before the table is walked, so a caller on another machine gets the same 403 whether
    // or not the service behind a loopback-only path is present.
    if (!isAllowed(path, remote)) {
        done(HTTPResponse::text(localhostOnly, 403));
        return;
    }
    if (request.method == "HEAD") {
        // Wrapping done, rather than trimming a returned reply, also covers rows that answer later
        // from another queue. Static files do not pass here; serveStatic() handles HEAD itself.
        Done withoutBody = [done](EngineReply reply) { done(headOf(std::move(reply))); };
        route(Call{request, path, remote, withoutBody});
        return;
    }
    route(Call{request, path, remote, done});
}

void EngineRouter::route(const Call& call)
{
    // A row with the wrong method is passed over like one with the wrong path, so the result is
    // 404 and not 405. GET on "/api/packs/download", for example, skips the POST row and ends at
    // the "/api/packs" fence.
    for (const auto& row : routes()) {
        // Event streams are opened by the connection (openStream); here their rows fall through.
        if (!row.opensStream() && row.matchesMethod(call.request.method) && row.matchesPath(call.path) &&
            has(row.needs)) {
            row.handler(*this, call);
            return;
        }
    }
    call.done(notFound());
}

std::optional<EngineRouter::EventStream> EngineRouter::openStream(const HTTPRequest& request, const std::string& remote,
                                                                  EventSink sink)
{
    const std::string path = request.path();
    // A refused caller, a path that is no stream and a missing service all give nothing, so the
    // caller cannot tell them apart from the result.
    if (!isAllowed(path, remote)) {
        return std::nullopt;
    }
    for (const auto& row : routes()) {
        if (!row.opensStream() || !row.matchesMethod(request.method) || !row.matchesPath(path) || !has(row.needs)) {
            continue;
        }
        if (row.needs == Needs::packs) {
            // The sink can be moved inside the loop because both branches return, so it is used at
            // most once. The returned function ends the subscription; it holds its own copy of the
            // service pointer and does not need the router.
            auto id = packs->subscribe(std::move(sink));
            return EventStream{"packs", [service = packs, id] { service->unsubscribe(id); }};
        }
        // Reached for the modes stream only because the table has just two stream rows. A third
        // one needs its own branch above, or it would subscribe to modes.
        auto id = modes->subscribe(std::move(sink));
        return EventStream{"modes", [service = modes, id] { service->unsubscribe(id); }};
    }
    return std::nullopt;
}

// ---- Row handlers ----

void EngineRouter::modesStatus(EngineRouter& router, const Call& call)
{
    // The row accepts every method so that a wrong one is answered with 405 here; a row bound to
    // methods would end in 404.
    const std::string& m = call.request.method;
    if (isRead(m)) {
        return call.done(HTTPResponse::json(router.modes->statusJSON()));
    }
    if (!isWrite(m)) {
        return call.done(wrongMethod());
    }
    auto body = JSON::parseObject(call.request.body);
    if (!body) {
        return call.done(badJSON());
    }
    router.modes->setStatus(std::move(*body));
    call.done(ok());
}

void EngineRouter::lentFile(EngineRouter& router, const Call& call)
{
    // A path without the prefix and a name for which take() returns nothing get the same 404.
    auto file = call.path.starts_with(LentFiles::pathPrefix)
                    ? router.lentFiles.take(call.path.substr(LentFiles::pathPrefix.size()), LentFiles::Clock::now())
                    : nullptr;
    if (!file) {
        return call.done(fileNotFound());
    }
    // The body stays empty because the bytes are streamed from the file after the head, so the
    // length has to be stated here. It is read before the file is moved into the reply.
    HTTPResponse reply(200,
                       {{"Content-Type", "application/octet-stream"},
                        {"Cache-Control", "no-store"},
                        {"Content-Length", std::to_string(file->length)}},
                       {});
    call.done(EngineReply(std::move(reply), std::move(file)));
}

void EngineRouter::packAction(EngineRouter& router, const Call& call)
{
    auto body = JSON::parseObject(call.request.body);
    auto id = body ? textField(*body, "id") : std::nullopt;
    // An unreadable body, a missing "id" and an "id" that is not text are all answered with the
    // same 400.
    if (!id) {
        return call.done(badJSON());
    }
    auto& packs = *router.packs;
    if (call.path == "/api/packs/download") {
        return call.done(packReply(packs.startDownload(*id, textField(*body, "baseUrl"))));
    }
    // Three rows share this handler, and removal is what remains when the path is neither download
    // nor pause. Another row pointed here without its own test would remove the pack.
    call.done(packReply(call.path == "/api/packs/pause" ? packs.pauseDownload(*id) : packs.removePack(*id)));
}

void EngineRouter::packsConfig(EngineRouter& router, const Call& call)
{
    auto body = JSON::parseObject(call.request.body);
    auto url = body ? textField(*body, "baseUrl") : std::nullopt;
    if (!url) {
        return call.done(badJSON());
    }
    auto result = router.packs->setBaseURL(*url);
    // The address in the reply is the one in the service's result, not the text the page sent.
    Json reply{
        {"ok", result.ok}, {"baseUrl", result.baseURL}, {"error", result.error ? Json(*result.error) : Json(nullptr)}};
    call.done(HTTPResponse::json(reply, result.ok ? 200 : 400));
}

void EngineRouter::showStateRow(EngineRouter& router, const Call& call)
{
    const std::string& m = call.request.method;
    if (isRead(m)) {
        return call.done(router.showStateRead());
    }
    if (!isWrite(m)) {
        return call.done(wrongMethod());
    }
    // Parsing only has to yield an object; showStateWrite() checks the fields and gives the same
    // 400 when "mode" is missing.
    auto body = JSON::parseObject(call.request.body);
    call.done(body ? router.showStateWrite(*body) : badJSON());
}

// The hook takes the paths below "/api/native/" only; the bare folder is not one of them.
void EngineRouter::debugRow(EngineRouter& router, const Call& call)
{
    if (call.path == "/api/native") {
        return call.done(notFound());
    }
    // Everything the hook needs is copied, as the block can run after the request is gone. The
    // hook itself is known to be set, because route() skips this row while it is null.
    MainQueue::async(
        [hook = router.debugHook, path = call.path, query = call.request.query(), body = call.request.body,
         done = call.done] { hook(path, query, body, [done](HTTPResponse reply) { done(std::move(reply)); }); });
}

// A caller on this machine is given the pairing token: its answer waits until the vault has read it,
// while every other request goes on.
void EngineRouter::lanIPWhenPaired(const std::string& remote, const Done& done)
{
    auto vault = pairingVault;
    // Only a loopback caller with an unread vault has to wait. Others are never shown the token,
    // so for them the vault's state does not matter.
    if (!HelperSecurity::isLoopbackAddress(remote) || !vault || vault->loaded()) {
        done(lanIP(remote));
        return;
    }
    // The callback uses this, so the router has to live until the vault has loaded.
    vault->whenLoaded([this, remote, done] { done(lanIP(remote)); });
}

EngineReply EngineRouter::lanIP(const std::string& remote)
{
    // The router does not keep the watcher alive. Once it is gone, the network is probed directly,
    // so the reply has the same fields either way.
    auto watcher = networkWatcher.lock();
    NetworkSnapshot network = watcher ? watcher->refreshNow(true) : NetworkPathWatcher::probe(true);
    Json reply{{"ip", network.ip},
               {"port", appPort_()},
               {"relayPort", config.relayPort},
               {"relayTLSPort", config.relayTLSPort},
               {"interfaceName", network.interfaceName},
               {"ssid", network.ssid ? Json(*network.ssid) : Json(nullptr)},
               {"isHotspot", network.isHotspot},
               {"networkLabel", network.networkLabel}};
    // Only callers on this machine see the pairing token.
    if (HelperSecurity::isLoopbackAddress(remote) && pairingVault) {
        auto token = pairingVault->token();
        reply["token"] = token;
        reply["pairingURL"] = RemotePairingPayload::pairingURL(network.ip, appPort_(), config.relayPort, token,
                                                               config.relayTLSPort, pairingVault->macId());
    }
    return HTTPResponse::json(reply);
}

EngineReply EngineRouter::showStateRead()
{
    auto snapshot = showState->load();
    auto bytes = snapshot ? snapshot->jsonData() : std::nullopt;
    // No stored state and a state that cannot be turned into JSON both answer 200 with "empty", so
    // the page has one case to handle.
    if (!bytes) {
        return HTTPResponse::json(Json{{"empty", true}});
    }
    return HTTPResponse(200, {{"Content-Type", "application/json"}}, std::move(*bytes));
}

EngineReply EngineRouter::showStateWrite(const Json& body)
{
    // The only required field. The other text and number fields stay empty when absent, and absent
    // flags count as false.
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
    if (const Json* dynamics = JSON::member(body, "dynamics"); dynamics && dynamics->is_object()) {
        for (const auto& [key, value] : dynamics->items()) {
            snapshot.dynamics.emplace(key, JSONValue::fromAny(value));
        }
    }
    snapshot.outputOpen = flagField(body, "outputOpen");
    snapshot.outputScreen = intField(body, "outputScreen");
    snapshot.outputFullscreen = flagField(body, "outputFullscreen");
    // This waits for the main queue, because the answer goes into the snapshot stored below. All
    // three output values the page sent are then replaced, not merged. Without the hook, the
    // page's own values stand.
    if (resolveOutputState) {
        // The stored output state is always the shell's own view of its output window.
        auto output = MainQueue::sync(resolveOutputState);
        snapshot.outputOpen = output.open;
        snapshot.outputScreen = output.screen;
        snapshot.outputFullscreen = output.fullscreen;
    }
    // Set on each write whatever the page sends, so a state stored here never claims a clean exit.
    snapshot.cleanExit = false;
    snapshot.updatedAt = ShowStatePersistence::now();
    showState->update(snapshot, flagField(body, "immediate"));

    // The hooks run after the update has been handed to the store, and the reply does not wait for
    // them. The two flags are read from the body now, because the block cannot rely on it later;
    // they go to the live hook only and are not part of the snapshot.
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

void EngineRouter::startAudioCapture(const Json& body, const Done& done)
{
    // Anything but the exact text "app", a missing "mode" included, selects system capture.
    auto mode = textField(body, "mode") == "app" ? AudioCaptureModeKind::app : AudioCaptureModeKind::system;
    std::optional<std::int32_t> pid;
    if (JSON::member(body, "pid")) {
        auto value = intField(body, "pid");
        // A pid that does not fit a process id is refused, never passed on truncated.
        if (value &&
            (*value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max())) {
            // A pid of 3000000000 is above 2147483647 and ends here; cut to 32 bits it would have
            // become -1294967296.
            return done(badJSON());
        }
        if (value) {
            pid = static_cast<std::int32_t>(*value);
        }
    }
    std::optional<AudioCaptureBackend> backend;
    // An unknown name leaves the backend unset, exactly as if the field were absent.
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
        // 400 is the default for a failure. Only a Boolean true in "ok" gives 200, so a number 1
        // would not do, and the two permission codes give 403. A result without a code stays at
        // 400.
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

EngineReply EngineRouter::startVideoOutput(const Json& body)
{
    // Missing fields fall back to 60 frames per second and the name "TAZU", and a missing sender
    // flag counts as off. The HTTP status is taken from the service's result.
    auto result = videoOutput->start(
        flagField(body, "syphon"), flagField(body, "ndi"), VideoOutputResolution::parse(textField(body, "resolution")),
        intField(body, "fps").value_or(60), textField(body, "sourceName").value_or("TAZU"));
    return HTTPResponse::json(result.body, result.status);
}

void EngineRouter::reportScriptError(const Json& body)
{
    ScriptErrorReport report;
    report.message = textField(body, "message").value_or("Unknown JS error");
    report.source = textField(body, "source");
    report.line = intField(body, "line");
    report.col = intField(body, "col");
    report.stack = textField(body, "stack");
    report.kind = textField(body, "kind");
    // Consent is looked up when the block runs, not when the report arrives. Without it the report
    // is dropped, and the page still gets its ok.
    MainQueue::async([report] {
        auto sentry = SentryServiceAPI::shared();
        if (sentry && sentry->isOptedIn()) {
            sentry->captureScriptError(report);
        }
    });
}

std::optional<std::pair<std::int64_t, std::int64_t>> EngineRouter::parseRange(std::string_view value, std::int64_t size)
{
    constexpr std::string_view prefix = "bytes=";
    // The result is a start and an exclusive end; nothing tells serveStatic() to send the whole
    // file with 200. For 1000 bytes, "bytes=0-99" gives 0 and 100, while "bytes=900-" and
    // "bytes=-100" both give 900 and 1000. An empty file has no byte to name, so it has no range.
    if (size <= 0 || !value.starts_with(prefix)) {
        return std::nullopt;
    }
    std::string_view rest = value.substr(prefix.size());
    std::string_view piece;
    // Takes the first non-empty item and ignores the rest: "bytes=,0-9,20-29" yields "0-9". The
    // bound includes rest.size() so that a trailing comma leads to one last empty item, which ends
    // the loop. If all are empty, piece stays empty and the missing dash below gives nothing.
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
        // An end past the file is clipped, so "900-5000" on 1000 bytes stops at 999. Without a
        // readable end the range runs to the last byte.
        last = to ? std::min(size - 1, *to) : size - 1;
    } else {
        auto n = decimal(second);
        if (!n || *n < 1) {
            return std::nullopt;
        }
        // A suffix longer than the file means all of it: the last 5000 of 1000 bytes would start
        // at -4000 and is raised to 0.
        start = std::max<std::int64_t>(0, size - *n);
        last = size - 1;
    }
    // Catches a reversed pair such as "5-2".
    if (last < start) {
        return std::nullopt;
    }
    // last is inclusive up to here, and the final 1 makes the end exclusive. For "bytes=0-" on
    // 20000000 bytes the end is min(8388607, 19999999) + 1 = 8388608, and the client asks for the
    // rest from there.
    return std::make_pair(start, std::min(start + maxRangeReply - 1, last) + 1);
}

EngineReply EngineRouter::serveStatic(const HTTPRequest& request, const std::string& path)
{
    const bool get = request.method == "GET";
    if (!get && request.method != "HEAD") {
        return wrongMethod();
    }
    std::optional<std::filesystem::path> packFile;
    if (path.starts_with("/packs/") && packs) {
        packFile = packs->resolvePackFile(path);
    }
    // A "/packs/" path that the service does not resolve is still looked up in the web folder
    // before it becomes a 404.
    ServedFile file = packFile ? ServedFolder::openFile(*packFile) : webFolder_.open(path);
    if (file.status() == ServedFile::Status::notFound) {
        return fileNotFound();
    }
    if (file.status() == ServedFile::Status::ioError) {
        return HTTPResponse::text("io", 500);
    }
    const std::int64_t size = file.size();
    HTTPResponse reply(200, {{"Content-Type", MIME::type(file.name())}, {"Accept-Ranges", "bytes"}}, {});
    std::int64_t start = 0;
    std::int64_t length = size;
    auto rangeHeader = request.headers.find("range");
    auto range = rangeHeader != request.headers.end() ? parseRange(rangeHeader->second, size) : std::nullopt;
    if (range) {
        start = range->first;
        length = range->second - range->first;
        reply.status = 206;
        // Content-Range names the last byte itself, hence the 1 taken off the exclusive end: 900
        // and 1000 of a 1000-byte file become "bytes 900-999/1000" with a length of 100.
        reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                        std::to_string(range->second - 1) + "/" + std::to_string(size));
    }
    reply.headers.emplace_back("Content-Length", std::to_string(length));
    // Placed after the range handling so that HEAD reports the same status and headers as the
    // matching GET.
    if (!get) {
        return reply; // HEAD never reads the file
    }
    if (length > readWholeLimit) {
        // Streamed after the head.
        return EngineReply(std::move(reply), std::make_shared<FileBody>(file.release(), start, length));
    }
    auto bytes = file.read(start, length);
    // Reading before the reply is handed over means a failure can still become a 500; the head
    // prepared above is then discarded.
    if (!bytes) {
        return HTTPResponse::text("io", 500);
    }
    reply.body = std::move(*bytes);
    return reply;
}

} // namespace tazu
