#pragma once
// One tick of the sender: what changed in the shared block since the last tick, as one OSC bundle.
#include <array>
#include <cstddef>
#include <cstdint>

#include "link-plugin/LinkParams.hpp"
#include "link-plugin/SharedBlock.hpp"

namespace tazu {

// The mode names sent with "/tazu/mode" for MIDI notes 36 to 65: kCueModeNames[note - 36].
inline constexpr int kFirstCueNote = 36;
extern const std::array<const char*, 30> kCueModeNames;

class OscBundle;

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
    void addParameters(OscBundle& bundle, std::int64_t now, bool sending);
    void addMidiCues(OscBundle& bundle);
    void addHostTiming(OscBundle& bundle, std::int64_t now, bool heartbeatDue);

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

} // namespace tazu
