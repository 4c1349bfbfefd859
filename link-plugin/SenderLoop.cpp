/*
 * Compares the shared block with what was last seen and writes the differences as OSC messages
 * into one reused datagram. Each tick handles parameters first, then, while Send is on, queued
 * MIDI cues, host timing and the hello message. The heartbeat repeats hello and, while the host's
 * timing is fresh, the transport state with any valid tempo and beat; parameters are not repeated.
 * The datagram must be used before the next tick, which builds in the same buffer.
 */
#include "link-plugin/SenderLoop.hpp"

#include <algorithm>
#include <cmath>

#include "link-plugin/LinkIntervals.hpp"
#include "link-plugin/OscWriter.hpp"

namespace tazu {

namespace {

constexpr std::int64_t kHeartbeatInterval = 1000 * kMs;
constexpr std::int64_t kContinuousInterval = 33 * kMs;
constexpr std::int64_t kBeatInterval = 100 * kMs;
constexpr std::int64_t kFreshness = 500 * kMs;

} // namespace

const std::array<const char*, 30> kCueModeNames = {
    "Paint",          "Color Powder",   "City Vortex",    "Jungle",
    "Stargate",       "Fabric",         "3D Fractal",     "Bead Knot",
    "Mirror Mandala", "Feather Vortex", "Crystal Temple", "Acid Temple",
    "Data Fluid",     "Fractal Tunnel", "Hex Array",      "Nebula Dive",
    "Descent",        "Hypno Zoom",     "Video",          "GIF",
    "Glass Tunnel",   "Point Cloud",    "Wormhole",       "Crystal Corridor",
    "Astral City",    "Range",          "Night Drive",    "Studio",
    "Inferno",        "Geode",
};

// Keeps the pointers and the reference, not copies, so both strings and the shared block must
// outlive this object.
SenderLoop::SenderLoop(SharedBlock& shared, const char* source, const char* hostName)
    : shared_(shared), source_(source), hostName_(hostName), lastBeat_(kNever), lastHeartbeat_(kNever)
{
    lastChange_.fill(kNever);
}

std::size_t SenderLoop::tick(std::int64_t now)
{
    OscBundle bundle(datagram_.data(), datagram_.size());
    const bool sending = shared_.params[kSend].load(std::memory_order_relaxed) >= 0.5f;
    const bool heartbeatDue = elapsed(lastHeartbeat_, now, kHeartbeatInterval);
    addParameters(bundle, now, sending);
    if (sending) {
        addMidiCues(bundle);
        addHostTiming(bundle, now, heartbeatDue);
        if (heartbeatDue) {
            bundle.add(OscMessage("/tazu/link/hello", ",ss").s(source_).s(hostName_));
        }
    }
    if (heartbeatDue) {
        lastHeartbeat_ = now; // also while sending is off
    }
    firstTick_ = false;
    return bundle.size();
}

void SenderLoop::addParameters(OscBundle& bundle, std::int64_t now, bool sending)
{
    // The first tick only records the starting values, so they are not sent as changes.
    if (firstTick_) {
        for (int i = 0; i < kParamCount; ++i) {
            lastValues_[i] = shared_.params[i].load(std::memory_order_relaxed);
        }
        return;
    }
    for (int i = 0; i < kParamCount; ++i) {
        const float v = shared_.params[i].load(std::memory_order_relaxed);
        const int count = kParamDescriptions[i].stepCount;
        // A stepped parameter changes only when its step does, so small movement within a step
        // sends nothing. A continuous one also waits out 33 ms; a move held back is not stored, so
        // a later tick still compares with the old value and sends the newest one.
        const bool changed =
            count > 0 ? stepOf(v, count) != stepOf(lastValues_[i], count)
                      : std::fabs(v - lastValues_[i]) > 0.0001f && elapsed(lastChange_[i], now, kContinuousInterval);
        if (!changed) {
            continue;
        }
        // Absorbed even while sending is off, so such a change is never sent later.
        lastValues_[i] = v;
        lastChange_[i] = now;
        if (!sending || i == kSend) {
            continue;
        }
        if (i == kPreset || i == kLook) {
            const int step = stepOf(v, count);
            if (step > 0) { // step 0 is "Off"
                // Step 1 is entry 0 in the address, so step 3 gives /tazu/preset/2.
                const NumberedAddress address(i == kPreset ? "/tazu/preset/" : "/tazu/look/", step - 1);
                bundle.add(OscMessage(address.text, ","));
            }
        } else if (i == kIntensity) {
            bundle.add(OscMessage("/tazu/intensity", ",f").f(v));
        } else {
            const NumberedAddress address("/tazu/macro/", i - kMacro1 + 1);
            bundle.add(OscMessage(address.text, ",f").f(v));
        }
    }
}

void SenderLoop::addMidiCues(OscBundle& bundle)
{
    std::uint32_t message = 0;
    while (shared_.popMidi(message)) {
        const unsigned status = message & 0xFF;
        const unsigned data1 = (message >> 8) & 0xFF;
        const unsigned data2 = (message >> 16) & 0xFF;
        // MIDI treats a note-on with velocity 0 as a note-off, so it triggers no cue. The mask
        // drops the channel.
        const bool noteOn = (status & 0xF0) == 0x90 && data2 > 0;
        if (noteOn && data1 == 96) {
            bundle.add(OscMessage("/tazu/action/drop-impact", ","));
        } else if (noteOn && data1 >= kFirstCueNote && data1 < kFirstCueNote + kCueModeNames.size()) {
            // Note 40 picks index 4, "Stargate"; the range test keeps the index below 30.
            bundle.add(OscMessage("/tazu/mode", ",s").s(kCueModeNames[data1 - kFirstCueNote]));
        } else if ((status & 0xF0) == 0xC0) {
            // A program change uses its zero-based number as it is: bytes C5 03 send
            // /tazu/preset/3.
            const NumberedAddress address("/tazu/preset/", static_cast<int>(data1));
            bundle.add(OscMessage(address.text, ","));
        }
    }
}

void SenderLoop::addHostTiming(OscBundle& bundle, std::int64_t now, bool heartbeatDue)
{
    const std::int64_t stamp = shared_.stampNs.load(std::memory_order_relaxed);
    // When the host stops storing timing, the stamp ages and after 500 ms these messages stop,
    // heartbeat or not.
    if (stamp <= 0 || now - stamp >= kFreshness) {
        return;
    }
    const double tempo = shared_.tempo.load(std::memory_order_relaxed);
    const int playing = shared_.playing.load(std::memory_order_relaxed) != 0 ? 1 : 0;

    // Compared with the last tempo sent, so slow drift adds up until it passes 0.001. The range
    // also drops the 0 that marks an invalid tempo.
    if (tempo >= 20.0 && tempo <= 400.0 && (std::fabs(tempo - lastTempo_) > 0.001 || heartbeatDue)) {
        bundle.add(OscMessage("/tazu/bpm", ",f").f(static_cast<float>(tempo)));
        lastTempo_ = tempo;
    }

    // lastTransport_ starts at -1, so the first fresh timing counts as a change.
    const bool transportChanged = playing != lastTransport_;
    if (transportChanged || heartbeatDue) {
        bundle.add(OscMessage("/tazu/transport", ",i").i(playing));
    }
    lastTransport_ = playing;

    if (shared_.musicTimeValid.load(std::memory_order_relaxed) == 0) {
        return;
    }
    if (transportChanged || heartbeatDue || (playing != 0 && elapsed(lastBeat_, now, kBeatInterval))) {
        double position = shared_.projectTimeMusic.load(std::memory_order_relaxed);
        if (playing != 0 && tempo > 0.0) {
            // Moves the position on from the block start to now: at 120 BPM a stamp 50 ms old adds
            // 0.05 * 120 / 60 = 0.1 quarter note. The audio thread may store a stamp later than
            // now, hence the floor at 0.
            const double age = static_cast<double>(std::max<std::int64_t>(0, now - stamp)) / 1e9;
            position += age * tempo / 60.0;
        }
        bundle.add(OscMessage("/tazu/beat", ",f").f(static_cast<float>(position)));
        lastBeat_ = now;
    }
}

} // namespace tazu
