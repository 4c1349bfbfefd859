// Feeds arbitrary bytes to the WebSocket frame reader in chunks whose sizes come from the input,
// and checks that the chunking never changes what is read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tazu/kit/websocket/WebSocketFrame.hpp"
#include "tazu/kit/websocket/WebSocketHandshake.hpp"

namespace {

std::vector<tazu::WebSocketEvent> readAll(std::string_view bytes, std::string_view chunkSizes)
{
    tazu::WebSocketFrameReader reader({4096, true});
    std::size_t i = 0;
    while (!bytes.empty()) {
        std::size_t n = chunkSizes.empty() ? bytes.size() : 1 + std::uint8_t(chunkSizes[i++ % chunkSizes.size()]);
        n = std::min(n, bytes.size());
        reader.feed(bytes.substr(0, n));
        bytes.remove_prefix(n);
    }
    std::vector<tazu::WebSocketEvent> out;
    while (auto e = reader.next()) {
        out.push_back(std::move(*e));
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // First byte: how many of the following bytes give chunk sizes.
    std::size_t chunkCount = input.empty() ? 0 : std::min<std::size_t>(std::uint8_t(input[0]) % 16, input.size() - 1);
    std::string_view chunks = input.substr(input.empty() ? 0 : 1, chunkCount);
    std::string_view bytes = input.substr(input.empty() ? 0 : 1 + chunkCount);

    auto whole = readAll(bytes, {});
    auto pieces = readAll(bytes, chunks);
    if (whole.size() != pieces.size()) {
        __builtin_trap();
    }
    for (std::size_t i = 0; i < whole.size(); ++i) {
        if (whole[i].kind != pieces[i].kind || whole[i].payload != pieces[i].payload ||
            whole[i].code != pieces[i].code) {
            __builtin_trap();
        }
        if (whole[i].kind != tazu::WebSocketEvent::Kind::error && whole[i].payload.size() > 4096) {
            __builtin_trap();
        }
    }
    // The same bytes as a handshake head must never crash the request reader.
    if (auto length = tazu::WebSocketHandshake::headLength(bytes)) {
        if (auto request = tazu::WebSocketHandshake::parse(bytes.substr(0, length))) {
            (void)tazu::WebSocketHandshake::validate(*request);
        }
    }
    return 0;
}
