#include "platform/media/Libav.hpp"

#include <dlfcn.h>

#include <thread>

namespace tazu {
namespace {

std::string soname(const char* library, int major)
{
    return std::string("lib") + library + ".so." + std::to_string(major);
}

std::vector<std::string> builtAgainst()
{
    return {soname("avutil", LIBAVUTIL_VERSION_MAJOR), soname("swresample", LIBSWRESAMPLE_VERSION_MAJOR),
            soname("swscale", LIBSWSCALE_VERSION_MAJOR), soname("avcodec", LIBAVCODEC_VERSION_MAJOR),
            soname("avformat", LIBAVFORMAT_VERSION_MAJOR)};
}

std::string loaderError()
{
    const char* text = ::dlerror();
    return text != nullptr ? text : "unknown error";
}

// The first of the libraries that defines `name`.
void* findSymbol(const std::vector<void*>& handles, const char* name)
{
    for (void* handle : handles) {
        if (void* found = ::dlsym(handle, name)) {
            return found;
        }
    }
    return nullptr;
}

// Never destroyed: a recording may still be calling FFmpeg while the process exits.
LibavLoader& processLoader()
{
    static LibavLoader* const loader = new LibavLoader(builtAgainst());
    return *loader;
}

} // namespace

LibavLoader::LibavLoader(std::vector<std::string> libraries) : libraries_(std::move(libraries)) {}

const std::optional<std::string>& LibavLoader::load()
{
    std::call_once(once_, [this] {
        if (auto failed = open()) {
            error_ = "the FFmpeg libraries could not be loaded: " + *failed;
        }
    });
    return error_;
}

std::optional<std::string> LibavLoader::open()
{
    // The libraries stay loaded for the rest of the process, also after a failure part-way.
    std::vector<void*> handles;
    for (const auto& library : libraries_) {
        void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            return loaderError();
        }
        handles.push_back(handle);
    }
    LibavFunctions found;
#define TAZU_LIBAV_RESOLVE(name)                                                                                       \
    found.name = reinterpret_cast<decltype(found.name)>(findSymbol(handles, #name));                                   \
    if (found.name == nullptr) {                                                                                       \
        return "undefined symbol: " #name;                                                                             \
    }
    TAZU_LIBAV_FUNCTIONS(TAZU_LIBAV_RESOLVE)
#undef TAZU_LIBAV_RESOLVE
    functions_ = found;
    return std::nullopt;
}

const std::optional<std::string>& loadLibav()
{
    return processLoader().load();
}

const LibavFunctions& libav()
{
    return processLoader().functions();
}

void preloadLibav()
{
    std::thread([] { loadLibav(); }).detach();
}

} // namespace tazu
