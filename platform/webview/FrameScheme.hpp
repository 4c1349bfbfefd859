#pragma once
// The "tazu-frame" URL scheme on the shared web context: pages post output frames and recorder
// operations to it. Only pages of a trusted origin (the engine's) reach the handler; any other page
// gets a failed load.
//
// A request becomes a task once its whole body has been read, or refused: a typed body (raw bytes
// carry no Content-Type) is never opened, and reading stops one byte past the longest body the
// request may bring (frameSchemeBodyLimit). Every task has a process-unique id;
// the handler gets the task on the main thread and answers it, at once or later, with respond(). A
// task whose page goes away before its answer is stopped: its id is passed to `onTaskStopped` and
// an answer for it is dropped.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/ShellOnly.hpp"
#include "tazu/kit/video/FrameSchemeAddress.hpp"
#include "tazu/kit/video/FrameSchemeTask.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace tazu::FrameScheme {

inline constexpr const char* scheme = FrameSchemeAddress::scheme;

using TaskHandler = std::function<void(const FrameSchemeTask& task)>;
using TaskStopped = std::function<void(std::uint64_t taskId)>;

// Registers the scheme once for every view; later calls replace the hooks. `isTrustedOrigin` gets
// the request's Origin header (empty when it has none); untrusted requests fail without reaching
// the handler. Main thread.
void registerHandler(std::function<bool(const std::string& origin)> isTrustedOrigin, TaskHandler handler,
                     TaskStopped onTaskStopped = {});

// Answers a waiting task: the status, the headers and the body in one piece, then the end. Returns
// false, sending nothing, when the task was already answered or stopped. Main thread.
bool respond(std::uint64_t taskId, FrameSchemeReply reply);

// Tasks that wait for their answer (for tests and the state report).
std::size_t waitingTaskCount();

// A view showing a page that may use the scheme (the trust test given at registration), and that
// page's origin. Only trustedPage() makes one, so whatever is handed one was checked.
class TrustedPage {
public:
    WebKitWebView* view() const { return view_; }
    const std::string& origin() const { return origin_; }

private:
    TrustedPage(WebKitWebView* view, std::string origin) : view_(view), origin_(std::move(origin)) {}
    friend std::optional<TrustedPage> trustedPage(WebKitWebView* view);

    WebKitWebView* view_;
    std::string origin_;
};

// The page `view` shows now, when it may use the scheme.
std::optional<TrustedPage> trustedPage(WebKitWebView* view);

// A frame post that reached this program outside the scheme (through the web-process extension's
// ring) from a trusted page: handed to the same handler as a task with a fresh id. respond() passes
// the task's answer to `answer`; a task stopped or never answered drops `answer` uncalled. Main
// thread.
using PostedAnswer = std::function<void(FrameSchemeReply reply)>;
void deliverPosted(const TrustedPage& page, std::string uri, std::shared_ptr<const std::string> body,
                   PostedAnswer answer);

// A document-start script for every frame: a blob body for the scheme leaves the page as its
// bytes, and every request takes the pass the web-process extension asks for
// (platform/webextension/SchemePass.hpp). WebKit cannot open a request body that refers to a blob
// in this process (it ends the program), and an untyped blob looks like raw bytes here. It must be
// the first script to wrap fetch, so that the pass is added last.
std::string pageScript();

// How frame posts (output frames, the recorder's frames and audio) arrived since start: over the
// scheme, through the extension's ring, and how many of those over the scheme found the ring full.
// Any thread.
using DeliveryCounts = FrameDeliveryCounts;
DeliveryCounts deliveryCounts();
void countRingFull();

} // namespace tazu::FrameScheme
