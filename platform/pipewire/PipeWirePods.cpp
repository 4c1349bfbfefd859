/*
 * Builds the SPA parameter objects used to agree on a video format, buffers and per-buffer
 * metadata. Small helpers write one property each, and the functions on top open an object, fill
 * it through them and close it. Each result lies in the memory behind the builder, so that memory
 * must stay in place until PipeWire has been given the parameters. Several objects may be built
 * one after another in the same builder.
 */
#include "platform/pipewire/PipeWirePods.hpp"

#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/format.h>
#include <spa/param/param.h>
#include <spa/param/video/raw.h>

namespace tazu::PipeWirePods {
namespace {

void idProp(spa_pod_builder* b, std::uint32_t key, std::uint32_t id)
{
    // A property is its key followed directly by its value, so nothing else may be written to the
    // builder between the two calls.
    spa_pod_builder_prop(b, key, 0);
    spa_pod_builder_id(b, id);
}

void intProp(spa_pod_builder* b, std::uint32_t key, std::int32_t value)
{
    spa_pod_builder_prop(b, key, 0);
    spa_pod_builder_int(b, value);
}

// In a range choice the order of the values gives them their meaning: the default comes first,
// then the minimum and the maximum.
void intRangeProp(spa_pod_builder* b, std::uint32_t key, std::int32_t preferred, std::int32_t min, std::int32_t max)
{
    spa_pod_frame choice{};
    spa_pod_builder_prop(b, key, 0);
    spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_int(b, preferred);
    spa_pod_builder_int(b, min);
    spa_pod_builder_int(b, max);
    spa_pod_builder_pop(b, &choice);
}

// A flags choice holds a bit mask of what is acceptable, from which the two sides settle on bits
// they share.
void intFlagsProp(spa_pod_builder* b, std::uint32_t key, std::int32_t flags)
{
    spa_pod_frame choice{};
    spa_pod_builder_prop(b, key, 0);
    spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Flags, 0);
    spa_pod_builder_int(b, flags);
    spa_pod_builder_pop(b, &choice);
}

// The part both formats have in common. Source and reader must name the same pixel format here or
// their offers do not meet.
void videoHeader(spa_pod_builder* b)
{
    idProp(b, SPA_FORMAT_mediaType, SPA_MEDIA_TYPE_video);
    idProp(b, SPA_FORMAT_mediaSubtype, SPA_MEDIA_SUBTYPE_raw);
    idProp(b, SPA_FORMAT_VIDEO_format, SPA_VIDEO_FORMAT_BGRA);
}

// Size is the bytes of a whole frame and stride those of one row. Both are written as signed
// 32-bit integers, so they must stay below 2^31.
const spa_pod* buffers(spa_pod_builder* b, std::uint32_t size, std::uint32_t stride, std::int32_t dataTypes)
{
    spa_pod_frame object{};
    spa_pod_builder_push_object(b, &object, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
    intRangeProp(b, SPA_PARAM_BUFFERS_buffers, 4, 2, 8);
    intProp(b, SPA_PARAM_BUFFERS_blocks, 1);
    intProp(b, SPA_PARAM_BUFFERS_size, static_cast<std::int32_t>(size));
    intProp(b, SPA_PARAM_BUFFERS_stride, static_cast<std::int32_t>(stride));
    intFlagsProp(b, SPA_PARAM_BUFFERS_dataType, dataTypes);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &object));
}

// Asks for room for one kind of metadata on each buffer; size must be that of the structure
// belonging to type.
const spa_pod* meta(spa_pod_builder* b, std::uint32_t type, std::size_t size)
{
    spa_pod_frame object{};
    spa_pod_builder_push_object(b, &object, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta);
    idProp(b, SPA_PARAM_META_type, type);
    intProp(b, SPA_PARAM_META_size, static_cast<std::int32_t>(size));
    return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &object));
}

} // namespace

const spa_pod* fixedVideoFormat(spa_pod_builder* b, std::uint32_t width, std::uint32_t height, std::uint32_t maxFps)
{
    spa_pod_frame object{};
    spa_pod_builder_push_object(b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    videoHeader(b);
    spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_size, 0);
    spa_pod_builder_rectangle(b, width, height);
    // A rate of 0/1 is PipeWire's way of saying variable; the upper bound goes into maxFramerate.
    spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_framerate, 0);
    spa_pod_builder_fraction(b, 0, 1);
    spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_maxFramerate, 0);
    spa_pod_builder_fraction(b, maxFps, 1);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &object));
}

// Offers ranges where fixedVideoFormat gives single values, so the source's exact size is picked
// from within them. 1920 × 1080 is just the preferred size.
const spa_pod* anyVideoFormat(spa_pod_builder* b)
{
    spa_pod_frame object{}, choice{};
    spa_pod_builder_push_object(b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    videoHeader(b);
    spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_size, 0);
    spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_rectangle(b, 1920, 1080);
    spa_pod_builder_rectangle(b, 1, 1);
    spa_pod_builder_rectangle(b, 8192, 8192);
    spa_pod_builder_pop(b, &choice);
    spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_framerate, 0);
    // The frame can be used again because the size choice has been popped; the outer object is
    // still open in its own frame.
    spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_fraction(b, 0, 1);
    spa_pod_builder_fraction(b, 0, 1);
    spa_pod_builder_fraction(b, 1000, 1);
    spa_pod_builder_pop(b, &choice);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &object));
}

const spa_pod* memfdBuffers(spa_pod_builder* b, std::uint32_t size, std::uint32_t stride)
{
    // Data types are numbered, and the mask has one bit per number, hence the shift.
    return buffers(b, size, stride, 1 << SPA_DATA_MemFd);
}

const spa_pod* mappableBuffers(spa_pod_builder* b, std::uint32_t size, std::uint32_t stride)
{
    // Plain memory is accepted as well, so this overlaps with a source that offers memfd alone,
    // and memfd is what they agree on.
    return buffers(b, size, stride, (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr));
}

const spa_pod* headerMeta(spa_pod_builder* b)
{
    return meta(b, SPA_META_Header, sizeof(spa_meta_header));
}

const spa_pod* busyMeta(spa_pod_builder* b)
{
    return meta(b, SPA_META_Busy, sizeof(spa_meta_busy));
}

} // namespace tazu::PipeWirePods
