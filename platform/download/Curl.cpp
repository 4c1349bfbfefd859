#include "platform/download/Curl.hpp"

namespace tazu {
namespace {

// Never destroyed: a transfer's thread may still be calling curl while the process exits.
LazyLibraries<CurlFunctions>& processLoader()
{
    static auto* const loader = new LazyLibraries<CurlFunctions>({"libcurl.so.4"});
    return *loader;
}

} // namespace

const std::optional<std::string>& loadCurl()
{
    static const std::optional<std::string>& outcome = []() -> const std::optional<std::string>& {
        const auto& error = processLoader().load();
        if (!error) {
            processLoader().functions().curl_global_init(CURL_GLOBAL_DEFAULT);
        }
        return error;
    }();
    return outcome;
}

const CurlFunctions& curl()
{
    return processLoader().functions();
}

} // namespace tazu
