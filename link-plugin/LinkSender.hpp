#pragma once
// The sender half of TAZU Link: a thread per processor that, every 10 ms, turns what the audio
// thread left in the shared block into one OSC bundle and sends it as one UDP datagram to TAZU's
// OSC port. Nothing flows back.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "link-plugin/LinkParams.hpp"

namespace tazu {
inline constexpr std::uint32_t kMidiRingSize = 64;

// Written by the host's audio thread, read by the sender thread; every field is atomic and nothing
// in here ever waits.
struct SharedBlock {
    std::atomic<double> tempo{0.0};            // 0 when the host marks it invalid
    std::atomic<double> projectTimeMusic{0.0}; // quarter notes at the start of the last block
    std::atomic<std::int64_t> stampNs{0};      // monotonic time of the last timing store; 0 before any
    std::atomic<std::uint8_t> playing{0};
    std::atomic<std::uint8_t> musicTimeValid{0};
    std::array<std::atomic<float>, kParamCount> params;  // normalised, in parameter order
    std::atomic<std::uint32_t> midiWrite{0};             // audio thread only
    std::atomic<std::uint32_t> midiRead{0};              // sender only
    std::array<std::uint32_t, kMidiRingSize> midiRing{}; // status | data1 << 8 | data2 << 16

    SharedBlock();

    // Audio thread: queues one short MIDI message; false (message dropped) when 63 already wait.
    bool pushMidi(std::uint32_t message);
    // Sender thread: takes the oldest waiting message; false when none waits.
    bool popMidi(std::uint32_t& message);
};

static_assert(std::atomic<double>::is_always_lock_free && std::atomic<float>::is_always_lock_free &&
              std::atomic<std::int64_t>::is_always_lock_free && std::atomic<std::uint32_t>::is_always_lock_free);

struct LinkTarget {
    std::string host;
    std::int32_t port = 9000;
};

// "link.conf" in the user's configuration folder ($XDG_CONFIG_HOME/tazu, else ~/.config/tazu).
std::string configPath();
// Defaults, then "link.conf", then TAZU_LINK_HOST and TAZU_LINK_PORT. Never fails.
LinkTarget resolveTarget();

// The mode names sent with "/tazu/mode" for MIDI notes 36 to 65: kCueModeNames[note - 36].
inline constexpr int kFirstCueNote = 36;
extern const std::array<const char*, 30> kCueModeNames;

// What the sender thread keeps from tick to tick, and the datagram one tick builds. Time is the
// monotonic clock in nanoseconds.
class SenderLoop {
public:
    static constexpr std::size_t kDatagramLimit = 1400;

    SenderLoop(SharedBlock& shared, const char* source, const char* hostName);

    // Builds this tick's bundle; returns its size in bytes, 0 when it carries no message.
    std::size_t tick(std::int64_t now);
    const std::uint8_t* datagram() const { return datagram_.data(); }

private:
    class Bundle;
    void addParameters(Bundle& bundle, std::int64_t now, bool sending);
    void addMidiCues(Bundle& bundle);
    void addHostTiming(Bundle& bundle, std::int64_t now, bool heartbeatDue);

    SharedBlock& shared_;
    const char* source_;
    const char* hostName_;
    std::array<float, kParamCount> lastValues_{};
    std::array<std::int64_t, kParamCount> lastChange_{};
    double lastTempo_ = -1.0;
    int lastTransport_ = -1;
    std::int64_t lastBeat_;
    std::int64_t lastHeartbeat_;
    bool firstTick_ = true;
    std::array<std::uint8_t, kDatagramLimit> datagram_{};
};

class LinkSender {
public:
    explicit LinkSender(SharedBlock* shared) : shared_(shared) {}
    ~LinkSender() { stop(); }
    LinkSender(const LinkSender&) = delete;
    LinkSender& operator=(const LinkSender&) = delete;

    // Starts the thread unless one runs; null texts mean empty. False when the system refuses a
    // thread: the plug-in then keeps passing audio without sending.
    bool start(const char* source, const char* hostName);
    // Asks the thread to end and waits for it (about one tick).
    void stop();
    bool isRunning() const { return thread_.joinable(); }
    // The thread body.
    void run();

private:
    SharedBlock* const shared_;
    std::thread thread_;
    std::atomic<bool> stopFlag_{false};
    char source_[16] = {};
    char hostName_[64] = {};
};

std::int64_t monotonicNs();

} // namespace tazu
