/*
 * Sets up one swscale context for a fixed picture size and reuses it for each frame; without a
 * context convertBottomUp refuses every frame, so that is where a failed setup shows.
 */
#include "platform/media/RGBAFrameConverter.hpp"

#include "platform/media/Libav.hpp"

namespace tazu {

RGBAFrameConverter::RGBAFrameConverter(int width, int height) : width_(width), height_(height)
{
    if (loadLibav()) {
        return; // no context: every frame is refused
    }
    context_ = libav().sws_getContext(width, height, AV_PIX_FMT_RGBA, width, height, AV_PIX_FMT_YUV420P, SWS_BILINEAR,
                                      nullptr, nullptr, nullptr);
    if (context_ != nullptr) {
        const int* bt709 = libav().sws_getCoefficients(SWS_CS_ITU709);
        // Brightness 0 with contrast and saturation at 1 << 16, which is 1.0 in 16.16 fixed point,
        // adds no adjustment.
        libav().sws_setColorspaceDetails(context_, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    }
}

RGBAFrameConverter::~RGBAFrameConverter()
{
    if (context_ != nullptr) {
        libav().sws_freeContext(context_);
    }
}

bool RGBAFrameConverter::convertBottomUp(const std::uint8_t* rgba, VideoFrame& frame)
{
    if (context_ == nullptr || frame.planeCount != 3 || frame.width != width_ || frame.height != height_) {
        return false;
    }
    const int rowBytes = width_ * 4;
    // The last row in memory is the picture's top. At 2x3 pixels a row is 8 bytes, so reading
    // starts at byte 16 and steps back to 8 and 0.
    const std::uint8_t* top = rgba + static_cast<std::ptrdiff_t>(height_ - 1) * rowBytes;
    const std::uint8_t* source[] = {top, nullptr, nullptr, nullptr};
    const int sourceStrides[] = {-rowBytes, 0, 0, 0};
    std::uint8_t* planes[] = {frame.planes[0], frame.planes[1], frame.planes[2], nullptr};
    const int strides[] = {frame.strides[0], frame.strides[1], frame.strides[2], 0};
    return libav().sws_scale(context_, source, sourceStrides, 0, height_, planes, strides) == height_;
}

} // namespace tazu
