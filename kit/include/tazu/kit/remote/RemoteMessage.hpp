#pragma once
// The texts a phone remote sends to the relay, byte for byte: compact JSON with sorted keys, "/"
// unescaped except in the registration (which the relay reads with the default escaping). A builder
// whose data cannot be written (a number that is not finite, a value JSON cannot carry) returns the
// empty text: nothing to send. Pure functions; any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tazu/kit/text/JSON.hpp"
#include "tazu/kit/updates/AppReleaseVersion.hpp"

namespace tazu::RemoteMessage {

struct TouchPoint {
    std::int64_t id = 0;
    double x = 0;
    double y = 0;
    std::int64_t width = 0;
};
using Gesture = std::array<double, 4>;

// The touch look settings; each key is sent only when its value is given.
struct TouchLook {
    std::optional<double> warp;
    std::optional<double> glow;
    std::optional<bool> inject;
    std::optional<double> width;
    std::optional<double> fade;
    std::optional<std::string> color;
};

// {"role":"remote","type":"register"}
const std::string& registerText();
// {"type":"hello"}
const std::string& helloText();
// "Rainbow", "Neon", "Fire", "Ice", "White"
const std::vector<std::string>& touchColors();

std::string registration(std::string_view cid, std::string_view name, std::string_view kind,
                         const std::optional<AppReleaseVersion>& release, const std::optional<std::string>& token);
std::string hello(std::int64_t protocolVersion, const std::optional<AppReleaseVersion>& release);
std::string preset(std::string_view name);
std::string preset(std::string_view name, std::string_view mode);
std::string presetStep(std::int64_t direction);
std::string presetSave(std::string_view name);
std::string demoShow(bool on);
std::string action(std::string_view action);
std::string look(std::string_view name);
std::string lookStep(std::int64_t step);
std::string param(const Json& values);
std::string mode(std::string_view mode);
std::string cameraBye();
std::string touchConfig(std::int64_t seq, double warp, double glow, bool inject, std::optional<double> width,
                        std::optional<double> fade, std::optional<std::string> color);
std::string touch(std::int64_t seq, const std::vector<TouchPoint>& points, const std::vector<std::int64_t>& ups,
                  const std::optional<Gesture>& gesture, bool clear, const TouchLook& look = {});
std::string remoteAdmin(std::string_view op, const Json& values);

// v rounded to k decimals, halves away from zero.
double rounded(double v, int decimals);
// Raised to `lower` below it, kept below `upper`, `upper` otherwise (a value that is not a number too).
double clamped(double v, double lower, double upper);

} // namespace tazu::RemoteMessage
