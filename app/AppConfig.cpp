#include "app/AppConfig.hpp"

#include "platform/bundle/Bundle.hpp"
#include "tazu/kit/updates/UpdateGate.hpp"
#include "tazu/kit/text/Whitespace.hpp"

namespace tazu {
namespace {

// A text that is present: there, and not empty once trimmed; the trimmed text.
std::optional<std::string> present(const std::optional<std::string>& text)
{
    if (!text) {
        return std::nullopt;
    }
    std::string value(Whitespace::trimmed(*text));
    if (value.empty()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> environmentValue(const Environment& env, const std::string& name)
{
    auto it = env.find(name);
    if (it == env.end()) {
        return std::nullopt;
    }
    return it->second;
}

// A folder or file given as a user default: not trimmed, "~" expanded, relative to the working
// folder when relative. An empty text counts as not given (it would name the working folder).
std::optional<std::filesystem::path> pathDefault(const UserDefaults& defaults, std::string_view key,
                                                 const std::filesystem::path& home)
{
    auto text = defaults.string(key);
    if (!text || text->empty()) {
        return std::nullopt;
    }
    std::error_code ec;
    std::filesystem::path path = UserFolders::expandingTilde(*text, home);
    auto absolute = std::filesystem::absolute(path, ec);
    return ec ? path : absolute;
}

// Port rule: an existing key read as an integer within 0...65535, else the default. For the HTTP
// and relay ports a 0 also gives the default: the pages could never be loaded from port 0.
std::uint16_t portDefault(const UserDefaults& defaults, std::string_view key, std::uint16_t fallback,
                          bool zeroMeansDefault)
{
    if (!defaults.exists(key)) {
        return fallback;
    }
    auto value = defaults.integer(key);
    if (value < 0 || value > 65535 || (value == 0 && zeroMeansDefault)) {
        return fallback;
    }
    return static_cast<std::uint16_t>(value);
}

std::optional<std::string> infoDSN(const Json& info)
{
    auto text = present(JSON::stringMember(info, "TAZUSentryDSN"));
    if (!text || text->find("$(") != std::string::npos) {
        return std::nullopt; // an unexpanded build-setting reference is no address
    }
    return text;
}

} // namespace

AppConfig::Sources AppConfig::Sources::current()
{
    Sources sources;
    sources.environment = UserFolders::currentEnvironment();
    sources.info = Bundle::main().info();
    sources.videosDir = UserFolders::videosDir();
    sources.documentsDir = UserFolders::documentsDir();
    return sources;
}

AppConfig AppConfig::load()
{
    return load(*UserDefaults::standard(), Sources::current());
}

AppConfig AppConfig::load(const UserDefaults& defaults, const Sources& sources)
{
    const Environment& env = sources.environment;
    const auto home = UserFolders::home(env);
    const auto stateHome = UserFolders::stateHome(env) / "tazu";
    std::string bundleID = JSON::stringMember(sources.info, "CFBundleIdentifier").value_or("");
    if (bundleID.empty()) {
        bundleID = defaultBundleIdentifier;
    }

    AppConfig c;
    c.httpPort = portDefault(defaults, "httpPort", defaultHTTPPort, true);
    c.relayPort = portDefault(defaults, "relayPort", defaultRelayPort, true);
    c.oscPort = portDefault(defaults, "oscPort", defaultOSCPort, false);
    c.relayTLSPort = portDefault(defaults, "relayTLSPort", defaultRelayTLSPort, false);

    c.exportDir =
        pathDefault(defaults, "exportDir", home).value_or(sources.videosDir.value_or(home / "Videos") / "TAZU");
    c.workDir = UserFolders::cacheHome(env) / "tazu" / "export-work";
    c.logDir = stateHome;
    c.pluginInstallRoot = pathDefault(defaults, "pluginInstallRoot", home).value_or(home / ".vst3");
    c.modesDir = pathDefault(defaults, "modesDir", home)
                     .value_or(sources.documentsDir.value_or(home / "Documents") / "TAZU" / "Modes");
    c.packsDir = pathDefault(defaults, "packsDir", home).value_or(UserFolders::dataHome(env) / "tazu" / "Packs");
    c.showStateURL = pathDefault(defaults, "showStatePath", home).value_or(stateHome / "show-state.json");

    auto packsBase = present(defaults.string("packsBaseURL"))
                         .value_or(present(environmentValue(env, "TAZU_PACKS_BASE_URL")).value_or(defaultPacksBaseURL));
    while (packsBase.ends_with('/')) {
        packsBase.pop_back();
    }
    c.packsBaseURL = packsBase;

    c.sentryDSN = present(defaults.string("sentryDSN"));
    if (!c.sentryDSN) {
        c.sentryDSN = present(environmentValue(env, "TAZU_SENTRY_DSN"));
    }
    if (!c.sentryDSN) {
        c.sentryDSN = infoDSN(sources.info);
    }

    // Only the command line may point the updater elsewhere: a stored value is ignored.
    c.feedURL = UpdateFeedOverridePolicy::accept(defaults.argumentString("feedURL"));
    if (!c.feedURL) {
        c.feedURL = UpdateFeedOverridePolicy::accept(environmentValue(env, "TAZU_FEED_URL"));
    }

    c.midiMock = defaults.boolValue("midiMock");
    if (defaults.exists("outputScreen")) {
        c.outputScreen = defaults.integer("outputScreen");
    }
    c.autoInstallWhenIdle = defaults.boolValue("autoInstallWhenIdle");
    c.requireRemotePairing = defaults.boolValue("requireRemotePairing");
    c.oscMode = defaults.string("oscMode");
    c.oscAllow = defaults.string("oscAllow");
    c.requireEncryptedRemotes = defaults.boolValue("requireEncryptedRemotes");
    c.pairingKeychainService =
        present(defaults.string("pairingKeychainService")).value_or(bundleID + ".remote-pairing");
    return c;
}

} // namespace tazu
