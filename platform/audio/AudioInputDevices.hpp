#pragma once
// The machine's audio capture devices: the PulseAudio (or PipeWire pulse) sources that are not the
// monitor of an output. Each is asked of the sound server afresh.
#include <chrono>
#include <string>
#include <vector>

namespace tazu {

struct AudioInputDevice {
    std::string id;    // the source's name
    std::string label; // its description, for people
};

namespace AudioInputDevices {

// In the server's order; empty when no sound server answers within the time limit.
std::vector<AudioInputDevice> list(std::chrono::milliseconds limit = std::chrono::milliseconds(500));

} // namespace AudioInputDevices
} // namespace tazu
