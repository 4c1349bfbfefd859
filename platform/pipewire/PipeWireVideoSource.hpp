#pragma once
// One PipeWire video source (media.class "Video/Source") per output name: the frame-sharing output
// that other programs on this machine read (GStreamer's pipewiresrc, OBS, our reader tool).
//
// It offers BGRA frames at the size of the frames it is given; a frame of another size renegotiates
// the format with the consumers. Buffers are memfds this side makes, sized and reserved with
// posix_fallocate before anything is written into them, so a consumer maps them without a copy and
// a write never meets missing memory. A buffer a consumer may still read is never written; buffers
// left with a consumer that went, or every buffer but one held by consumers, are replaced by a new
// pool at once, so a consumer that dies or freezes costs the others at most a frame. The PipeWire
// connection runs on a thread of its own; publish() is called from one thread at a time (the video
// output's queue) and never waits for a consumer.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tazu {

enum class FramePublishOutcome {
    published,      // handed to the consumers
    noConsumer,     // nobody is streaming: nothing to do
    noFreeBuffer,   // every buffer is still with a consumer
    awaitingFormat, // the consumers are being told the frame's new size
    noMemory,       // the buffer's memory could not be reserved for this size
};

class PipeWireVideoSource {
public:
    struct Options {
        std::string sourceName;
        std::uint32_t width = 1920; // the size offered until the first frame says otherwise
        std::uint32_t height = 1080;
        std::uint32_t maxFps = 60;
        // On the PipeWire thread: a consumer started streaming, or buffers of a new size are ready.
        // The latest frame is worth publishing again then (a consumer gets nothing before the next one).
        std::function<void()> onConsumerReady;
        // On the PipeWire thread: one line about a buffer whose memory could not be reserved.
        std::function<void(const std::string& line)> log;
        // On the PipeWire thread, once: the daemon went away or ended the stream. The source
        // publishes nothing from then on; only a new one reaches the consumers again.
        std::function<void(const std::string& reason)> onLost;
    };

    // Connects to the PipeWire daemon and publishes the node. Nothing when no daemon answers;
    // `error` then says why.
    static std::unique_ptr<PipeWireVideoSource> create(Options options, std::string& error);
    ~PipeWireVideoSource();
    PipeWireVideoSource(const PipeWireVideoSource&) = delete;
    PipeWireVideoSource& operator=(const PipeWireVideoSource&) = delete;

    const std::string& name() const;
    const std::string& nodeName() const;
    // A consumer is linked and streaming. Any thread.
    bool hasClients() const;
    // Why the last buffer went without its memory; empty while every buffer got it.
    std::string memoryError() const;
    // Frames the consumers took (their buffers came back), since the source was made. Any thread.
    std::uint64_t framesDelivered() const;
    // Why the daemon's connection or the stream ended; empty while both live. Any thread.
    std::string lostReason() const;

    // What became of the frames published while at least one consumer was linked. Any thread.
    struct Sharing {
        std::uint64_t offered = 0;       // frames published while a consumer was linked
        std::uint64_t withoutBuffer = 0; // of those, frames no buffer was free for
        // Of those, frames a new pool was already on its way for: how many depends on how soon the
        // daemon and the consumers agree it, that is on the machine's load; the others on the
        // source alone.
        std::uint64_t awaitingPool = 0;
        std::uint64_t poolRenewals = 0; // new pools made to get away from buffers consumers held
    };
    Sharing sharing() const;

    // Fills one free buffer through `fill` (BGRA, rows of width × 4 bytes, top first) and hands it to
    // the consumers. `fill` is not called unless the outcome is published.
    FramePublishOutcome publish(std::uint32_t width, std::uint32_t height,
                                const std::function<void(std::uint8_t* bgra)>& fill);

    // The node name for a source name: ASCII letters, digits, '.', '-' and '_' kept, anything else '_'.
    static std::string nodeNameFor(std::string_view sourceName);
    // The node's description ("TAZU output " + the source name) and its way back: the description
    // is among the few properties every PipeWire client sees of a node, with application.name "TAZU".
    static std::string descriptionFor(std::string_view sourceName);
    static std::optional<std::string> sourceNameFromDescription(std::string_view description);
    static constexpr std::string_view descriptionPrefix = "TAZU output ";
    static constexpr const char* applicationName = "TAZU";

    struct State;

private:
    explicit PipeWireVideoSource(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Calls pw_init once for the process.
void ensurePipeWireInitialised();

} // namespace tazu
