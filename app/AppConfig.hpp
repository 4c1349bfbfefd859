#pragma once
// The settings of one launch, built once at start-up from the user defaults (stored settings with
// "-key value" command-line pairs on top), the environment and the bundle's Info.json, then copied
// to every service that needs it. Settings changed while running take effect at the next launch.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/defaults/UserDefaults.hpp"
#include "platform/folders/UserFolders.hpp"
#include "tazu/kit/text/JSON.hpp"

namespace tazu {

struct AppConfig {
    std::uint16_t httpPort = 5300;
    std::uint16_t relayPort = 5301;
    std::uint16_t oscPort = 9000; // 0 = off
    std::filesystem::path exportDir;
    std::filesystem::path workDir;
    std::filesystem::path logDir;
    bool midiMock = false;
    std::filesystem::path pluginInstallRoot; // the folder that receives "TAZU Link.vst3"
    std::optional<std::int64_t> outputScreen;
    std::filesystem::path modesDir;
    std::filesystem::path packsDir;
    std::string packsBaseURL; // without trailing "/"
    std::filesystem::path showStateURL;
    std::optional<std::string> sentryDSN;
    std::optional<std::string> feedURL;
    bool autoInstallWhenIdle = false;
    bool requireRemotePairing = false;
    std::optional<std::string> oscMode;
    std::optional<std::string> oscAllow;
    std::uint16_t relayTLSPort = 5302; // 0 = off
    bool requireEncryptedRemotes = false;
    std::string pairingKeychainService;

    static constexpr std::uint16_t defaultHTTPPort = 5300;
    static constexpr std::uint16_t defaultRelayPort = 5301;
    static constexpr std::uint16_t defaultOSCPort = 9000;
    static constexpr std::uint16_t defaultRelayTLSPort = 5302;
    static constexpr const char* defaultBundleIdentifier = "app.tazu.mac";
    static constexpr const char* defaultPacksBaseURL = "https://packs.tazu.app/packs";

    // Everything the configuration is read from besides the user defaults.
    struct Sources {
        Environment environment;                           // HOME ("~"), the XDG folders and the TAZU_* variables
        Json info = Json::object();                        // the bundle's Info.json values
        std::optional<std::filesystem::path> videosDir;    // the XDG Videos folder, when set
        std::optional<std::filesystem::path> documentsDir; // the XDG Documents folder, when set

        // This process's environment, the main bundle's Info.json and the user's folders.
        static Sources current();
    };

    // Never fails: a missing or unusable source falls back to the next one or to the default.
    static AppConfig load(const UserDefaults& defaults, const Sources& sources);
    static AppConfig load(); // the standard user defaults and Sources::current()
};

} // namespace tazu
