// Feeds arbitrary text to the hand-typed relay address reader and the label and trimming helpers
// around it; every address read must carry a host and two ports in 1...65535.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tazu/kit/pairing/RelayAddress.hpp"
#include "tazu/kit/pairing/RemotePairingPayload.hpp"
#include "tazu/kit/text/Whitespace.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto address = tazu::RelayAddress::parse(text, 5300, 5301)) {
        if (address->host.empty() || address->http < 1 || address->http > 65535 || address->relay < 1 ||
            address->relay > 65535) {
            __builtin_trap();
        }
    }
    auto trimmed = tazu::Whitespace::trimmed(text);
    if (trimmed.size() > text.size() || (!trimmed.empty() && text.find(trimmed) == std::string_view::npos)) {
        __builtin_trap();
    }
    std::string half(text.substr(0, size / 2));
    auto label = tazu::RemotePairingPayload::networkDisplayLabel(half, std::string(text.substr(size / 2)), "10.0.0.1",
                                                                 size % 2 == 0);
    if (label.find("10.0.0.1") == std::string::npos) {
        __builtin_trap();
    }
    return 0;
}
