// Drives the packet encoders, the grid builder and the message builders with sizes and values taken
// from the input: sizes past what a packet holds are refused (never truncated, never an overflow),
// what is built has exactly the size its header says, and every message text is JSON or empty.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tazu/kit/remote/DepthGridBuilder.hpp"
#include "tazu/kit/remote/RemoteMessage.hpp"
#include "tazu/kit/remote/TZCF.hpp"
#include "tazu/kit/text/JSON.hpp"

namespace {

struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    template <typename T> T take()
    {
        T value{};
        std::size_t n = std::min(sizeof(T), size);
        std::memcpy(&value, data, n);
        data += n;
        size -= n;
        return value;
    }
    std::string rest() { return std::string(reinterpret_cast<const char*>(data), size); }
};

// A side that is usually small (cheap to build) but may be anything.
std::int64_t side(Reader& r)
{
    auto raw = r.take<std::int64_t>();
    return (raw & 1) ? raw : (raw >> 1) % 40;
}

void checkMessage(const std::string& text)
{
    if (!text.empty() && !tazu::JSON::parseObject(text)) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Reader r{data, size};
    std::int64_t w = side(r), h = side(r);
    bool fits = w >= 0 && h >= 0 && w <= 65535 && h <= 65535;

    auto frame = tazu::TZCF::frame(r.take<std::uint32_t>(), w, h, "jpeg", w % 2 == 0, h % 2 == 0);
    if (frame.has_value() != fits || (frame && frame->size() != tazu::TZCF::headerSize + 4)) {
        __builtin_trap();
    }

    tazu::DepthPacket packet;
    packet.w = w;
    packet.h = h;
    bool small = fits && w * h <= 4096;
    if (small) {
        auto encoded = packet.encode();
        if (!encoded || encoded->size() != *tazu::FDPC::size(w, h)) {
            __builtin_trap();
        }
    } else if (!fits && packet.encode()) {
        __builtin_trap();
    }

    std::int64_t depthW = side(r), depthH = side(r);
    int degrees = r.take<std::int16_t>();
    float maxDepth = r.take<float>();
    std::vector<float> depth;
    // Divided, not multiplied: the sides may be anywhere in 64 bits.
    bool mapFits = depthW >= 1 && depthH >= 1 && depthW <= 4096 && depthH <= 4096 / depthW;
    if (mapFits) {
        depth.resize(static_cast<std::size_t>(depthW * depthH));
        for (auto& d : depth) {
            d = r.take<float>();
        }
    }
    if (small || !fits) {
        auto builder = tazu::DepthGridBuilder::rotated(w, h, degrees, maxDepth);
        auto built = builder.build(1, 0, depth, depthW, depthH, std::nullopt, r.take<float>(), r.take<float>(), 1, 1,
                                   r.take<std::int16_t>(), r.take<std::int16_t>(), [](float u, float v) {
                                       if (!(u >= 0 && u <= 1 && v >= 0 && v <= 1)) {
                                           __builtin_trap();
                                       }
                                       return tazu::DepthGridBuilder::RGB{1, 2, 3};
                                   });
        bool expected = fits && mapFits;
        if (built.has_value() != expected) {
            __builtin_trap();
        }
        if (built && (built->w * built->h != w * h || built->depthMm.size() != static_cast<std::size_t>(w * h) ||
                      !built->encode())) {
            __builtin_trap();
        }
    }

    namespace M = tazu::RemoteMessage;
    double x = r.take<double>(), y = r.take<double>();
    std::string text = r.rest();
    checkMessage(M::touch(w, {{h, x, y, w}}, {h}, M::Gesture{x, y, x, y}, x > 0, {x, y, true, x, y, text}));
    checkMessage(M::touchConfig(w, x, y, false, y, x, text));
    checkMessage(M::registration(text, text, text, std::nullopt, text));
    checkMessage(M::presetSave(text));
    checkMessage(M::param(tazu::Json{{text, x}}));
    return 0;
}
