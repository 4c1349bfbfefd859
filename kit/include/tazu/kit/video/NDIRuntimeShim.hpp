#pragma once
// The NDI runtime, found on disk and loaded at run time: the application neither links nor carries
// it. Without it, NDI output is refused with a pointer to the vendor's download page.
//
// The runtime is used through six functions looked up by name and the two structures of the NDI
// SDK they take, declared here to the SDK's published layout.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tazu/kit/text/JSON.hpp"

namespace tazu {

// The NDI SDK's sender settings and version-2 video frame, field for field.
struct NDIlib_send_create_t {
    const char* p_ndi_name;
    const char* p_groups;
    bool clock_video;
    bool clock_audio;
};

struct NDIlib_video_frame_v2_t {
    int xres;
    int yres;
    std::uint32_t FourCC;
    int frame_rate_N;
    int frame_rate_D;
    float picture_aspect_ratio;
    std::int32_t frame_format_type; // 1: progressive
    std::int64_t timecode;
    std::uint8_t* p_data;
    int line_stride_in_bytes;
    const char* p_metadata;
    std::int64_t timestamp;
};

struct NDIRuntimeStatus {
    bool installed = false;
    std::optional<std::string> libraryPath;
    std::optional<std::string> version;
    std::string statusText;
    std::string downloadURL;
    std::string attribution;

    // The six keys; "libraryPath" and "version" as JSON null when absent.
    Json asDictionary() const;
    // The six keys; "libraryPath" and "version" only when present, and optional when read.
    Json toJSON() const;
    static std::optional<NDIRuntimeStatus> fromJSON(const Json& object);

    bool operator==(const NDIRuntimeStatus&) const = default;
};

using Environment = std::map<std::string, std::string>;

namespace NDIRuntimeDiscovery {

inline constexpr const char* defaultDownloadURL = "https://ndi.video/tools/";
inline constexpr const char* trademarkAttribution = "NDI\u00ae is a registered trademark of Vizrt NDI AB.";
inline constexpr const char* environmentFolders[] = {"NDI_RUNTIME_DIR_V6", "NDI_RUNTIME_DIR_V5", "NDI_RUNTIME_DIR_V4"};
inline constexpr const char* fixedFolders[] = {"/usr/lib/x86_64-linux-gnu", "/usr/lib", "/usr/local/lib"};
inline constexpr const char* libraryNames[] = {"libndi.so.6", "libndi.so.5", "libndi.so.4"};

// Every folder (the three environment folders, trimmed, when set; then the fixed ones) with each
// library name, repeats removed, first occurrence kept.
std::vector<std::string> candidatePaths(const Environment& environment);
std::optional<std::string> firstExistingLibraryPath(const Environment& environment,
                                                    const std::function<bool(const std::string&)>& fileExists);

// The process environment as a map.
Environment processEnvironment();

} // namespace NDIRuntimeDiscovery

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
