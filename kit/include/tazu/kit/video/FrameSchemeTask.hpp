#pragma once
// One request of the "tazu-frame" scheme as the services see it, and the answer they give. The web
// layer reads the request (its URL split once into host, path and query) and sends the answer; the
// services only look at these values. Plain values; any thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tazu {

// A post's body, kept where it arrived when it can be: bytes of its own, or memory that `holder`
// keeps in place (a mapping of what the page's process sent), never copied.
class PostedBytes {
public:
    PostedBytes() = default;
    explicit PostedBytes(std::string bytes) : bytes_(std::move(bytes)) {}
    PostedBytes(std::shared_ptr<const void> holder, const char* data, std::size_t size)
        : holder_(std::move(holder)), held_(data), heldSize_(size)
    {
    }

    const char* data() const { return holder_ ? held_ : bytes_.data(); }
    std::size_t size() const { return holder_ ? heldSize_ : bytes_.size(); }

private:
    std::string bytes_;
    std::shared_ptr<const void> holder_;
    const char* held_ = nullptr;
    std::size_t heldSize_ = 0;
};

// Why a post's body was not kept: a frame post over the scheme, whose bodies are never opened, or a
// body longer than frameSchemeBodyLimit allows.
enum class RefusedBody { none, overTheScheme, tooLong };

struct FrameSchemeTask {
    std::uint64_t id = 0;
    std::string uri;
    std::string host;                        // the URL's host, percent-decoded and lower-cased ("rec": the recorder)
    std::string path;                        // the URL's path, as written
    std::string query;                       // the URL's query without "?", as written (not decoded)
    std::string method;                      // "GET", "POST", ...
    std::string origin;                      // the requesting page's origin
    std::shared_ptr<const PostedBytes> body; // null when the request carried no body, or its body was refused
    RefusedBody bodyRefused = RefusedBody::none;
};

// The recorder's operation named by a path: its last component, percent-decoded ("/" for the root).
std::string frameSchemeOperation(std::string_view path);

// The most sound one recorder "audio" post may bring: as many seconds as the recording's writer holds
// waiting, at the post's rate ("sr", 48000 when absent or unreadable, taken at most at the highest
// rate a page's audio runs at) and channels ("ch": one when it reads below 2, else two), in 32-bit
// samples. A longer post could never be taken whole.
inline constexpr double recorderAudioPostSeconds = 5;
inline constexpr double recorderAudioHighestRate = 384000;

// The longest body a task may bring. A frame (any host but the recorder's "rec", or the recorder's
// "frame", which is always NV12) may bring exactly its size from "w", "h" and "fmt", and nothing
// when that size does not read; the recorder's "audio" what one post may bring (above); every other
// request `ceiling`, which also caps the others.
std::uint64_t frameSchemeBodyLimit(const FrameSchemeTask& task, std::uint64_t ceiling);

struct FrameSchemeReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers; // sent as given; "Content-Type" also types the body
    std::string body;
};

// Answers a waiting task; false, sending nothing, when it was already answered or stopped.
using FrameSchemeRespond = std::function<bool(std::uint64_t taskId, FrameSchemeReply reply)>;

// How frame posts (output frames, the recorder's frames and audio) arrived: over the scheme (refused
// unread) or through the web-process extension; of those through the extension, how many were
// carried whole in a message instead of a slot of its ring, and how many of those because every slot
// was taken.
struct FrameDeliveryCounts {
    std::uint64_t scheme = 0;
    std::uint64_t extension = 0;
    std::uint64_t message = 0;
    std::uint64_t ringFull = 0;
};

} // namespace tazu
