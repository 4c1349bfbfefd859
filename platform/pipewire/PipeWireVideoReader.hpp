#pragma once
// The consumer side of the frame-sharing output, as a receiving video program sees it: finds TAZU's
// PipeWire video sources and streams BGRA frames from one of them.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tazu {

struct SharedFrame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t frameNumber = 0;  // the source's count of frames it published
    std::vector<std::uint8_t> bgra; // width × height × 4 bytes, rows top first
};

struct SharedSource {
    std::string sourceName;
    std::string nodeName;
    std::uint32_t nodeId = 0;
};

class PipeWireVideoReader {
public:
    // TAZU's video sources on the PipeWire daemon; nothing when no daemon answers.
    static std::optional<std::vector<SharedSource>> list(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Streams from the source with this source name (or node name); nothing when there is none.
    static std::unique_ptr<PipeWireVideoReader> open(const std::string& source,
                                                     std::chrono::milliseconds limit = std::chrono::seconds(5));
    ~PipeWireVideoReader();
    PipeWireVideoReader(const PipeWireVideoReader&) = delete;
    PipeWireVideoReader& operator=(const PipeWireVideoReader&) = delete;

    // The next frame to arrive after the last one returned; nothing when none comes within the limit.
    std::optional<SharedFrame> next(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Frames received so far.
    std::uint64_t framesReceived() const;
    // Frames the source published after the first one received and this side never got (gaps in
    // the source's frame numbers).
    std::uint64_t framesMissed() const;
    bool streaming() const;

    struct State;

private:
    explicit PipeWireVideoReader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace tazu
