#pragma once
// The NDI runtime's pure parts: where it may lie, the status it is reported with, and the two
// structures of the NDI SDK its functions take, declared here to the SDK's published layout. The
// loader that opens it (platform/video/NDIRuntimeLoader) uses them; the application neither links
// nor carries the runtime.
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

    // A runtime loaded and initialised; the version when it told one.
    static NDIRuntimeStatus ready(std::string libraryPath, std::optional<std::string> version);
    // No runtime in use: the library opened but not initialised (when one was), and why the last
    // load failed (nothing when no candidate existed).
    static NDIRuntimeStatus notInstalled(std::optional<std::string> libraryPath,
                                         const std::optional<std::string>& loadError);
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

} // namespace NDIRuntimeDiscovery

} // namespace tazu
