/*
 * Checks how the app's settings are worked out from stored values, command-line arguments,
 * environment variables, bundle information and the user's folders. Each case pairs some of these
 * inputs with the values expected; the fixture turns the inputs into a settings file and a set of
 * sources, loads a config from them and hands it to the checks. Since a case sets only what it is
 * about, the rest shows what happens when a source is absent.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/AppConfig.hpp"
#include "support/Files.hpp"

using namespace tazu;

namespace {

// One row of a test table. Designated initialisers must follow the order of these fields, so
// moving a field breaks the rows that name it. Fields left out stay empty, which stands for a
// source that gives nothing.
struct ConfigCase {
    std::string name{};
    Json stored = Json::object();
    // Written as on a command line, the key with a leading dash and then its value: "-httpPort",
    // "6400".
    std::vector<std::string> arguments{};
    Environment environment{};
    Json info = Json::object();
    // Without a folder here, the expected paths use "Videos" and "Documents" under HOME.
    std::optional<std::filesystem::path> videosDir{};
    std::optional<std::filesystem::path> documentsDir{};
    // Must be set in each row given to run(), which calls it without looking: an empty
    // std::function would throw.
    std::function<void(const AppConfig&)> check{};
};

class AppConfigTest : public ::testing::Test {
protected:
    // Builds a config the way a start of the app would see it: stored values from a file,
    // arguments laid over them, and the other sources passed in by hand so that the real
    // environment of the test machine is not needed for them.
    AppConfig load(const ConfigCase& c)
    {
        // A new file name for each load keeps the stored values of one case out of the next.
        auto file = dir / (std::to_string(serial++) + ".json");
        // The stream is a temporary that closes at the end of this statement, so the text is on
        // disk before the defaults are made from the file.
        std::ofstream(file) << JSON::write(c.stored);
        UserDefaults defaults(file, c.arguments);
        AppConfig::Sources sources;
        sources.environment = c.environment;
        // Comes after the copy of the case's environment because emplace leaves an existing entry
        // alone: a case may bring its own HOME, and the others get this one, on which the expected
        // paths rest.
        sources.environment.emplace("HOME", "/home/vj");
        sources.info = c.info;
        sources.videosDir = c.videosDir;
        sources.documentsDir = c.documentsDir;
        return AppConfig::load(defaults, sources);
    }

    void run(const std::vector<ConfigCase>& cases)
    {
        for (const auto& c : cases) {
            // Adds the row's name to a failure message, as the checks themselves don't say which
            // row they belong to.
            SCOPED_TRACE(c.name);
            c.check(load(c));
        }
    }

    // Must stay above `dir`: members are initialised in the order they are declared, and `dir`
    // takes its path from this one.
    test::TempDir folder{"appconfig"};
    std::filesystem::path dir = folder.path();
    int serial = 0;
};

// Fixes the defaults and the folder rules. With only HOME known, state, data and cache go to
// ".local/state", ".local/share" and ".cache" below it; an absolute XDG value replaces such a
// base, so XDG_STATE_HOME "/st" gives "/st/tazu" for the logs.
TEST_F(AppConfigTest, NothingGivenGivesTheDefaults)
{
    run({{.name = "empty sources",
          .check =
              [](const AppConfig& c) {
                  EXPECT_EQ(c.httpPort, 5300);
                  EXPECT_EQ(c.relayPort, 5301);
                  EXPECT_EQ(c.oscPort, 9000);
                  EXPECT_EQ(c.relayTLSPort, 5302);
                  EXPECT_EQ(c.exportDir, "/home/vj/Videos/TAZU");
                  EXPECT_EQ(c.workDir, "/home/vj/.cache/tazu/export-work");
                  EXPECT_EQ(c.logDir, "/home/vj/.local/state/tazu");
                  EXPECT_EQ(c.pluginInstallRoot, "/home/vj/.vst3");
                  EXPECT_EQ(c.modesDir, "/home/vj/Documents/TAZU/Modes");
                  EXPECT_EQ(c.packsDir, "/home/vj/.local/share/tazu/Packs");
                  EXPECT_EQ(c.showStateURL, "/home/vj/.local/state/tazu/show-state.json");
                  EXPECT_EQ(c.packsBaseURL, AppConfig::defaultPacksBaseURL);
                  EXPECT_TRUE(c.packsBaseURL.starts_with("https://"));
                  // These stay unset rather than becoming empty text or zero, so a caller can tell
                  // "not given" from a value.
                  EXPECT_EQ(c.sentryDSN, std::nullopt);
                  EXPECT_EQ(c.feedURL, std::nullopt);
                  EXPECT_EQ(c.outputScreen, std::nullopt);
                  EXPECT_EQ(c.oscMode, std::nullopt);
                  EXPECT_EQ(c.oscAllow, std::nullopt);
                  EXPECT_FALSE(c.midiMock);
                  EXPECT_FALSE(c.autoInstallWhenIdle);
                  EXPECT_FALSE(c.requireRemotePairing);
                  EXPECT_FALSE(c.requireEncryptedRemotes);
                  // The service name is the bundle identifier plus ".remote-pairing"; with no
                  // identifier in the bundle information a built-in one takes its place, as the
                  // next row shows by giving one.
                  EXPECT_EQ(c.pairingKeychainService, "app.tazu.mac.remote-pairing");
              }},
         {.name = "bundle identifier from Info.json",
          .info = {{"CFBundleIdentifier", "org.example.visuals"}},
          .check =
              [](const AppConfig& c) { EXPECT_EQ(c.pairingKeychainService, "org.example.visuals.remote-pairing"); }},
         {.name = "XDG folders",
          .environment = {{"XDG_STATE_HOME", "/st"}, {"XDG_DATA_HOME", "/da"}, {"XDG_CACHE_HOME", "/ca"}},
          .videosDir = "/home/vj/Filme",
          .documentsDir = "/home/vj/Dokumente",
          .check =
              [](const AppConfig& c) {
                  EXPECT_EQ(c.logDir, "/st/tazu");
                  EXPECT_EQ(c.showStateURL, "/st/tazu/show-state.json");
                  EXPECT_EQ(c.packsDir, "/da/tazu/Packs");
                  EXPECT_EQ(c.workDir, "/ca/tazu/export-work");
                  EXPECT_EQ(c.exportDir, "/home/vj/Filme/TAZU");
                  EXPECT_EQ(c.modesDir, "/home/vj/Dokumente/TAZU/Modes");
              }},
         {.name = "relative XDG values are ignored",
          .environment = {{"XDG_STATE_HOME", "state"}, {"XDG_CACHE_HOME", ""}},
          .check = [](const AppConfig& c) {
              // Neither "state" nor an empty value is an absolute path, so both fall back to the
              // folders under HOME.
              EXPECT_EQ(c.logDir, "/home/vj/.local/state/tazu");
              EXPECT_EQ(c.workDir, "/home/vj/.cache/tazu/export-work");
          }}});
}

// Covers how a stored value becomes a port: it is first read as a whole number, then checked
// against the range, and the meaning of 0 depends on the key.
TEST_F(AppConfigTest, PortRule)
{
    struct PortCase {
        const char* key;
        Json value;
        std::uint16_t expected;
    };
    // Text gives its leading digits ("12abc" is 12) or 0 when it has none, a fraction is cut off
    // (8080.9 is 8080) and true is 1. Results below 0 or above 65535 give the key's default. For
    // httpPort and relayPort 0 gives the default too, while oscPort and relayTLSPort keep it. So
    // "abc" ends as 5300 for httpPort but as 0 for oscPort, and -5 for oscPort ends as 9000.
    const PortCase cases[] = {
        {"httpPort", 5400, 5400},      {"httpPort", 70000, 5300},
        {"httpPort", -1, 5300},        {"httpPort", 65535, 65535},
        {"httpPort", 65536, 5300},     {"httpPort", "5400", 5400},
        {"httpPort", "12abc", 12},     {"httpPort", 0, 5300},
        {"httpPort", "abc", 5300},     {"httpPort", 8080.9, 8080},
        {"httpPort", 1e300, 5300},     {"httpPort", true, 1},
        {"relayPort", 0, 5301},        {"relayPort", 6001, 6001},
        {"relayPort", 99999, 5301},    {"oscPort", 0, 0},
        {"oscPort", "abc", 0},         {"oscPort", 9001, 9001},
        {"oscPort", -5, 9000},         {"oscPort", Json::array(), 0},
        {"relayTLSPort", 0, 0},        {"relayTLSPort", 7002, 7002},
        {"relayTLSPort", 65536, 5302},
    };
    for (const auto& p : cases) {
        // Many rows share a key, so the trace carries the value as well.
        SCOPED_TRACE(std::string(p.key) + "=" + JSON::write(p.value));
        auto c = load({.stored = {{p.key, p.value}}});
        // Keys are matched by name and the last branch takes whatever is left, so a row with a new
        // key needs its own branch here or it would be compared with relayTLSPort.
        std::uint16_t actual = std::string(p.key) == "httpPort"    ? c.httpPort
                               : std::string(p.key) == "relayPort" ? c.relayPort
                               : std::string(p.key) == "oscPort"   ? c.oscPort
                                                                   : c.relayTLSPort;
        EXPECT_EQ(actual, p.expected);
    }
}

// An argument beats the stored value of the same key only; keys without an argument keep what is
// stored. Arguments arrive as text and go through the same reading, so "YES" turns a switch on and
// "~/Gig Exports" is expanded to the home folder.
TEST_F(AppConfigTest, CommandLineWinsOverStoredSettings)
{
    run({{.name = "ports and switches",
          .stored = {{"httpPort", 5400}, {"relayPort", 5401}, {"midiMock", false}},
          .arguments = {"-httpPort", "6400", "-midiMock", "YES", "-oscPort", "0"},
          .check =
              [](const AppConfig& c) {
                  EXPECT_EQ(c.httpPort, 6400);
                  // No argument names this key, so the stored 5401 stays although httpPort was
                  // overridden.
                  EXPECT_EQ(c.relayPort, 5401);
                  // A 0 from the command line is a value in its own right and doesn't bring back
                  // 9000.
                  EXPECT_EQ(c.oscPort, 0);
                  EXPECT_TRUE(c.midiMock);
              }},
         {.name = "folder on the command line",
          .stored = {{"exportDir", "/stored"}},
          .arguments = {"-exportDir", "~/Gig Exports"},
          .check = [](const AppConfig& c) { EXPECT_EQ(c.exportDir, "/home/vj/Gig Exports"); }}});
}

TEST_F(AppConfigTest, FeedOverrideComesOnlyFromTheCommandLineOrEnvironment)
{
    run({{.name = "loopback http on the command line",
          .arguments = {"-feedURL", "http://127.0.0.1:8080/appcast.xml"},
          .check = [](const AppConfig& c) { EXPECT_EQ(c.feedURL, "http://127.0.0.1:8080/appcast.xml"); }},
         {.name = "LAN http on the command line",
          .arguments = {"-feedURL", "http://192.168.1.20:8080/appcast.xml"},
          .check = [](const AppConfig& c) { EXPECT_EQ(c.feedURL, std::nullopt); }},
         {.name = "stored setting is ignored",
          .stored = {{"feedURL", "http://127.0.0.1:8080/appcast.xml"}},
          .check = [](const AppConfig& c) { EXPECT_EQ(c.feedURL, std::nullopt); }},
         {.name = "command line trimmed",
          .arguments = {"-feedURL", "  https://feed.example.com/a.xml \n"},
          .check = [](const AppConfig& c) { EXPECT_EQ(c.feedURL, "https://feed.example.com/a.xml"); }},
         {.name = "environment",
          .environment = {{"TAZU_FEED_URL", " https://env.example.com/a.xml "}},
          .check = [](const AppConfig& c) { EXPECT_EQ(c.feedURL, "https://env.example.com/a.xml"); }},
         {.name = "refused command line falls back to the environment",
          .arguments = {"-feedURL", "ftp://127.0.0.1/a.xml"},
          .environment = {{"TAZU_FEED_URL", "http://localhost:9/a.xml"}},
          .check = [](const AppConfig& c) { EXPECT_EQ(c.feedURL, "http://localhost:9/a.xml"); }},
         {.name = "command line before environment",
          .arguments = {"-feedURL", "https://cli.example.com/a.xml"},
          .environment = {{"TAZU_FEED_URL", "https://env.example.com/a.xml"}},
          .check = [](const AppConfig& c) { EXPECT_EQ(c.feedURL, "https://cli.example.com/a.xml"); }},
         {.name = "refused environment",
          .environment = {{"TAZU_FEED_URL", "http://feed.example.com/a.xml"}},
          .check = [](const AppConfig& c) { EXPECT_EQ(c.feedURL, std::nullopt); }}});
}

TEST_F(AppConfigTest, PacksBaseURLTrimmingAndPresence)
{
    run({{.name = "spaces and two trailing slashes",
          .stored = {{"packsBaseURL", "  https://packs.example.com/base//  "}},
          .environment = {{"TAZU_PACKS_BASE_URL", "https://env.example.com"}},
          .check = [](const AppConfig& c) { EXPECT_EQ(c.packsBaseURL, "https://packs.example.com/base"); }},
         {.name = "only spaces: the environment",
          .stored = {{"packsBaseURL", "   "}},
          .environment = {{"TAZU_PACKS_BASE_URL", " https://env.example.com/ "}},
          .check = [](const AppConfig& c) { EXPECT_EQ(c.packsBaseURL, "https://env.example.com"); }},
         {.name = "only spaces, blank environment: the built-in address",
          .stored = {{"packsBaseURL", "   "}},
          .environment = {{"TAZU_PACKS_BASE_URL", "\t\n"}},
          .check = [](const AppConfig& c) { EXPECT_EQ(c.packsBaseURL, AppConfig::defaultPacksBaseURL); }},
         {.name = "only slashes", .stored = {{"packsBaseURL", "///"}}, .check = [](const AppConfig& c) {
              // Slashes are not blanks, so "///" counts as given and the built-in address is not
              // used, though cutting the slashes leaves nothing.
              EXPECT_EQ(c.packsBaseURL, "");
          }}});
}

// Folder settings take "~" as the home folder and resolve relative paths, but otherwise keep the
// text as it is, unlike the addresses, which are trimmed.
TEST_F(AppConfigTest, FolderSettings)
{
    // Read at run time because a relative setting is resolved against the folder the tests are
    // started in; the check further down captures a copy.
    const auto cwd = std::filesystem::current_path();
    run({{.name = "tilde",
          .stored = {{"exportDir", "~/Shows"},
                     {"modesDir", "~"},
                     {"packsDir", "/srv/packs"},
                     {"showStatePath", "~/state/show.json"},
                     {"pluginInstallRoot", "/usr/local/lib/vst3"}},
          .check =
              [](const AppConfig& c) {
                  EXPECT_EQ(c.exportDir, "/home/vj/Shows");
                  // A lone "~" is the home folder itself, with no "TAZU/Modes" added: a setting
                  // replaces the whole default path, not just its base.
                  EXPECT_EQ(c.modesDir, "/home/vj");
                  EXPECT_EQ(c.packsDir, "/srv/packs");
                  EXPECT_EQ(c.showStateURL, "/home/vj/state/show.json");
                  EXPECT_EQ(c.pluginInstallRoot, "/usr/local/lib/vst3");
              }},
         {.name = "not trimmed",
          .stored = {{"exportDir", "/media/Gig "}},
          .check = [](const AppConfig& c) { EXPECT_EQ(c.exportDir, "/media/Gig "); }},
         {.name = "relative to the working folder",
          .stored = {{"exportDir", "exports"}},
          .check = [cwd](const AppConfig& c) { EXPECT_EQ(c.exportDir, cwd / "exports"); }},
         {.name = "empty text is not a folder",
          .stored = {{"exportDir", ""}, {"showStatePath", ""}},
          .check =
              [](const AppConfig& c) {
                  // Empty text and, in the next row, a list count as not given, so the default
                  // folder returns instead of the working folder or the list's first entry.
                  EXPECT_EQ(c.exportDir, "/home/vj/Videos/TAZU");
                  EXPECT_EQ(c.showStateURL, "/home/vj/.local/state/tazu/show-state.json");
              }},
         {.name = "a list is not a folder",
          .stored = {{"exportDir", Json::array({"/a"})}},
          .check = [](const AppConfig& c) { EXPECT_EQ(c.exportDir, "/home/vj/Videos/TAZU"); }}});
}

// The crash reporting address comes from the stored value before the environment, and from the
// bundle information when neither gives one. A source that is blank after trimming is skipped.
TEST_F(AppConfigTest, CrashReportingAddress)
{
    // Bundle information can still hold "$(SENTRY_DSN)" when the build did not fill it in; that
    // placeholder, like a number in place of text, must leave the address unset rather than be
    // used as one.
    run({{.name = "stored, trimmed",
          .stored = {{"sentryDSN", "  https://key@reports.example.com/1 \n"}},
          .environment = {{"TAZU_SENTRY_DSN", "https://env@reports.example.com/2"}},
          .check = [](const AppConfig& c) { EXPECT_EQ(c.sentryDSN, "https://key@reports.example.com/1"); }},
         {.name = "blank stored: the environment",
          .stored = {{"sentryDSN", "   "}},
          .environment = {{"TAZU_SENTRY_DSN", " https://env@reports.example.com/2 "}},
          .check = [](const AppConfig& c) { EXPECT_EQ(c.sentryDSN, "https://env@reports.example.com/2"); }},
         {.name = "Info.json",
          .info = {{"TAZUSentryDSN", " https://info@reports.example.com/3 "}},
          .check = [](const AppConfig& c) { EXPECT_EQ(c.sentryDSN, "https://info@reports.example.com/3"); }},
         {.name = "unexpanded build setting",
          .info = {{"TAZUSentryDSN", "$(SENTRY_DSN)"}},
          .check = [](const AppConfig& c) { EXPECT_EQ(c.sentryDSN, std::nullopt); }},
         {.name = "not a text",
          .info = {{"TAZUSentryDSN", 5}},
          .check = [](const AppConfig& c) { EXPECT_EQ(c.sentryDSN, std::nullopt); }},
         {.name = "blank everywhere",
          .stored = {{"sentryDSN", ""}},
          .environment = {{"TAZU_SENTRY_DSN", " "}},
          .info = {{"TAZUSentryDSN", " \n"}},
          .check = [](const AppConfig& c) { EXPECT_EQ(c.sentryDSN, std::nullopt); }}});
}

// Covers the remaining kinds of setting: switches, free texts and the output screen.
TEST_F(AppConfigTest, SwitchesTextsAndScreen)
{
    run({{.name = "switches from texts and numbers",
          .stored = {{"midiMock", "YES"},
                     {"autoInstallWhenIdle", 1},
                     {"requireRemotePairing", "true"},
                     {"requireEncryptedRemotes", true}},
          .check =
              [](const AppConfig& c) {
                  // Switches accept "YES", "true", the number 1 and a real boolean alike; "no",
                  // "false" and 0 turn them off.
                  EXPECT_TRUE(c.midiMock);
                  EXPECT_TRUE(c.autoInstallWhenIdle);
                  EXPECT_TRUE(c.requireRemotePairing);
                  EXPECT_TRUE(c.requireEncryptedRemotes);
              }},
         {.name = "switches off",
          .stored = {{"midiMock", "no"}, {"autoInstallWhenIdle", 0}, {"requireRemotePairing", "false"}},
          .check =
              [](const AppConfig& c) {
                  EXPECT_FALSE(c.midiMock);
                  EXPECT_FALSE(c.autoInstallWhenIdle);
                  EXPECT_FALSE(c.requireRemotePairing);
              }},
         {.name = "texts as stored, screen as integer",
          .stored = {{"oscMode", " allowlist "},
                     {"oscAllow", "192.168.1.5, 10.0.0.0/8"},
                     {"outputScreen", "2"},
                     {"pairingKeychainService", "  studio.tazu  "}},
          .check =
              [](const AppConfig& c) {
                  // The outer blanks stay in this text, whereas the pairing service name in the
                  // same row loses them.
                  EXPECT_EQ(c.oscMode, " allowlist ");
                  EXPECT_EQ(c.oscAllow, "192.168.1.5, 10.0.0.0/8");
                  // The stored text "2" is read as a number, by the same kind of reading as a
                  // port.
                  EXPECT_EQ(c.outputScreen, 2);
                  EXPECT_EQ(c.pairingKeychainService, "studio.tazu");
              }},
         {.name = "screen that is not a number, blank keychain service",
          .stored = {{"outputScreen", "left"}, {"pairingKeychainService", " "}},
          .check = [](const AppConfig& c) {
              // Text without digits reads as 0, so the screen is set to 0 and not left unset; it
              // is unset when the key is missing.
              EXPECT_EQ(c.outputScreen, 0);
              EXPECT_EQ(c.pairingKeychainService, "app.tazu.mac.remote-pairing");
          }}});
}

} // namespace
