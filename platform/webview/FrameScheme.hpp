#pragma once
// The "tazu-frame" URL scheme on the shared web context: pages post output frames and recorder
// operations to it. Only pages of a trusted origin (the engine's) reach the handler; any other page
// gets a failed load.
//
// No request's body is ever opened here: WebKit cannot resolve a body that refers to a blob in this
// process (it ends the program), and nothing tells such a body apart before it is opened. Frame
// bodies come through the web-process extension instead (deliverPosted), which takes only bytes; a
// frame post over the scheme becomes a task whose body was refused. Every task has a process-unique
// id; the handler gets the task on the main thread and answers it, at once or later, with respond().
// A task whose page goes away before its answer is stopped: its id is passed to `onTaskStopped` and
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

// How a post came through the web-process extension: in a slot of its ring, or carried whole in a
// message (because every slot was taken, or for another reason: no ring yet, larger than a slot).
enum class PostedRoad { slot, message, messageRingFull };

// A frame post that reached this program outside the scheme (through the web-process extension)
// from a trusted page: counted by its road and handed to the same handler as a task with a fresh id.
// A body longer than its frame allows (frameSchemeBodyLimit) is refused unread: `read` gives the
// body's `bodySize` bytes only when they are within it. False, with nothing delivered nor counted,
// when `read` could not. respond() passes the task's answer to `answer`; a task stopped or never
// answered drops `answer` uncalled. Main thread.
using PostedAnswer = std::function<void(FrameSchemeReply reply)>;
using PostedBody = std::function<std::shared_ptr<const PostedBytes>()>;
bool deliverPosted(const TrustedPage& page, std::string uri, PostedRoad road, std::uint64_t bodySize,
                   const PostedBody& read, PostedAnswer answer);

// A document-start script for every frame, the first to wrap fetch: a frame post leaves as its bytes
// through the web-process extension's page function where the frame has it
// (platform/webextension/FrameRingMessages.hpp), a Blob body of any document turned into bytes
// first; every other request of the scheme (an XMLHttpRequest's too) takes the pass the extension
// asks for (platform/webextension/SchemePass.hpp) and leaves without its body, which the scheme
// would never open. Nothing here needs the page's cooperation to be safe: the extension checks the
// bytes itself, and the scheme never opens a body.
std::string pageScript();

// How frame posts (output frames, the recorder's frames and audio) arrived since start (see
// FrameDeliveryCounts). Any thread.
using DeliveryCounts = FrameDeliveryCounts;
DeliveryCounts deliveryCounts();

} // namespace tazu::FrameScheme
