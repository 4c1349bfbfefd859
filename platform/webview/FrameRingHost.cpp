#include "platform/webview/FrameRingHost.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>

#include <gio/gunixfdlist.h>
#include <webkit/webkit.h>

#include "platform/webextension/FrameRing.hpp"
#include "platform/webextension/FrameRingMessages.hpp"
#include "platform/webview/FrameScheme.hpp"
#include "tazu/kit/video/FrameSchemeAddress.hpp"

namespace tazu::FrameRingHost {
namespace {

// A ring this program made for one view, kept until the view goes or asks for a new one. Only the
// descriptor is kept: slots are read and freed through it (see FrameRing::Consumer).
struct HostRing {
    int fd = -1;
    FrameRing::Layout layout;
    std::unique_ptr<FrameRing::Consumer> consumer;

    ~HostRing()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

struct State {
    std::function<void(const std::string&)> log;
    std::map<WebKitWebView*, std::unique_ptr<HostRing>> rings;
    bool installed = false;
    bool loadedLogged = false;
    bool loadFailureLogged = false;
    bool ringFailureLogged = false;
};

State& state()
{
    static State s; // main thread only
    return s;
}

void log(const std::string& line)
{
    if (state().log) {
        state().log(line);
    }
}

// A sealed memory object of the ring's size with its memory reserved (writing into it can never
// fault for lack of memory, and the web process can neither shrink it under this program nor grow
// it), initialised here. Nothing when any step fails.
std::unique_ptr<HostRing> makeRing()
{
    auto ring = std::make_unique<HostRing>();
    const auto size = ring->layout.totalSize();
    ring->fd = ::memfd_create("tazu-frame-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (ring->fd < 0 || ::ftruncate(ring->fd, static_cast<off_t>(size)) != 0 ||
        ::fallocate(ring->fd, 0, 0, static_cast<off_t>(size)) != 0 ||
        ::fcntl(ring->fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        return nullptr;
    }
    // Mapped only while no other process has it.
    const auto headerSize = ring->layout.dataOffset();
    void* base = ::mmap(nullptr, headerSize, PROT_READ | PROT_WRITE, MAP_SHARED, ring->fd, 0);
    if (base == MAP_FAILED) {
        return nullptr;
    }
    FrameRing::initialise(base, ring->layout);
    ::munmap(base, headerSize);
    ring->consumer = std::make_unique<FrameRing::Consumer>(ring->fd, ring->layout);
    return ring;
}

// The page behind the message, when it is this view's own page, showing a trusted page now.
std::optional<FrameScheme::TrustedPage> trustedSender(WebKitWebView* view, guint64 pageId)
{
    if (pageId != webkit_web_view_get_page_id(view)) {
        return std::nullopt;
    }
    return FrameScheme::trustedPage(view);
}

void onViewGone(gpointer, GObject* view)
{
    state().rings.erase(reinterpret_cast<WebKitWebView*>(view));
}

void answerRingRequest(WebKitWebView* view, WebKitUserMessage* message, guint64 pageId)
{
    auto& s = state();
    const bool trusted = trustedSender(view, pageId).has_value();
    std::unique_ptr<HostRing> ring = trusted ? makeRing() : nullptr;
    if (!ring) {
        if (trusted && !s.ringFailureLogged) {
            s.ringFailureLogged = true;
            log("Frame ring could not be made: frame posts travel in messages");
        }
        webkit_user_message_send_reply(message, webkit_user_message_new(FrameRingMessages::ringRequest, nullptr));
        return;
    }
    GUnixFDList* fds = g_unix_fd_list_new();
    g_unix_fd_list_append(fds, ring->fd, nullptr); // a duplicate goes to the web process
    if (!s.rings.contains(view)) {
        g_object_weak_ref(G_OBJECT(view), onViewGone, nullptr);
    }
    s.rings[view] = std::move(ring); // a new web process of the view replaces the old ring
    webkit_user_message_send_reply(message,
                                   webkit_user_message_new_with_fd_list(FrameRingMessages::ringRequest, nullptr, fds));
    g_object_unref(fds);
}

// The service's answer, whole, as the reply to the page's ready message: (status, headers, body).
GVariant* replyParameters(const FrameSchemeReply& reply)
{
    GVariantBuilder headers;
    g_variant_builder_init(&headers, G_VARIANT_TYPE("a(ss)"));
    for (const auto& [name, value] : reply.headers) {
        g_variant_builder_add(&headers, "(ss)", name.c_str(), value.c_str());
    }
    GBytes* bytes = g_bytes_new(reply.body.data(), reply.body.size());
    GVariant* body = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE);
    g_bytes_unref(bytes);
    return g_variant_new("(ua(ss)@ay)", static_cast<guint32>(reply.status), &headers, body);
}

// Sends the task's answer back as the reply to `message`. Dropped unanswered, the message is
// released and the page's post fails, as an unanswered scheme request would.
FrameScheme::PostedAnswer answerTo(WebKitUserMessage* message)
{
    std::shared_ptr<WebKitUserMessage> held(WEBKIT_USER_MESSAGE(g_object_ref(message)), g_object_unref);
    return [held](FrameSchemeReply reply) {
        webkit_user_message_send_reply(held.get(),
                                       webkit_user_message_new(FrameRingMessages::frameReady, replyParameters(reply)));
    };
}

void takeReadySlot(WebKitWebView* view, WebKitUserMessage* message, guint64 pageId, guint32 slot, guint64 sequence)
{
    auto found = state().rings.find(view);
    auto page = trustedSender(view, pageId);
    if (found == state().rings.end() || !page) {
        return;
    }
    auto taken = found->second->consumer->take(slot, sequence);
    if (!taken || !FrameSchemeAddress::carriesFrame(taken->url)) {
        return;
    }
    const auto size = taken->body.size();
    FrameScheme::deliverPosted(
        *page, std::move(taken->url), FrameScheme::PostedRoad::slot, size,
        [&] { return std::make_shared<const PostedBytes>(std::move(taken->body)); }, answerTo(message));
}

// The one descriptor a message carries, taken out of it (so its memory goes as soon as it is read,
// not when the message is answered); -1 when it carries none or more than one.
int takeDescriptor(WebKitUserMessage* message)
{
    GUnixFDList* list = webkit_user_message_get_fd_list(message);
    if (list == nullptr) {
        return -1;
    }
    gint count = 0;
    gint* fds = g_unix_fd_list_steal_fds(list, &count);
    int fd = -1;
    if (count == 1) {
        fd = fds[0];
    } else {
        for (gint i = 0; i < count; ++i) {
            ::close(fds[i]);
        }
    }
    g_free(fds);
    return fd;
}

// A post carried whole, (t page id, s address, b every slot was taken) with its body in a sealed
// memory object: kept where it is, mapped, once its size is known to fit its frame.
void takePost(WebKitWebView* view, WebKitUserMessage* message, GVariant* parameters)
{
    guint64 pageId = 0;
    const char* url = nullptr;
    gboolean ringFull = FALSE;
    g_variant_get(parameters, "(t&sb)", &pageId, &url, &ringFull);
    const int fd = takeDescriptor(message);
    auto page = trustedSender(view, pageId);
    auto size = fd >= 0 ? FrameRing::sealedBodySize(fd) : std::nullopt;
    if (size && page && FrameSchemeAddress::carriesFrame(url)) {
        auto mapped = [fd, size = *size]() -> std::shared_ptr<const PostedBytes> {
            auto mapping = FrameRing::mapSealedBody(fd, size);
            if (!mapping) {
                return nullptr;
            }
            const char* data = mapping.get();
            return std::make_shared<const PostedBytes>(std::move(mapping), data, size);
        };
        const auto road = ringFull ? FrameScheme::PostedRoad::messageRingFull : FrameScheme::PostedRoad::message;
        FrameScheme::deliverPosted(*page, url, road, *size, mapped, answerTo(message));
    }
    if (fd >= 0) {
        ::close(fd);
    }
}

gboolean onViewMessage(WebKitWebView* view, WebKitUserMessage* message, gpointer)
{
    const char* name = webkit_user_message_get_name(message);
    GVariant* parameters = webkit_user_message_get_parameters(message);
    auto has = [parameters](const char* type) {
        return parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE(type));
    };
    guint64 pageId = 0;
    if (g_strcmp0(name, FrameRingMessages::frameReady) == 0 && has("(tut)")) {
        guint32 slot = 0;
        guint64 sequence = 0;
        g_variant_get(parameters, "(tut)", &pageId, &slot, &sequence);
        // Answered by the service that takes the frame, as over the scheme.
        takeReadySlot(view, message, pageId, slot, sequence);
        return TRUE;
    }
    if (g_strcmp0(name, FrameRingMessages::framePost) == 0 && has("(tsb)")) {
        takePost(view, message, parameters); // answered as a ready slot is
        return TRUE;
    }
    if (g_strcmp0(name, FrameRingMessages::ringRequest) == 0 && has("(t)")) {
        g_variant_get(parameters, "(t)", &pageId);
        answerRingRequest(view, message, pageId);
        return TRUE;
    }
    return FALSE;
}

gboolean onContextMessage(WebKitWebContext*, WebKitUserMessage* message, gpointer)
{
    if (g_strcmp0(webkit_user_message_get_name(message), FrameRingMessages::loaded) != 0) {
        return FALSE;
    }
    if (!state().loadedLogged) {
        state().loadedLogged = true;
        log("Frame extension loaded: frame posts leave the pages through shared memory");
    }
    return TRUE;
}

} // namespace

void install(const std::filesystem::path& folder, const std::vector<std::string>& engineOrigins,
             std::function<void(const std::string& line)> logLine)
{
    state().log = std::move(logLine);
    std::error_code error;
    if (!std::filesystem::is_regular_file(folder / extensionFileName, error)) {
        log("Frame extension not found in " + folder.string() + ": frame posts are refused");
        return;
    }
    WebKitWebContext* context = webkit_web_context_get_default();
    GVariantBuilder origins;
    g_variant_builder_init(&origins, G_VARIANT_TYPE("as"));
    for (const auto& origin : engineOrigins) {
        g_variant_builder_add(&origins, "s", origin.c_str());
    }
    state().installed = true;
    webkit_web_context_set_web_process_extensions_directory(context, folder.c_str());
    webkit_web_context_set_web_process_extensions_initialization_user_data(context, g_variant_builder_end(&origins));
    g_signal_connect(context, "user-message-received", G_CALLBACK(onContextMessage), nullptr);
}

void noteSchemeFramePost()
{
    // A web process reports the extension as it starts, before any page can post.
    auto& s = state();
    if (s.installed && !s.loadedLogged && !s.loadFailureLogged) {
        s.loadFailureLogged = true;
        log("Frame extension did not load: frame posts are refused");
    }
}

void watch(WebKitWebView* view)
{
    g_signal_connect(view, "user-message-received", G_CALLBACK(onViewMessage), nullptr);
}

} // namespace tazu::FrameRingHost
