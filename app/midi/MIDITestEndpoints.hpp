#pragma once
// The test-endpoint rows of the MIDI bridge, typed by the bridge they act on.
#include "app/TestEndpoints.hpp"
#include "app/midi/MIDIBridge.hpp"

namespace tazu {

TestEndpointTable<MIDIBridge> midiTestEndpoints();

} // namespace tazu
