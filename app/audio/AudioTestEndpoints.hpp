#pragma once
// The test-endpoint rows of system audio, typed by the service they act on.
#include "app/ServiceInterfaces.hpp"
#include "app/TestEndpoints.hpp"

namespace tazu {

TestEndpointTable<SystemAudioServiceAPI> audioTestEndpoints();

} // namespace tazu
