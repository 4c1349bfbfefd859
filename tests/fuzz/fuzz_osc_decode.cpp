// Feeds arbitrary datagrams to the OSC decoder. Whatever it accepts must give JSON that reads back
// and must survive a trip through the encoder.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tazu/kit/text/JSON.hpp"
#include "tazu/kit/osc/OSC.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // An exact-size copy, so that the sanitizer sees any read past the end.
    std::vector<std::uint8_t> packet(data, data + size);
    std::vector<tazu::OSCMessage> messages;
    try {
        messages = tazu::OSC::decode(std::span<const std::uint8_t>(packet));
    } catch (const tazu::OSCError&) {
        return 0;
    }
    for (const auto& message : messages) {
        auto json = tazu::JSON::parseObject(message.relayJSON());
        if (!json || tazu::JSON::member(*json, "data") == nullptr) {
            __builtin_trap();
        }
        auto again = tazu::OSC::decode(tazu::OSC::encode(message));
        if (again.size() != 1 || again[0].address != message.address) {
            __builtin_trap();
        }
    }
    return 0;
}
