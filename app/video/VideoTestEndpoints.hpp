#pragma once
// The test-endpoint rows of the video output, typed by the service they act on.
#include "app/ServiceInterfaces.hpp"
#include "app/TestEndpoints.hpp"

namespace tazu {

TestEndpointTable<VideoOutputServiceAPI> videoTestEndpoints();

} // namespace tazu
