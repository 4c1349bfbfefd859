/*
 * Keeps one loader for the whole process, names FFmpeg's shared objects by the major versions of
 * the headers compiled in, and forwards loading, preloading and table access to it.
 */
#include "platform/media/Libav.hpp"

namespace tazu {
namespace {

std::string soname(const char* library, int major)
{
    return std::string("lib") + library + ".so." + std::to_string(major);
}

// FFmpeg changes a major version when its binary interface breaks, so these names match the struct
// layouts compiled in.
std::vector<std::string> builtAgainst()
{
    return {soname("avutil", LIBAVUTIL_VERSION_MAJOR), soname("swresample", LIBSWRESAMPLE_VERSION_MAJOR),
            soname("swscale", LIBSWSCALE_VERSION_MAJOR), soname("avcodec", LIBAVCODEC_VERSION_MAJOR),
            soname("avformat", LIBAVFORMAT_VERSION_MAJOR)};
}

// Never destroyed: a recording may still be calling FFmpeg while the process exits.
LibavLoader& processLoader()
{
    // Made on the first call, by one thread even when several arrive together.
    static LibavLoader* const loader = new LibavLoader(builtAgainst());
    return *loader;
}

} // namespace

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
    processLoader().preload();
}

} // namespace tazu
