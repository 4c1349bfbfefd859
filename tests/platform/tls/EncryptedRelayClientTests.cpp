// The companion's encrypted client against a real peer: Node's ws over TLS 1.2 with the relay's
// pre-shared key.
#include <gtest/gtest.h>

#include <netdb.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/dispatch/SerialQueue.hpp"
#include "platform/tls/EncryptedRelayClient.hpp"
#include "support/LoopbackSockets.hpp"
#include "support/Subprocess.hpp"

namespace tazu {
namespace {

using namespace std::chrono_literals;
using Event = EncryptedRelayClient::Event;
using Kind = Event::Kind;
using Failure = EncryptedRelayClient::Failure;

// Needs the npm packages installed there; SetUp checks for ws before it starts the peer script.
const std::string nodePeers = std::string(TAZU_SOURCE_DIR) + "/tests/e2e/node";
// Handed to the Node peer on its command line and to each client that should be admitted, so both
// ends derive the same key.
const std::string token = "companionTokenFor-Tests_0123";

// Polls on the calling thread every 10 ms, so done() must take its own locks or read atomics when
// another thread changes what it looks at.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    // One last look after the deadline, because the condition may have come true during the final
    // sleep.
    return done();
}

// Events as delivered, with the queue they were delivered on checked.
class Recorder {
public:
    explicit Recorder(SerialQueue& queue) : queue_(queue) {}
    // The returned function captures this, so a Recorder must outlive the deliveries of the client
    // that holds its sink. The tests declare the Recorder before the client, so the client is
    // destroyed first.
    EncryptedRelayClient::EventSink sink()
    {
        return [this](Event event) {
            std::lock_guard lock(mutex_);
            // Sticky: a single delivery off the queue leaves this false for the rest of the
            // recorder's life, whatever follows.
            onQueue_ = onQueue_ && queue_.isCurrent();
            events_.push_back(std::move(event));
        };
    }
    // Returns a copy taken under the lock, so a test can index it while the queue goes on
    // appending.
    std::vector<Event> events()
    {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::size_t count() { return events().size(); }
    // Satisfied by n events or more. A test that needs an exact number calls settle() afterwards
    // and then compares the count, otherwise a surplus event would go unseen.
    bool waitFor(std::size_t n)
    {
        return waitUntil([&] { return count() >= n; });
    }
    bool allOnQueue()
    {
        std::lock_guard lock(mutex_);
        return onQueue_;
    }

private:
    SerialQueue& queue_;
    std::mutex mutex_;
    std::vector<Event> events_;
    bool onQueue_ = true;
};

class EncryptedRelayClientTest : public ::testing::Test {
protected:
    // Starts one Node peer per test and learns its port from its output. A failed ASSERT here
    // keeps the test body from running against a peer that isn't there.
    void SetUp() override
    {
        ASSERT_TRUE(std::filesystem::exists(nodePeers + "/node_modules/ws")) << "run npm ci in tests/e2e/node";
        server =
            std::make_unique<test::Subprocess>(std::vector<std::string>{"node", nodePeers + "/psk_server.js", token});
        auto line = server->waitForLine("port ");
        ASSERT_TRUE(line) << server->output;
        // "port " is five characters long, so a line "port 49152" leaves "49152" to convert.
        port = static_cast<std::uint16_t>(std::stoi(line->substr(5)));
    }

    // The port is a wide signed integer, as in the client's own make(), where values such as -1
    // and 65536 have to arrive unchanged to be refused.
    std::unique_ptr<EncryptedRelayClient> make(const std::string& key, std::int64_t p,
                                               EncryptedRelayClient::Options options = {})
    {
        return EncryptedRelayClient::make("127.0.0.1", p, key, queue.context().get_executor(), 1 << 20, recorder.sink(),
                                          std::move(options));
    }

    // A started client that has reported ready.
    std::unique_ptr<EncryptedRelayClient> ready()
    {
        auto client = make(token, port);
        client->start();
        // EXPECT and not ASSERT, since ASSERT can only be used in functions returning void. If no
        // event came, at(0) below throws and the test still ends. Afterwards event 0 is the ready,
        // which is why tests count their own events from 1.
        EXPECT_TRUE(recorder.waitFor(1));
        EXPECT_EQ(recorder.events().at(0).kind, Kind::ready);
        return client;
    }

    // Lets everything already on its way be delivered.
    void settle()
    {
        // The sleep comes first, to let bytes still in flight reach the client and be posted;
        // draining first would miss them. This is how tests show that nothing more arrives.
        std::this_thread::sleep_for(200ms);
        queue.drain();
    }

    std::unique_ptr<test::Subprocess> server;
    std::uint16_t port = 0;
    // Declared before recorder, which keeps a reference to it, and so destroyed after it.
    SerialQueue queue{"tazu.test.erc"};
    Recorder recorder{queue};
};

TEST_F(EncryptedRelayClientTest, ReadyWithARelaySuiteThenMessagesBothWays)
{
    auto client = ready();
    auto suite = recorder.events()[0].cipherSuite;
    // Either suite is accepted: 0xCCAC is ECDHE-PSK-CHACHA20-POLY1305 and 0x00A8 is
    // PSK-AES128-GCM-SHA256.
    EXPECT_TRUE(suite == 0xCCAC || suite == 0x00A8) << suite;

    std::atomic<int> completions = 0;
    client->sendText("echo:h\xC3\xA9llo", [&](const asio::error_code& ec) {
        EXPECT_FALSE(ec);
        EXPECT_TRUE(queue.isCurrent());
        ++completions;
    });
    client->sendText("badutf8");
    // The length is given because the data starts with a zero byte; built from the literal alone,
    // the string would be empty.
    client->sendBinary(std::string("\x00\x01\xFF", 3));
    client->sendText("binary:300");
    // One ready and an answer to each of the four sends, which arrive in the order sent.
    ASSERT_TRUE(recorder.waitFor(5));
    auto events = recorder.events();
    EXPECT_EQ(events[1].kind, Kind::text);
    EXPECT_EQ(events[1].bytes, "h\xC3\xA9llo");
    EXPECT_EQ(events[2].kind, Kind::text);
    // EF BF BD is U+FFFD, the replacement character. The literal is split because a hex escape
    // takes all the hex digits that follow, and the letter b would be read as part of \xBD.
    EXPECT_EQ(events[2].bytes, "a\xEF\xBF\xBD"
                               "b"); // replaced, never dropped
    EXPECT_EQ(events[3].kind, Kind::binary);
    EXPECT_EQ(events[3].bytes, std::string("\x00\x01\xFF", 3));
    EXPECT_EQ(events[4].bytes.size(), 300u);
    EXPECT_EQ(completions.load(), 1);
    EXPECT_TRUE(recorder.allOnQueue());
}

// Messages over 128 KiB go out as a first frame and continuations: Node's ws puts them together
// into the message sent, also a text cut inside a character, and echoes it.
TEST_F(EncryptedRelayClientTest, MessagesInSeveralFramesReachARealPeerWhole)
{
    constexpr std::size_t frameBytes = 128 * 1024;
    // 3 * 131072 + 1 = 393217 bytes: three full frames and a last one holding a single byte.
    std::string binary(3 * frameBytes + 1, '\0');
    for (std::size_t i = 0; i < binary.size(); ++i) {
        // i * 7 alone repeats every 256 bytes and would look the same in each frame. i / 251 grows
        // by 522 or 523 from one frame to the next, which shifts the low byte by 10 or 11, so
        // swapped or repeated frames show up.
        binary[i] = static_cast<char>(i * 7 + i / 251);
    }
    // "echo:" and then the euro sign's three bytes across the first frame's end.
    std::string text = std::string(frameBytes - 5 - 1, 't') + "\xE2\x82\xAC" + std::string(frameBytes, 'u');
    struct Case {
        const char* name;
        bool isText;
        std::string sent;
        std::string echoed;
    };
    const Case cases[] = {
        {"binary of two whole frames", false, binary.substr(0, 2 * frameBytes), binary.substr(0, 2 * frameBytes)},
        {"binary with a last frame of one byte", false, binary, binary},
        {"text cut inside a character", true, "echo:" + text, text},
    };
    auto client = ready();
    // All messages go out before any echo is awaited, so the comparison below also relies on the
    // echoes keeping the order of the cases.
    for (const auto& c : cases) {
        if (c.isText) {
            client->sendText(c.sent);
        } else {
            client->sendBinary(c.sent);
        }
    }
    ASSERT_TRUE(recorder.waitFor(1 + std::size(cases))) << server->output;
    auto events = recorder.events();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto& event = events.at(1 + i);
        EXPECT_EQ(event.kind, cases[i].isText ? Kind::text : Kind::binary);
        EXPECT_EQ(event.bytes.size(), cases[i].echoed.size());
        // Compared inside EXPECT_TRUE so that a failure doesn't print hundreds of kilobytes; the
        // sizes are reported by the line before.
        EXPECT_TRUE(event.bytes == cases[i].echoed);
    }
}

TEST_F(EncryptedRelayClientTest, PingsAreAnsweredWithoutAnEvent)
{
    auto client = ready();
    client->sendText("ping");
    ASSERT_TRUE(server->waitForLine("pong:p1"));
    client->sendText("echo:after");
    // The ready and the echo make two. Had the ping produced an event, it would sit at index 1 in
    // place of "after".
    ASSERT_TRUE(recorder.waitFor(2));
    EXPECT_EQ(recorder.events()[1].bytes, "after");
}

TEST_F(EncryptedRelayClientTest, CloseFramesAndEndsWithoutOne)
{
    struct Case {
        std::string command;
        // Empty only when the connection ended without a close frame, as for "drop". A close frame
        // without a status gives 1005, and a code that code() doesn't let through, such as 2999,
        // gives 0.
        std::optional<std::int64_t> code;
        // An empty reason is reported as none, as "close:1013:" shows.
        std::optional<std::string> reason;
    };
    const Case cases[] = {
        {"close:1000:bye", 1000, "bye"},
        {"close:1013:", 1013, std::nullopt},
        {"close:4000:pairing-reset", 4000, "pairing-reset"},
        {"close:2999:odd", 0, "odd"},
        {"close:none", 1005, std::nullopt},
        {"drop", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh recorder for each case, so that indexes start at 0 again and events of an
        // earlier client can't be counted here.
        Recorder local(queue);
        auto client =
            EncryptedRelayClient::make("127.0.0.1", port, token, queue.context().get_executor(), 1 << 20, local.sink());
        client->start();
        ASSERT_TRUE(local.waitFor(1)) << c.command;
        client->sendText(c.command);
        ASSERT_TRUE(local.waitFor(2)) << c.command;
        // Gives a second closing event time to show up; the exact count of two then proves that
        // the end is reported once.
        settle();
        auto events = local.events();
        ASSERT_EQ(events.size(), 2u) << c.command;
        EXPECT_EQ(events[1].kind, Kind::closed) << c.command;
        EXPECT_EQ(events[1].code, c.code) << c.command;
        EXPECT_EQ(events[1].reason, c.reason) << c.command;
        // A send after the end completes with an error.
        std::atomic<bool> failed = false;
        // A caller that sends too late still gets its completion, with an error, and isn't left
        // waiting for one.
        client->sendText("late", [&](const asio::error_code& ec) { failed = static_cast<bool>(ec); });
        EXPECT_TRUE(waitUntil([&] { return failed.load(); })) << c.command;
    }
}

TEST_F(EncryptedRelayClientTest, AWrongKeyFailsOnceAsAMismatch)
{
    auto client = make("anotherTokenOfTheRightShape_9", port);
    client->start();
    ASSERT_TRUE(recorder.waitFor(1));
    // The peer must have seen the failed handshake too, which shows that the failure came from the
    // key and not from a connection that was never made.
    ASSERT_TRUE(server->waitForLine("handshake-error"));
    settle();
    auto events = recorder.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::failed);
    EXPECT_EQ(events[0].failure, (Failure{Failure::Kind::pskMismatch, ""}));
}

TEST_F(EncryptedRelayClientTest, CancelSilencesEverything)
{
    // This client shares the recorder with the next one. If cancel() let its ready or a failure
    // through, the final count would be 2 instead of 1.
    auto early = make(token, port);
    early->start();
    early->cancel();

    auto client = ready();
    client->sendText("later:100");
    client->cancel();
    ASSERT_TRUE(server->waitForLine("gone"));
    settle();
    EXPECT_EQ(recorder.count(), 1u); // the ready of the second client only

    // Releasing a client closes its socket, without a word.
    Recorder other(queue);
    auto released =
        EncryptedRelayClient::make("127.0.0.1", port, token, queue.context().get_executor(), 1 << 20, other.sink());
    released->start();
    ASSERT_TRUE(other.waitFor(1));
    // Destroyed without cancel(): the peer must still notice the end, and the sink must hear
    // nothing beyond the ready.
    released.reset();
    ASSERT_TRUE(server->waitForLine("gone"));
    settle();
    EXPECT_EQ(other.count(), 1u);
}

// Counts the completions of each send and the errors they brought, with the queue they ran on checked.
class Completions {
public:
    explicit Completions(SerialQueue& queue) : queue_(queue) {}
    // Reserves a slot for one send and returns the completion that fills it. Slots are addressed
    // by index because later calls may reallocate the vectors.
    EncryptedRelayClient::Completion next()
    {
        std::lock_guard lock(mutex_);
        std::size_t index = calls_.size();
        calls_.push_back(0);
        errors_.push_back({});
        return [this, index](const asio::error_code& ec) {
            std::lock_guard lock(mutex_);
            onQueue_ = onQueue_ && queue_.isCurrent();
            // A counter and not a flag, so that a completion called twice shows as 2.
            calls_[index] += 1;
            errors_[index] = ec;
        };
    }
    std::vector<int> calls()
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::size_t failures()
    {
        std::lock_guard lock(mutex_);
        // A slot whose completion hasn't run holds a default error code and counts as a success,
        // so call this only once all have completed.
        return static_cast<std::size_t>(std::count_if(errors_.begin(), errors_.end(), [](auto ec) { return !!ec; }));
    }
    bool allOnQueue()
    {
        std::lock_guard lock(mutex_);
        return onQueue_;
    }

private:
    SerialQueue& queue_;
    std::mutex mutex_;
    std::vector<int> calls_;
    std::vector<asio::error_code> errors_;
    bool onQueue_ = true;
};

TEST_F(EncryptedRelayClientTest, EverySendCompletesExactlyOnce)
{
    enum class End { none, cancel, peerCloses, peerDrops };
    struct Case {
        std::string name;
        std::string hold; // the server stops reading first, then ends as told
        End end;
        // Above 5 the payload is a megabyte for each send; up to 5 it is a short echo command.
        int sends;
        bool sendAfterTheEnd;
        // Whether at least one send must fail. The exact number depends on how much went out
        // before the end, so it isn't checked.
        bool someFail;
    };
    const Case cases[] = {
        {"normal sends", "", End::none, 5, false, false},
        {"cancel with sends queued", "hold:60000:drop", End::cancel, 24, true, true},
        {"peer closes with sends queued", "hold:300:close", End::peerCloses, 24, true, true},
        {"peer drops with sends queued", "hold:300:drop", End::peerDrops, 24, true, true},
        {"send after cancel", "", End::cancel, 0, true, true},
    };
    const std::string megabyte(1 << 20, 'm');
    for (const auto& c : cases) {
        Recorder events(queue);
        Completions completions(queue);
        auto client = EncryptedRelayClient::make("127.0.0.1", port, token, queue.context().get_executor(), 1 << 20,
                                                 events.sink());
        client->start();
        ASSERT_TRUE(events.waitFor(1)) << c.name;
        // Sent before the bulk so that the peer stops reading first; the megabytes behind it then
        // pile up and are still queued when the end comes.
        if (!c.hold.empty()) {
            client->sendText(c.hold, completions.next());
        }
        for (int i = 0; i < c.sends; ++i) {
            client->sendText(c.sends > 5 ? megabyte : "echo:" + std::to_string(i), completions.next());
        }
        // cancel() delivers no event, so there is nothing to wait for. The other ends are awaited,
        // otherwise the late send could overtake them and not be late at all.
        if (c.end == End::cancel) {
            client->cancel();
        } else if (c.end != End::none) {
            ASSERT_TRUE(events.waitFor(2)) << c.name; // closed or failed
        }
        if (c.sendAfterTheEnd) {
            client->sendText("late", completions.next());
        }
        // With a hold, 24 sends and a late one this is 1 + 24 + 1 = 26; for the send after cancel
        // it is 0 + 0 + 1 = 1.
        std::size_t expected =
            (c.hold.empty() ? 0 : 1) + static_cast<std::size_t>(c.sends) + (c.sendAfterTheEnd ? 1 : 0);
        // First waits until no slot is left at 0, then settles, so that a second call of the same
        // completion has time to appear before the counts are compared with 1.
        ASSERT_TRUE(waitUntil([&] {
            auto calls = completions.calls();
            return std::count(calls.begin(), calls.end(), 0) == 0;
        })) << c.name;
        settle();
        auto calls = completions.calls();
        ASSERT_EQ(calls.size(), expected) << c.name;
        EXPECT_EQ(std::count(calls.begin(), calls.end(), 1), static_cast<long>(expected)) << c.name;
        EXPECT_EQ(completions.failures() > 0, c.someFail) << c.name;
        EXPECT_TRUE(completions.allOnQueue()) << c.name;
    }
}

TEST_F(EncryptedRelayClientTest, UnreachableAddressesAndNames)
{
    std::uint16_t closed = test::freePort();
    auto refused = make(token, closed);
    refused->start();
    ASSERT_TRUE(recorder.waitFor(1));
    EXPECT_EQ(recorder.events()[0].failure, (Failure{Failure::Kind::unreachable, "ECONNREFUSED"}));

    std::vector<std::string> asked;
    EncryptedRelayClient::Options options;
    // Stands in for name lookup, so the test asks no real DNS. It returns no addresses and an
    // error, which must surface as "dns " followed by the error's number.
    options.resolver = [&](const std::string& host, std::uint16_t) {
        asked.push_back(host);
        return ResolveResult{{}, EAI_NONAME};
    };
    Recorder local(queue);
    auto named = EncryptedRelayClient::make("mac.invalid", port, token, queue.context().get_executor(), 1 << 20,
                                            local.sink(), options);
    ASSERT_TRUE(named);
    named->start();
    ASSERT_TRUE(local.waitFor(1));
    // Besides catching a second event, this lets a repeated lookup happen before the list of asked
    // names is compared.
    settle();
    EXPECT_EQ(local.events().size(), 1u);
    EXPECT_EQ(local.events()[0].failure, (Failure{Failure::Kind::unreachable, "dns " + std::to_string(EAI_NONAME)}));
    EXPECT_EQ(asked, std::vector<std::string>{"mac.invalid"});
}

// Uses no fixture and starts no client, so it needs no Node peer. make() returns null for a port
// outside 0 to 65535 or a host with a space, and accepts port 0 and a bracketed IPv6 address.
TEST(EncryptedRelayClient, ConstructionAndCodes)
{
    SerialQueue queue("tazu.test.erc");
    auto sink = [](Event) {};
    auto exec = queue.context().get_executor();
    EXPECT_FALSE(EncryptedRelayClient::make("127.0.0.1", 65536, token, exec, 1024, sink));
    EXPECT_FALSE(EncryptedRelayClient::make("127.0.0.1", -1, token, exec, 1024, sink));
    EXPECT_FALSE(EncryptedRelayClient::make("bad host", 5302, token, exec, 1024, sink));
    EXPECT_TRUE(EncryptedRelayClient::make("127.0.0.1", 0, token, exec, 1024, sink));
    EXPECT_TRUE(EncryptedRelayClient::make("[::1]", 5302, token, exec, 1024, sink));
    struct Case {
        std::uint16_t code;
        std::int64_t expected;
    };
    // Covers both sides of the range that passes, 3000 to 4999: 2999 and 5000 become 0 while the
    // two ends stay as they are. Of the lower codes, 1000, 1001 and 1013 pass and 999 becomes 0.
    for (auto c : {Case{1000, 1000}, Case{1001, 1001}, Case{1013, 1013}, Case{2999, 0}, Case{3000, 3000},
                   Case{4000, 4000}, Case{4999, 4999}, Case{5000, 0}, Case{999, 0}}) {
        EXPECT_EQ(EncryptedRelayClient::code(c.code), c.expected) << c.code;
    }
}

} // namespace
} // namespace tazu
