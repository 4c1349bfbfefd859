#include "platform/webview/FrameScheme.hpp"

#include <memory>

#include <webkit/webkit.h>

#include "tazu/kit/text/URL.hpp"

namespace tazu::FrameScheme {
namespace {

struct Handler {
    std::function<bool(const std::string&)> isTrustedOrigin;
    std::function<FrameSchemeReply(const FrameSchemeRequest&)> handle;
};

Handler& current()
{
    static Handler handler; // the scheme is registered once per process
    return handler;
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

std::string requestOrigin(WebKitURISchemeRequest* request)
{
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        if (const char* origin = soup_message_headers_get_one(headers, "Origin")) {
            return origin;
        }
    }
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const char* page = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
    return page != nullptr ? originOf(page) : "";
}

void onRequest(WebKitURISchemeRequest* request, gpointer)
{
    const auto& handler = current();
    auto origin = requestOrigin(request);
    if (!handler.isTrustedOrigin || !handler.isTrustedOrigin(origin) || !handler.handle) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "Forbidden");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    auto reply =
        handler.handle({webkit_uri_scheme_request_get_uri(request), method != nullptr ? method : "GET", origin});

    auto body = std::make_unique<std::string>(std::move(reply.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, body.get());
    auto length = static_cast<gint64>(body->size());
    body.release(); // owned by the bytes now
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(reply.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, reply.contentType.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
    soup_message_headers_append(headers, "Vary", "Origin");
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

} // namespace

void registerHandler(std::function<bool(const std::string& origin)> isTrustedOrigin,
                     std::function<FrameSchemeReply(const FrameSchemeRequest&)> handler)
{
    static bool registered = false;
    current() = {std::move(isTrustedOrigin), std::move(handler)};
    if (registered) {
        return;
    }
    registered = true;
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, scheme, onRequest, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(context),
                                                                scheme);
}

} // namespace tazu::FrameScheme
