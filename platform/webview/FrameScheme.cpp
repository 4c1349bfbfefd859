#include "platform/webview/FrameScheme.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>

#include <webkit/webkit.h>

#include "platform/webextension/SchemePass.hpp"
#include "platform/webview/FrameRingHost.hpp"
#include "tazu/kit/text/URL.hpp"

namespace tazu::FrameScheme {
namespace {

// Bodies are read into one buffer that grows from this size up to one byte past the longest body
// the request may bring; a body that fills that byte is refused unread beyond it.
constexpr gsize firstReadSize = 1 << 20;
constexpr std::uint64_t bodyCeiling = std::uint64_t{1} << 30;

struct Hooks {
    std::function<bool(const std::string&)> isTrustedOrigin;
    TaskHandler handle;
    TaskStopped stopped;
};

// A task from its request until its answer: a scheme request, or a post through the ring.
struct Waiting {
    WebKitURISchemeRequest* request = nullptr; // one reference held; null for a ring post
    GObject* view = nullptr;                   // watched weakly; null once it has gone
    PostedAnswer answer;                       // a ring post's way back to its page
};

struct Counters {
    std::atomic<std::uint64_t> scheme{0}, extension{0}, ringFull{0};
};

Counters& counters()
{
    static Counters c;
    return c;
}

struct State {
    Hooks hooks;
    std::uint64_t lastId = 0;
    std::map<std::uint64_t, Waiting> waiting;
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
    return origin != nullptr ? origin : "";
}

void refuse(WebKitURISchemeRequest* request)
{
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "Forbidden");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void onViewGone(gpointer, GObject* view);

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
    s.watchedViews.erase(view);
    std::vector<std::uint64_t> stopped;
    for (auto it = s.waiting.begin(); it != s.waiting.end();) {
        if (it->second.view == view) {
            if (it->second.request != nullptr) {
                g_object_unref(it->second.request);
            }
            stopped.push_back(it->first);
            it = s.waiting.erase(it);
        } else {
            ++it;
        }
    }
    for (auto id : stopped) {
        if (s.hooks.stopped) {
            s.hooks.stopped(id);
        }
    }
}

std::uint64_t track(Waiting waiting)
{
    auto& s = state();
    auto id = ++s.lastId;
    if (waiting.view != nullptr && s.watchedViews[waiting.view]++ == 0) {
        g_object_weak_ref(waiting.view, onViewGone, nullptr);
    }
    s.waiting[id] = std::move(waiting);
    return id;
}

std::uint64_t track(WebKitURISchemeRequest* request)
{
    auto* view = reinterpret_cast<GObject*>(webkit_uri_scheme_request_get_web_view(request));
    return track({WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), view, {}});
}

// Frames and audio are posted as raw bytes, which carry no Content-Type. Any typed body (text,
// form data, a typed blob) is not ours, and a body holding a blob must never be opened here:
// WebKit cannot resolve a blob in this process. An untyped one never arrives: the page wrapper
// turns it into bytes, and the web-process extension lets no other body out.
bool hasTypedBody(WebKitURISchemeRequest* request)
{
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    return headers != nullptr && soup_message_headers_get_one(headers, "Content-Type") != nullptr;
}

FrameSchemeTask describeAddress(std::uint64_t id, std::string uri, std::string method, std::string origin)
{
    FrameSchemeTask task;
    task.id = id;
    task.uri = std::move(uri);
    task.method = std::move(method);
    task.origin = std::move(origin);
    if (auto parts = URL::split(task.uri)) {
        task.host = parts->decodedHost().value_or("");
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

void handOver(const FrameSchemeTask& task)
{
    auto& s = state();
    if (s.hooks.handle) {
        s.hooks.handle(task);
    } else {
        respond(task.id, {404, {{"Access-Control-Allow-Origin", "*"}}, ""});
    }
}

void deliver(FrameSchemeTask task)
{
    if (!state().waiting.contains(task.id)) {
        return; // stopped while its body was read
    }
    if ((task.body || task.bodyRefused) && task.method == "POST" && FrameSchemeAddress::carriesFrame(task.uri)) {
        counters().scheme.fetch_add(1, std::memory_order_relaxed);
        FrameRingHost::noteSchemeFramePost();
    }
    handOver(task);
}

// One body read in flight: the buffer grows until the body ends or runs past its limit.
struct BodyRead {
    FrameSchemeTask task;
    GInputStream* stream = nullptr; // owned
    std::unique_ptr<std::string> body;
    gsize filled = 0;
    gsize limit = 0;

    ~BodyRead() { g_object_unref(stream); }
};

void readMore(std::unique_ptr<BodyRead> read);

void onBodyRead(GObject* source, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<BodyRead> read(static_cast<BodyRead*>(data));
    gsize got = 0;
    GError* error = nullptr;
    bool ok = g_input_stream_read_all_finish(G_INPUT_STREAM(source), result, &got, &error);
    if (error != nullptr) {
        g_error_free(error);
    }
    read->filled += got;
    if (read->filled > read->limit) {
        read->task.bodyRefused = true; // the rest is never read
        deliver(std::move(read->task));
        return;
    }
    if (ok && read->filled == read->body->size()) {
        read->body->resize(std::min(read->body->size() * 2, read->limit + 1));
        readMore(std::move(read));
        return;
    }
    read->body->resize(read->filled);
    read->task.body = std::move(read->body);
    deliver(std::move(read->task));
}

void readMore(std::unique_ptr<BodyRead> read)
{
    auto* target = read->body->data() + read->filled;
    auto size = read->body->size() - read->filled;
    auto* stream = read->stream;
    g_input_stream_read_all_async(stream, target, size, G_PRIORITY_DEFAULT, nullptr, onBodyRead, read.release());
}

void onRequest(WebKitURISchemeRequest* request, gpointer)
{
    auto& hooks = state().hooks;
    auto origin = requestOrigin(request);
    if (!hooks.isTrustedOrigin || !hooks.isTrustedOrigin(origin)) {
        refuse(request);
        return;
    }
    auto task = describe(track(request), request, origin);
    if (hasTypedBody(request)) {
        task.bodyRefused = true;
        deliver(std::move(task));
        return;
    }
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (stream == nullptr) {
        deliver(std::move(task));
        return;
    }
    auto read = std::make_unique<BodyRead>();
    read->stream = stream;
    read->limit = static_cast<gsize>(frameSchemeBodyLimit(task, bodyCeiling));
    read->task = std::move(task);
    read->body = std::make_unique<std::string>(std::min<gsize>(firstReadSize, read->limit + 1), '\0');
    readMore(std::move(read));
}

} // namespace

void registerHandler(std::function<bool(const std::string& origin)> isTrustedOrigin, TaskHandler handler,
                     TaskStopped onTaskStopped)
{
    static bool registered = false;
    state().hooks = {std::move(isTrustedOrigin), std::move(handler), std::move(onTaskStopped)};
    if (registered) {
        return;
    }
    registered = true;
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, scheme, onRequest, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(context),
                                                                scheme);
}

bool respond(std::uint64_t taskId, FrameSchemeReply reply)
{
    auto& s = state();
    auto it = s.waiting.find(taskId);
    if (it == s.waiting.end()) {
        return false;
    }
    auto waiting = std::move(it->second);
    s.waiting.erase(it);
    if (waiting.view != nullptr) {
        unwatch(waiting.view);
    }
    if (waiting.answer) {
        waiting.answer(std::move(reply));
        return true;
    }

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
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
            webkit_uri_scheme_response_set_content_type(response, value.c_str());
        }
    }
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(waiting.request, response);
    g_object_unref(response);
    g_object_unref(waiting.request);
    return true;
}

std::size_t waitingTaskCount()
{
    return state().waiting.size();
}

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

void deliverPosted(const TrustedPage& page, std::string uri, std::shared_ptr<const std::string> body,
                   PostedAnswer answer)
{
    auto id = track({nullptr, G_OBJECT(page.view()), std::move(answer)});
    auto task = describeAddress(id, std::move(uri), "POST", page.origin());
    // The scheme's own rule: a body longer than its frame allows is refused, not kept.
    if (body && body->size() > frameSchemeBodyLimit(task, bodyCeiling)) {
        task.bodyRefused = true;
    } else {
        task.body = std::move(body);
    }
    counters().extension.fetch_add(1, std::memory_order_relaxed);
    handOver(task);
}

std::string pageScript()
{
    const std::string passFunction = SchemePass::pageFunction;
    return R"JS((function () {
const issuePass = window[")JS" +
           passFunction + R"JS("];
try { delete window[")JS" +
           passFunction + R"JS("]; } catch (error) {}
const ours = url => /^)JS" +
           std::string(FrameSchemeAddress::scheme) + R"JS(:/i.test(String(url));
const isBlob = body => body instanceof Blob;
// A request leaves the web process only with a pass as its query's last item.
const withPass = url => {
  const text = String(url);
  if (typeof issuePass !== "function") return text;
  const hash = text.indexOf("#");
  const base = hash < 0 ? text : text.slice(0, hash);
  return base + (base.includes("?") ? "&" : "?") + ")JS" +
           std::string(SchemePass::queryItem) + R"JS(=" + issuePass() + (hash < 0 ? "" : text.slice(hash));
};
const pageFetch = window.fetch;
function fetchRequest(self, input, init) {
  let request;
  try { request = new Request(input, init); } catch (error) { return Promise.reject(error); }
  const send = body => pageFetch.call(self, withPass(request.url), {method: request.method, body, signal: request.signal});
  return request.body === null ? send(null) : request.arrayBuffer().then(send);
}
window.fetch = function (input, init) {
  if (input instanceof Request) return ours(input.url) ? fetchRequest(this, input, init) : pageFetch.apply(this, arguments);
  if (!ours(input)) return pageFetch.apply(this, arguments);
  const body = init ? init.body : undefined;
  if (isBlob(body)) return body.arrayBuffer().then(bytes => pageFetch.call(this, withPass(input), {...init, body: bytes}));
  if (body instanceof ReadableStream) return pageFetch.apply(this, arguments); // no pass: it never leaves
  return pageFetch.call(this, withPass(input), init);
};
const targets = new WeakMap();
const pageOpen = XMLHttpRequest.prototype.open;
const pageSend = XMLHttpRequest.prototype.send;
XMLHttpRequest.prototype.open = function (method, url, async) {
  targets.set(this, {ours: ours(url), async: arguments.length < 3 || !!async});
  const args = Array.from(arguments);
  if (ours(url)) args[1] = withPass(url);
  return pageOpen.apply(this, args);
};
XMLHttpRequest.prototype.send = function (body) {
  const target = targets.get(this);
  if (target && target.ours && isBlob(body)) {
    if (!target.async) throw new DOMException("A blob body needs an asynchronous request", "NotSupportedError");
    body.arrayBuffer().then(bytes => pageSend.call(this, bytes));
    return;
  }
  return pageSend.apply(this, arguments);
};
})();)JS";
}

DeliveryCounts deliveryCounts()
{
    auto& c = counters();
    return {c.scheme.load(std::memory_order_relaxed), c.extension.load(std::memory_order_relaxed),
            c.ringFull.load(std::memory_order_relaxed)};
}

void countRingFull()
{
    counters().ringFull.fetch_add(1, std::memory_order_relaxed);
}

} // namespace tazu::FrameScheme
