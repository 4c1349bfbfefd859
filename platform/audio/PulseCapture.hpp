#pragma once
// Audio capture from the sound server (PulseAudio, or PipeWire's pulse server) through libpulse:
// the whole system as the default sink's monitor, or one program as monitor streams of all its sink
// inputs, mixed into one, including streams it opens after the start. Float32, 48 kHz, stereo,
// 256-frame fragments. The streams run on libpulse's own thread; each block is handed to the
// caller's sink there and nothing else happens on that thread.
//
// Also the sound server's view of running programs: its clients and their sink inputs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tazu {

class PulseCapture {
public:
    enum class Outcome {
        started,
        noServer,     // the sound server could not be reached
        denied,       // the server refused our access
        timedOut,     // no answer within the wait
        streamFailed, // the record stream could not be made or started
        noSinkInput,  // application mode: the program plays nothing through the server
    };
    struct Request {
        std::optional<std::int32_t> pid; // nothing: the whole system
        std::chrono::milliseconds wait{1000};
    };
    // Called on libpulse's thread with interleaved float frames.
    using Sink = std::function<void(const float* samples, std::int64_t frames, std::int64_t channels)>;
    // Why a running capture ended on its own.
    enum class End {
        programExited, // application mode: the program has no stream and no connection left
        streamLost,    // the server went away or ended the stream
    };
    // Called once, on libpulse's thread, when the capture ends on its own; never while it is being
    // destroyed, and the capture is alive while it runs (so it must not destroy it: hand over).
    using EndHandler = std::function<void(End why)>;

    struct Started {
        Outcome outcome = Outcome::started;
        int pulseError = 0;                   // libpulse's error number when one is known
        std::optional<std::string> loadError; // noServer because libpulse itself could not be loaded
        std::uint32_t sampleRate = 48000;
        std::uint32_t channels = 2;
        std::uint32_t bufferFrames = 256;
        std::unique_ptr<PulseCapture> capture; // only when started
    };

    static constexpr std::uint32_t sampleRate = 48000;
    static constexpr std::uint32_t fragmentFrames = 256;

    // Blocks at most `wait` (plus the teardown of a failed attempt).
    static Started start(const Request& request, Sink sink, EndHandler onEnd = {});

    ~PulseCapture(); // stops the stream and the thread; no sink call follows
    PulseCapture(const PulseCapture&) = delete;
    PulseCapture& operator=(const PulseCapture&) = delete;

    // The capture ended on its own (the captured program exited, the server went away).
    bool ended() const;

    struct Impl;
    explicit PulseCapture(std::unique_ptr<Impl> impl); // made by start()

private:
    static Outcome startSystem(Impl& impl, std::chrono::steady_clock::time_point deadline, Started& result);
    static Outcome startProgram(Impl& impl, std::chrono::steady_clock::time_point deadline, Started& result);

    std::unique_ptr<Impl> impl_;
};

// One program as the sound server knows it.
struct PulseProgram {
    std::int32_t pid = 0;
    std::string name;              // application.name, else the binary
    std::string binary;            // application.process.binary, possibly empty
    std::uint32_t sinkInputId = 0; // its first sink input's index + 1; 0 when it plays nothing
    bool playing = false;          // one of its sink inputs is running (not corked)
    bool isClient = false;         // listed among the server's clients
};

namespace PulsePrograms {
// Clients first (server order), then sink inputs of pids no client named; empty when no server
// answers within the limit.
std::vector<PulseProgram> list(std::chrono::milliseconds limit = std::chrono::milliseconds(500));
} // namespace PulsePrograms

} // namespace tazu
