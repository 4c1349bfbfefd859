#pragma once
// Forwards live MIDI into the engine page. When the page asks for it ("tazuMidi" {"op": "start"}),
// the bridge opens the system's MIDI services, connects every source, publishes the list of inputs
// to the page and hands every message to the page with its source id and age. A mock mode replaces
// the system with fixed ports so the page can be driven without MIDI hardware.
//
// Main thread only. The backend's reader thread only converts and hops here, once per batch.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/midi/MIDIBackend.hpp"
#include "tazu/kit/text/JSON.hpp"

namespace tazu {

class MIDIBridge : public std::enable_shared_from_this<MIDIBridge> {
public:
    using BackendFactory = std::function<std::unique_ptr<MIDIBackend>()>;

    // Nothing is opened here; the factory runs at the first start() outside mock mode. The default
    // factory makes the ALSA sequencer backend.
    static std::shared_ptr<MIDIBridge> make(bool mock, BackendFactory factory = {});

    // Evaluates a script in the engine page, on the main queue; unset while there is no page (the
    // scripts are dropped, the messages still counted).
    std::function<void(const std::string& script)> evaluateInPage;

    // The "tazuMidi" script message: an object whose "op" is "start" starts; anything else is ignored.
    void handleScriptMessage(const Json& body);
    // The first call opens the MIDI services (or, in mock mode, only logs) and publishes the inputs;
    // later calls publish them again.
    void start();
    void send(const std::string& sourceId, const std::vector<std::uint8_t>& bytes, double ageMs);
    // Mock mode only: the fixed 29-message sequence from "tazu-mock-1".
    void playMockSequence();
    // Mock mode only: false outside it or with no bytes. The source is "tazu-mock-1" unless it is
    // "tazu-mock-1" or "tazu-cues-in".
    bool playMockBytes(const std::string& source, const std::vector<std::uint8_t>& bytes);

    bool isMock() const { return mock_; }
    bool isStarted() const { return started_; }
    std::int64_t messagesForwarded() const { return messagesForwarded_; }

    struct Passkey {};
    MIDIBridge(Passkey, bool mock, BackendFactory factory);

private:
    void openBackend();
    void connectAll();
    void publishPorts();
    void eval(std::string script);

    const bool mock_;
    BackendFactory factory_;
    std::unique_ptr<MIDIBackend> backend_;
    bool started_ = false;
    std::map<std::string, MIDISource> sources_; // by source id: plain text order
    std::int64_t messagesForwarded_ = 0;
};

} // namespace tazu
