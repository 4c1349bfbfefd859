// The MIDI bridge on a fake backend: what it opens, connects and publishes, what reaches the page
// and what it logs. The fake delivers messages from a thread of its own, as the sequencer does.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>

#include "app/AppLog.hpp"
#include "app/midi/MIDIBridge.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "support/Files.hpp"

using namespace tazu;
using namespace std::chrono_literals;

namespace {

// What the fake backend was asked and what it answers; shared with the test.
struct FakeSystem {
    // Zero means success for all three statuses. FailuresToOpenAreLoggedWithTheirStatus sets one
    // of them negative at a time and expects that number in the log.
    int clientStatus = 0;
    int portStatus = 0;
    int cuesStatus = 0;
    // Read afresh on every sources() call, so a test can replace the list and then fire
    // onSetupChanged to act out a device being plugged in or pulled out.
    std::vector<MIDISource> sources;
    // Raised by the factory lambda in makeBridge, so it counts backends created, not clients
    // opened. Zero proves that the system was never touched.
    int factoryCalls = 0;
    std::vector<std::string> calls; // "connect <id>", "disconnect <id>"
    // Filled by openClient. Tests copy a callback out of here and call it from a thread of their
    // own, so the bridge must have been started first.
    MIDIBackend::Hooks hooks;
};

// Keeps no state of its own beyond the shared FakeSystem, so a test can still read the recorded
// calls whatever the bridge does with the backend it was given.
class FakeBackend : public MIDIBackend {
public:
    explicit FakeBackend(std::shared_ptr<FakeSystem> system) : system_(std::move(system)) {}
    int openClient(Hooks hooks) override
    {
        // The hooks are kept even when the status returned next reports a failure.
        system_->hooks = std::move(hooks);
        return system_->clientStatus;
    }
    int openInputPort() override { return system_->portStatus; }
    int openCuesDestination() override { return system_->cuesStatus; }
    std::vector<MIDISource> sources() override { return system_->sources; }
    void connect(const std::string& id) override { system_->calls.push_back("connect " + id); }
    void disconnect(const std::string& id) override { system_->calls.push_back("disconnect " + id); }

private:
    std::shared_ptr<FakeSystem> system_;
};

class MIDIBridgeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The test thread takes the role of the main thread, so settle() can run the queued work
        // right here and no separate UI loop is needed.
        MainQueue::adoptCurrentThread();
        log = std::make_shared<AppLog>(folder.path());
        AppLog::setShared(log);
    }
    void TearDown() override { AppLog::setShared(nullptr); }

    std::shared_ptr<MIDIBridge> makeBridge(bool mock, bool withPage = true)
    {
        // The factory captures its own copy of the shared pointer, so it does not reach through
        // the fixture. The bridge decides when to call it, and the count rises at that moment.
        auto bridge = MIDIBridge::make(mock, [system = system] {
            ++system->factoryCalls;
            return std::make_unique<FakeBackend>(system);
        });
        if (withPage) {
            // Scripts are appended without a lock. That works because the page callback is
            // expected on the main queue's thread, which is the test thread that also reads the
            // vector.
            bridge->evaluateInPage = [this](const std::string& script) { scripts.push_back(script); };
        }
        return bridge;
    }

    // Runs what waits on the main queue.
    void settle() { MainQueue::iterate(50ms); }

    std::string logText()
    {
        // Flushing first puts the lines logged so far into the file before it is read back.
        log->flush();
        return test::readFile(log->url());
    }

    // Keeps only the scripts that publish the port list, in the order they arrived, so message
    // scripts do not disturb the comparison.
    std::vector<std::string> portsScripts() const
    {
        std::vector<std::string> found;
        for (const auto& s : scripts) {
            if (s.find(".ports(") != std::string::npos) {
                found.push_back(s);
            }
        }
        return found;
    }

    // Declared before the log because members are destroyed in reverse order: the fixture lets go
    // of the log before the folder holding its file goes away.
    test::TempDir folder{"midi-bridge"};
    std::shared_ptr<AppLog> log;
    std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>();
    std::vector<std::string> scripts;
};

// Tests compare whole scripts as text, so the key order and the lack of spaces matter here as much
// as the values.
const std::string cuesRow = "{\"id\":\"tazu-cues-in\",\"manufacturer\":\"TAZU\",\"name\":\"TAZU Cues In\"}";

std::string portsScript(const std::string& rows)
{
    // The leading check makes the script do nothing in a page that has not defined the receiving
    // object.
    return "window.__tazuMidi && window.__tazuMidi.ports([" + rows + "])";
}

// The maker is the last argument but comes before the name in the output. Nothing is escaped, so
// the arguments must not contain quotes or backslashes.
std::string row(const std::string& id, const std::string& name, const std::string& maker)
{
    return "{\"id\":\"" + id + "\",\"manufacturer\":\"" + maker + "\",\"name\":\"" + name + "\"}";
}

TEST_F(MIDIBridgeTest, FirstStartWithoutSourcesPublishesTheCuesRowAndASecondStartOnlyPublishesAgain)
{
    auto bridge = makeBridge(false);
    bridge->start();
    settle();
    EXPECT_EQ(portsScripts(), std::vector<std::string>{portsScript(cuesRow)});
    auto text = logText();
    EXPECT_NE(text.find(" midi: published virtual destination TAZU Cues In\n"), std::string::npos) << text;
    // The cues row counts as an input, which is why the number is 1 with no sources present.
    EXPECT_NE(text.find(" midi: 1 input(s) published\n"), std::string::npos) << text;

    bridge->start();
    settle();
    EXPECT_EQ(portsScripts(), (std::vector<std::string>{portsScript(cuesRow), portsScript(cuesRow)}));
    EXPECT_EQ(system->factoryCalls, 1);
    // The cues destination belongs to the bridge itself, so it is listed for the page but never
    // connected as a source.
    EXPECT_TRUE(system->calls.empty());
}

TEST_F(MIDIBridgeTest, SourcesArePublishedInPlainTextOrderOfTheirIds)
{
    // Listed with 20 before 128 on purpose. Compared as text, "alsa-128:0" comes first because '1'
    // sorts before '2'; a numeric order would leave the list as it is.
    system->sources = {{"alsa-20:0", "Keys", "Maker"}, {"alsa-128:0", "Virtual", "Other"}};
    auto bridge = makeBridge(false);
    bridge->start();
    settle();
    EXPECT_EQ(portsScripts(), std::vector<std::string>{portsScript(row("alsa-128:0", "Virtual", "Other") + "," +
                                                                   row("alsa-20:0", "Keys", "Maker") + "," + cuesRow)});
    EXPECT_EQ(system->calls, (std::vector<std::string>{"connect alsa-128:0", "connect alsa-20:0"}));
    EXPECT_NE(logText().find(" midi: 3 input(s) published\n"), std::string::npos);
}

TEST_F(MIDIBridgeTest, ASetupChangeConnectsOnlyNewSourcesAndDisconnectsOnlyGoneOnes)
{
    system->sources = {{"alsa-20:0", "A", ""}, {"alsa-24:0", "B", ""}};
    auto bridge = makeBridge(false);
    bridge->start();
    settle();
    // Forgets the connects and the ports script of the first start, so that only the effect of the
    // change is compared below.
    system->calls.clear();
    scripts.clear();

    system->sources = {{"alsa-24:0", "B", ""}, {"alsa-28:1", "C", ""}};
    // The join makes sure the hook has finished, and so has queued its work, before settle() runs
    // the main queue.
    std::thread([hook = system->hooks.onSetupChanged] { hook(); }).join();
    settle();
    // From {20, 24} to {24, 28}: 28 is new, 20 is gone, and 24 is in both and gets no call. The
    // comparison also fixes the order, connects before disconnects.
    EXPECT_EQ(system->calls, (std::vector<std::string>{"connect alsa-28:1", "disconnect alsa-20:0"}));
    EXPECT_EQ(portsScripts(), std::vector<std::string>{portsScript(row("alsa-24:0", "B", "") + "," +
                                                                   row("alsa-28:1", "C", "") + "," + cuesRow)});
}

TEST_F(MIDIBridgeTest, FailuresToOpenAreLoggedWithTheirStatus)
{
    struct Case {
        const char* name;
        int client, port, cues;
        const char* line;
        std::size_t published; // ports scripts after the first start
    };
    // A client or port failure stops the first start before anything is published. A cues failure
    // is only logged, and the ports script still goes out once.
    const Case cases[] = {
        {"no sequencer", -2, 0, 0, " midi: client error -2\n", 0},
        {"no input port", 0, -12, 0, " midi: port error -12\n", 0},
        {"no cues destination", 0, 0, -1, " midi: cues destination error -1\n", 1},
    };
    for (const auto& c : cases) {
        scripts.clear();
        // The FakeSystem is shared by all cases, so each one sets all three statuses again;
        // otherwise the failure of the previous case would linger.
        system->clientStatus = c.client;
        system->portStatus = c.port;
        system->cuesStatus = c.cues;
        auto bridge = makeBridge(false);
        bridge->start();
        settle();
        // The log is also shared by the cases, but each expected line is different, so an earlier
        // case cannot satisfy a later one.
        EXPECT_NE(logText().find(c.line), std::string::npos) << c.name;
        EXPECT_EQ(portsScripts().size(), c.published) << c.name;
        // Started without the system: a later start publishes the cues row alone.
        scripts.clear();
        bridge->start();
        settle();
        EXPECT_EQ(portsScripts(), std::vector<std::string>{portsScript(cuesRow)}) << c.name;
    }
}

TEST_F(MIDIBridgeTest, ABatchFromTheReaderThreadReachesThePageInOrderAndIsCountedWithoutAPage)
{
    for (bool withPage : {true, false}) {
        scripts.clear();
        auto bridge = makeBridge(false, withPage);
        bridge->start();
        settle();
        // Drops the ports script of the start, leaving only message scripts to compare.
        scripts.clear();
        // The page gets bytes in decimal and the time with two places: 0x90 becomes 144, 0xF8
        // becomes 248, and 0.5 is written as 0.50.
        std::vector<MIDIDelivery> batch{{"alsa-20:0", {0x90, 60, 100}, 0.5}, {"tazu-cues-in", {0xF8}, 0}};
        std::thread([hook = system->hooks.onMessages, batch] { hook(batch); }).join();
        settle();
        // Each round has a new bridge, so the count starts from zero. Both deliveries count even
        // when there is no page to run a script.
        EXPECT_EQ(bridge->messagesForwarded(), 2);
        if (withPage) {
            EXPECT_EQ(scripts, (std::vector<std::string>{
                                   "window.__tazuMidi && window.__tazuMidi.msg(\"alsa-20:0\",[144,60,100],0.50)",
                                   "window.__tazuMidi && window.__tazuMidi.msg(\"tazu-cues-in\",[248],0.00)"}));
        } else {
            EXPECT_TRUE(scripts.empty());
        }
    }
}

TEST_F(MIDIBridgeTest, ScriptMessagesOtherThanStartAreIgnored)
{
    // Near misses of the one accepted form: a bare string, an object without "op", another
    // operation, an "op" that is not a string, and an array.
    const Json ignored[] = {Json("start"), Json::object(), Json{{"op", "stop"}}, Json{{"op", 1}},
                            Json::array({"start"})};
    auto bridge = makeBridge(false);
    for (const auto& body : ignored) {
        bridge->handleScriptMessage(body);
        EXPECT_FALSE(bridge->isStarted()) << body.dump();
    }
    bridge->handleScriptMessage(Json{{"op", "start"}});
    EXPECT_TRUE(bridge->isStarted());
}

TEST_F(MIDIBridgeTest, MockModeOpensNothingAndPublishesItsTwoRows)
{
    auto bridge = makeBridge(true);
    // Starts the way the page does, through a script message, rather than by calling start()
    // directly.
    bridge->handleScriptMessage(Json{{"op", "start"}});
    settle();
    EXPECT_EQ(system->factoryCalls, 0);
    EXPECT_EQ(portsScripts(),
              std::vector<std::string>{portsScript(row("tazu-mock-1", "TAZU Mock MIDI", "TAZU") + "," + cuesRow)});
    auto text = logText();
    EXPECT_NE(text.find(" midi: mock mode (CoreMIDI not opened)\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" midi: 2 input(s) published\n"), std::string::npos) << text;
}

TEST_F(MIDIBridgeTest, MockSequenceAndBytes)
{
    auto bridge = makeBridge(true);
    bridge->playMockSequence(); // starts the bridge first
    settle();
    EXPECT_EQ(bridge->messagesForwarded(), 29);
    // One ports script followed by the 29 messages, so message n is at index n. The check must
    // stop the test on failure because fixed indexes are read below.
    ASSERT_EQ(scripts.size(), 30u);
    EXPECT_NE(scripts[0].find(".ports("), std::string::npos);
    EXPECT_EQ(scripts[1], "window.__tazuMidi && window.__tazuMidi.msg(\"tazu-mock-1\",[144,60,100],0.00)");
    // In MIDI, 250 is Start and 252 is Stop, so the transport starts with the fourth message and
    // the sequence closes by stopping it.
    EXPECT_EQ(scripts[4], "window.__tazuMidi && window.__tazuMidi.msg(\"tazu-mock-1\",[250],0.00)");
    EXPECT_EQ(scripts[29], "window.__tazuMidi && window.__tazuMidi.msg(\"tazu-mock-1\",[252],0.00)");
    EXPECT_NE(logText().find(" midi: mock sequence sent (29 messages)\n"), std::string::npos);

    struct Case {
        const char* source;
        std::vector<std::uint8_t> bytes;
        bool sent;
        const char* usedSource;
    };
    // Only the cues id is kept as given; an unlisted or empty source falls back to the mock input.
    // The bytes are not checked for being valid MIDI, but an empty list is refused. In that case
    // usedSource is null and must not be read.
    const Case cases[] = {
        {"tazu-cues-in", {0x90, 0x3C, 0x64}, true, "tazu-cues-in"},
        {"alsa-20:0", {0x90, 0x3C, 0x64}, true, "tazu-mock-1"},
        {"", {0x00, 0xFF}, true, "tazu-mock-1"},
        {"tazu-mock-1", {}, false, nullptr},
    };
    for (const auto& c : cases) {
        scripts.clear();
        auto before = bridge->messagesForwarded();
        EXPECT_EQ(bridge->playMockBytes(c.source, c.bytes), c.sent) << c.source;
        settle();
        // Compared with the count before the call, since the 29 messages of the sequence are
        // already included.
        EXPECT_EQ(bridge->messagesForwarded(), before + (c.sent ? 1 : 0)) << c.source;
        if (c.sent) {
            ASSERT_EQ(scripts.size(), 1u);
            EXPECT_NE(scripts[0].find(std::string("msg(\"") + c.usedSource + "\""), std::string::npos) << scripts[0];
        }
    }
    // Bytes are logged as two-digit upper-case hex, followed by the source actually used and not
    // the one asked for.
    auto text = logText();
    EXPECT_NE(text.find(" midi: mock 90 3C 64 -> tazu-cues-in\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" midi: mock 90 3C 64 -> tazu-mock-1\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" midi: mock 00 FF -> tazu-mock-1\n"), std::string::npos) << text;
}

TEST_F(MIDIBridgeTest, OutsideMockModeTheMockEntryPointsDoNothing)
{
    // With mock mode off, playMockSequence must not even start the bridge as it does in mock mode;
    // otherwise a real backend would be opened as a side effect.
    auto bridge = makeBridge(false);
    bridge->playMockSequence();
    EXPECT_FALSE(bridge->playMockBytes("tazu-mock-1", {0x90, 0x3C, 0x64}));
    settle();
    EXPECT_EQ(bridge->messagesForwarded(), 0);
    EXPECT_FALSE(bridge->isStarted());
    EXPECT_EQ(system->factoryCalls, 0);
    EXPECT_TRUE(scripts.empty());
}

} // namespace
