// Frames through the "tazu-frame" scheme, as the engine page posts them: a page posts 1080p NV12
// bodies paced at 60 frames per second for a few seconds (skipping a tick while the previous post
// is still out, which counts as a drop), once to the scheme handler of the application (the body
// read into one buffer sized from Content-Length), once to a handler that splices the body into a
// growing memory stream. Prints frames per second and drops for both; the goal is 60 with no drop.
// Needs a display (run under xvfb-run when there is none).
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <string>

#include "platform/webview/FrameScheme.hpp"

namespace {

constexpr const char* spliceScheme = "tazu-splice";
// Shared by both handlers and counts only posts that arrive whole. The runs go one after the
// other, so main zeroes it before each and can tell the totals apart.
int bodiesTaken = 0;

// Completes one spliced post. It owns a reference to the sink and one to the request, and drops
// both once the reply is handed over, so neither may be used afterwards.
void finishSpliced(GObject* source, GAsyncResult* result, gpointer data)
{
    auto* request = static_cast<WebKitURISchemeRequest*>(data);
    g_output_stream_splice_finish(G_OUTPUT_STREAM(source), result, nullptr);
    // A whole NV12 frame has 1920 * 1080 luma bytes plus half as many chroma bytes, 3,110,400 in
    // all. A shorter body is still answered but not counted.
    if (g_memory_output_stream_get_data_size(G_MEMORY_OUTPUT_STREAM(source)) == 1920 * 1080 * 3 / 2) {
        ++bodiesTaken;
    }
    g_object_unref(source);
    GInputStream* empty = g_memory_input_stream_new();
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
    g_object_unref(empty);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
    // The response takes ownership of the headers, so they are not freed here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(request);
}

void onSpliceRequest(WebKitURISchemeRequest* request, gpointer)
{
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    GOutputStream* sink = g_memory_output_stream_new_resizable();
    // The splice ends after this function has returned, so the request needs a reference of its
    // own until finishSpliced drops it.
    g_object_ref(request);
    if (body == nullptr) {
        g_output_stream_close(sink, nullptr, nullptr);
        finishSpliced(G_OBJECT(sink), nullptr, request);
        return;
    }
    // Closing the target as well completes the memory stream before finishSpliced reads its size.
    g_output_stream_splice_async(sink, body,
                                 static_cast<GOutputStreamSpliceFlags>(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE |
                                                                       G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
                                 G_PRIORITY_DEFAULT, nullptr, finishSpliced, request);
    g_object_unref(body);
}

std::string page(const char* scheme)
{
    // Each tick posts or counts a drop, and the next is due at start + (done + drops + 1) * 1000 /
    // 60. With 29 done and 1 dropped that is 31 * 16.67, about 517 ms after the start, so timer
    // delays do not add up. A rejected fetch clears busy without raising done.
    return std::string(R"(<html><body><script>
const body = new Uint8Array(1920 * 1080 * 3 / 2);
let done = 0, drops = 0, busy = false;
const seconds = 5, start = performance.now();
const tick = () => {
  const elapsed = performance.now() - start;
  if (elapsed >= seconds * 1000) {
    document.title = JSON.stringify({fps: done / (elapsed / 1000), drops});
    return;
  }
  if (busy) { drops++; } else {
    busy = true;
    fetch(')") +
           scheme + R"(://out/f?w=1920&h=1080', {method: 'POST', body})
      .then(() => { done++; busy = false; }, () => { busy = false; });
  }
  setTimeout(tick, Math.max(0, start + (done + drops + 1) * 1000 / 60 - performance.now()));
};
tick();
</script></body></html>)";
}

std::string result;

void onTitle(GObject* view, GParamSpec*, gpointer loop)
{
    const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
    // The title is the page's way to hand back its result. Only one starting with a brace is the
    // JSON, so other title changes do not end the run.
    if (title != nullptr && title[0] == '{') {
        result = title;
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
    }
}

std::string run(const char* scheme)
{
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    GtkWidget* window = gtk_window_new();
    GtkWidget* view = webkit_web_view_new();
    gtk_window_set_child(GTK_WINDOW(window), view);
    gtk_window_present(GTK_WINDOW(window));
    // Stays in place if the timer below ends the loop before the page reports.
    result = "{\"error\":\"no result within 60 s\"}";
    g_signal_connect(view, "notify::title", G_CALLBACK(onTitle), loop);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page(scheme).c_str(), "http://localhost/");
    guint limit = g_timeout_add_seconds(
        60,
        [](gpointer l) {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        },
        loop);
    g_main_loop_run(loop);
    // When the page reports first, the timer is still pending and would later quit a loop that has
    // been freed.
    g_source_remove(limit);
    gtk_window_destroy(GTK_WINDOW(window));
    g_main_loop_unref(loop);
    return result;
}

} // namespace

int main()
{
    gtk_init();
    tazu::FrameScheme::registerHandler(
        [](const std::string&) { return true; },
        [](const tazu::FrameSchemeTask& task) {
            if (task.body && task.body->size() == 1920 * 1080 * 3 / 2) {
                ++bodiesTaken;
            }
            tazu::FrameScheme::respond(task.id, {200, {{"Access-Control-Allow-Origin", "*"}}, ""});
        });
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, spliceScheme, onSpliceRequest, nullptr, nullptr);
    // Lets a page of another origin fetch from this scheme. It must be in place before run() loads
    // the page.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(context),
                                                                spliceScheme);

    bodiesTaken = 0;
    auto ours = run(tazu::FrameScheme::scheme);
    // Saved now because the second run reuses the counter.
    int oursBodies = bodiesTaken;
    bodiesTaken = 0;
    auto spliced = run(spliceScheme);
    std::printf("1080p NV12 posts paced at 60/s for 5 s\n");
    std::printf("read into a Content-Length buffer: %s, whole bodies %d\n", ours.c_str(), oursBodies);
    std::printf("spliced into a memory stream:      %s, whole bodies %d\n", spliced.c_str(), bodiesTaken);
    return 0;
}
