// A stand-in for the NDI runtime, built in several behaviours (FAKE_NDI_*) as libndi.so.6 in a folder
// of its own. It keeps what the loader passed it, for the tests to read back through
// fake_ndi_record() (found with dlopen(RTLD_NOLOAD) on the same path).
#include <cstdint>
#include <cstring>
#include <string>

#include "support/FakeNDIRuntime.hpp"

namespace {

using Record = tazu::test::FakeNDIRecord;

Record record;
int senderToken = 0;

} // namespace

extern "C" {

__attribute__((visibility("default"))) const Record* fake_ndi_record()
{
    return &record;
}

__attribute__((visibility("default"))) bool NDIlib_initialize()
{
    ++record.initializeCalls;
#ifdef FAKE_NDI_INITFALSE
    return false;
#else
    return true;
#endif
}

__attribute__((visibility("default"))) void NDIlib_destroy()
{
    ++record.destroyCalls;
}

#ifndef FAKE_NDI_NOVERSION
__attribute__((visibility("default"))) const char* NDIlib_version()
{
    return "fake 6.0.1";
}
#endif

__attribute__((visibility("default"))) void* NDIlib_send_create(const tazu::NDIlib_send_create_t* settings)
{
    ++record.sendersCreated;
    std::strncpy(record.lastName, settings->p_ndi_name, sizeof(record.lastName) - 1);
    record.lastGroupsNull = settings->p_groups == nullptr;
    record.lastClockVideo = settings->clock_video;
    record.lastClockAudio = settings->clock_audio;
    return &senderToken;
}

__attribute__((visibility("default"))) void NDIlib_send_destroy(void*)
{
    ++record.sendersDestroyed;
}

#ifndef FAKE_NDI_NOSEND
__attribute__((visibility("default"))) void NDIlib_send_send_video_v2(void*, const tazu::NDIlib_video_frame_v2_t* frame)
{
    ++record.framesSent;
    record.lastFrame = *frame;
    std::memcpy(record.firstBytes, frame->p_data, sizeof(record.firstBytes));
    record.lastFrame.p_data = nullptr; // not ours to keep
}
#endif

} // extern "C"
