// Feeds arbitrary bytes to the JSON reader and writes back whatever it accepts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tazu/kit/text/JSON.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto value = tazu::JSON::parse(text)) {
        auto written = tazu::JSON::write(*value, {true, true});
        // What we write we must read back.
        if (!tazu::JSON::parse(written)) {
            __builtin_trap();
        }
    }
    return 0;
}
