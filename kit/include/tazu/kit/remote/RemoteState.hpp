#pragma once
// The companion side's model of the engine page's "state" report, read leniently: a missing or
// mistyped field keeps its default, a list with an entry of the wrong kind is empty. Pure values.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tazu/kit/remote/RemoteRecords.hpp"
#include "tazu/kit/text/JSON.hpp"

namespace tazu {

struct RemoteState {
    std::string mode;
    std::vector<RemoteMode> modes;
    std::vector<RemotePreset> presets;
    std::optional<std::string> currentPreset;
    std::vector<RemoteLibraryPreset> library;
    std::optional<std::string> currentPresetMode;
    std::optional<std::map<std::string, std::string>> thumbs;
    std::vector<RemoteLook> looks;
    std::optional<std::string> currentLook;
    std::string transitionMode = "Morph";
    std::vector<std::string> transitionModes;
    bool paused = false;
    std::optional<RemoteDemoShow> demoShow;

    bool operator==(const RemoteState&) const = default;

    // Nothing unless the text is a JSON object with "type" "state" and an object under "data".
    static std::optional<RemoteState> parse(std::string_view text);
    // The same, from a message already parsed.
    static std::optional<RemoteState> fromMessage(const Json& message);

    // The mode names, or the built-in ones when the engine gave none.
    std::vector<std::string> modeNames() const;
    // The library, or the presets of the current mode when the library is empty.
    std::vector<RemoteLibraryPreset> deckLibrary() const;
    std::optional<RemoteLibraryPreset> currentLibraryPreset() const;
    // The deck entry one place before (step < 0) or after (otherwise) the current one, wrapping.
    std::optional<RemoteLibraryPreset> stepLibrary(std::int64_t step) const;
};

} // namespace tazu
