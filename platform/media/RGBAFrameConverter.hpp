#pragma once
// Posted RGBA pictures (rows from the bottom up) into the media writer's YUV 4:2:0 frames: one
// swscale pass, BT.709, full-range in and limited-range out, the flip done by a negative stride.
#include <cstdint>
#include <memory>

#include "platform/media/MediaWriter.hpp"

struct SwsContext;

namespace tazu {

class RGBAFrameConverter {
public:
    RGBAFrameConverter(int width, int height);
    ~RGBAFrameConverter();
    RGBAFrameConverter(const RGBAFrameConverter&) = delete;
    RGBAFrameConverter& operator=(const RGBAFrameConverter&) = delete;

    // `rgba` holds width × height × 4 bytes, its first row the bottom of the picture. False when the
    // frame is not a three-plane frame of this size.
    bool convertBottomUp(const std::uint8_t* rgba, VideoFrame& frame);

private:
    int width_;
    int height_;
    SwsContext* context_ = nullptr;
};

} // namespace tazu
