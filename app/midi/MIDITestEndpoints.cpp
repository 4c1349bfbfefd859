// Test endpoints of the MIDI bridge: mock bytes, or the fixed mock sequence, into the engine page.
#include "app/midi/MIDITestEndpoints.hpp"

namespace tazu {
namespace {

// The bytes of a mock request: an array of numbers only, each cut to its low 8 bits (256 gives 0,
// -1 gives 255). A number beyond the 64-bit range, or any other element, makes it no bytes.
std::optional<std::vector<std::uint8_t>> mockBytes(const Json& request)
{
    const Json* list = JSON::member(request, "bytes");
    if (list == nullptr || !list->is_array()) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    for (const auto& element : *list) {
        auto whole = element.is_number() ? JSON::toInt64(element) : std::nullopt;
        if (!whole) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(*whole) & 0xFF));
    }
    return bytes;
}

// The body's bytes from its source, or the fixed sequence.
void midiMock(MIDIBridge& midi, const TestEndpointCall& call)
{
    std::string source = "tazu-mock-1";
    std::optional<std::vector<std::uint8_t>> bytes;
    if (auto request = call.body.empty() ? std::nullopt : JSON::parseObject(call.body)) {
        source = JSON::stringMember(*request, "source").value_or(source);
        bytes = mockBytes(*request);
    }
    if (bytes) {
        bool sent = midi.playMockBytes(source, *bytes);
        call.reply(Json{{"ok", sent}, {"forwarded", midi.messagesForwarded()}, {"source", source}, {"bytes", *bytes}});
        return;
    }
    midi.playMockSequence();
    call.reply(Json{{"ok", true}, {"forwarded", midi.messagesForwarded()}});
}

} // namespace

TestEndpointTable<MIDIBridge> midiTestEndpoints()
{
    return {{"/api/native/midi-mock", midiMock}};
}

} // namespace tazu
