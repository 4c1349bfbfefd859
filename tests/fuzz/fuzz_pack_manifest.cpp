// Pack documents from a server: decoding never throws or crashes, every pack that comes out passes
// the pack-id rule, and a decoded document's catalogue serialises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tazu/kit/packs/PackState.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto manifest = tazu::Manifest::decode(bytes);
    if (!manifest) {
        return 0;
    }
    for (const auto& pack : manifest->packs) {
        if (!tazu::safePackId(pack.id)) {
            std::abort();
        }
    }
    auto catalog = tazu::PackStates::catalog("https://h", "/p", manifest->packs, {});
    (void)tazu::PackStates::eventData(catalog);
    (void)tazu::PackTransfer::contentRangeStart(bytes);
    return 0;
}
