#pragma once
// The native information every engine page receives as window.__tazuNative, and the page scripts
// built around it. Building is pure: the shell gathers the inputs (services, status, user
// defaults, screens) on the main thread and these functions turn them into the object and texts.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/ServiceStatus.hpp"
#include "platform/ui/Screens.hpp"
#include "tazu/kit/showstate/ShowState.hpp"
#include "tazu/kit/text/JSON.hpp"
#include "tazu/kit/updates/AppReleaseVersion.hpp"

namespace tazu {

// What the auxiliary program object reports.
struct McpInputs {
    std::filesystem::path binaryPath;      // the helper inside the bundle
    bool available = false;                // a file exists there and is executable
    std::filesystem::path modesDir;        // the configured modes folder
    std::filesystem::path defaultModesDir; // the Documents folder's "TAZU/Modes"
    std::int64_t enginePort = 0;
};

struct NativeInfoInputs {
    Json bundleInfo = Json::object(); // the bundle's Info.json
    std::string buildSha = "dev";
    std::optional<AppReleaseVersion> catalogRelease; // newest published release, once known
    bool showGreeting = true;
    std::string exportDirLabel;
    std::filesystem::path packsDir;
    std::string packsBaseURL;
    // The ports this launch uses.
    std::int64_t httpPort = 0;
    std::int64_t relayPort = 0;
    std::int64_t oscPort = 0;
    // The user defaults as stored, when they exist: ports saved for the next launch and the output screen.
    std::optional<Json> storedHttpPort;
    std::optional<Json> storedRelayPort;
    std::optional<Json> storedOscPort;
    std::optional<Json> storedOutputScreen;
    std::vector<Screen> screens;
    std::optional<std::size_t> mainScreen;
    ServiceStatus status;
    bool sentryOptIn = true;
    bool sentryNoticeAck = false;
    bool sentryConfigured = false;
    bool crashedLastRun = false;
    McpInputs mcp;
    std::optional<Json> systemAudioCapability; // nothing when there is no audio service
    std::optional<Json> videoOutputCapability; // nothing when there is no video output
    Json audioInputDevices = Json::array();    // [{"id", "label"}]
};

namespace NativeInfo {

// The newer-release notice for this build while a published release is held, else nothing.
std::optional<std::string> catalogNotice(const AppReleaseVersion& local, const std::optional<AppReleaseVersion>& held);
// The object of exactly 43 keys; the keys the pages expect as null are null, never left out.
Json build(const NativeInfoInputs& inputs);
// The auxiliary program's five keys.
Json mcpInfo(const McpInputs& mcp);
// Whether two folders are the same once "." and ".." steps and trailing separators are removed.
bool sameStandardisedPath(const std::filesystem::path& a, const std::filesystem::path& b);

// The object as text; "{}" when it cannot be written.
std::string serialise(const Json& info);

// window.__tazuNative at document start.
std::string documentScript(const Json& info);
// window.__tazuNative replaced in a running page, which hears of it through window.__tazuOnNative.
std::string pushScript(const Json& info);
// window.__tazuShowRestore at document start: the stored snapshot when the last run did not end
// cleanly (or when forced); nothing without a snapshot or when it cannot be written.
std::optional<std::string> showRestoreScript(const std::optional<ShowStateSnapshot>& snapshot, bool force);
// Tells the running engine page the new export folder label.
std::string exportFolderScript(const std::string& exportDirLabel);
// The script made to run only in a document of the engine's origin. Page scripts are injected by
// WebKit into whatever page a view shows, and its URL patterns cannot name a port; the document's
// own origin, read before any of its scripts has run, can.
std::string engineOriginOnly(const std::string& script, std::int64_t httpPort);
// Asks the engine page to open its output window in its current mode.
inline constexpr const char* openOutputScript = "engine.openOutputWindow(String(engine.P.mode))";

} // namespace NativeInfo
} // namespace tazu
