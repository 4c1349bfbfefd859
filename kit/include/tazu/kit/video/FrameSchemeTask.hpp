#pragma once
// One request of the "tazu-frame" scheme as the services see it, and the answer they give. The web
// layer reads the request (its URL split once into host, path and query) and sends the answer; the
// services only look at these values. Plain values; any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tazu {

struct FrameSchemeTask {
    std::uint64_t id = 0;
    std::string uri;
    std::string host;                        // the URL's host, percent-decoded and lower-cased ("rec": the recorder)
    std::string path;                        // the URL's path, as written
    std::string query;                       // the URL's query without "?", as written (not decoded)
    std::string method;                      // "GET", "POST", ...
    std::string origin;                      // the requesting page's origin
    std::shared_ptr<const std::string> body; // null when the request carried no body
};

struct FrameSchemeReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers; // sent as given; "Content-Type" also types the body
    std::string body;
};

// Answers a waiting task; false, sending nothing, when it was already answered or stopped.
using FrameSchemeRespond = std::function<bool(std::uint64_t taskId, FrameSchemeReply reply)>;

// How frame posts (output frames, the recorder's frames and audio) arrived: over the scheme, through
// the web-process extension's ring, and how many of those over the scheme found the ring full.
struct FrameDeliveryCounts {
    std::uint64_t scheme = 0;
    std::uint64_t extension = 0;
    std::uint64_t ringFull = 0;
};

} // namespace tazu
