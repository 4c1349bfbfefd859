/*
 * Checks the object that tells the pages about the running app, and the scripts that carry it into
 * them. NativeInfoInputs goes into NativeInfo::build, which returns Json with a fixed set of keys;
 * the script functions then wrap such an object, a folder label or a saved show state in
 * JavaScript text. The tests compare whole objects and whole strings, so a renamed key or a
 * changed separator fails here. No page is loaded and no script is run.
 */
#include <gtest/gtest.h>

#include <set>

#include "app/shell/NativeInfo.hpp"

using namespace tazu;

namespace {

// A launch as the shell sees it: a release build on two screens with a remote connected.
NativeInfoInputs fullInputs()
{
    NativeInfoInputs in;
    // The build numbers are text here but come out in two forms: "build" stays the string "812",
    // while macBuild and iosBuild become the numbers 812 and 95.
    in.bundleInfo = {{"CFBundleShortVersionString", "2.4.1"},
                     {"CFBundleVersion", "812"},
                     {"TAZUMacBuild", "812"},
                     {"TAZUIosBuild", "95"}};
    in.buildSha = "abc1234";
    in.showGreeting = false;
    in.exportDirLabel = "~/Videos/TAZU";
    in.packsDir = "/home/vj/.local/share/tazu/Packs";
    in.packsBaseURL = "https://packs.tazu.app";
    in.httpPort = 5300;
    in.relayPort = 5301;
    in.oscPort = 9000;
    // The saved port differs from the running 5300 on purpose, so that preferredHttpPort (6300)
    // can be told from httpPort. The relay and OSC ports have no saved value, so their preferred
    // keys show the running 5301 and 9000.
    in.storedHttpPort = Json(6300);
    in.storedOutputScreen = Json(1);
    in.screens = {Screen{
                      "Built-in",
                      0,
                      0,
                      1920,
                      1080,
                  },
                  Screen{"HDMI-1", 1920, 0, 3840, 2160}};
    // An index into screens: 0 marks "Built-in" as main and leaves "HDMI-1" unmarked.
    in.mainScreen = 0;
    in.status.bonjourName = "TAZU on studio";
    in.status.remoteURL = "http://192.168.1.20:5300/remote.html?token=t";
    in.status.lanIP = "192.168.1.20";
    in.status.interfaceName = "wlp2s0";
    in.status.networkLabel = "Wi-Fi";
    in.status.relay = "listening on 5301";
    in.status.osc = "off";
    in.status.ssid = "Venue";
    in.status.isHotspot = true;
    in.status.showHotspotGuide = true;
    in.status.pairingElapsedSeconds = 25;
    in.status.remotes = 2;
    in.status.crowd = 7;
    in.status.displays = 1; // the count of display connections is not shown
    in.sentryOptIn = false;
    in.sentryNoticeAck = true;
    in.sentryConfigured = true;
    in.crashedLastRun = true;
    // The third and fourth values are the folder in use and the default folder. They are equal
    // here, which is why modesDirIsDefault is expected to be true.
    in.mcp = {"/opt/tazu/share/tazu/Helpers/ruzo-zod", true, "/home/vj/Documents/TAZU/Modes",
              "/home/vj/Documents/TAZU/Modes", 5300};
    in.systemAudioCapability = Json{{"supported", true}, {"backend", "coreAudioProcessTap"}};
    in.videoOutputCapability = Json{{"syphonSupported", true}, {"sourceName", "TAZU"}};
    in.audioInputDevices = Json::array({{{"id", "alsa_input.usb"}, {"label", "USB Microphone"}}});
    return in;
}

// Names without values, in sorted order, so that a missing or extra key shows up as a short
// difference between two sets.
std::set<std::string> keysOf(const Json& object)
{
    std::set<std::string> keys;
    for (const auto& item : object.items()) {
        keys.insert(item.key());
    }
    return keys;
}

} // namespace

TEST(NativeInfo, HoldsExactlyItsKeysWithTheValuesOfTheLaunch)
{
    Json expected = {
        {"app", "mac"},
        {"studioImport", true},
        {"version", "2.4.1"},
        {"build", "812"},
        {"buildSha", "abc1234"},
        {"marketingVersion", "2.4.1"},
        {"macBuild", 812},
        {"iosBuild", 95},
        {"catalogRelease", nullptr},
        {"catalogNotice", nullptr},
        {"showGreeting", false},
        {"exportDir", "~/Videos/TAZU"},
        {"packsDir", "/home/vj/.local/share/tazu/Packs"},
        {"packsBaseURL", "https://packs.tazu.app"},
        {"httpPort", 5300},
        {"relayPort", 5301},
        {"oscPort", 9000},
        {"preferredHttpPort", 6300},
        {"preferredRelayPort", 5301},
        {"preferredOscPort", 9000},
        {"outputScreen", 1},
        {"displays", Json::array({{{"index", 0}, {"name", "Built-in"}, {"main", true}},
                                  {{"index", 1}, {"name", "HDMI-1"}, {"main", false}}})},
        {"bonjourName", "TAZU on studio"},
        {"remoteURL", "http://192.168.1.20:5300/remote.html?token=t"},
        {"lanIP", "192.168.1.20"},
        {"interfaceName", "wlp2s0"},
        {"networkLabel", "Wi-Fi"},
        {"relay", "listening on 5301"},
        {"osc", "off"},
        {"ssid", "Venue"},
        {"isHotspot", true},
        {"showHotspotGuide", true},
        {"pairingElapsedSeconds", 25},
        {"remotes", 2},
        {"crowd", 7},
        {"sentryOptIn", false},
        {"sentryNoticeAck", true},
        {"sentryConfigured", true},
        {"crashedLastRun", true},
        {"mcp",
         {{"binaryPath", "/opt/tazu/share/tazu/Helpers/ruzo-zod"},
          {"available", true},
          {"modesDir", "/home/vj/Documents/TAZU/Modes"},
          {"modesDirIsDefault", true},
          {"enginePort", 5300}}},
        {"systemAudio", {{"supported", true}, {"backend", "coreAudioProcessTap"}}},
        {"videoOutput", {{"syphonSupported", true}, {"sourceName", "TAZU"}}},
        {"audioInputDevices", Json::array({{{"id", "alsa_input.usb"}, {"label", "USB Microphone"}}})},
    };
    // A key written twice in the table above would collapse into one entry and be caught here. The
    // number must be changed together with the table and with the count in the next test.
    ASSERT_EQ(expected.size(), 43u);
    auto info = NativeInfo::build(fullInputs());
    // Compared before the full objects, because a failure here names the keys alone and is easier
    // to read than the difference of two large objects.
    EXPECT_EQ(keysOf(info), keysOf(expected));
    EXPECT_EQ(info, expected);
}

TEST(NativeInfo, AbsentValuesAreNullOrTheirStandInsNeverLeftOut)
{
    NativeInfoInputs bare; // no Info.json, no services, no screens, nothing stored
    bare.httpPort = 5300;
    bare.relayPort = 5301;
    bare.oscPort = 0;
    auto info = NativeInfo::build(bare);
    EXPECT_EQ(info.size(), 43u);
    for (const char* key : {"macBuild", "iosBuild", "catalogRelease", "catalogNotice", "outputScreen", "ssid"}) {
        // This must come before the null check. The [] operator of a non-const Json object adds a
        // missing key with a null value, so is_null() alone would also pass for a key that was
        // left out.
        ASSERT_TRUE(info.contains(key)) << key;
        EXPECT_TRUE(info[key].is_null()) << key;
    }
    // With an empty bundle the two version keys part ways: "version" falls back to "1.0" and
    // "marketingVersion" to "0", although both show the same text when the bundle has one.
    EXPECT_EQ(info["version"], "1.0");
    EXPECT_EQ(info["build"], "");
    EXPECT_EQ(info["marketingVersion"], "0");
    EXPECT_EQ(info["systemAudio"], (Json{{"supported", false}}));
    EXPECT_EQ(info["videoOutput"], (Json{{"syphonSupported", false}}));
    EXPECT_EQ(info["displays"], Json::array());
    EXPECT_EQ(info["audioInputDevices"], Json::array());
    // Nothing is saved, so the preferred port takes the running one, and 0 is passed on as a
    // number instead of becoming null.
    EXPECT_EQ(info["preferredOscPort"], 0);
}

// These two keys keep the stored type, so a number stays a number and an array stays an array. No
// conversion to text takes place on the way.
TEST(NativeInfo, VersionAndBuildArePassedOnAsStored)
{
    NativeInfoInputs in;
    in.bundleInfo = {{"CFBundleShortVersionString", 3}, {"CFBundleVersion", Json::array({"1"})}};
    auto info = NativeInfo::build(in);
    EXPECT_EQ(info["version"], 3);
    EXPECT_EQ(info["build"], Json::array({"1"}));
}

TEST(NativeInfo, SavedPortsAndScreenReadAsIntegersOrZero)
{
    struct Case {
        Json stored;
        Json shown;
    };
    // Numbers lose their fraction (5300.7 gives 5300), numeric text is parsed ("6100" gives 6100),
    // true counts as 1, and text or arrays without a number give 0. This differs from nothing
    // being saved, where the port falls back to the running one and the screen is null.
    const Case cases[] = {
        {6000, 6000}, {5300.7, 5300}, {"6100", 6100}, {"abc", 0}, {true, 1}, {Json::array(), 0},
    };
    for (const auto& c : cases) {
        // Adds the stored value to the message of a failure in any of the three checks below.
        SCOPED_TRACE(c.stored.dump());
        NativeInfoInputs in;
        in.httpPort = 5300;
        in.storedHttpPort = c.stored;
        in.storedOutputScreen = c.stored;
        auto info = NativeInfo::build(in);
        EXPECT_EQ(info["preferredHttpPort"], c.shown);
        EXPECT_EQ(info["outputScreen"], c.shown);
        EXPECT_EQ(info["httpPort"], 5300); // the running port stays
    }
}

TEST(NativeInfo, CatalogueReleaseAndItsNotice)
{
    auto in = fullInputs();
    // Newer than the 2.4.1 build 812 of fullInputs(), so a notice is due.
    in.catalogRelease = AppReleaseVersion("2.5.0", 830, 99);
    auto info = NativeInfo::build(in);
    EXPECT_EQ(info["catalogRelease"], (Json{{"marketingVersion", "2.5.0"}, {"macBuild", 830}, {"iosBuild", 99}}));
    ASSERT_TRUE(info["catalogNotice"].is_string());
    // Only the version number is looked for, which leaves the wording of the notice free to
    // change.
    EXPECT_NE(info["catalogNotice"].get<std::string>().find("2.5.0"), std::string::npos);

    // The release is still reported in catalogRelease when it matches the running build; only the
    // notice goes back to null.
    in.catalogRelease = AppReleaseVersion("2.4.1", 812, 95); // the release this build is
    info = NativeInfo::build(in);
    EXPECT_EQ(info["catalogRelease"], (Json{{"marketingVersion", "2.4.1"}, {"macBuild", 812}, {"iosBuild", 95}}));
    EXPECT_TRUE(info["catalogNotice"].is_null());
}

// mainScreen is not set, and the first screen must not be taken as the main one in its place.
TEST(NativeInfo, NoMainScreenMarksNoDisplayMain)
{
    NativeInfoInputs in;
    in.screens = {Screen{"A"}, Screen{"B"}};
    auto info = NativeInfo::build(in);
    EXPECT_EQ(info["displays"][0]["main"], false);
    EXPECT_EQ(info["displays"][1]["main"], false);
}

TEST(NativeInfo, ModesFolderIsDefaultWhenItsStandardPathIsTheDefault)
{
    struct Case {
        const char* modesDir;
        bool isDefault;
    };
    // The paths are brought to a standard form before they are compared: a trailing slash and "."
    // are dropped, and "TAZU/.." cancels out. Letter case still counts, so "modes" is another
    // folder.
    const Case cases[] = {
        {"/home/vj/Documents/TAZU/Modes", true},
        {"/home/vj/Documents/TAZU/Modes/", true},
        {"/home/vj/Documents/./TAZU/../TAZU/Modes", true},
        {"/home/vj/Documents/TAZU/modes", false},
        {"/media/show/Modes", false},
    };
    for (const auto& c : cases) {
        McpInputs mcp{"/x/ruzo-zod", false, c.modesDir, "/home/vj/Documents/TAZU/Modes", 5300};
        EXPECT_EQ(NativeInfo::mcpInfo(mcp)["modesDirIsDefault"], c.isDefault) << c.modesDir;
    }
}

TEST(NativeInfoScripts, DocumentAndPushScriptsCarryTheSerialisedObject)
{
    Json info = {{"exportDir", "~/Videos/TAZU"}, {"httpPort", 5300}};
    // Slashes are written as \/, which JavaScript reads as a plain slash inside a string.
    EXPECT_EQ(NativeInfo::documentScript(info),
              "window.__tazuNative = {\"exportDir\":\"~\\/Videos\\/TAZU\",\"httpPort\":5300};");
    // The push sets the same object as the document script and then calls __tazuOnNative, but only
    // if the page has defined it, so a page without that handler raises no error.
    EXPECT_EQ(NativeInfo::pushScript(info),
              "window.__tazuNative = {\"exportDir\":\"~\\/Videos\\/TAZU\",\"httpPort\":5300}; "
              "window.__tazuOnNative && window.__tazuOnNative(window.__tazuNative);");
}

TEST(NativeInfoScripts, ExportFolderLabelIsAQuotedLiteralWhateverItHolds)
{
    // The label is serialised inside a one-element array and taken out again with [0], which gives
    // it the quoting of a JSON string. The leading test skips the assignment on a page that has no
    // __tazuNative object.
    EXPECT_EQ(NativeInfo::exportFolderScript("~/Videos/TAZU"),
              "window.__tazuNative && (window.__tazuNative.exportDir = [\"~\\/Videos\\/TAZU\"][0])");
    // A folder name cannot break out of the string.
    EXPECT_EQ(NativeInfo::exportFolderScript("~/a\"); alert(1); (\"\n"),
              "window.__tazuNative && (window.__tazuNative.exportDir = [\"~\\/a\\\"); alert(1); (\\\"\\n\"][0])");
}

// The forced flag overrides only the clean exit. Without a snapshot, or with one that cannot be
// serialised, there is no script even when forced.
TEST(NativeInfoScripts, ShowRestoreOnlyAfterAnUncleanExitOrWhenForced)
{
    ShowStateSnapshot snapshot;
    snapshot.mode = "tunnel";
    snapshot.outputOpen = true;
    snapshot.updatedAt = 1700000000;
    auto expected = "window.__tazuShowRestore = " + *snapshot.jsonData() + ";";

    snapshot.cleanExit = false;
    EXPECT_EQ(NativeInfo::showRestoreScript(snapshot, false), expected);
    EXPECT_EQ(NativeInfo::showRestoreScript(snapshot, true), expected);

    snapshot.cleanExit = true;
    EXPECT_EQ(NativeInfo::showRestoreScript(snapshot, false), std::nullopt);
    // The text is made anew because cleanExit has changed since expected was built.
    EXPECT_EQ(NativeInfo::showRestoreScript(snapshot, true),
              "window.__tazuShowRestore = " + *snapshot.jsonData() + ";");

    EXPECT_EQ(NativeInfo::showRestoreScript(std::nullopt, true), std::nullopt);
    // JSON has no way to write infinity, so this snapshot has no text to put into a script.
    snapshot.updatedAt = std::numeric_limits<double>::infinity(); // cannot be written
    EXPECT_EQ(NativeInfo::showRestoreScript(snapshot, true), std::nullopt);
}

TEST(NativeInfoScripts, ScriptsRunOnlyInDocumentsOfTheEngineOrigin)
{
    EXPECT_EQ(NativeInfo::engineOriginOnly("window.__tazuNative = {};", 5300),
              "if (location.origin === \"http://localhost:5300\" || location.origin === \"http://127.0.0.1:5300\") "
              "{ window.__tazuNative = {}; }");
}
