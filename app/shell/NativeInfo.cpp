/*
 * Turns the gathered inputs into one JSON object and into script text for the pages. build fills
 * the object, taking its notice from catalogNotice and its nested mcp entry from mcpInfo;
 * documentScript and pushScript then pass the object through serialise, so both carry the same
 * text. showRestoreScript and exportFolderScript make their text without that object, and
 * engineOriginOnly wraps a finished script in an origin check.
 */
#include "app/shell/NativeInfo.hpp"

#include "platform/defaults/UserDefaults.hpp"
#include "tazu/kit/shell/EngineOrigin.hpp"

namespace tazu::NativeInfo {
namespace {

// An absent value becomes an explicit null, so build can assign it and the key stays in the
// object.
Json orNull(const std::optional<std::int64_t>& value)
{
    return value ? Json(*value) : Json(nullptr);
}

Json orNull(const std::optional<std::string>& value)
{
    return value ? Json(*value) : Json(nullptr);
}

// A port saved for the next launch, else the one in use.
Json preferredPort(const std::optional<Json>& stored, std::int64_t running)
{
    return stored ? UserDefaults::integerFrom(*stored) : running;
}

// The fallback counts only when the key is missing: a value that is present is returned as it is,
// even an empty string.
Json infoValueOr(const Json& info, const char* key, const char* fallback)
{
    const Json* value = JSON::member(info, key);
    return value != nullptr ? *value : Json(fallback);
}

Json displays(const std::vector<Screen>& screens, std::optional<std::size_t> mainScreen)
{
    Json out = Json::array();
    for (std::size_t i = 0; i < screens.size(); ++i) {
        // An empty mainScreen compares unequal to every index, so without a known main screen no
        // entry is marked main.
        out.push_back({{"index", i}, {"name", screens[i].name}, {"main", mainScreen == i}});
    }
    return out;
}

// Works on the text alone: nothing is looked up on disk and symbolic links are not followed.
// "/data/./modes/" first becomes "/data/modes/", then "/data/modes"; the root "/" has no relative
// part and stays as it is.
std::filesystem::path standardised(const std::filesystem::path& path)
{
    auto normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) {
        normal = normal.parent_path(); // "a/b/" names the same folder as "a/b"
    }
    return normal;
}

} // namespace

std::optional<std::string> catalogNotice(const AppReleaseVersion& local, const std::optional<AppReleaseVersion>& held)
{
    if (!held) {
        return std::nullopt;
    }
    auto notice = UpdateNoticePolicy::notice(local, std::nullopt, held, UpdateNoticePolicy::Role::mac);
    return notice ? std::optional(notice->message) : std::nullopt;
}

Json mcpInfo(const McpInputs& mcp)
{
    return {{"binaryPath", mcp.binaryPath.string()},
            {"available", mcp.available},
            {"modesDir", mcp.modesDir.string()},
            {"modesDirIsDefault", sameStandardisedPath(mcp.modesDir, mcp.defaultModesDir)},
            {"enginePort", mcp.enginePort}};
}

bool sameStandardisedPath(const std::filesystem::path& a, const std::filesystem::path& b)
{
    return standardised(a).string() == standardised(b).string();
}

Json build(const NativeInfoInputs& in)
{
    const auto local = AppReleaseVersion::current(in.bundleInfo);
    const auto& status = in.status;
    Json info = Json::object();
    info["app"] = "mac"; // the pages' name for the desktop host, whatever its system
    info["studioImport"] = true;
    info["version"] = infoValueOr(in.bundleInfo, "CFBundleShortVersionString", "1.0");
    info["build"] = infoValueOr(in.bundleInfo, "CFBundleVersion", "");
    info["buildSha"] = in.buildSha;
    info["marketingVersion"] = local.marketingVersion;
    info["macBuild"] = orNull(local.macBuild);
    info["iosBuild"] = orNull(local.iosBuild);
    info["catalogRelease"] = in.catalogRelease ? in.catalogRelease->payload() : Json(nullptr);
    info["catalogNotice"] = orNull(catalogNotice(local, in.catalogRelease));
    info["showGreeting"] = in.showGreeting;
    info["exportDir"] = in.exportDirLabel;
    info["packsDir"] = in.packsDir.string();
    info["packsBaseURL"] = in.packsBaseURL;
    info["httpPort"] = in.httpPort;
    info["relayPort"] = in.relayPort;
    info["oscPort"] = in.oscPort;
    // With 8080 in use and 9000 stored, httpPort is 8080 and preferredHttpPort 9000; with nothing
    // stored both are 8080.
    info["preferredHttpPort"] = preferredPort(in.storedHttpPort, in.httpPort);
    info["preferredRelayPort"] = preferredPort(in.storedRelayPort, in.relayPort);
    info["preferredOscPort"] = preferredPort(in.storedOscPort, in.oscPort);
    info["outputScreen"] =
        in.storedOutputScreen ? Json(UserDefaults::integerFrom(*in.storedOutputScreen)) : Json(nullptr);
    info["displays"] = displays(in.screens, in.mainScreen);
    info["bonjourName"] = status.bonjourName;
    info["remoteURL"] = status.remoteURL;
    info["lanIP"] = status.lanIP;
    info["interfaceName"] = status.interfaceName;
    info["networkLabel"] = status.networkLabel;
    info["relay"] = status.relay;
    info["osc"] = status.osc;
    info["ssid"] = orNull(status.ssid);
    info["isHotspot"] = status.isHotspot;
    info["showHotspotGuide"] = status.showHotspotGuide;
    info["pairingElapsedSeconds"] = status.pairingElapsedSeconds;
    info["remotes"] = status.remotes;
    info["crowd"] = status.crowd;
    info["sentryOptIn"] = in.sentryOptIn;
    info["sentryNoticeAck"] = in.sentryNoticeAck;
    info["sentryConfigured"] = in.sentryConfigured;
    info["crashedLastRun"] = in.crashedLastRun;
    info["mcp"] = mcpInfo(in.mcp);
    // A missing capability becomes an object whose flag is false, not null, so a page can read the
    // flag without checking for the object first.
    info["systemAudio"] = in.systemAudioCapability.value_or(Json{{"supported", false}});
    info["videoOutput"] = in.videoOutputCapability.value_or(Json{{"syphonSupported", false}});
    info["audioInputDevices"] = in.audioInputDevices;
    return info;
}

std::string serialise(const Json& info)
{
    try {
        return JSON::write(info);
    } catch (const std::exception&) {
        // The scripts paste this text straight after an equals sign, so a failed write still has
        // to leave a valid expression.
        return "{}";
    }
}

std::string documentScript(const Json& info)
{
    return "window.__tazuNative = " + serialise(info) + ";";
}

std::string pushScript(const Json& info)
{
    // The assignment comes before the call, so the handler already finds the new object in place;
    // a page that has not defined the handler gets just the assignment.
    return "window.__tazuNative = " + serialise(info) +
           "; window.__tazuOnNative && window.__tazuOnNative(window.__tazuNative);";
}

std::optional<std::string> showRestoreScript(const std::optional<ShowStateSnapshot>& snapshot, bool force)
{
    // Forcing overrides only the clean-exit test; without a snapshot there is still nothing to
    // restore.
    if (!snapshot || (!force && snapshot->cleanExit)) {
        return std::nullopt;
    }
    auto data = snapshot->jsonData();
    if (!data) {
        return std::nullopt;
    }
    return "window.__tazuShowRestore = " + *data + ";";
}

std::string exportFolderScript(const std::string& exportDirLabel)
{
    // The label is written as the single element of an array and taken out again with [0], so the
    // JSON writer does the quoting. Where window.__tazuNative is not set, the script changes
    // nothing.
    return "window.__tazuNative && (window.__tazuNative.exportDir = " + JSON::write(Json::array({exportDirLabel})) +
           "[0])";
}

std::string engineOriginOnly(const std::string& script, std::int64_t httpPort)
{
    std::string condition;
    for (const auto& origin : EngineOrigin::origins(httpPort)) {
        // Each origin adds one comparison, joined with ||, so matching one of them is enough; a
        // still empty condition marks the first, which gets no separator.
        condition +=
            (condition.empty() ? "" : " || ") + std::string("location.origin === ") + JSON::quoted(origin, false);
    }
    return "if (" + condition + ") { " + script + " }";
}

} // namespace tazu::NativeInfo
