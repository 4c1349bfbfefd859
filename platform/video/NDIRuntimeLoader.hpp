#pragma once
// The NDI runtime, found on disk and opened with the dynamic loader at run time. Without it, NDI
// output is refused with a pointer to the vendor's download page. The runtime is used through six
// functions looked up by name.
#include <cstdint>
#include <optional>
#include <string>

#include "tazu/kit/video/NDIRuntimeShim.hpp"

namespace tazu {

// Loads and initialises the runtime and owns the one sender. status() may be read from any thread
// once construction is over; the sender operations run on one thread at a time.
class NDIRuntimeLoader {
public:
    static constexpr std::uint32_t fourCCNV12 = 0x3231564E; // 'N' 'V' '1' '2'
    static constexpr std::uint32_t fourCCBGRA = 0x41524742; // 'B' 'G' 'R' 'A'

    // Searches and loads at once (the process environment unless one is given).
    explicit NDIRuntimeLoader(std::optional<Environment> environment = std::nullopt);
    ~NDIRuntimeLoader();
    NDIRuntimeLoader(const NDIRuntimeLoader&) = delete;
    NDIRuntimeLoader& operator=(const NDIRuntimeLoader&) = delete;

    bool tryLoad(const Environment& environment);
    NDIRuntimeStatus status() const;

    // A sender needs a loaded and initialised runtime; a second start replaces the first sender.
    bool startSender(const std::string& name);
    // Only frames of even width and height are sent (the runtime reads whole chroma pairs).
    bool sendNV12(const std::uint8_t* data, std::int64_t width, std::int64_t height, std::int64_t fps);
    void stopSender();
    bool hasSender() const { return sender_ != nullptr; }

private:
    using InitFn = bool (*)();
    using DestroyFn = void (*)();
    using VersionFn = const char* (*)();
    using SendCreateFn = void* (*)(const NDIlib_send_create_t*);
    using SendDestroyFn = void (*)(void*);
    using SendVideoFn = void (*)(void*, const NDIlib_video_frame_v2_t*);

    Environment environment_;
    void* handle_ = nullptr;
    InitFn fnInit_ = nullptr;
    DestroyFn fnDestroy_ = nullptr;
    VersionFn fnVersion_ = nullptr;
    SendCreateFn fnSendCreate_ = nullptr;
    SendDestroyFn fnSendDestroy_ = nullptr;
    SendVideoFn fnSendVideoV2_ = nullptr;
    void* sender_ = nullptr;
    bool initialized_ = false;
    std::optional<std::string> loadedPath_;
    std::optional<std::string> loadedVersion_;
    std::optional<std::string> lastLoadError_;
};

} // namespace tazu
