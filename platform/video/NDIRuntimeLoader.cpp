/*
 * Turns an environment into a working sender in stages: the library is found and opened, its
 * functions are looked up, the runtime is initialised, and a sender is created that then takes
 * frames. Construction goes as far as initialising; startSender tries again from the kept
 * environment, so a runtime installed later is picked up. The handle and function pointers become
 * members only when the required functions are all there. Teardown runs the other way: sender,
 * runtime, library.
 */
#include "platform/video/NDIRuntimeLoader.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <string_view>

extern char** environ;

namespace tazu {
namespace {

// Follows symbolic links, so a library reached through a link counts; a dangling link or a
// directory does not.
bool isFile(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

template <typename F> F symbol(void* handle, const char* name)
{
    return reinterpret_cast<F>(::dlsym(handle, name));
}

Environment processEnvironment()
{
    Environment out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        auto equals = text.find('=');
        // Splits at the first equals sign, so A=b=c gives the name A and the value b=c; an entry
        // without one is skipped.
        if (equals != std::string_view::npos) {
            out.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
        }
    }
    return out;
}

} // namespace

NDIRuntimeLoader::NDIRuntimeLoader(std::optional<Environment> environment)
    : environment_(environment ? std::move(*environment) : processEnvironment())
{
    tryLoad(environment_);
}

NDIRuntimeLoader::~NDIRuntimeLoader()
{
    stopSender();
    if (initialized_ && fnDestroy_ != nullptr) {
        fnDestroy_();
        initialized_ = false;
    }
    if (handle_ != nullptr) {
        ::dlclose(handle_);
    }
}

bool NDIRuntimeLoader::tryLoad(const Environment& environment)
{
    if (handle_ != nullptr && fnSendCreate_ != nullptr && fnSendVideoV2_ != nullptr) {
        return true;
    }
    auto path = NDIRuntimeDiscovery::firstExistingLibraryPath(environment, isFile);
    if (!path) {
        // Finding nothing on disk is no load failure: the old error is dropped so that status()
        // reports a plain absence.
        lastLoadError_.reset();
        return false;
    }
    void* handle = ::dlopen(path->c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* error = ::dlerror();
        lastLoadError_ = error != nullptr ? error : "dlopen failed";
        return false;
    }
    auto init = symbol<InitFn>(handle, "NDIlib_initialize");
    auto destroy = symbol<DestroyFn>(handle, "NDIlib_destroy");
    auto sendCreate = symbol<SendCreateFn>(handle, "NDIlib_send_create");
    auto sendDestroy = symbol<SendDestroyFn>(handle, "NDIlib_send_destroy");
    auto sendVideo = symbol<SendVideoFn>(handle, "NDIlib_send_send_video_v2");
    // The lookups stay in locals up to here, so a library lacking one is closed again with the
    // members untouched, and the next call starts afresh.
    if (!init || !destroy || !sendCreate || !sendDestroy || !sendVideo) {
        ::dlclose(handle);
        lastLoadError_ = "Missing NDI runtime symbols in " + *path;
        return false;
    }
    handle_ = handle;
    loadedPath_ = *path;
    fnInit_ = init;
    fnDestroy_ = destroy;
    fnSendCreate_ = sendCreate;
    fnSendDestroy_ = sendDestroy;
    fnSendVideoV2_ = sendVideo;
    // The version only informs status(); a runtime without this function, or one answering null,
    // still loads.
    if ((fnVersion_ = symbol<VersionFn>(handle, "NDIlib_version"))) {
        if (const char* version = fnVersion_()) {
            loadedVersion_ = version;
        }
    }
    initialized_ = fnInit_();
    // A refused initialise leaves the library open and its path kept: status() then gives both
    // path and reason, and the destructor closes the library without calling fnDestroy_.
    if (!initialized_) {
        lastLoadError_ = "NDIlib_initialize returned false";
        return false;
    }
    return true;
}

NDIRuntimeStatus NDIRuntimeLoader::status() const
{
    if (handle_ != nullptr && initialized_ && loadedPath_) {
        return NDIRuntimeStatus::ready(*loadedPath_, loadedVersion_);
    }
    return NDIRuntimeStatus::notInstalled(loadedPath_, lastLoadError_);
}

bool NDIRuntimeLoader::startSender(const std::string& name)
{
    // tryLoad answers true for a library that is already open even if its initialise failed, hence
    // the separate test of initialized_.
    if (!tryLoad(environment_) || !initialized_ || fnSendCreate_ == nullptr) {
        return false;
    }
    // The old sender goes first, so it is gone even when creating the new one fails.
    stopSender();
    NDIlib_send_create_t settings{name.c_str(), nullptr, false, false};
    sender_ = fnSendCreate_(&settings);
    return sender_ != nullptr;
}

bool NDIRuntimeLoader::sendNV12(const std::uint8_t* data, std::int64_t width, std::int64_t height, std::int64_t fps)
{
    constexpr std::int64_t intMax = std::numeric_limits<int>::max();
    if (sender_ == nullptr || fnSendVideoV2_ == nullptr || !initialized_) {
        return false;
    }
    if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0 || width > intMax || height > intMax) {
        return false;
    }
    // The rate is given in thousandths: 30 becomes 30000/1000, and 0 is raised to 1000/1000. The
    // cap of 2147483 keeps the product, 2147483000, within an int.
    auto rate = std::clamp<std::int64_t>(fps, 1, intMax / 1000) * 1000;
    NDIlib_video_frame_v2_t frame{};
    frame.xres = static_cast<int>(width);
    frame.yres = static_cast<int>(height);
    frame.FourCC = fourCCNV12;
    frame.frame_rate_N = static_cast<int>(rate);
    frame.frame_rate_D = 1000;
    frame.picture_aspect_ratio = static_cast<float>(width) / static_cast<float>(std::max<std::int64_t>(height, 1));
    frame.frame_format_type = 1;
    frame.timecode = std::numeric_limits<std::int64_t>::max();
    frame.p_data = const_cast<std::uint8_t*>(data); // the runtime only reads it
    // Rows are packed without padding. NV12 is a full luma plane and a half-height chroma plane
    // with rows of the same length, so the caller's data must hold width * height * 3 / 2 bytes:
    // 3110400 for 1920 by 1080.
    frame.line_stride_in_bytes = static_cast<int>(width);
    frame.p_metadata = nullptr;
    frame.timestamp = 0;
    fnSendVideoV2_(sender_, &frame);
    return true;
}

void NDIRuntimeLoader::stopSender()
{
    if (sender_ != nullptr) {
        if (fnSendDestroy_ != nullptr) {
            fnSendDestroy_(sender_);
        }
        sender_ = nullptr;
    }
}

} // namespace tazu
