#pragma once
// What the fake NDI runtime (FakeNDIRuntime.cpp) keeps of the loader's calls, read back by the tests.
#include <dlfcn.h>

#include <cstdint>
#include <string>

#include "tazu/kit/video/NDIRuntimeShim.hpp"

namespace tazu::test {

struct FakeNDIRecord {
    int initializeCalls = 0;
    int destroyCalls = 0;
    int sendersCreated = 0;
    int sendersDestroyed = 0;
    int framesSent = 0;
    char lastName[256] = {};
    bool lastGroupsNull = false;
    bool lastClockVideo = true;
    bool lastClockAudio = true;
    NDIlib_video_frame_v2_t lastFrame{};
    std::uint8_t firstBytes[4] = {};
};

inline std::string fakeNDIFolder(const std::string& variant)
{
    return std::string(TAZU_FAKE_NDI_DIR) + "/" + variant;
}

// The record of the fake already loaded from the folder (by the loader under test), or null.
inline const FakeNDIRecord* fakeNDIRecord(const std::string& variant)
{
    auto path = fakeNDIFolder(variant) + "/libndi.so.6";
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return nullptr;
    }
    auto get = reinterpret_cast<const FakeNDIRecord* (*)()>(::dlsym(handle, "fake_ndi_record"));
    ::dlclose(handle); // drops only the reference taken here
    return get != nullptr ? get() : nullptr;
}

} // namespace tazu::test
