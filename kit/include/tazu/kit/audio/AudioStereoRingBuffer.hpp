#pragma once
// The stereo ring between a capture thread and the drain: two float planes allocated once at
// construction, one short lock, no allocation afterwards. A full ring drops its oldest frames
// (counted as overruns) rather than ever blocking or refusing the writer.
#include <cstdint>
#include <memory>
#include <mutex>

namespace tazu {

class AudioStereoRingBuffer {
public:
    struct ReadResult {
        std::int64_t frames = 0;
        std::uint64_t captureUptimeNs = 0; // the stamp of the newest write, not of the frames read
        std::uint64_t overruns = 0;
    };
    struct Stats {
        std::int64_t available = 0;
        std::uint64_t overruns = 0;
        std::uint64_t framesWritten = 0;
    };

    // At least 512 frames.
    explicit AudioStereoRingBuffer(std::int64_t capacityFrames);

    std::int64_t capacityFrames() const { return capacity_; }

    // Frame k's samples start at k·channels; one channel fills both planes, channels past the
    // second are ignored. A count or channel count of 0 or less changes nothing.
    void writeInterleaved(const float* samples, std::int64_t frameCount, std::int64_t channels,
                          std::uint64_t captureUptimeNs);
    // Without a right plane the left one fills both.
    void writePlanar(const float* left, const float* right, std::int64_t frameCount, std::uint64_t captureUptimeNs);
    // Both outputs hold at least maxFrames floats.
    ReadResult readPlanar(float* leftOut, float* rightOut, std::int64_t maxFrames);
    // Empties the ring and clears the stamp; the overrun and written totals go on counting.
    void reset();

    std::int64_t availableFrames() const;
    Stats stats() const;

private:
    // Makes room for n incoming frames (n ≤ capacity) by dropping the oldest.
    void makeRoomLocked(std::int64_t n);
    template <typename Copy> void storeLocked(std::int64_t n, std::uint64_t stamp, Copy&& copy);

    const std::int64_t capacity_;
    std::unique_ptr<float[]> left_;
    std::unique_ptr<float[]> right_;
    mutable std::mutex lock_; // a futex: no allocation, cheap when uncontended
    std::int64_t writePos_ = 0;
    std::int64_t readPos_ = 0;
    std::int64_t count_ = 0;
    std::uint64_t lastCaptureUptimeNs_ = 0;
    std::uint64_t totalOverruns_ = 0;
    std::uint64_t totalFramesWritten_ = 0;
};

} // namespace tazu
