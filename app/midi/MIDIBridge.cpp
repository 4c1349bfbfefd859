/*
 * Carries MIDI from the backend's reader thread to the page by way of the main queue: the hooks
 * post each batch there, send() counts every message, and eval() queues its script. start() opens
 * the backend once; connectAll() then compares the backend's sources with sources_ and publishes
 * the rows, and does so again after each setup change. In mock mode no backend is made, and the
 * play functions feed the same send() path. Queued blocks hold the bridge weakly, so whatever runs
 * after its end does nothing.
 */
#include "app/midi/MIDIBridge.hpp"

#include "app/AppLog.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "platform/midi/AlsaSequencer.hpp"
#include "tazu/kit/midi/MIDIScripts.hpp"

namespace tazu {
namespace {

constexpr const char* mockSource = "tazu-mock-1";
constexpr const char* cuesSource = "tazu-cues-in";

MIDIPortRow cuesRow()
{
    return {cuesSource, "TAZU Cues In", "TAZU"};
}

// Note on, controller change, note off and start are 4 messages; with 24 clock ticks and one stop
// that makes 29.
std::vector<std::vector<std::uint8_t>> mockSequence()
{
    std::vector<std::vector<std::uint8_t>> sequence{{0x90, 0x3C, 0x64}, {0xB0, 0x01, 0x40}, {0x80, 0x3C, 0x00}, {0xFA}};
    sequence.insert(sequence.end(), 24, {0xF8}); // one quarter note of clock
    sequence.push_back({0xFC});
    return sequence;
}

} // namespace

std::shared_ptr<MIDIBridge> MIDIBridge::make(bool mock, BackendFactory factory)
{
    if (!factory) {
        factory = [] { return std::make_unique<AlsaSequencer>(); };
    }
    return std::make_shared<MIDIBridge>(Passkey{}, mock, std::move(factory));
}

MIDIBridge::MIDIBridge(Passkey, bool mock, BackendFactory factory) : mock_(mock), factory_(std::move(factory)) {}

void MIDIBridge::handleScriptMessage(const Json& body)
{
    if (auto op = JSON::stringMember(body, "op"); op == "start") {
        start();
    }
}

void MIDIBridge::start()
{
    if (started_) {
        publishPorts();
        return;
    }
    // Set before the backend opens, so a failed opening is not tried again: later calls only
    // publish the rows.
    started_ = true;
    if (mock_) {
        AppLog::log("midi: mock mode (CoreMIDI not opened)");
        publishPorts();
        return;
    }
    openBackend();
}

void MIDIBridge::openBackend()
{
    backend_ = factory_();
    // The bridge owns the backend that receives these hooks; a strong pointer in them would keep
    // the bridge alive for as long as the hooks exist.
    std::weak_ptr<MIDIBridge> weak = weak_from_this();
    MIDIBackend::Hooks hooks;
    hooks.onMessages = [weak](std::vector<MIDIDelivery> batch) {
        MainQueue::async([weak, batch = std::move(batch)] {
            if (auto self = weak.lock()) {
                for (const auto& delivery : batch) {
                    self->send(delivery.sourceId, delivery.bytes, delivery.ageMs);
                }
            }
        });
    };
    hooks.onSetupChanged = [weak] {
        MainQueue::async([weak] {
            if (auto self = weak.lock()) {
                self->connectAll();
            }
        });
    };
    if (int status = backend_->openClient(std::move(hooks)); status != 0) {
        AppLog::log("midi: client error " + std::to_string(status));
        backend_.reset();
        return;
    }
    if (int status = backend_->openInputPort(); status != 0) {
        AppLog::log("midi: port error " + std::to_string(status));
        backend_.reset();
        return;
    }
    // Unlike the client and the input port, a failure here is only logged, and the sources are
    // still connected.
    if (int status = backend_->openCuesDestination(); status == 0) {
        AppLog::log("midi: published virtual destination TAZU Cues In");
    } else {
        AppLog::log("midi: cues destination error " + std::to_string(status));
    }
    connectAll();
}

void MIDIBridge::connectAll()
{
    if (mock_ || !backend_) {
        return;
    }
    // Only the differences touch the backend: with a and b known and b and c present now, c is
    // connected, a is disconnected and b is left alone. If two sources share an id, the first one
    // is kept.
    std::map<std::string, MIDISource> fresh;
    for (auto& source : backend_->sources()) {
        // Copied first, because the source that holds the id is moved in the same call.
        auto id = source.id;
        fresh.emplace(std::move(id), std::move(source));
    }
    for (const auto& [id, source] : fresh) {
        if (!sources_.contains(id)) {
            backend_->connect(id);
        }
    }
    for (const auto& [id, source] : sources_) {
        if (!fresh.contains(id)) {
            backend_->disconnect(id);
        }
    }
    sources_ = std::move(fresh);
    publishPorts();
}

void MIDIBridge::publishPorts()
{
    std::vector<MIDIPortRow> rows;
    if (mock_) {
        rows = {{mockSource, "TAZU Mock MIDI", "TAZU"}, cuesRow()};
    } else {
        for (const auto& [id, source] : sources_) {
            rows.push_back({id, source.name, source.manufacturer});
        }
        rows.push_back(cuesRow());
    }
    eval(MIDIScripts::ports(rows));
    AppLog::log("midi: " + std::to_string(rows.size()) + " input(s) published");
}

void MIDIBridge::send(const std::string& sourceId, const std::vector<std::uint8_t>& bytes, double ageMs)
{
    ++messagesForwarded_;
    eval(MIDIScripts::message(sourceId, bytes, ageMs));
}

void MIDIBridge::eval(std::string script)
{
    // Every script goes through the main queue, so the page sees messages in arrival order.
    MainQueue::async([weak = weak_from_this(), script = std::move(script)] {
        // The page function is checked when the block runs, not when it was queued, so a page that
        // has gone in between gets nothing.
        if (auto self = weak.lock(); self && self->evaluateInPage) {
            self->evaluateInPage(script);
        }
    });
}

void MIDIBridge::playMockSequence()
{
    if (!mock_) {
        return;
    }
    if (!started_) {
        start();
    }
    auto sequence = mockSequence();
    for (const auto& message : sequence) {
        send(mockSource, message, 0);
    }
    AppLog::log("midi: mock sequence sent (" + std::to_string(sequence.size()) + " messages)");
}

bool MIDIBridge::playMockBytes(const std::string& source, const std::vector<std::uint8_t>& bytes)
{
    if (!mock_) {
        return false;
    }
    if (!started_) {
        start();
    }
    // An unknown source falls back to the mock one. Empty bytes return false and count nothing,
    // though the bridge has been started by then.
    const std::string used = source == mockSource || source == cuesSource ? source : mockSource;
    if (bytes.empty()) {
        return false;
    }
    send(used, bytes, 0);
    AppLog::log("midi: mock " + MIDIScripts::hexBytes(bytes) + " -> " + used);
    return true;
}

} // namespace tazu
