// Runs inside each web process. Every frame whose document is of the engine's origin gets a native
// function through which its frame posts (output frames, the recorder's frames and audio) reach this
// program: the body is copied once into a ring of slots in shared memory, and only a small message
// per frame names the slot; a post that no slot can hold (every slot taken, the ring not there yet,
// a body larger than a slot) is carried whole in a sealed memory object of its own, sent with its
// message. The host makes the ring and checks every slot, object and message. The page's bytes are
// first copied by a script of this extension's own world into bytes of its own, as the page's own
// copy would be: the page's buffer is left as a browser's fetch leaves it, free to be handed to a
// worker (bytes read through the JavaScriptCore API are pinned for good, and an array buffer over
// memory of our own ends a web process, whose array buffers must all come from its own heap).
//
// The function takes nothing but bytes, checked here whichever document made them: the program
// never opens a scheme request's body (a Blob there would end it), so this is the only way a frame
// reaches it. The page-side wrapper (FrameScheme's page script) calls
//   __tazuPostFrame(url, body, done) -> true  when the post was taken: `done` is called once, with
//                                             the answer of the service that took the frame
//                                             (status, header names and values laid flat, body
//                                             bytes), or with nothing when no answer came;
//                                    -> false when it was not (not bytes, not a frame address, not
//                                             an engine page, no memory object for it): the page
//                                             posts it over the scheme, which refuses it.
//
// Every frame also gets the function that hands out the passes a frame-scheme request needs to
// leave this process (platform/webextension/SchemePass.hpp); requests without one are cancelled
// here.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gio/gunixfdlist.h>
#include <webkit/webkit-web-process-extension.h>

#include "platform/webextension/FrameRing.hpp"
#include "platform/webextension/FrameRingMessages.hpp"
#include "platform/webextension/SchemePass.hpp"
#include "tazu/kit/video/FrameSchemeAddress.hpp"

namespace {

using namespace tazu;

struct Ring {
    bool requested = false;
    void* base = nullptr;
    std::uint64_t size = 0;
    std::unique_ptr<FrameRing::Producer> producer;

    ~Ring()
    {
        if (base != nullptr) {
            ::munmap(base, size);
        }
    }
};

struct Extension {
    WebKitWebProcessExtension* extension = nullptr;
    std::vector<std::string> engineOrigins;
    std::map<guint64, std::unique_ptr<Ring>> rings; // by page id
    SchemePass::Book passes;
    WebKitScriptWorld* originWorld = nullptr; // this extension's own: what page scripts changed is not there
};

Extension& self()
{
    static Extension extension; // one per web process; its main thread only
    return extension;
}

// Whether the address lies on one of the engine's origins: the origin, then the end or a path,
// query or fragment (so "http://localhost:1@other" or a longer port never match).
bool onEngineOrigin(const char* uri)
{
    if (uri == nullptr) {
        return false;
    }
    std::string_view address(uri);
    for (const auto& origin : self().engineOrigins) {
        if (address.size() >= origin.size() && g_ascii_strncasecmp(uri, origin.c_str(), origin.size()) == 0) {
            if (address.size() == origin.size() ||
                std::string_view("/?#").find(address[origin.size()]) != std::string_view::npos) {
                return true;
            }
        }
    }
    return false;
}

// Calls `done` with the service's answer carried by the reply, (ua(ss)ay), or with nothing.
void callDone(JSCValue* done, GVariant* answer)
{
    if (answer == nullptr || !g_variant_is_of_type(answer, G_VARIANT_TYPE("(ua(ss)ay)"))) {
        g_object_unref(jsc_value_function_call(done, G_TYPE_NONE));
        return;
    }
    guint32 status = 0;
    GVariantIter* headerPairs = nullptr;
    GVariant* bodyVariant = nullptr;
    g_variant_get(answer, "(ua(ss)@ay)", &status, &headerPairs, &bodyVariant);
    std::vector<const char*> flat;
    const char* name = nullptr;
    const char* value = nullptr;
    while (g_variant_iter_next(headerPairs, "(&s&s)", &name, &value)) {
        flat.push_back(name);
        flat.push_back(value);
    }
    flat.push_back(nullptr);
    JSCContext* context = jsc_value_get_context(done);
    JSCValue* headers = jsc_value_new_array_from_strv(context, flat.data());
    gsize size = 0;
    const void* bytes = g_variant_get_fixed_array(bodyVariant, &size, 1);
    JSCValue* body = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size);
    if (size > 0) {
        std::memcpy(jsc_value_typed_array_get_data(body, nullptr), bytes, size);
    }
    g_object_unref(
        jsc_value_function_call(done, G_TYPE_UINT, status, JSC_TYPE_VALUE, headers, JSC_TYPE_VALUE, body, G_TYPE_NONE));
    g_object_unref(body);
    g_object_unref(headers);
    g_variant_unref(bodyVariant);
    g_variant_iter_free(headerPairs);
}

// The host answers a ready slot with the answer of the service that took the frame; without one
// (the slot was not taken, or the service never answered) the reply is an error.
void onFrameTaken(GObject* source, GAsyncResult* result, gpointer data)
{
    JSCValue* done = static_cast<JSCValue*>(data);
    WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr);
    callDone(done, reply != nullptr ? webkit_user_message_get_parameters(reply) : nullptr);
    if (reply != nullptr) {
        g_object_unref(reply);
    }
    g_object_unref(done);
}

void onRingReply(GObject* source, GAsyncResult* result, gpointer data)
{
    auto pageId = static_cast<guint64>(GPOINTER_TO_SIZE(data));
    WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr);
    auto found = self().rings.find(pageId);
    if (reply == nullptr || found == self().rings.end()) {
        if (reply != nullptr) {
            g_object_unref(reply);
        }
        return;
    }
    GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
    int fd = fds != nullptr && g_unix_fd_list_get_length(fds) == 1 ? g_unix_fd_list_get(fds, 0, nullptr) : -1;
    g_object_unref(reply);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || info.st_size <= 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return; // no ring: this page keeps posting over the scheme
    }
    auto size = static_cast<std::uint64_t>(info.st_size);
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (base == MAP_FAILED) {
        return;
    }
    auto& ring = *found->second;
    ring.base = base;
    ring.size = size;
    if (auto layout = FrameRing::readLayout(base, size)) {
        ring.producer = std::make_unique<FrameRing::Producer>(base, *layout);
    }
}

// The page's ring; asked for on first use, so only pages that post frames get one.
FrameRing::Producer* ringOf(WebKitWebPage* page)
{
    auto pageId = webkit_web_page_get_id(page);
    auto& ring = self().rings[pageId];
    if (!ring) {
        ring = std::make_unique<Ring>();
    }
    if (!ring->requested) {
        ring->requested = true;
        webkit_web_page_send_message_to_view(
            page, webkit_user_message_new(FrameRingMessages::ringRequest, g_variant_new("(t)", pageId)), nullptr,
            onRingReply, GSIZE_TO_POINTER(static_cast<gsize>(pageId)));
    }
    return ring->producer.get();
}

struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using Value = std::unique_ptr<JSCValue, Unref>;

// Where a body's bytes lie in the page: its array buffer and the span of it the body covers (a
// typed array of any element type spans part of one). Read without touching the bytes: reading
// them through this API would pin the buffer, and the page could no longer hand it to a worker.
struct PageBytes {
    Value buffer;
    gsize offset = 0;
    gsize size = 0;
};

std::optional<PageBytes> pageBytes(JSCValue* body)
{
    if (body == nullptr) {
        return std::nullopt;
    }
    if (jsc_value_is_typed_array(body)) {
        Value buffer(jsc_value_typed_array_get_buffer(body));
        if (!buffer) {
            return std::nullopt;
        }
        return PageBytes{std::move(buffer), jsc_value_typed_array_get_offset(body),
                         jsc_value_typed_array_get_size(body)};
    }
    if (jsc_value_is_array_buffer(body)) {
        return PageBytes{Value(JSC_VALUE(g_object_ref(body))), 0, jsc_value_array_buffer_get_size(body)};
    }
    return std::nullopt;
}

// In this extension's own world of the posting frame, which no page script reaches: the function
// that copies, and the bytes it copies into, kept for the next post while no larger than a slot.
constexpr const char* copyFunctionName = "copyBytes";
constexpr const char* copiesName = "copies";

Value copyFunction(JSCContext* own)
{
    Value found(jsc_context_get_value(own, copyFunctionName));
    if (found && jsc_value_is_function(found.get())) {
        return found;
    }
    Value made(jsc_context_evaluate(own, "(into, from) => { into.set(from); return true; }", -1));
    if (!made || !jsc_value_is_function(made.get())) {
        return nullptr;
    }
    jsc_context_set_value(own, copyFunctionName, made.get());
    return made;
}

Value copiesFor(JSCContext* own, gsize size)
{
    Value kept(jsc_context_get_value(own, copiesName));
    if (kept && jsc_value_is_typed_array(kept.get()) && jsc_value_typed_array_get_size(kept.get()) >= size) {
        return kept;
    }
    Value made(jsc_value_new_typed_array(own, JSC_TYPED_ARRAY_UINT8, size));
    if (made && size <= FrameRing::Layout{}.bodyCapacity) {
        jsc_context_set_value(own, copiesName, made.get());
    }
    return made;
}

// The page's bytes, copied by script into bytes of this extension's own, as the page's own copy
// would be: the page's buffer is never read through this API (which would pin it), only ours is.
// `data` holds them while `holder` lives and no other post from the frame comes.
struct CopiedBytes {
    Value holder;
    const void* data = nullptr;
};

std::optional<CopiedBytes> copyOfPageBytes(WebKitFrame* frame, const PageBytes& bytes)
{
    static const char nothing = 0;
    if (bytes.size == 0) {
        return CopiedBytes{nullptr, &nothing};
    }
    std::unique_ptr<JSCContext, Unref> own(webkit_frame_get_js_context_for_script_world(frame, self().originWorld));
    Value copy = copyFunction(own.get());
    Value into = copy ? copiesFor(own.get(), bytes.size) : nullptr;
    Value from(jsc_value_new_typed_array_with_buffer(bytes.buffer.get(), JSC_TYPED_ARRAY_UINT8, bytes.offset,
                                                     static_cast<gssize>(bytes.size)));
    if (!into || !from) {
        jsc_context_clear_exception(jsc_value_get_context(bytes.buffer.get())); // not the page's to see
        return std::nullopt;
    }
    Value result(
        jsc_value_function_call(copy.get(), JSC_TYPE_VALUE, into.get(), JSC_TYPE_VALUE, from.get(), G_TYPE_NONE));
    const bool copied = result && jsc_value_is_boolean(result.get()) && jsc_value_to_boolean(result.get()) &&
                        jsc_context_get_exception(own.get()) == nullptr;
    jsc_context_clear_exception(own.get());
    if (!copied) {
        return std::nullopt;
    }
    const void* data = jsc_value_typed_array_get_data(into.get(), nullptr);
    return CopiedBytes{std::move(into), data};
}

// The post carried whole in a sealed memory object of its own sent with the message, answered as a
// ready slot is. False when the object could not be made.
bool sendPost(WebKitWebPage* page, const char* url, const void* bytes, gsize size, bool ringFull, JSCValue* done)
{
    int fd = FrameRing::sealedBody(bytes, size);
    if (fd < 0) {
        return false;
    }
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1); // owns it from here
    webkit_web_page_send_message_to_view(
        page,
        webkit_user_message_new_with_fd_list(
            FrameRingMessages::framePost,
            g_variant_new("(tsb)", webkit_web_page_get_id(page), url, ringFull ? TRUE : FALSE), fds),
        nullptr, onFrameTaken, g_object_ref(done));
    g_object_unref(fds);
    return true;
}

// Whose page function it is: the page's id and the frame, weakly (it may go before the function).
struct Poster {
    guint64 pageId;
    GWeakRef frame;
};

void forgetPoster(gpointer data)
{
    auto* poster = static_cast<Poster*>(data);
    g_weak_ref_clear(&poster->frame);
    delete poster;
}

gboolean postFrame(const char* url, JSCValue* body, JSCValue* done, gpointer data)
{
    auto* poster = static_cast<Poster*>(data);
    const auto pageId = poster->pageId;
    WebKitWebPage* page = webkit_web_process_extension_get_page(self().extension, pageId);
    std::unique_ptr<WebKitFrame, Unref> frame(static_cast<WebKitFrame*>(g_weak_ref_get(&poster->frame)));
    // Checked again at every call: the page may have moved on since its frame got the function.
    if (page == nullptr || !frame || !onEngineOrigin(webkit_web_page_get_uri(page)) || url == nullptr ||
        !FrameSchemeAddress::carriesFrame(url)) {
        return FALSE;
    }
    auto bytes = pageBytes(body);
    if (done == nullptr || !jsc_value_is_function(done) || !bytes || bytes->size > FrameRingMessages::bodyCeiling) {
        return FALSE;
    }
    auto copied = copyOfPageBytes(frame.get(), *bytes);
    if (!copied) {
        return FALSE;
    }
    bool ringFull = false;
    if (FrameRing::Producer* producer = ringOf(page)) {
        auto written = producer->write(url, copied->data, bytes->size);
        if (written.outcome == FrameRing::Producer::Outcome::written) {
            webkit_web_page_send_message_to_view(
                page,
                webkit_user_message_new(FrameRingMessages::frameReady,
                                        g_variant_new("(tut)", pageId, written.slot, written.sequence)),
                nullptr, onFrameTaken, g_object_ref(done));
            return TRUE;
        }
        ringFull = written.outcome == FrameRing::Producer::Outcome::full;
    }
    return sendPost(page, url, copied->data, bytes->size, ringFull, done) ? TRUE : FALSE;
}

char* issuePass(gpointer)
{
    return g_strdup(self().passes.issue().c_str());
}

// Every frame gets it; the program still answers only requests of the engine's origin.
void givePassFunction(JSCContext* context)
{
    JSCValue* function = jsc_value_new_function(context, SchemePass::pageFunction, G_CALLBACK(issuePass), nullptr,
                                                nullptr, G_TYPE_STRING, 0);
    jsc_context_set_value(context, SchemePass::pageFunction, function);
    g_object_unref(function);
}

// Whether the frame's new document is of one of the engine's origins, read in this extension's own
// world, where no page script can have replaced it. A sandboxed frame's origin is opaque ("null"),
// whatever its address.
bool documentOnEngineOrigin(WebKitFrame* frame)
{
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, self().originWorld);
    JSCValue* origin = jsc_context_evaluate(context, "self.origin", -1);
    bool engine = false;
    if (origin != nullptr && jsc_value_is_string(origin)) {
        char* text = jsc_value_to_string(origin);
        const auto& origins = self().engineOrigins;
        engine = text != nullptr && std::find(origins.begin(), origins.end(), text) != origins.end();
        g_free(text);
    }
    if (origin != nullptr) {
        g_object_unref(origin);
    }
    g_object_unref(context);
    return engine;
}

void onWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer)
{
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    givePassFunction(context);
    if (documentOnEngineOrigin(frame)) {
        auto* poster = new Poster{webkit_web_page_get_id(page), {}};
        g_weak_ref_init(&poster->frame, frame);
        JSCValue* function =
            jsc_value_new_function(context, FrameRingMessages::pageFunction, G_CALLBACK(postFrame), poster,
                                   forgetPoster, G_TYPE_BOOLEAN, 3, G_TYPE_STRING, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
        jsc_context_set_value(context, FrameRingMessages::pageFunction, function);
        g_object_unref(function);
    }
    g_object_unref(context);
}

void onPageGone(gpointer data, GObject*)
{
    self().rings.erase(static_cast<guint64>(GPOINTER_TO_SIZE(data)));
}

// A frame-scheme request leaves only with an unused pass, which is taken off its address.
gboolean onSendRequest(WebKitWebPage*, WebKitURIRequest* request, WebKitURIResponse*, gpointer)
{
    const char* uri = webkit_uri_request_get_uri(request);
    if (uri == nullptr || !FrameSchemeAddress::isOfScheme(uri)) {
        return FALSE;
    }
    auto taken = SchemePass::take(uri);
    if (!taken || !self().passes.redeem(taken->pass)) {
        return TRUE; // cancels the request
    }
    webkit_uri_request_set_uri(request, taken->address.c_str());
    return FALSE;
}

void onPageCreated(WebKitWebProcessExtension*, WebKitWebPage* page, gpointer)
{
    g_signal_connect(page, "send-request", G_CALLBACK(onSendRequest), nullptr);
    g_object_weak_ref(G_OBJECT(page), onPageGone, GSIZE_TO_POINTER(static_cast<gsize>(webkit_web_page_get_id(page))));
}

} // namespace

extern "C" G_MODULE_EXPORT void
webkit_web_process_extension_initialize_with_user_data(WebKitWebProcessExtension* extension, const GVariant* userData)
{
    auto& state = self();
    state.extension = extension;
    // The user data is the list of engine origins; without it no page gets the function.
    if (userData != nullptr && g_variant_is_of_type(const_cast<GVariant*>(userData), G_VARIANT_TYPE("as"))) {
        GVariantIter iter;
        const char* origin = nullptr;
        g_variant_iter_init(&iter, const_cast<GVariant*>(userData));
        while (g_variant_iter_next(&iter, "&s", &origin)) {
            state.engineOrigins.emplace_back(origin);
        }
    }
    state.originWorld = webkit_script_world_new();
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(onWindowObjectCleared),
                     nullptr);
    g_signal_connect(extension, "page-created", G_CALLBACK(onPageCreated), nullptr);
    webkit_web_process_extension_send_message_to_context(
        extension, webkit_user_message_new(FrameRingMessages::loaded, nullptr), nullptr, nullptr, nullptr);
}
