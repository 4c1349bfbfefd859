#pragma once
// What the sender, the processor and the controller of TAZU Link agree on: the eight parameters,
// the class ids and the saved-state magic.
#include <array>
#include <cstdint>

#include "link-plugin/vst3/Base.hpp"

namespace tazu {

inline constexpr int kParamCount = 8;

struct ParamDescription {
    const char* title;
    const char* shortTitle;
    int stepCount; // 0: continuous
    double defaultValue;
};

// In id order: Send, Preset, Look, Intensity, Macro 1 to 4.
inline constexpr std::array<ParamDescription, kParamCount> kParamDescriptions = {{
    {"Send", "Send", 1, 1.0},
    {"Preset", "Preset", 32, 0.0},
    {"Look", "Look", 16, 0.0},
    {"Intensity", "Intens", 0, 0.0},
    {"Macro 1", "Mac1", 0, 0.0},
    {"Macro 2", "Mac2", 0, 0.0},
    {"Macro 3", "Mac3", 0, 0.0},
    {"Macro 4", "Mac4", 0, 0.0},
}};

enum ParamId : int { kSend = 0, kPreset = 1, kLook = 2, kIntensity = 3, kMacro1 = 4 };

// The step of a normalised value v of a parameter with `count` steps: v * count rounded half up,
// within 0..count (negative or not a number: 0). Step k sits at v = k / count.
int stepOf(double v, int count);

inline constexpr std::uint32_t kTazuWord = 0x54415A55; // "TAZU"
inline constexpr vst3::Uid kProcessorUID = vst3::makeUid(kTazuWord, 0x4C696E6B, 0x50726F63, 0x26000001);
inline constexpr vst3::Uid kControllerUID = vst3::makeUid(kTazuWord, 0x4C696E6B, 0x4374726C, 0x26000001);

// Saved state: magic "TZL1" (written little-endian), a count, then count doubles.
inline constexpr std::uint32_t kStateMagic = 0x545A4C31;

} // namespace tazu
