#pragma once
// The test-endpoint rows of crash reporting. They act on the show state, which they write before the
// crash when there is one, so they run with or without it.
#include "app/TestEndpoints.hpp"
#include "app/showstate/ShowStatePersistence.hpp"

namespace tazu {

TestEndpointTable<const std::shared_ptr<ShowStatePersistence>> reportsTestEndpoints();

} // namespace tazu
