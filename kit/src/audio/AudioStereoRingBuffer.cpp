/*
 * Keeps the newest stereo frames in two parallel planes of fixed size, dropping the oldest when a
 * write does not fit. Both write methods trim an oversized block and hand a copy routine to
 * storeLocked, which makes room, wraps at the end of the planes and advances the counters;
 * readPlanar takes frames out from the oldest on. The indices, counters and planes are shared
 * under one lock. Between calls count_ never exceeds capacity_, and writePos_ equals readPos_ +
 * count_ modulo capacity_.
 */
#include "tazu/kit/audio/AudioStereoRingBuffer.hpp"

#include <algorithm>
#include <cstring>

namespace tazu {
namespace {

// The block never overlaps the planes: told so, the compiler makes this loop vector code.
void deinterleaveStereo(const float* __restrict src, float* __restrict left, float* __restrict right,
                        std::int64_t count)
{
    for (std::int64_t i = 0; i < count; ++i) {
        left[i] = src[2 * i];
        right[i] = src[2 * i + 1];
    }
}

} // namespace

// Requests below 512 frames are raised to 512. The planes are sized from capacity_, so it must be
// declared before them in the class.
AudioStereoRingBuffer::AudioStereoRingBuffer(std::int64_t capacityFrames)
    : capacity_(std::max<std::int64_t>(512, capacityFrames)),
      left_(std::make_unique<float[]>(static_cast<std::size_t>(capacity_))),
      right_(std::make_unique<float[]>(static_cast<std::size_t>(capacity_)))
{
}

// The caller holds the lock and passes n ≤ capacity_, which keeps the surplus within count_. With
// capacity 512, 500 frames held and n = 100, the surplus is 88: the read position moves on by 88
// and 412 frames remain, leaving exactly 100 free.
void AudioStereoRingBuffer::makeRoomLocked(std::int64_t n)
{
    std::int64_t surplus = count_ + n - capacity_;
    if (surplus > 0) {
        readPos_ = (readPos_ + surplus) % capacity_;
        count_ -= surplus;
        totalOverruns_ += static_cast<std::uint64_t>(surplus);
    }
}

// Stores n frames (n ≤ capacity) in at most two contiguous runs: up to the end of the planes, then
// from their start. copy(from, to, count) fills planes[to…] from block frame `from` on.
template <typename Copy> void AudioStereoRingBuffer::storeLocked(std::int64_t n, std::uint64_t stamp, Copy&& copy)
{
    makeRoomLocked(n);
    // With capacity 512, writePos_ 500 and n = 100, the runs are 12 and 88 frames. Without a wrap
    // the second run is empty, so the copy routine must accept a count of zero.
    std::int64_t firstRun = std::min(n, capacity_ - writePos_);
    copy(0, writePos_, firstRun);
    copy(firstRun, 0, n - firstRun);
    writePos_ = (writePos_ + n) % capacity_;
    count_ += n;
    totalFramesWritten_ += static_cast<std::uint64_t>(n);
    lastCaptureUptimeNs_ = stamp;
}

// The samples must hold frameCount × channels floats. Mono is copied to both sides; beyond two
// channels only the first two are used.
void AudioStereoRingBuffer::writeInterleaved(const float* samples, std::int64_t frameCount, std::int64_t channels,
                                             std::uint64_t captureUptimeNs)
{
    if (frameCount <= 0 || channels <= 0) {
        return;
    }
    std::lock_guard guard(lock_);
    // A block larger than the ring keeps only its newest frames.
    std::int64_t skip = std::max<std::int64_t>(0, frameCount - capacity_);
    // Skipped frames count as overruns but not as written; frames pushed out of the ring are added
    // separately by makeRoomLocked.
    totalOverruns_ += static_cast<std::uint64_t>(skip);
    const float* first = samples + skip * channels;
    std::int64_t rightOffset = channels >= 2 ? 1 : 0;
    float* left = left_.get();
    float* right = right_.get();
    storeLocked(frameCount - skip, captureUptimeNs, [&](std::int64_t from, std::int64_t to, std::int64_t count) {
        const float* src = first + from * channels;
        if (channels == 2) { // the common case, kept free of a variable stride and of aliasing
            deinterleaveStereo(src, left + to, right + to, count);
            return;
        }
        for (std::int64_t i = 0; i < count; ++i) {
            left[to + i] = src[i * channels];
            right[to + i] = src[i * channels + rightOffset];
        }
    });
}

void AudioStereoRingBuffer::writePlanar(const float* left, const float* right, std::int64_t frameCount,
                                        std::uint64_t captureUptimeNs)
{
    if (frameCount <= 0) {
        return;
    }
    std::lock_guard guard(lock_);
    std::int64_t skip = std::max<std::int64_t>(0, frameCount - capacity_);
    totalOverruns_ += static_cast<std::uint64_t>(skip);
    const float* l = left + skip;
    // A null right plane means mono, so the left one is used for both sides.
    const float* r = (right != nullptr ? right : left) + skip;
    storeLocked(frameCount - skip, captureUptimeNs, [&](std::int64_t from, std::int64_t to, std::int64_t count) {
        auto bytes = static_cast<std::size_t>(count) * sizeof(float);
        std::memcpy(left_.get() + to, l + from, bytes);
        std::memcpy(right_.get() + to, r + from, bytes);
    });
}

// Both outputs need room for maxFrames; only the returned number of frames is filled, and the rest
// stays untouched. The returned time is the stamp of the latest write, not of the frames read.
AudioStereoRingBuffer::ReadResult AudioStereoRingBuffer::readPlanar(float* leftOut, float* rightOut,
                                                                    std::int64_t maxFrames)
{
    if (maxFrames <= 0) {
        return {};
    }
    std::lock_guard guard(lock_);
    std::int64_t k = std::min(count_, maxFrames);
    // Two block copies: up to the end of the planes, then from their start.
    std::int64_t firstRun = std::min(k, capacity_ - readPos_);
    auto bytes = [](std::int64_t frames) { return static_cast<std::size_t>(frames) * sizeof(float); };
    std::memcpy(leftOut, left_.get() + readPos_, bytes(firstRun));
    std::memcpy(rightOut, right_.get() + readPos_, bytes(firstRun));
    std::memcpy(leftOut + firstRun, left_.get(), bytes(k - firstRun));
    std::memcpy(rightOut + firstRun, right_.get(), bytes(k - firstRun));
    readPos_ = (readPos_ + k) % capacity_;
    count_ -= k;
    return {k, lastCaptureUptimeNs_, totalOverruns_};
}

// Drops the held frames and the time stamp but keeps the overrun and written totals, which run on
// across resets.
void AudioStereoRingBuffer::reset()
{
    std::lock_guard guard(lock_);
    writePos_ = 0;
    readPos_ = 0;
    count_ = 0;
    lastCaptureUptimeNs_ = 0;
}

std::int64_t AudioStereoRingBuffer::availableFrames() const
{
    std::lock_guard guard(lock_);
    return count_;
}

AudioStereoRingBuffer::Stats AudioStereoRingBuffer::stats() const
{
    std::lock_guard guard(lock_);
    return {count_, totalOverruns_, totalFramesWritten_};
}

} // namespace tazu
