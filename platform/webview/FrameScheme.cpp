/*
 * Turns requests of a custom URI scheme, and frame posts handed over by FrameRingHost, into tasks
 * for one handler, and carries each reply back to the page that asked. Both kinds go through
 * track(), which gives them an id and keeps them in one map until respond() takes them out or
 * their view is destroyed. Bytes of a body arrive only with posts; a scheme request is passed on
 * without opening its body. The script from pageScript() steers the page's own fetch and
 * XMLHttpRequest calls onto these two roads. Until registerHandler() has stored its hooks no
 * origin counts as trusted, so it comes first.
 */
#include "platform/webview/FrameScheme.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <initializer_list>
#include <map>
#include <string_view>
#include <utility>

#include <webkit/webkit.h>

#include "platform/webextension/FrameRingMessages.hpp"
#include "platform/webextension/SchemePass.hpp"
#include "platform/webview/FrameRingHost.hpp"
#include "tazu/kit/text/URL.hpp"

namespace tazu::FrameScheme {
namespace {

// Each hook may be empty: without isTrustedOrigin every request is refused and no page is trusted,
// without handle every task gets a 404, and without stopped the tasks of a vanished view are
// dropped silently.
struct Hooks {
    std::function<bool(const std::string&)> isTrustedOrigin;
    TaskHandler handle;
    TaskStopped stopped;
};

// A task from its request until its answer: a scheme request, or a post through the ring.
struct Waiting {
    WebKitURISchemeRequest* request = nullptr; // one reference held; null for a ring post
    GObject* view = nullptr;                   // watched weakly; null once it has gone
    // Empty for a scheme request. respond() tells the two kinds apart by this member, so a post
    // has to bring a callable one.
    PostedAnswer answer;                       // a ring post's way back to its page
};

// The last three overlap. A post through a slot adds to extension alone, one sent in a message
// adds to message and extension, and one sent in a message because the ring was full adds to all
// three.
struct Counters {
    std::atomic<std::uint64_t> scheme{0}, extension{0}, message{0}, ringFull{0};
};

// Kept apart from State because these are atomics and the local static is initialised
// thread-safely, so reading them is not tied to the main thread as state() is.
Counters& counters()
{
    static Counters c;
    return c;
}

struct State {
    Hooks hooks;
    // Incremented before use, so the first task gets 1 and 0 can stand for a task that is not
    // tracked yet, as in deliverPosted().
    std::uint64_t lastId = 0;
    std::map<std::uint64_t, Waiting> waiting;
    // A view has an entry exactly as long as one weak reference on it is held here, however many
    // of its tasks wait.
    std::map<GObject*, std::size_t> watchedViews; // view -> tasks waiting for it
};

State& state()
{
    static State s; // the scheme is registered once per process; main thread only
    return s;
}

// scheme://host[:port] of a page address.
std::string originOf(const std::string& uri)
{
    auto parts = URL::split(uri);
    if (!parts || !parts->host) {
        return "";
    }
    std::string host(*parts->host);
    std::string origin = std::string(parts->scheme) + "://" + (parts->bracketedHost ? "[" + host + "]" : host);
    if (parts->port) {
        origin += ":" + std::string(*parts->port);
    }
    return origin;
}

// The Origin header only: WebKit sends none on no-cors loads (images, scripts, frames, no-cors
// fetches), which any page inside the engine's could start. The engine pages' own requests are
// cross-origin fetches and always carry one.
std::string requestOrigin(WebKitURISchemeRequest* request)
{
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    // A missing header becomes the empty string and is put to isTrustedOrigin like any other
    // origin, so the hook has to reject "" for such loads to be refused.
    return origin != nullptr ? origin : "";
}

// Ends the request with an error instead of a response, so the page sees a failed load. It is
// called before track(), so there is no entry or extra reference to undo.
void refuse(WebKitURISchemeRequest* request)
{
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "Forbidden");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// Declared ahead because unwatch() must name the same function and data that track() gave to
// g_object_weak_ref: GLib finds the weak reference to remove by that pair.
void onViewGone(gpointer, GObject* view);

// Undoes one track() for the view. With two tasks waiting the count is 2: the first answer leaves
// 1 and changes nothing else, the second reaches 0 and drops both the entry and the weak
// reference.
void unwatch(GObject* view)
{
    auto& s = state();
    auto it = s.watchedViews.find(view);
    if (it != s.watchedViews.end() && --it->second == 0) {
        s.watchedViews.erase(it);
        g_object_weak_unref(view, onViewGone, nullptr);
    }
}

// The page's view went away: its waiting tasks are stopped and never answered.
void onViewGone(gpointer, GObject* view)
{
    auto& s = state();
    // GLib has already used up the weak reference when it calls this, so the entry is just erased,
    // without g_object_weak_unref. The pointer serves only as a key from here on.
    s.watchedViews.erase(view);
    std::vector<std::uint64_t> stopped;
    for (auto it = s.waiting.begin(); it != s.waiting.end();) {
        if (it->second.view == view) {
            // Releases the reference track() took. A ring post has no request; its answer is
            // destroyed with the entry, uncalled.
            if (it->second.request != nullptr) {
                g_object_unref(it->second.request);
            }
            stopped.push_back(it->first);
            it = s.waiting.erase(it);
        } else {
            ++it;
        }
    }
    // The hooks run only after the loop, because one may call back into respond() or start another
    // task and so change the map being walked. By now the ids are gone from it, and respond()
    // returns false for them.
    for (auto id : stopped) {
        if (s.hooks.stopped) {
            s.hooks.stopped(id);
        }
    }
}

// Files the task under a new id and watches its view. This has to happen before the task reaches
// the handler, which may answer within the same call.
std::uint64_t track(Waiting waiting)
{
    auto& s = state();
    auto id = ++s.lastId;
    // Indexing creates a count of 0 for a new view, and the old value is what is compared, so only
    // the first waiting task adds the weak reference. A task without a view is kept but not
    // watched.
    if (waiting.view != nullptr && s.watchedViews[waiting.view]++ == 0) {
        g_object_weak_ref(waiting.view, onViewGone, nullptr);
    }
    s.waiting[id] = std::move(waiting);
    return id;
}

// Takes a reference of its own, because the answer may come long after WebKit's callback has
// returned. respond() or onViewGone() releases it.
std::uint64_t track(WebKitURISchemeRequest* request)
{
    auto* view = reinterpret_cast<GObject*>(webkit_uri_scheme_request_get_web_view(request));
    return track({WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), view, {}});
}

FrameSchemeTask describeAddress(std::uint64_t id, std::string uri, std::string method, std::string origin)
{
    FrameSchemeTask task;
    task.id = id;
    task.uri = std::move(uri);
    task.method = std::move(method);
    task.origin = std::move(origin);
    // Reads task.uri because uri was moved from above. An address that cannot be split leaves
    // host, path and query empty, and the task still goes on.
    if (auto parts = URL::split(task.uri)) {
        task.host = parts->decodedHost().value_or("");
        // Only the host is lowercased, since host names ignore case; path and query keep theirs.
        // The lambda takes unsigned char because std::tolower is undefined for negative values.
        std::transform(task.host.begin(), task.host.end(), task.host.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        task.path = std::string(parts->path);
        task.query = std::string(parts->query.value_or(""));
    }
    return task;
}

FrameSchemeTask describe(std::uint64_t id, WebKitURISchemeRequest* request, const std::string& origin)
{
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    return describeAddress(id, webkit_uri_scheme_request_get_uri(request), method != nullptr ? method : "GET", origin);
}

// Expects a tracked task: both the handler and the fallback answer through respond(), which knows
// a task only by its id.
void handOver(const FrameSchemeTask& task)
{
    auto& s = state();
    if (s.hooks.handle) {
        s.hooks.handle(task);
    } else {
        // The wildcard header lets the cross-origin page read the 404; without it the fetch would
        // fail as a CORS error.
        respond(task.id, {404, {{"Access-Control-Allow-Origin", "*"}}, ""});
    }
}

void onRequest(WebKitURISchemeRequest* request, gpointer)
{
    auto& hooks = state().hooks;
    auto origin = requestOrigin(request);
    // The origin is checked before track(), so a refused request never becomes a task and the
    // handler does not hear of it.
    if (!hooks.isTrustedOrigin || !hooks.isTrustedOrigin(origin)) {
        refuse(request);
        return;
    }
    auto task = describe(track(request), request, origin);
    // A request's body is never opened here: WebKit cannot resolve a body that refers to a blob in
    // this process (it ends the program), and nothing tells such a body apart before it is opened.
    // Frames reach this program only through the web-process extension, which takes nothing but
    // bytes; a frame post over the scheme is refused unread.
    if (task.method == "POST" && FrameSchemeAddress::carriesFrame(task.uri)) {
        // The task is still handed over, with this reason in place of a body, so the handler
        // chooses what the page is told.
        task.bodyRefused = RefusedBody::overTheScheme;
        counters().scheme.fetch_add(1, std::memory_order_relaxed);
        FrameRingHost::noteSchemeFramePost();
    }
    handOver(task);
}

// The page script's text with each placeholder replaced by the name it stands for.
std::string withNames(std::string script, std::initializer_list<std::pair<std::string_view, std::string_view>> names)
{
    for (const auto& [placeholder, name] : names) {
        // The search resumes behind the inserted name, so a name containing its own placeholder
        // cannot loop for ever. With "@X@" standing for "yz", "a@X@b" matches at 1, becomes "ayzb"
        // and is searched on from 3. Later pairs do scan names inserted by earlier ones.
        for (auto at = script.find(placeholder); at != std::string::npos;
             at = script.find(placeholder, at + name.size())) {
            script.replace(at, placeholder.size(), name);
        }
    }
    return script;
}

} // namespace

void registerHandler(std::function<bool(const std::string& origin)> isTrustedOrigin, TaskHandler handler,
                     TaskStopped onTaskStopped)
{
    // The scheme is registered with the context once per process; a later call only replaces the
    // hooks, which onRequest() looks up afresh for each request.
    static bool registered = false;
    state().hooks = {std::move(isTrustedOrigin), std::move(handler), std::move(onTaskStopped)};
    if (registered) {
        return;
    }
    registered = true;
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, scheme, onRequest, nullptr, nullptr);
    // The engine pages fetch this scheme from another origin, which WebKit allows only for schemes
    // registered as CORS-enabled.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(context),
                                                                scheme);
}

// Answers a task once. False means the id is not waiting: it was answered before, was stopped with
// its view, or never existed.
bool respond(std::uint64_t taskId, FrameSchemeReply reply)
{
    auto& s = state();
    auto it = s.waiting.find(taskId);
    if (it == s.waiting.end()) {
        return false;
    }
    // The entry leaves the map before anything is sent, so a second answer for the same id, even
    // one made during this call, finds nothing.
    auto waiting = std::move(it->second);
    s.waiting.erase(it);
    if (waiting.view != nullptr) {
        unwatch(waiting.view);
    }
    if (waiting.answer) {
        waiting.answer(std::move(reply));
        return true;
    }

    // The body moves to a heap string that the GBytes points into, so it is not copied. From there
    // each object holds its own reference to the one before (bytes, stream, response), which is
    // why each can be released here right after it is passed on.
    auto body = std::make_unique<std::string>(std::move(reply.body));
    auto length = static_cast<gint64>(body->size());
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, body.get());
    body.release(); // owned by the bytes now
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(reply.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : reply.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
        // WebKit keeps the content type as a property of the response besides the header list, so
        // it is set in both. The comparison ignores case because header names do.
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
            webkit_uri_scheme_response_set_content_type(response, value.c_str());
        }
    }
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(waiting.request, response);
    g_object_unref(response);
    // Gives back the reference taken in track().
    g_object_unref(waiting.request);
    return true;
}

std::size_t waitingTaskCount()
{
    return state().waiting.size();
}

// Judges the view by the address it shows at this moment, so the result should be used at once and
// not kept across a navigation. The origin found here becomes the origin of the task in
// deliverPosted().
std::optional<TrustedPage> trustedPage(WebKitWebView* view)
{
    const char* uri = webkit_web_view_get_uri(view);
    const auto& trusted = state().hooks.isTrustedOrigin;
    if (uri == nullptr || !trusted) {
        return std::nullopt;
    }
    auto origin = originOf(uri);
    if (!trusted(origin)) {
        return std::nullopt;
    }
    return TrustedPage(view, std::move(origin));
}

// Returns false only when read() yields nothing: then no task exists, nothing is counted and the
// answer is destroyed uncalled. A body over the limit still makes a task and returns true.
bool deliverPosted(const TrustedPage& page, std::string uri, PostedRoad road, std::uint64_t bodySize,
                   const PostedBody& read, PostedAnswer answer)
{
    // Described first, under the placeholder id 0, because the body limit depends on the address.
    auto task = describeAddress(0, std::move(uri), "POST", page.origin());
    // The scheme's own rule: a body longer than its frame allows is refused, never read.
    if (bodySize > frameSchemeBodyLimit(task, FrameRingMessages::bodyCeiling)) {
        task.bodyRefused = RefusedBody::tooLong;
    } else if (!(task.body = read())) {
        return false;
    }
    // Tracked only once the body is in hand, so a failed read leaves nothing waiting, and before
    // handOver(), which needs the id.
    task.id = track({nullptr, G_OBJECT(page.view()), std::move(answer)});
    auto& c = counters();
    if (road != PostedRoad::slot) {
        c.message.fetch_add(1, std::memory_order_relaxed);
    }
    if (road == PostedRoad::messageRingFull) {
        c.ringFull.fetch_add(1, std::memory_order_relaxed);
    }
    c.extension.fetch_add(1, std::memory_order_relaxed);
    handOver(task);
    return true;
}

// The script must run before the page's own: it captures the built-in functions it relies on,
// takes the two extension functions and deletes them from window. Run later, it could pick up
// replacements made by the page.
std::string pageScript()
{
    // A POST that carries a frame goes to sendFrame(), whose promise settles when the extension
    // calls done. If the extension does not take it, it goes over the scheme without a body and
    // onRequest() marks it refused. Other scheme requests lose their body and gain a pass ahead of
    // any fragment: "?a=1#f" becomes "?a=1&", the item, "=", the pass, then "#f". For
    // XMLHttpRequest, open() notes in a WeakSet whether the address is of the scheme, and send()
    // then drops its arguments; reopening for another address clears the note.
    return withNames(R"JS((function () {
const issuePass = window["@PASS@"], post = window["@POST@"];
for (const name of ["@PASS@", "@POST@"]) { try { delete window[name]; } catch (error) {} }
// Taken before any script of the page runs: a page that replaces them later changes nothing here.
const apply = Reflect.apply, isView = ArrayBuffer.isView, kindOf = Object.prototype.toString;
const then = Promise.prototype.then, blobBytes = Blob.prototype.arrayBuffer;
const requestBytes = Request.prototype.arrayBuffer, PageRequest = Request, PagePromise = Promise;
const PageResponse = Response, PageHeaders = Headers, Bytes = Uint8Array, PageStream = ReadableStream;
const pageFetch = window.fetch, pageOpen = XMLHttpRequest.prototype.open, pageSend = XMLHttpRequest.prototype.send;
const schemeRequests = new WeakSet(), remember = WeakSet.prototype.add, forget = WeakSet.prototype.delete;
const remembered = WeakSet.prototype.has;
const ours = url => /^@SCHEME@:/i.test(String(url));
// Output frames (any host but the recorder's) and the recorder's frames and audio.
function carriesFrame(url) {
  const parts = /^@SCHEME@:\/\/([^\/?#]*)([^?#]*)/i.exec(url);
  if (!parts || parts[1] === "" || parts[1].includes("%")) return false;
  return parts[1].toLowerCase() !== "@RECORDER@" || parts[2] === "/frame" || parts[2] === "/audio";
}
// A request leaves the web process only with a pass as its query's last item.
const withPass = url => {
  const text = String(url);
  if (typeof issuePass !== "function") return text;
  const hash = text.indexOf("#");
  const base = hash < 0 ? text : text.slice(0, hash);
  return base + (base.includes("?") ? "&" : "?") + "@ITEM@=" + issuePass() + (hash < 0 ? "" : text.slice(hash));
};
// The scheme never opens a body, so none leaves the page for it: a request of the scheme keeps the
// settings of its init but the body, copied into an object without a prototype (so no page script
// can slip a body in through one).
const settings = ["method", "headers", "signal", "mode", "credentials", "cache", "redirect", "referrer",
                  "referrerPolicy", "integrity", "keepalive", "priority"];
function bare(init) {
  const kept = {__proto__: null};
  if (init === undefined || init === null) return kept;
  for (let i = 0; i < settings.length; i++) {
    const value = init[settings[i]];
    if (value !== undefined) kept[settings[i]] = value;
  }
  return kept;
}
// The answer of the service that took the frame: status, header pairs laid flat, body bytes.
// Without one the post failed, as a scheme request nobody answers does.
function responseOf(reply) {
  if (!reply) throw new TypeError("Load failed");
  const headers = new PageHeaders();
  for (let i = 0; i + 1 < reply.headers.length; i += 2) headers.append(reply.headers[i], reply.headers[i + 1]);
  return new PageResponse(reply.body.byteLength > 0 ? reply.body : null, {status: reply.status, headers});
}
// A frame body as bytes, whichever document made it: a view as the bytes it spans, an array buffer
// as it is, no body as none; nothing for any other body.
function bytesOf(body) {
  if (body === undefined || body === null) return new Bytes(0);
  if (isView(body)) return new Bytes(body.buffer, body.byteOffset, body.byteLength);
  return apply(kindOf, body, []) === "[object ArrayBuffer]" ? body : undefined;
}
const isBlob = body => ["[object Blob]", "[object File]"].includes(apply(kindOf, body, []));
// Frames leave through the extension, which takes nothing but bytes. One it does not take (there is
// no extension, the body was no bytes after all, or more than any frame) goes over the scheme
// without its body, and is refused there.
function sendFrame(self, url, bytes) {
  if (typeof post === "function") {
    let answer = null;
    const answered = new PagePromise(resolve => { answer = resolve; });
    const done = (status, headers, body) => answer(status === undefined ? null : {status, headers, body});
    if (post(url, bytes, done)) return apply(then, answered, [responseOf]);
  }
  return apply(pageFetch, self, [withPass(url), {__proto__: null, method: "POST"}]);
}
const sendFrameTo = (self, url) => bytes => sendFrame(self, url, bytes);
function fetchRequest(self, input, init) {
  let request;
  try { request = new PageRequest(input, init); } catch (error) { return PagePromise.reject(error); }
  const url = request.url;
  if (request.method === "POST" && carriesFrame(url)) return apply(then, apply(requestBytes, request, []), [sendFrameTo(self, url)]);
  return apply(pageFetch, self, [withPass(url), {__proto__: null, method: request.method, signal: request.signal}]);
}
window.fetch = function (input, init) {
  if (input instanceof PageRequest) return ours(input.url) ? fetchRequest(this, input, init) : apply(pageFetch, this, arguments);
  if (!ours(input)) return apply(pageFetch, this, arguments);
  const url = String(input);
  const body = init ? init.body : undefined;
  const method = init && init.method !== undefined ? String(init.method).toUpperCase() : "GET";
  if (method === "POST" && carriesFrame(url)) {
    const bytes = bytesOf(body);
    if (bytes !== undefined) return sendFrame(this, url, bytes);
    if (isBlob(body)) return apply(then, apply(blobBytes, body, []), [sendFrameTo(this, url)]);
  }
  if (body instanceof PageStream) return apply(pageFetch, this, arguments); // no pass: it never leaves
  return apply(pageFetch, this, [withPass(url), bare(init)]);
};
XMLHttpRequest.prototype.open = function (method, url) {
  const args = [...arguments];
  const scheme = ours(url);
  if (scheme) args[1] = withPass(url);
  apply(scheme ? remember : forget, schemeRequests, [this]);
  return apply(pageOpen, this, args);
};
XMLHttpRequest.prototype.send = function () {
  return apply(pageSend, this, apply(remembered, schemeRequests, [this]) ? [] : arguments);
};
})();)JS",
                     {{"@PASS@", SchemePass::pageFunction},
                      {"@POST@", FrameRingMessages::pageFunction},
                      {"@SCHEME@", FrameSchemeAddress::scheme},
                      {"@RECORDER@", FrameSchemeAddress::recorderHost},
                      {"@ITEM@", SchemePass::queryItem}});
}

// The four loads are separate, so a reading from another thread may fall in the middle of a post,
// with message already raised and extension not yet. The values follow the member order of
// DeliveryCounts.
DeliveryCounts deliveryCounts()
{
    auto& c = counters();
    return {c.scheme.load(std::memory_order_relaxed), c.extension.load(std::memory_order_relaxed),
            c.message.load(std::memory_order_relaxed), c.ringFull.load(std::memory_order_relaxed)};
}

} // namespace tazu::FrameScheme
