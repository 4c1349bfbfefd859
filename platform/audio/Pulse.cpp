#include "platform/audio/Pulse.hpp"

namespace tazu {
namespace {

// Never destroyed: a capture's thread may still be calling libpulse while the process exits.
LazyLibraries<PulseFunctions>& processLoader()
{
    static auto* const loader = new LazyLibraries<PulseFunctions>({"libpulse.so.0"});
    return *loader;
}

} // namespace

const std::optional<std::string>& loadPulse()
{
    return processLoader().load();
}

const PulseFunctions& pulse()
{
    return processLoader().functions();
}

} // namespace tazu
