// Feeds arbitrary bytes to the "TZA1" reader. Whatever it accepts must encode back to the same
// bytes; a ring fed the decoded planes must hand back what it was given, in blocks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "tazu/kit/audio/AudioStereoRingBuffer.hpp"
#include "tazu/kit/audio/NativeAudioPacket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string bytes(reinterpret_cast<const char*>(data), size);
    auto packet = tazu::NativeAudioPacket::decode(bytes);
    if (!packet) {
        return 0;
    }
    auto again = tazu::NativeAudioPacket::encodePlanarStereo(
        packet->left.data(), packet->right.data(), packet->frameCount, packet->sampleRate, packet->captureUptimeNs);
    if (again != bytes) {
        __builtin_trap();
    }
    tazu::AudioStereoRingBuffer ring(512);
    ring.writePlanar(packet->left.data(), packet->right.data(), packet->frameCount, packet->captureUptimeNs);
    float left[256], right[256];
    std::int64_t total = 0;
    while (true) {
        auto read = ring.readPlanar(left, right, 256);
        if (read.frames == 0) {
            break;
        }
        total += read.frames;
    }
    if (total != std::min<std::int64_t>(packet->frameCount, 512)) {
        __builtin_trap();
    }
    return 0;
}
