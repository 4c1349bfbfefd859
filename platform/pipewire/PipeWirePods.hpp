#pragma once
// The few parameter objects the frame-sharing source and its reader exchange with PipeWire, built
// with SPA's builder functions (its convenience macros take addresses of C compound literals).
#include <spa/pod/builder.h>

#include <cstddef>
#include <cstdint>

namespace tazu {

class PodBuilder {
public:
    PodBuilder(std::uint8_t* storage, std::size_t size) { spa_pod_builder_init(&builder_, storage, size); }
    spa_pod_builder* get() { return &builder_; }

private:
    spa_pod_builder builder_{};
};

namespace PipeWirePods {

// BGRA of exactly this size, a variable frame rate up to maxFps.
const spa_pod* fixedVideoFormat(spa_pod_builder* b, std::uint32_t width, std::uint32_t height, std::uint32_t maxFps);
// BGRA of any size up to 8192 × 8192, any frame rate (what a reader accepts).
const spa_pod* anyVideoFormat(spa_pod_builder* b);
// 2 to 8 buffers (4 preferred) of one memfd block each.
const spa_pod* memfdBuffers(spa_pod_builder* b, std::uint32_t size, std::uint32_t stride);
// Buffers a reader can map: memfd or plain memory.
const spa_pod* mappableBuffers(spa_pod_builder* b, std::uint32_t size, std::uint32_t stride);
// The header meta (sequence number and time of each frame).
const spa_pod* headerMeta(spa_pod_builder* b);
// The busy mark: how many consumers hold a buffer, so that the producer leaves it alone meanwhile.
const spa_pod* busyMeta(spa_pod_builder* b);

} // namespace PipeWirePods
} // namespace tazu
