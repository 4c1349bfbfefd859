#pragma once
// What the MIDI bridge needs of the system's MIDI services: a client with one input port and one
// virtual destination, the list of sources, and connections from sources to the input port. The
// ALSA sequencer implements it; tests hand the bridge a fake.
#include <functional>
#include <string>
#include <vector>

namespace tazu {

struct MIDISource {
    std::string id; // "alsa-<client>:<port>"
    std::string name;
    std::string manufacturer;
};

// One MIDI 1.0 message as it arrived, with its source id and age in milliseconds.
struct MIDIDelivery {
    std::string sourceId;
    std::vector<std::uint8_t> bytes;
    double ageMs = 0;
};

class MIDIBackend {
public:
    // Both are called on the backend's own reader thread.
    struct Hooks {
        std::function<void(std::vector<MIDIDelivery> batch)> onMessages; // once per batch read
        std::function<void()> onSetupChanged;                            // clients or ports came or went
    };

    virtual ~MIDIBackend() = default;
    // Each returns 0 on success, else the system's status (a negative error number).
    virtual int openClient(Hooks hooks) = 0; // the client "TAZU"
    virtual int openInputPort() = 0;         // "TAZU In"; messages flow from here on
    virtual int openCuesDestination() = 0;   // "TAZU Cues In", writable by other programs
    // Every readable source but our own.
    virtual std::vector<MIDISource> sources() = 0;
    virtual void connect(const std::string& sourceId) = 0;
    virtual void disconnect(const std::string& sourceId) = 0;
};

} // namespace tazu
