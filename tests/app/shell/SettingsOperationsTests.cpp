/*
 * Checks how a message from the settings page is turned into saved settings and calls to the
 * shell. A body is first asked for its operation name; the name, the body, a settings store and a
 * set of callbacks then go to SettingsOperations::perform. The fixture replaces the callbacks with
 * recorders that share one list, so the tests see which calls were made and in what order. Saved
 * values are read back through a second store on the same file, which shows that they were written
 * out.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/shell/SettingsOperations.hpp"
#include "support/Files.hpp"

using namespace tazu;

namespace {

// Records every action the operations call, in order, with the pushes and log lines among them.
class SettingsOperationsTest : public ::testing::Test {
protected:
    // A new store for each test, on a file in that test's own temporary folder, so no setting
    // carries over.
    void SetUp() override { defaults = std::make_unique<UserDefaults>(dir / "defaults.json"); }

    // The callbacks hold a pointer to the fixture and write into its list, so they may be used
    // only while the test is running.
    SettingsActions recordingActions()
    {
        SettingsActions a;
        // Returns a callback that owns a copy of its text. The parameter itself is gone by the
        // time the callback runs.
        auto note = [this](std::string what) { return [this, what] { calls.push_back(what); }; };
        // The closing callback is kept instead of called, so a test decides when the panel closes
        // and can look at the list before and after.
        a.chooseExportFolder = [this](std::function<void()> closed) {
            calls.push_back("chooseExportFolder");
            panelClosed = std::move(closed);
        };
        a.revealExports = note("revealExports");
        a.showLog = note("showLog");
        a.installPlugin = note("installPlugin");
        a.revealMcp = note("revealMcp");
        a.showRemote = note("showRemote");
        a.openOutput = note("openOutput");
        a.openAbout = note("openAbout");
        a.dismissGreeting = note("dismissGreeting");
        a.openWebAddress = [this](const std::string& url) { calls.push_back("open " + url); };
        a.setSentryOptIn = [this](bool on) { calls.push_back(std::string("sentryOptIn ") + (on ? "true" : "false")); };
        // The handler is given the body as a whole, operation name included, and not only its
        // arguments.
        a.showRecovered = [this](const Json& body) { calls.push_back("showRecovered " + body.dump()); };
        a.pushNativeInfo = note("push");
        a.log = [this](const std::string& line) { calls.push_back("log " + line); };
        return a;
    }

    // Runs one body in the two steps of a real message and returns the calls it caused. The list
    // is emptied first, so a result covers this body alone. A body without an operation name skips
    // the second step and gives an empty list.
    std::vector<std::string> perform(const Json& body)
    {
        calls.clear();
        auto op = SettingsOperations::operationName(body);
        if (op) {
            SettingsOperations::perform(*op, body, *defaults, recordingActions());
        }
        return calls;
    }

    // What a fresh store reads back from the file: the change reached the disk.
    Json storedOnDisk()
    {
        // Asking the store under test could return a value it holds only in memory, so a second
        // one is opened on the file.
        UserDefaults fresh(dir / "defaults.json");
        Json out = Json::object();
        for (const char* key :
             {"httpPort", "relayPort", "oscPort", "outputScreen", "showGreeting", "sentryNoticeAck"}) {
            // A setting that is not stored is left out of the result, which lets a test tell a
            // removed value from one stored as 0 or false.
            if (auto value = fresh.object(key)) {
                out[key] = *value;
            }
        }
        return out;
    }

    // The order matters: dir is initialised from folder, so folder must be declared first. Members
    // are destroyed in reverse, so folder also outlives the store whose file lies in it.
    test::TempDir folder{"settings-ops"};
    std::filesystem::path dir = folder.path();
    std::unique_ptr<UserDefaults> defaults;
    std::vector<std::string> calls;
    std::function<void()> panelClosed;
};

using Calls = std::vector<std::string>;

} // namespace

// One bad port refuses all three, so a partly changed set is never returned. HTTP and relay must
// lie in 1024 to 65535 and differ from each other. OSC takes the same range or 0 for off, and may
// equal the HTTP port.
TEST(SettingsArguments, PortsAreCheckedAsAGroup)
{
    struct Case {
        const char* name;
        Json arguments;
        std::optional<SettingsPorts> saved;
    };
    // Only real numbers are accepted, with the fraction cut off: 5300.7 gives 5300. Text is
    // refused even when it reads as a number, and false does not stand for an OSC port of 0. This
    // is stricter than the display of saved ports, which also reads "6100" and true.
    const Case cases[] = {
        {"defaults", {{"httpPort", 5300}, {"relayPort", 5301}, {"oscPort", 9000}}, SettingsPorts{5300, 5301, 9000}},
        {"osc off", {{"httpPort", 5300}, {"relayPort", 5301}, {"oscPort", 0}}, SettingsPorts{5300, 5301, 0}},
        {"osc shares a number",
         {{"httpPort", 5300}, {"relayPort", 5301}, {"oscPort", 5300}},
         SettingsPorts{5300, 5301, 5300}},
        {"fraction truncated",
         {{"httpPort", 5300.7}, {"relayPort", 5301}, {"oscPort", 9000}},
         SettingsPorts{5300, 5301, 9000}},
        {"limits", {{"httpPort", 1024}, {"relayPort", 65535}, {"oscPort", 1024}}, SettingsPorts{1024, 65535, 1024}},
        {"http equals relay", {{"httpPort", 5300}, {"relayPort", 5300}, {"oscPort", 9000}}, std::nullopt},
        {"osc 80", {{"httpPort", 5300}, {"relayPort", 5301}, {"oscPort", 80}}, std::nullopt},
        {"osc 1023", {{"httpPort", 5300}, {"relayPort", 5301}, {"oscPort", 1023}}, std::nullopt},
        {"osc negative", {{"httpPort", 5300}, {"relayPort", 5301}, {"oscPort", -1}}, std::nullopt},
        {"http 1023", {{"httpPort", 1023}, {"relayPort", 5301}, {"oscPort", 9000}}, std::nullopt},
        {"http 65536", {{"httpPort", 65536}, {"relayPort", 5301}, {"oscPort", 9000}}, std::nullopt},
        {"relay 65536", {{"httpPort", 5300}, {"relayPort", 65536}, {"oscPort", 9000}}, std::nullopt},
        {"osc 65536", {{"httpPort", 5300}, {"relayPort", 5301}, {"oscPort", 65536}}, std::nullopt},
        {"http as text", {{"httpPort", "5300"}, {"relayPort", 5301}, {"oscPort", 9000}}, std::nullopt},
        {"osc as Boolean", {{"httpPort", 5300}, {"relayPort", 5301}, {"oscPort", false}}, std::nullopt},
        {"relay missing", {{"httpPort", 5300}, {"oscPort", 9000}}, std::nullopt},
        {"osc null", {{"httpPort", 5300}, {"relayPort", 5301}, {"oscPort", nullptr}}, std::nullopt},
        {"huge", {{"httpPort", 1e300}, {"relayPort", 5301}, {"oscPort", 9000}}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SettingsOperations::ports(c.arguments), c.saved) << c.name;
    }
}

// Only false and a numeric zero give false. Everything else gives true, including null, a missing
// key and the text "false", so a page that wants to switch something off must send a Boolean or 0.
TEST(SettingsArguments, BooleanArgumentCountsAbsentAndOddValuesAsTrue)
{
    struct Case {
        Json arguments;
        bool value;
    };
    const Case cases[] = {
        {{{"value", true}}, true},    {{{"value", false}}, false},
        {{{"value", 0}}, false},      {{{"value", 0.0}}, false},
        {{{"value", 2}}, true},       {{{"value", -0.5}}, true},
        {Json::object(), true},       {{{"value", "false"}}, true},
        {{{"value", nullptr}}, true}, {{{"value", Json::array()}}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SettingsOperations::booleanArgument(c.arguments, "value"), c.value) << c.arguments.dump();
    }
}

// The name is returned without a check that such an operation exists. An unknown one such as
// "Info" passes this step and is ignored by perform.
TEST(SettingsArguments, OnlyAnObjectWithAStringOpIsAnOperation)
{
    EXPECT_EQ(SettingsOperations::operationName({{"op", "info"}}), "info");
    EXPECT_EQ(SettingsOperations::operationName(Json::array({"op", "info"})), std::nullopt);
    EXPECT_EQ(SettingsOperations::operationName("info"), std::nullopt);
    EXPECT_EQ(SettingsOperations::operationName({{"op", 1}}), std::nullopt);
    EXPECT_EQ(SettingsOperations::operationName(Json::object()), std::nullopt);
}

// Operations that only open or show something are not followed by a push, while "info" and a
// change of the Sentry choice are.
TEST_F(SettingsOperationsTest, EachOperationCallsItsActionAndPushesOnlyWhereItShould)
{
    struct Case {
        Json body;
        Calls calls;
    };
    const Case cases[] = {
        {{{"op", "info"}}, {"push"}},
        {{{"op", "revealExports"}}, {"revealExports"}},
        {{{"op", "showLog"}}, {"showLog"}},
        {{{"op", "installPlugin"}}, {"installPlugin"}},
        {{{"op", "revealMcp"}}, {"revealMcp"}},
        {{{"op", "showRemote"}}, {"showRemote"}},
        {{{"op", "openOutput"}}, {"openOutput"}},
        {{{"op", "openAbout"}}, {"openAbout"}},
        {{{"op", "dismissGreeting"}}, {"dismissGreeting"}},
        {{{"op", "setSentryOptIn"}, {"value", false}}, {"sentryOptIn false", "push"}},
        {{{"op", "setSentryOptIn"}}, {"sentryOptIn true", "push"}},
        {{{"op", "showRecovered"}, {"mode", "tunnel"}}, {R"(showRecovered {"mode":"tunnel","op":"showRecovered"})"}},
        {{{"op", "openUrl"}, {"url", "https://tazu.app/help"}}, {"open https://tazu.app/help"}},
        {{{"op", "openUrl"}, {"url", "http://example.org"}}, {"open http://example.org"}},
        {{{"op", "openUrl"}, {"url", "file:///etc/passwd"}}, {}},
        {{{"op", "openUrl"}, {"url", "javascript:alert(1)"}}, {}},
        {{{"op", "openUrl"}, {"url", "HTTPS://tazu.app"}}, {}},
        {{{"op", "openUrl"}, {"url", "/usr/bin/xterm"}}, {}},
        {{{"op", "openUrl"}, {"url", 42}}, {}},
        {{{"op", "openUrl"}}, {}},
        {{{"op", "Info"}}, {}},
        {{{"op", "setPorts"}, {"httpPort", 5300}, {"relayPort", 5300}, {"oscPort", 0}}, {}},
        {Json::array({"info"}), {}},
        {"info", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(perform(c.body), c.calls) << c.body.dump();
    }
    EXPECT_EQ(storedOnDisk(), Json::object()); // none of these stores a setting
}

TEST_F(SettingsOperationsTest, SavedPortsWaitForTheNextLaunch)
{
    // The cut value is used throughout: 5400.7 is logged and stored as 5400. The log line comes
    // before the push.
    EXPECT_EQ(perform({{"op", "setPorts"}, {"httpPort", 5400.7}, {"relayPort", 5401}, {"oscPort", 0}}),
              (Calls{"log settings ports saved http=5400 relay=5401 osc=0 (next launch)", "push"}));
    EXPECT_EQ(storedOnDisk(), (Json{{"httpPort", 5400}, {"relayPort", 5401}, {"oscPort", 0}}));

    // A rejected request leaves the saved ports as they were.
    EXPECT_EQ(perform({{"op", "setPorts"}, {"httpPort", 6000}, {"relayPort", 6001}, {"oscPort", 1023}}), Calls{});
    EXPECT_EQ(storedOnDisk(), (Json{{"httpPort", 5400}, {"relayPort", 5401}, {"oscPort", 0}}));
}

// A number is stored with its fraction cut off, null or a missing index removes the setting, and
// any other type tried here leaves it alone. The log shows the value in the store after the
// request, not the one that was asked for.
TEST_F(SettingsOperationsTest, OutputScreenIsStoredRemovedOrKept)
{
    EXPECT_EQ(perform({{"op", "setOutputScreen"}, {"index", 2.9}}), (Calls{"log settings outputScreen=2", "push"}));
    EXPECT_EQ(storedOnDisk(), (Json{{"outputScreen", 2}}));

    // A text index changes nothing, but the log line and the push still come.
    EXPECT_EQ(perform({{"op", "setOutputScreen"}, {"index", "1"}}), (Calls{"log settings outputScreen=2", "push"}));
    // A Boolean does not count as a number here, so true does not select screen 1.
    EXPECT_EQ(perform({{"op", "setOutputScreen"}, {"index", true}}), (Calls{"log settings outputScreen=2", "push"}));
    EXPECT_EQ(storedOnDisk(), (Json{{"outputScreen", 2}}));

    // A negative index is not turned away, and it does not clear the setting as null does: the log
    // shows -1, then nil after the next request.
    EXPECT_EQ(perform({{"op", "setOutputScreen"}, {"index", -1}}), (Calls{"log settings outputScreen=-1", "push"}));
    EXPECT_EQ(perform({{"op", "setOutputScreen"}, {"index", nullptr}}),
              (Calls{"log settings outputScreen=nil", "push"}));
    EXPECT_EQ(storedOnDisk(), Json::object());

    // Zero is a real index and must not be mistaken for no choice. It is logged as 0, and the
    // request without an index then removes it.
    EXPECT_EQ(perform({{"op", "setOutputScreen"}, {"index", 0}}), (Calls{"log settings outputScreen=0", "push"}));
    EXPECT_EQ(perform({{"op", "setOutputScreen"}}), (Calls{"log settings outputScreen=nil", "push"}));
    EXPECT_EQ(storedOnDisk(), Json::object());
}

TEST_F(SettingsOperationsTest, BooleanSettingsAreStoredAndPushed)
{
    EXPECT_EQ(perform({{"op", "setShowGreeting"}, {"value", false}}),
              (Calls{"log settings showGreeting=false", "push"}));
    // The number 1 is turned into a Boolean before it is stored; the comparison below would fail
    // if the file held 1. This setting is pushed without a log line.
    EXPECT_EQ(perform({{"op", "setSentryNoticeAck"}, {"value", 1}}), (Calls{"push"}));
    EXPECT_EQ(storedOnDisk(), (Json{{"showGreeting", false}, {"sentryNoticeAck", true}}));

    // No value counts as true, so the false saved above is overwritten instead of kept.
    EXPECT_EQ(perform({{"op", "setShowGreeting"}}), (Calls{"log settings showGreeting=true", "push"}));
    EXPECT_EQ(perform({{"op", "setSentryNoticeAck"}, {"value", 0}}), (Calls{"push"}));
    EXPECT_EQ(storedOnDisk(), (Json{{"showGreeting", true}, {"sentryNoticeAck", false}}));
}

// The folder label can change only once the user has finished with the panel, so a push at the
// moment of opening would send the old one.
TEST_F(SettingsOperationsTest, ExportFolderPushesOnlyAfterThePanelCloses)
{
    EXPECT_EQ(perform({{"op", "chooseExportFolder"}}), (Calls{"chooseExportFolder"}));
    // Calling an empty std::function throws, so the test stops here if no callback was handed
    // over.
    ASSERT_TRUE(panelClosed);
    panelClosed();
    // The list has not been emptied since perform() returned, so it holds the opening and the
    // later push in order.
    EXPECT_EQ(calls, (Calls{"chooseExportFolder", "push"}));
}

TEST_F(SettingsOperationsTest, MissingServicesSkipTheirStepOnly)
{
    // Only the push is set. The other callbacks are empty, and perform must test each one before
    // it calls it.
    SettingsActions bare;
    bare.pushNativeInfo = [this] { calls.push_back("push"); };
    for (const char* op : {"revealExports", "showLog", "installPlugin", "revealMcp", "showRemote", "openOutput",
                           "openAbout", "dismissGreeting", "openUrl", "showRecovered"}) {
        calls.clear();
        // The address is a valid one, so that openUrl gets past its check of the scheme and is
        // stopped only by the missing callback. The other operations ignore it.
        SettingsOperations::perform(op, {{"op", op}, {"url", "https://tazu.app"}}, *defaults, bare);
        EXPECT_EQ(calls, Calls{}) << op;
    }
    // These still push when their own step is skipped. For chooseExportFolder this means the push
    // comes at once, since there is no panel whose closing could trigger it.
    for (const char* op : {"chooseExportFolder", "setSentryOptIn", "info"}) {
        calls.clear();
        SettingsOperations::perform(op, {{"op", op}}, *defaults, bare);
        EXPECT_EQ(calls, Calls{"push"}) << op;
    }
}
