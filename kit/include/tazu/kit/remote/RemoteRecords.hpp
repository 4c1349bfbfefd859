#pragma once
// What the engine page reports about the show, as the companion side holds it: modes, presets,
// library entries, looks and the demo show; the built-in mode names; the thumbnail keys; and the
// colours of a look's CSS text. Plain values; any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tazu {

struct RemotePreset {
    std::string name;
    std::string kind;
    bool operator==(const RemotePreset&) const = default;
};

struct RemoteLibraryPreset {
    std::string name;
    std::string mode;
    std::string kind;
    // "p:" mode U+001F name: the same text as the preset's thumbnail key.
    std::string id() const;
    bool operator==(const RemoteLibraryPreset&) const = default;
};

struct RemoteMode {
    std::string name;
    bool user = false;
    bool operator==(const RemoteMode&) const = default;
};

struct RemoteLook {
    std::string name;
    std::vector<std::string> swatch;
    bool operator==(const RemoteLook&) const = default;
};

struct RemoteDemoShow {
    bool on = false;
    bool music = false;
    std::optional<std::string> reason;
    bool operator==(const RemoteDemoShow&) const = default;
};

namespace RemoteModes {
// The 28 built-in engine modes, in the engine's order.
const std::vector<std::string>& all();
inline constexpr std::string_view camera = "Video";
inline constexpr std::string_view lidar = "Point Cloud";
} // namespace RemoteModes

namespace RemoteThumbKey {
std::string mode(std::string_view modeName);
std::string preset(std::string_view modeName, std::string_view presetName);
} // namespace RemoteThumbKey

// "#..." as it is; otherwise one "#rrggbb" per rgb()/rgba() form, in text order. Never fails.
std::vector<std::string> swatchColors(std::string_view css);

} // namespace tazu
