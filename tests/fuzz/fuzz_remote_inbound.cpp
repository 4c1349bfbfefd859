// Feeds arbitrary text to the companion's readers: the inbound relay messages, the state report and
// the offline demo's message handling. None may fail; the state reader and the inbound "state" case
// must agree, and the demo must leave its state untouched whenever it says it ignored a message.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tazu/kit/remote/RemoteDemo.hpp"
#include "tazu/kit/remote/RemoteInbound.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto inbound = tazu::RemoteInbound::parse(text);
    auto state = tazu::RemoteState::parse(text);
    bool inboundState = inbound && std::holds_alternative<tazu::RemoteState>(inbound->value);
    if (inboundState != state.has_value() || (state && std::get<tazu::RemoteState>(inbound->value) != *state)) {
        __builtin_trap();
    }
    if (state) {
        (void)state->stepLibrary(static_cast<std::int64_t>(size) - 8);
        (void)state->currentLibraryPreset();
    }
    if (inbound) {
        if (auto* crowd = std::get_if<tazu::CrowdStatus>(&inbound->value)) {
            (void)crowd->qrPNG();
        }
    }
    static const tazu::RemoteState opening = tazu::RemoteDemo::initialState();
    auto demo = opening;
    if (!tazu::RemoteDemo::apply(text, demo) && demo != opening) {
        __builtin_trap();
    }
    tazu::RemoteDemo::autoStep(demo, static_cast<std::int64_t>(size) - 4);
    return 0;
}
