#include "tazu/kit/video/NDIRuntimeShim.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <set>

#include "tazu/kit/text/Whitespace.hpp"

extern char** environ;

namespace tazu {
namespace {

std::optional<std::string> textMember(const Json& object, const char* key, bool& wrongType)
{
    const Json* value = JSON::member(object, key);
    if (value == nullptr || value->is_null()) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        wrongType = true;
        return std::nullopt;
    }
    return value->get<std::string>();
}

Json optionalText(const std::optional<std::string>& text)
{
    return text ? Json(*text) : Json(nullptr);
}

bool isFile(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

template <typename F> F symbol(void* handle, const char* name)
{
    return reinterpret_cast<F>(::dlsym(handle, name));
}

} // namespace

Json NDIRuntimeStatus::asDictionary() const
{
    return Json{{"installed", installed},           {"libraryPath", optionalText(libraryPath)},
                {"version", optionalText(version)}, {"statusText", statusText},
                {"downloadURL", downloadURL},       {"attribution", attribution}};
}

Json NDIRuntimeStatus::toJSON() const
{
    Json out{{"installed", installed},
             {"statusText", statusText},
             {"downloadURL", downloadURL},
             {"attribution", attribution}};
    if (libraryPath) {
        out["libraryPath"] = *libraryPath;
    }
    if (version) {
        out["version"] = *version;
    }
    return out;
}

std::optional<NDIRuntimeStatus> NDIRuntimeStatus::fromJSON(const Json& object)
{
    const Json* installed = JSON::member(object, "installed");
    auto statusText = JSON::stringMember(object, "statusText");
    auto downloadURL = JSON::stringMember(object, "downloadURL");
    auto attribution = JSON::stringMember(object, "attribution");
    if (installed == nullptr || !installed->is_boolean() || !statusText || !downloadURL || !attribution) {
        return std::nullopt;
    }
    bool wrongType = false;
    NDIRuntimeStatus status{installed->get<bool>(),
                            textMember(object, "libraryPath", wrongType),
                            textMember(object, "version", wrongType),
                            *statusText,
                            *downloadURL,
                            *attribution};
    if (wrongType) {
        return std::nullopt;
    }
    return status;
}

namespace NDIRuntimeDiscovery {

std::vector<std::string> candidatePaths(const Environment& environment)
{
    std::vector<std::string> folders;
    for (const char* name : environmentFolders) {
        auto it = environment.find(name);
        if (it == environment.end()) {
            continue;
        }
        auto folder = Whitespace::trimmed(it->second);
        if (!folder.empty()) {
            folders.emplace_back(folder);
        }
    }
    folders.insert(folders.end(), std::begin(fixedFolders), std::end(fixedFolders));

    std::vector<std::string> paths;
    std::set<std::string> seen;
    for (const auto& folder : folders) {
        for (const char* library : libraryNames) {
            // Joined as path components: a trailing "/" gives no double slash.
            auto path = (std::filesystem::path(folder) / library).string();
            if (seen.insert(path).second) {
                paths.push_back(std::move(path));
            }
        }
    }
    return paths;
}

std::optional<std::string> firstExistingLibraryPath(const Environment& environment,
                                                    const std::function<bool(const std::string&)>& fileExists)
{
    for (const auto& path : candidatePaths(environment)) {
        if (fileExists(path)) {
            return path;
        }
    }
    return std::nullopt;
}

Environment processEnvironment()
{
    Environment out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        auto equals = text.find('=');
        if (equals != std::string_view::npos) {
            out.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
        }
    }
    return out;
}

} // namespace NDIRuntimeDiscovery

NDIRuntimeLoader::NDIRuntimeLoader(std::optional<Environment> environment)
    : environment_(environment ? std::move(*environment) : NDIRuntimeDiscovery::processEnvironment())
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
    if ((fnVersion_ = symbol<VersionFn>(handle, "NDIlib_version"))) {
        if (const char* version = fnVersion_()) {
            loadedVersion_ = version;
        }
    }
    initialized_ = fnInit_();
    if (!initialized_) {
        lastLoadError_ = "NDIlib_initialize returned false";
        return false;
    }
    return true;
}

NDIRuntimeStatus NDIRuntimeLoader::status() const
{
    NDIRuntimeStatus status;
    status.downloadURL = NDIRuntimeDiscovery::defaultDownloadURL;
    status.attribution = NDIRuntimeDiscovery::trademarkAttribution;
    status.libraryPath = loadedPath_;
    if (handle_ != nullptr && initialized_) {
        status.installed = true;
        status.version = loadedVersion_;
        status.statusText =
            loadedVersion_ ? "NDI\u00ae runtime ready (" + *loadedVersion_ + ")" : "NDI\u00ae runtime ready";
    } else {
        status.statusText =
            lastLoadError_ ? "NDI runtime not installed (" + *lastLoadError_ + ")" : "NDI runtime not installed";
    }
    return status;
}

bool NDIRuntimeLoader::startSender(const std::string& name)
{
    if (!tryLoad(environment_) || !initialized_ || fnSendCreate_ == nullptr) {
        return false;
    }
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
