#pragma once
// The test-endpoint rows of the updater, typed by the controller they act on.
#include "app/ServiceInterfaces.hpp"
#include "app/TestEndpoints.hpp"

namespace tazu {

TestEndpointTable<UpdateControllerAPI> updatesTestEndpoints();

} // namespace tazu
