// The relay server on loopback with raw WebSocket, TLS and UDP peers, and the program's own clients.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <thread>

#include "app/relay/RelayServer.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/random/RandomBytes.hpp"
#include "platform/tls/EncryptedRelayClient.hpp"
#include "platform/tls/EncryptedRelayContexts.hpp"
#include "platform/websocket/WebSocketClient.hpp"
#include "support/LoopbackSockets.hpp"
#include "support/RawWebSocketClient.hpp"
#include "support/RelayTestSupport.hpp"
#include "support/SeededRandom.hpp"
#include "support/SlowUplink.hpp"
#include "tazu/kit/osc/OSC.hpp"
#include "tazu/kit/pairing/InMemorySecretBackend.hpp"
#include "tazu/kit/text/JSON.hpp"
#include "tazu/kit/text/UTF8.hpp"

using namespace tazu;
using namespace std::chrono_literals;
using test::RawWebSocketClient;
using test::waitUntil;

namespace {

// A port of 0 switches that listener off, so by default neither the TLS nor the OSC listener runs
// and a test that needs one fills it in. The relay port is looked up anew for each object built
// from the defaults. Nothing here connects to `http`; it reaches the server's configuration and
// shows up in the advertised record.
struct Ports {
    std::uint16_t http = 5300;
    std::uint16_t relay = test::freePort();
    std::uint16_t tls = 0;
    std::uint16_t osc = 0;
};

// One relay server with its own secret backend and token vault, so pairing state is not carried
// from one test to the next. Building it opens no listener: a test may occupy a port first, then
// call `start()` or `server->listen` itself. The destructor stops the server before the members
// go, and `server`, declared last, is released first.
class Relay {
public:
    explicit Relay(Ports ports, std::optional<std::string> oscMode = std::nullopt,
                   RelayServer::Limits limits = RelayServer::Limits{},
                   std::optional<std::string> oscAllow = std::nullopt)
    {
        // Keeps the relay off the machine's system bus, so the bonjour state ends as OFF whether
        // or not the host runs a discovery daemon. StateTextsAndAdvertisedRecord counts on that.
        test::withoutSystemBus();
        backend = std::make_shared<InMemorySecretBackend>();
        vault = std::make_shared<PairingTokenVault>(backend, fillRandom);
        config.httpPort = ports.http;
        config.relayPort = ports.relay;
        config.relayTLSPort = ports.tls;
        config.oscPort = ports.osc;
        config.oscMode = std::move(oscMode);
        config.oscAllow = std::move(oscAllow);
        server = RelayServer::create(config, vault, Json::object(), limits);
    }
    ~Relay() { server->stop(); }

    void start()
    {
        server->listen(0);
        server->startOSC();
        server->startEncrypted(0);
        // Waits for the plain listener alone. The TLS and OSC listeners may still be starting when
        // this returns, so tests that use them wait for `tlsState()` or `oscState()` themselves. A
        // timeout is not reported here; it shows in the first check that needs the listener.
        waitUntil([&] { return server->wsState() != "starting"; });
    }

    std::shared_ptr<InMemorySecretBackend> backend;
    std::shared_ptr<PairingTokenVault> vault;
    AppConfig config;
    std::shared_ptr<RelayServer> server;
};

// The token field is written even when it is empty. Displays in these tests register from loopback
// without one, remotes pass the vault's token, and the audience passes `crowdToken`.
std::string registerMessage(const std::string& role, const std::string& token = "")
{
    return JSON::write(Json{{"type", "register"}, {"role", role}, {"token", token}, {"name", role + " test"}}, {});
}

// Reads text frames until one of the given type arrives.
std::optional<Json> nextOfType(RawWebSocketClient& client, const std::string& type)
{
    // Frames of other types are read and thrown away, so callers must ask for messages in the
    // order they arrive: asking for the client list first would lose the `relayInfo` sent before
    // it. At most 20 frames are looked at, with up to 3 s for each. A missing frame or a frame
    // that is not text, such as a close, ends the search at once.
    for (int i = 0; i < 20; ++i) {
        auto frame = client.readFrame(3s);
        if (!frame || frame->opcode != 1) {
            return std::nullopt;
        }
        auto json = JSON::parse(frame->payload);
        // The object test must come first, because `value()` throws on JSON that is not an object.
        if (json && json->is_object() && json->value("type", "") == type) {
            return json;
        }
    }
    return std::nullopt;
}

// A raw client to a loopback port, over plain TCP when `tls` is null and over TLS with that
// context otherwise. The constructor does no WebSocket handshake; tests call `handshake()` or
// write the request bytes themselves.
struct Peer {
    explicit Peer(std::uint16_t port, SSL_CTX* tls = nullptr) : client(port, "127.0.0.1", tls) {}
    RawWebSocketClient client;
};

// A display on the loopback address, registered and past its first client list.
std::unique_ptr<Peer> registeredDisplay(std::uint16_t port)
{
    // EXPECT is used because ASSERT needs a function that returns void. A failure is therefore
    // recorded but the peer is still returned, never null. Waiting for the client list also
    // consumes the `relayInfo` that comes before it, so later reads start with fresh traffic.
    auto display = std::make_unique<Peer>(port);
    EXPECT_EQ(display->client.handshake(), 101);
    display->client.send(WebSocketOpcode::text, registerMessage("display"));
    EXPECT_TRUE(nextOfType(display->client, "clientList"));
    return display;
}

// Runs two relays one after the other, the first with the TLS and OSC listeners off and the second
// with both on. Each sits in its own block so that it is stopped before the next step, and the log
// is examined once both are gone.
TEST(RelayServer, StateTextsAndAdvertisedRecord)
{
    // Declared before the relays, here and in the other tests, so that it outlives them and also
    // catches what they log while stopping.
    test::TestLog log;
    {
        Relay relay({});
        relay.start();
        EXPECT_EQ(relay.server->wsState(), "listening on ws://0.0.0.0:" + std::to_string(relay.config.relayPort));
        EXPECT_EQ(relay.server->tlsState(), "off (relayTLSPort 0)");
        EXPECT_EQ(relay.server->oscState(), "off (oscPort 0)");
        auto txt = relay.server->txtRecord();
        std::map<std::string, std::string> keys(txt.begin(), txt.end());
        // `count` is used because `keys["rtls"]` would insert the key. With TLS off the record
        // leaves `rtls` out altogether, whereas OSC off is still advertised, as "0".
        EXPECT_EQ(keys.count("rtls"), 0u);
        EXPECT_EQ(keys["osc"], "0");
        EXPECT_EQ(keys["relay"], std::to_string(relay.config.relayPort));
        EXPECT_EQ(keys["http"], "5300");
        EXPECT_EQ(keys["v"], "1");
        EXPECT_EQ(keys["mid"], relay.vault->macId());
        // `rfind(prefix, 0) == 0` tests for a prefix: the search may match at position 0 only. The
        // rest of the name is left open here, and the same idiom checks state texts throughout
        // these tests.
        EXPECT_EQ(relay.server->serviceName().rfind("TAZU on ", 0), 0u);
        // No Avahi daemon here: one line, and the relay serves on.
        EXPECT_TRUE(waitUntil([&] { return relay.server->bonjourState() != "starting"; }));
        EXPECT_EQ(relay.server->bonjourState().rfind("OFF — ", 0), 0u) << relay.server->bonjourState();
        RawWebSocketClient client(relay.config.relayPort);
        EXPECT_EQ(client.handshake(), 101);
    }
    {
        Ports ports;
        ports.tls = test::freePort();
        ports.osc = test::freePort(SOCK_DGRAM);
        Relay relay(ports, "local");
        relay.start();
        // Both listeners come up in their own time after `start()`. The result is ignored because
        // the two comparisons below show the actual state text if either is still starting.
        waitUntil([&] { return relay.server->oscState() != "starting" && relay.server->tlsState() != "starting"; });
        EXPECT_EQ(relay.server->tlsState(), "listening on wss+psk://0.0.0.0:" + std::to_string(ports.tls));
        EXPECT_EQ(relay.server->oscState(), "listening on udp://127.0.0.1:" + std::to_string(ports.osc) + " (local)");
        auto txt = relay.server->txtRecord();
        std::map<std::string, std::string> keys(txt.begin(), txt.end());
        EXPECT_EQ(keys["rtls"], std::to_string(ports.tls));
        EXPECT_EQ(keys["osc"], std::to_string(ports.osc));
    }
    EXPECT_TRUE(log.contains("relay: listening on ws://0.0.0.0:"));
    EXPECT_TRUE(log.contains("osc: listening on udp://127.0.0.1:"));
    EXPECT_TRUE(log.contains("relay-tls: listening on wss+psk://0.0.0.0:"));
    auto text = log.text();
    auto first = text.find("bonjour: OFF — ");
    // Has to hold before the next search: `npos + 1` wraps to 0, and the search would start again
    // from the beginning of the log instead of after the first line.
    ASSERT_NE(first, std::string::npos);
    // One line per relay started above.
    auto second = text.find("bonjour: ", first + 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(text.find("bonjour: ", second + 1), std::string::npos);
}

// Calls `listen` directly instead of `start()`, since only the plain listener matters here. A busy
// port must not throw: the failure is reported through `wsState()` and the log after the retries
// have run out.
TEST(RelayServer, BusyPortIsRetriedNineTimesThenFails)
{
    test::TestLog log;
    Ports ports;
    // Another program holds the port for good.
    asio::io_context io;
    // This constructor binds and listens at once, and `holder` lives until the end of the test, so
    // no retry can succeed.
    asio::ip::tcp::acceptor holder(io, {asio::ip::address_v4::any(), ports.relay});
    Relay relay(ports);
    EXPECT_NO_THROW(relay.server->listen(0));
    // Only the beginning of the state is compared; what follows the colon is the system's error
    // text, which is not pinned down.
    auto failed = "FAILED on port " + std::to_string(ports.relay) + ": ";
    EXPECT_TRUE(waitUntil([&] { return relay.server->wsState().rfind(failed, 0) == 0; }, 10s));
    // Copied after the final state has been seen, so the retry lines logged on the way there are
    // already in it.
    auto text = log.text();
    for (int n = 1; n <= 9; ++n) {
        EXPECT_NE(
            text.find("relay: port " + std::to_string(ports.relay) + " in use, retry " + std::to_string(n) + "/10"),
            std::string::npos)
            << n;
    }
    // The tenth attempt is the last. When it fails the relay gives up instead of announcing
    // another retry, so the log goes from "retry 9/10" straight to the failure line.
    EXPECT_EQ(text.find("retry 10/10"), std::string::npos);
    EXPECT_NE(text.find("relay: " + failed), std::string::npos);
}

// Follows one display and one remote through a whole session: registration, control from remote to
// display, state from display to remote, binary media, and an orderly leave. Each step reads what
// the previous one caused, so the order of the reads matters.
TEST(RelayServer, DisplayAndRemoteExchangeMessages)
{
    test::TestLog log;
    Relay relay({});
    relay.start();
    auto port = relay.config.relayPort;
    std::string token = relay.vault->token();

    Peer display(port);
    ASSERT_EQ(display.client.handshake(), 101);
    display.client.send(WebSocketOpcode::text, registerMessage("display"));
    // Two separate waits fix the order: the relay information first, then the client list.
    ASSERT_TRUE(nextOfType(display.client, "relayInfo"));
    ASSERT_TRUE(nextOfType(display.client, "clientList"));

    Peer remote(port);
    ASSERT_EQ(remote.client.handshake(), 101);
    remote.client.send(WebSocketOpcode::text, registerMessage("remote", token));
    ASSERT_TRUE(nextOfType(remote.client, "sessionWelcome"));
    // The remote's arrival gives the display a second client list. Once it has been read the
    // registration has gone all the way through, so the counts below can be compared without
    // polling.
    ASSERT_TRUE(nextOfType(display.client, "clientList"));
    auto counts = relay.server->counts();
    EXPECT_EQ(counts.displays, 1);
    EXPECT_EQ(counts.remotes, 1);
    EXPECT_EQ(counts.crowd, 0);

    // Control from the remote reaches the display with the session's fields; bad bytes become U+FFFD.
    remote.client.send(WebSocketOpcode::text, std::string(R"({"type":"param","data":{"name":"a)") + "\xFF" + R"("}})");
    auto param = nextOfType(display.client, "param");
    ASSERT_TRUE(param);
    EXPECT_TRUE(param->contains("cid"));
    EXPECT_TRUE(param->contains("tier"));
    // The single byte 0xFF is not valid UTF-8 and is replaced by the three bytes of U+FFFD, so the
    // name grows from two bytes to four and the message stays valid JSON instead of being dropped.
    EXPECT_EQ((*param)["data"]["name"], "a\xEF\xBF\xBD");

    // The display's state reaches the remote unchanged.
    std::string state = R"({"type":"state","data":{"mode":"Tunnel"}})";
    display.client.send(WebSocketOpcode::text, state);
    // Reads the very next frame, not the next of a type: the remote must get nothing between its
    // welcome and this state, and the payload is compared byte for byte.
    auto frame = remote.client.readFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, state);

    // Binary media from the remote goes to the display as is.
    std::string media(64 * 1024, '\x7F');
    remote.client.send(WebSocketOpcode::binary, media);
    auto binary = display.client.readFrame();
    ASSERT_TRUE(binary);
    EXPECT_EQ(binary->opcode, 2);
    EXPECT_EQ(binary->payload, media);

    // The remote leaves with a close frame: answered, dropped once, the display told once.
    remote.client.send(WebSocketOpcode::close, WebSocketFrame::closePayload(1000, ""));
    auto answer = remote.client.readFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->opcode, 8);
    EXPECT_TRUE(remote.client.waitForEnd());
    // One client list announces the departure. The 300 ms of silence checked next shows that the
    // close frame and the end of the connection were not handled as two separate departures.
    ASSERT_TRUE(nextOfType(display.client, "clientList"));
    EXPECT_FALSE(display.client.readFrame(300ms));
    EXPECT_TRUE(waitUntil([&] { return relay.server->counts().remotes == 0; }));
}

// Covers a remote that presents a wrong token. Its WebSocket handshake still succeeds with 101;
// the refusal comes at registration, as a close frame whose reason is a fixed word.
TEST(RelayServer, RefusedRegistrationIsClosedWith4000AndTheReasonWord)
{
    test::TestLog log;
    Relay relay({});
    relay.start();
    Peer remote(relay.config.relayPort);
    ASSERT_EQ(remote.client.handshake(), 101);
    remote.client.send(WebSocketOpcode::text, registerMessage("remote", "wrong-token"));
    // Taken after the registration has been sent, so the time measured can be slightly shorter
    // than the relay's own delay. The lower bound further down is 200 ms, not the full 250 ms, to
    // leave room for that.
    auto start = std::chrono::steady_clock::now();
    auto frame = remote.client.readFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, 8);
    EXPECT_EQ(frame->closeCode(), 4000);
    EXPECT_EQ(frame->closeReason(), "bad-token");
    // Cancelled a quarter of a second after the frame, even though this peer never answers it.
    EXPECT_TRUE(remote.client.waitForEnd());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    // Connections are numbered from 1, and this peer is the first to connect to this relay.
    EXPECT_TRUE(log.contains("relay close 1: bad-token"));
    // Texts that arrive after the close are not heard.
    EXPECT_EQ(relay.server->counts().remotes, 0);
}

TEST(RelayServer, CloseReasonsKeepTheirFirst120Characters)
{
    std::string reason;
    // Alternates a one-byte "k" with a two-byte "é", giving 200 characters in 300 bytes, so
    // counting bytes and counting characters give different answers.
    for (int i = 0; i < 200; ++i) {
        reason += i % 2 ? "\xC3\xA9" : "k";
    }
    auto cut = UTF8::firstCharacters(reason, 120);
    // The first 120 characters are 60 of each kind: 60 × 1 + 60 × 2 = 180 bytes. A cut at 120
    // bytes would keep only 80 characters.
    EXPECT_EQ(cut, reason.substr(0, 60 * 1 + 60 * 2));
    // On the wire a close frame holds at most 123 bytes of reason, cut on a character boundary.
    auto payload = WebSocketFrame::closePayload(4000, cut);
    // A control frame carries at most 125 bytes, two of which are the close code. The 180 bytes of
    // `cut` must therefore shrink to 123 at most, which is room for 41 pairs of "k" and "é".
    EXPECT_LE(payload.size(), 125u);
    EXPECT_TRUE(UTF8::isValid(payload.substr(2)));
}

// The handshake is refused with HTTP status 403, before any WebSocket exists, when the Origin
// names a foreign host. A new peer is needed for each row because the relay closes the connection
// after refusing it.
TEST(RelayServer, ForeignOriginHandshakeIsRefusedAndLogged)
{
    test::TestLog log;
    Relay relay({});
    relay.start();
    // `line` may be any part of the expected log line. The first row spells out the whole line,
    // the second only the origin at its end.
    struct Row {
        std::string headers;
        std::string line;
    };
    std::vector<Row> rows = {
        {"Origin: http://evil.example:5300\r\n",
         "relay: rejected handshake (origin-not-allowed) host=127.0.0.1 origin=http://evil.example:5300"},
        {"Origin: http://8.8.8.8:5300\r\n", "origin=http://8.8.8.8:5300"},
    };
    for (const auto& row : rows) {
        Peer peer(relay.config.relayPort);
        EXPECT_EQ(peer.client.handshake(row.headers), 403);
        EXPECT_TRUE(peer.client.waitForEnd());
        EXPECT_TRUE(log.contains(row.line)) << row.line;
    }
    // Without a Host header the policy judges the Origin alone; the log writes "-" for the host.
    Peer noHost(relay.config.relayPort);
    std::string request = RawWebSocketClient::upgradeRequest("Origin: http://evil.example:5300\r\n");
    // 17 is the length of the whole header line: six characters for the name, colon and space,
    // nine for the address and two for the line break. If the request were built without exactly
    // this line, `find` would give `npos` and `erase` would throw instead of letting the test pass
    // on an unchanged request.
    request.erase(request.find("Host: 127.0.0.1\r\n"), 17);
    noHost.client.sendRaw(request);
    EXPECT_EQ(noHost.client.readHead(), 403);
    EXPECT_TRUE(log.contains("host=- origin=http://evil.example:5300"));
    // The refused connections were numbered, opened and dropped.
    EXPECT_TRUE(waitUntil([&] { return relay.server->counts().displays == 0; }));
}

TEST(RelayServer, OSCDatagramsReachTheDisplays)
{
    test::TestLog log;
    Ports ports;
    ports.osc = test::freePort(SOCK_DGRAM);
    Relay relay(ports, "local");
    relay.start();
    // Needed before anything is sent: UDP reports nothing to the sender, so a datagram sent before
    // the socket is bound would simply be lost and the test would wait in vain.
    ASSERT_TRUE(waitUntil([&] { return relay.server->oscState().rfind("listening", 0) == 0; }));
    auto displayPeer = registeredDisplay(ports.relay);
    auto& display = *displayPeer;

    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(ports.osc);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto sendDatagram = [&](const std::string& bytes) {
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    };
    sendDatagram(""); // ignored; the listener keeps receiving
    // Sent on the same socket after the empty datagram, so its arrival at the display also shows
    // that the empty one did not stop the listener.
    auto packet = OSC::encode(OSCMessage{"/tazu/bpm", {OSCArg{128.0f}}});
    sendDatagram(std::string(packet.begin(), packet.end()));
    auto osc = nextOfType(display.client, "osc");
    ASSERT_TRUE(osc);
    EXPECT_EQ((*osc)["data"]["address"], "/tazu/bpm");
    // JSON numbers are compared by value across integer and floating point, so the float 128.0
    // equals 128. The tempos in these tests are whole numbers, which a float holds exactly.
    EXPECT_EQ((*osc)["data"]["args"][0], 128);
    ::close(fd);
}

// Lets the caller pick the loopback address, IPv4 or IPv6. The view passed on points into
// `packet`, which lives until the call returns.
void sendOSC(const std::string& from, std::uint16_t port, const OSCMessage& message)
{
    auto packet = OSC::encode(message);
    test::sendDatagram(from, port, std::string_view(reinterpret_cast<const char*>(packet.data()), packet.size()));
}

TEST(RelayServer, OSCFromBothLoopbackAddressesReachesTheDisplaysInEveryMode)
{
    struct Case {
        const char* mode;
        const char* shownAddress;
    };
    for (const Case c : {Case{"local", "127.0.0.1"}, Case{"lan", "0.0.0.0"}, Case{"allowlist", "0.0.0.0"}}) {
        // A new log for each mode, so that a line about dropped packets in one mode cannot be
        // counted against another.
        test::TestLog log;
        Ports ports;
        ports.osc = test::freePort(SOCK_DGRAM);
        // An allowlist of one documentation range: loopback senders are always heard.
        Relay relay(ports, c.mode, {}, std::string(c.mode) == "allowlist" ? "192.0.2.0/24" : "");
        relay.start();
        // Waits only for "starting" to end, not for success, so that a listener that failed is
        // reported by the comparison below with its full state text.
        ASSERT_TRUE(waitUntil([&] { return relay.server->oscState() != "starting"; })) << c.mode;
        EXPECT_EQ(relay.server->oscState(), "listening on udp://" + std::string(c.shownAddress) + ":" +
                                                std::to_string(ports.osc) + " (" + c.mode + ")");
        auto display = registeredDisplay(ports.relay);
        float bpm = 100;
        for (const std::string from : {"127.0.0.1", "::1"}) {
            // Each address sends its own tempo, 101 from IPv4 and 102 from IPv6, so a late or
            // repeated datagram from the first cannot pass for the second.
            bpm += 1;
            sendOSC(from, ports.osc, OSCMessage{"/tazu/bpm", {OSCArg{bpm}}});
            auto osc = nextOfType(display->client, "osc");
            ASSERT_TRUE(osc) << c.mode << " from " << from;
            EXPECT_EQ((*osc)["data"]["args"][0], bpm) << c.mode << " from " << from;
        }
        EXPECT_FALSE(log.contains("osc: dropped packets")) << c.mode;
    }
}

TEST(RelayServer, LocalOSCKeepsIPv4LoopbackWhenIPv6LoopbackIsTaken)
{
    test::TestLog log;
    Ports ports;
    ports.osc = test::freePort(SOCK_DGRAM);
    // Another program holds the port on ::1 only.
    asio::io_context io;
    // Binds at once and holds the port for the whole test. The IPv4 loopback address stays free,
    // so local mode can still open one of its two sockets; the state then names that one, and the
    // other is mentioned only in the log.
    asio::ip::udp::socket holder(io, {asio::ip::address_v6::loopback(), ports.osc});
    Relay relay(ports, "local");
    relay.start();
    ASSERT_TRUE(waitUntil([&] { return relay.server->oscState() != "starting"; }));
    EXPECT_EQ(relay.server->oscState(), "listening on udp://127.0.0.1:" + std::to_string(ports.osc) + " (local)");
    EXPECT_TRUE(log.contains("osc: not listening on [::1]:" + std::to_string(ports.osc) + ": Address already in use"));
    auto display = registeredDisplay(ports.relay);
    sendOSC("127.0.0.1", ports.osc, OSCMessage{"/tazu/bpm", {OSCArg{90.0f}}});
    auto osc = nextOfType(display->client, "osc");
    ASSERT_TRUE(osc);
    EXPECT_EQ((*osc)["data"]["args"][0], 90);
}

// Resetting the pairing has two effects checked here: peers that joined with the old token are
// closed, and the TLS listener accepts only the new key from then on, without being restarted.
TEST(RelayServer, ResetPairingClosesPairedPeersAndSwapsTheKey)
{
    test::TestLog log;
    Ports ports;
    ports.tls = test::freePort();
    Relay relay(ports);
    relay.start();
    ASSERT_TRUE(waitUntil([&] { return relay.server->tlsState().rfind("listening", 0) == 0; }, 15s))
        << relay.server->tlsState();
    // The old token and a TLS context made from it are kept before the reset, because the vault
    // gives out only the new token afterwards.
    std::string oldToken = relay.vault->token();
    auto oldContext = EncryptedRelayContexts::client(oldToken);

    auto display = registeredDisplay(ports.relay); // the engine page: loopback, plain listener

    Peer phone(ports.tls, oldContext.get());
    ASSERT_TRUE(phone.client.tlsOk());
    ASSERT_EQ(phone.client.handshake(), 101);
    // The token serves twice: it is the key of the TLS connection and is presented again when
    // registering.
    phone.client.send(WebSocketOpcode::text, registerMessage("remote", oldToken));
    ASSERT_TRUE(nextOfType(phone.client, "sessionWelcome"));
    EXPECT_TRUE(log.contains("relay-tls: connection from 127.0.0.1"));

    std::string newToken = relay.server->resetPairing();
    EXPECT_NE(newToken, oldToken);
    EXPECT_EQ(relay.vault->token(), newToken);
    auto frame = phone.client.readFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, 8);
    EXPECT_EQ(frame->closeCode(), 4000);
    EXPECT_EQ(frame->closeReason(), "pairing-reset");
    // One connection is counted although two are open: the display registered without a token over
    // loopback, so the reset leaves it alone, as the display count below confirms.
    EXPECT_TRUE(log.contains("pairing: token rotated (reset pairing), closing 1 connection(s), persisted=true"));
    EXPECT_EQ(relay.server->counts().displays, 1);

    // The listener stayed; only the new key opens it now.
    Peer stale(ports.tls, oldContext.get());
    EXPECT_FALSE(stale.client.tlsOk());
    auto newContext = EncryptedRelayContexts::client(newToken);
    Peer fresh(ports.tls, newContext.get());
    ASSERT_TRUE(fresh.client.tlsOk());
    ASSERT_EQ(fresh.client.handshake(), 101);
    // Uses the new key for TLS but deliberately registers with the old token. Getting through TLS
    // is not enough: registration checks the token separately and refuses it.
    fresh.client.send(WebSocketOpcode::text, registerMessage("remote", oldToken));
    auto refused = fresh.client.readFrame();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->closeReason(), "bad-token");
}

const std::string crowdToken = "crowd-token-0123456789";

// The display lets the audience in with `crowdToken`.
void enableCrowd(Peer& display)
{
    // The reply is awaited so that the crowd settings are in force before any audience member
    // tries to register; without that, an early registration could meet a closed door.
    display.client.send(
        WebSocketOpcode::text,
        JSON::write(
            Json{{"type", "crowdAdmin"}, {"data", {{"op", "config"}, {"enabled", true}, {"token", crowdToken}}}}, {}));
    EXPECT_TRUE(nextOfType(display.client, "crowdInfo"));
}

// Touches from the audience are gathered for a short while and sent to the display as one message.
// The test checks the delay, the merged contents and that nothing is sent a second time.
TEST(RelayServer, CrowdTouchesArrivingTogetherAreFlushedOnce)
{
    test::TestLog log;
    Relay relay({});
    relay.start();
    auto displayPeer = registeredDisplay(relay.config.relayPort);
    auto& display = *displayPeer;
    enableCrowd(display);

    Peer phone(relay.config.relayPort);
    ASSERT_EQ(phone.client.handshake(), 101);
    phone.client.send(WebSocketOpcode::text, registerMessage("crowd", crowdToken));
    ASSERT_TRUE(nextOfType(phone.client, "crowdPolicy"));
    // The display is told about the new audience member. Reading that first means the registration
    // is complete when the count is checked.
    ASSERT_TRUE(nextOfType(display.client, "crowdInfo"));
    EXPECT_EQ(relay.server->counts().crowd, 1);

    auto touch = [](int s, double x) {
        return JSON::write(
            Json{{"type", "touch"}, {"data", {{"s", s}, {"p", Json::array({Json::array({"a", x, 0.5})})}}}}, {});
    };
    // Started before the first touch goes out, so the time measured includes the whole of the
    // relay's gathering time. The 5 ms pause sends the second touch separately but well inside the
    // 15 ms that must pass at least.
    auto start = std::chrono::steady_clock::now();
    phone.client.send(WebSocketOpcode::text, touch(1, 0.25));
    std::this_thread::sleep_for(5ms);
    phone.client.send(WebSocketOpcode::text, touch(2, 0.75));
    auto batch = nextOfType(display.client, "touch");
    ASSERT_TRUE(batch);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 15ms);
    // Each touch message carries one entry in `p`, so two entries mean that both messages were
    // merged. A touch passed on at once would arrive with one entry and fail here.
    EXPECT_EQ((*batch)["data"]["p"].size(), 2u) << batch->dump();
    // One flush carried both.
    EXPECT_FALSE(display.client.readFrame(100ms));
}

// --- Deadlines, bounded echoes and flow control ---------------------------------------------------

std::size_t openDescriptors()
{
    // The directory iterator holds a descriptor of its own while it runs and is counted too. That
    // adds the same one to each result, so differences between two counts are right.
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

// A plain TCP socket to a loopback port that sends nothing.
int silentConnection(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On loopback the kernel completes the connection by itself, before the relay accepts it. On
    // success the caller owns the descriptor and must close it; -1 means failure with nothing left
    // open.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the peer closed the socket within the time (the first bytes of a refusal are skipped).
bool closedByPeer(int fd, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[512];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Waits in slices of 100 ms so that the deadline is checked regularly even when the socket
        // stays quiet.
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // 0 is an orderly end and a negative value a reset; both mean that the relay has let go of
        // the connection.
        if (n <= 0) {
            return true;
        }
    }
    return false;
}

void raiseDescriptorLimit()
{
    // Raises the soft limit to the hard one, which needs no privileges. Relay and clients share
    // this process, so each connection costs two descriptors: 4,000 silent connections need about
    // 8,000. The new limit stays in force for the tests that run later in the same process.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Opens thousands of connections that never complete a handshake and checks three things:
// registered peers are still served, the silent ones are closed after the deadline, and neither
// connection entries nor descriptors are left behind.
TEST(RelayServer, SilentConnectionsAreClosedByTheHandshakeDeadline)
{
    test::TestLog log;
    raiseDescriptorLimit();
    Ports ports;
    ports.tls = test::freePort();
    RelayServer::Limits limits;
    limits.handshakeDeadline = 3s;
    Relay relay(ports, std::nullopt, limits);
    relay.start();
    ASSERT_TRUE(waitUntil([&] { return relay.server->tlsState().rfind("listening", 0) == 0; }, 15s))
        << relay.server->tlsState();
    auto display = registeredDisplay(ports.relay);
    // Counted with the listeners up and the display connected, before any silent peer, so it is
    // the level the process must return to at the end.
    auto before = openDescriptors();

    // Peers that finish the TLS handshake and then say nothing are held to the same time.
    auto context = EncryptedRelayContexts::client(relay.vault->token());
    // These have passed TLS but send no upgrade request. Finishing the first handshake must not
    // free them from the deadline.
    std::vector<std::unique_ptr<RawWebSocketClient>> tlsOnly;
    for (int i = 0; i < 5; ++i) {
        tlsOnly.push_back(std::make_unique<RawWebSocketClient>(ports.tls, "127.0.0.1", context.get()));
        ASSERT_TRUE(tlsOnly.back()->tlsOk());
    }
    const int perListener = 2000;
    std::vector<int> silent;
    for (auto port : {ports.relay, ports.tls}) {
        for (int i = 0; i < perListener; ++i) {
            int fd = silentConnection(port);
            ASSERT_GE(fd, 0) << "connection " << i << " to " << port;
            silent.push_back(fd);
        }
    }

    // The registered display is served meanwhile.
    Peer remote(ports.relay);
    ASSERT_EQ(remote.client.handshake(), 101);
    remote.client.send(WebSocketOpcode::text, registerMessage("remote", relay.vault->token()));
    ASSERT_TRUE(nextOfType(remote.client, "sessionWelcome"));
    remote.client.send(WebSocketOpcode::text, R"({"type":"param","data":{"name":"during"}})");
    EXPECT_TRUE(nextOfType(display->client, "param"));

    for (int fd : silent) {
        // The sockets are checked one after another, but their deadlines run at the same time.
        // After the first few have been waited for, the remaining ones have usually been closed
        // already and cost almost nothing.
        EXPECT_TRUE(closedByPeer(fd, 20s));
    }
    for (auto& peer : tlsOnly) {
        EXPECT_TRUE(peer->waitForEnd(20s));
    }
    // Their numbers and hub entries are gone: the display and the remote are all that is left.
    EXPECT_TRUE(waitUntil([&] { return relay.server->connectionCount() == 2; }, 10s))
        << relay.server->connectionCount();
    EXPECT_EQ(relay.server->counts().displays, 1);
    // The test's own ends are closed only after the relay has been seen to close its ends. Closing
    // them earlier would let the relay drop them because the peer left, not because of the
    // deadline.
    for (int fd : silent) {
        ::close(fd);
    }
    tlsOnly.clear();
    auto remoteDescriptors = openDescriptors();
    // The remote's two descriptors (this end and the relay's) came after the count before.
    EXPECT_TRUE(waitUntil([&] { return openDescriptors() <= before + 2; }, 10s))
        << "before " << before << ", now " << remoteDescriptors;
}

// --- Peers that leave -----------------------------------------------------------------------------

// Every connection whose peer has ended is closed and forgotten, whatever came with the end: its
// last frame in the same read, nothing, or a frame some time before; registered or not, paced (the
// audience) or not, plain or encrypted.
TEST(RelayServer, PeersThatEndAreClosedWhateverCameWithTheEnd)
{
    test::TestLog log;
    // A TLS client answering the relay after its own end meets a closed pipe: that must not end the test.
    const auto savedPipe = ::signal(SIGPIPE, SIG_IGN);
    Ports ports;
    ports.tls = test::freePort();
    Relay relay(ports);
    relay.start();
    ASSERT_TRUE(waitUntil([&] { return relay.server->tlsState().rfind("listening", 0) == 0; }, 15s))
        << relay.server->tlsState();
    auto display = registeredDisplay(ports.relay);
    enableCrowd(*display);
    auto context = EncryptedRelayContexts::client(relay.vault->token());

    // The relay handles each of these differently: not yet registered, registered as a remote,
    // paced as audience, or reached through TLS.
    enum class Sender { unregistered, remote, audience, encryptedRemote };
    enum class Ending {
        upgradeWithEnd, // the upgrade request and the end, heard together
        frameWithEnd,   // one frame and the end, heard together
        endAlone,
        frameThenEnd, // one frame, the end 100 ms later
    };
    // Indexed by the value of `Ending`, so its order must follow the enumerators.
    const char* endingNames[] = {"upgrade with the end", "a frame with the end", "the end alone",
                                 "a frame, then the end"};
    struct Row {
        const char* sender;
        Sender kind;
        Ending ending;
    };
    // The request with the end happens before any registration, so it is tried just once plain and
    // once encrypted. The loop below adds four senders times three endings, for 14 rows in all.
    std::vector<Row> rows = {
        {"unregistered", Sender::unregistered, Ending::upgradeWithEnd},
        {"encrypted", Sender::encryptedRemote, Ending::upgradeWithEnd},
    };
    for (auto [name, kind] :
         {std::pair{"unregistered", Sender::unregistered}, std::pair{"remote", Sender::remote},
          std::pair{"audience", Sender::audience}, std::pair{"encrypted remote", Sender::encryptedRemote}}) {
        for (auto ending : {Ending::frameWithEnd, Ending::endAlone, Ending::frameThenEnd}) {
            rows.push_back({name, kind, ending});
        }
    }
    // The audience sends a touch, which is gathered before it is passed on, so its last frame can
    // still be pending when the end arrives. The others send a control message.
    auto message = [](Sender kind) {
        return kind == Sender::audience ? R"({"type":"touch","data":{"s":1,"p":[["a",0.5,0.5]]}})"
                                        : R"({"type":"param","data":{"name":"last words"}})";
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.sender) + ": " + endingNames[static_cast<int>(row.ending)]);
        // Taken before the row's own connection opens. The number must come back to exactly this
        // value, which shows that the peer was forgotten and that the display was not dropped with
        // it.
        const auto connectionsBefore = relay.server->connectionCount();
        bool encrypted = row.kind == Sender::encryptedRemote;
        auto serverPort = encrypted ? ports.tls : ports.relay;
        Peer peer(serverPort, encrypted ? context.get() : nullptr);
        auto& client = peer.client;
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(!encrypted || client.tlsOk());
        // Read while the socket is still connected; together with the server port it identifies
        // this one connection in the socket check at the end of the row.
        auto clientPort = test::localPort(client.fd());
        // Bytes and the end written while the relay is busy are heard in one go.
        auto whileTheRelayIsBusy = [&](const std::function<void()>& write) { relay.server->queue().sync(write); };
        if (row.ending == Ending::upgradeWithEnd) {
            whileTheRelayIsBusy([&] {
                client.sendRaw(RawWebSocketClient::upgradeRequest());
                client.shutdownWrite();
            });
        } else {
            ASSERT_EQ(client.handshake(), 101);
            if (row.kind == Sender::remote || row.kind == Sender::encryptedRemote) {
                client.send(WebSocketOpcode::text, registerMessage("remote", relay.vault->token()));
                ASSERT_TRUE(nextOfType(client, "sessionWelcome"));
            } else if (row.kind == Sender::audience) {
                client.send(WebSocketOpcode::text, registerMessage("crowd", crowdToken));
                ASSERT_TRUE(nextOfType(client, "crowdPolicy"));
            }
            auto frame = test::masked(WebSocketOpcode::text, message(row.kind));
            switch (row.ending) {
            case Ending::frameWithEnd:
                whileTheRelayIsBusy([&] {
                    client.sendRaw(frame);
                    client.shutdownWrite();
                });
                break;
            case Ending::endAlone: whileTheRelayIsBusy([&] { client.shutdownWrite(); }); break;
            case Ending::frameThenEnd:
                client.sendRaw(frame);
                // Gives the relay time to read and handle the frame, so that the end then arrives
                // by itself.
                std::this_thread::sleep_for(100ms);
                client.shutdownWrite();
                break;
            case Ending::upgradeWithEnd: break;
            }
        }
        EXPECT_TRUE(client.waitForEnd(10s));
        EXPECT_TRUE(waitUntil([&] { return relay.server->connectionCount() == connectionsBefore; }, 10s))
            << relay.server->connectionCount() << " connections, " << connectionsBefore << " before";
        // CLOSE_WAIT is the state of a socket whose peer has ended while its owner has not yet
        // closed it. None may remain for this pair of ports: a connection that is gone from the
        // relay's count but still open would show up here.
        EXPECT_TRUE(waitUntil([&] { return test::closeWaitSockets(serverPort, clientPort) == 0; }, 10s));
    }
    auto counts = relay.server->counts();
    EXPECT_EQ(counts.displays, 1);
    EXPECT_EQ(counts.remotes, 0);
    EXPECT_EQ(counts.crowd, 0);
    EXPECT_EQ(test::closeWaitSockets(ports.relay) + test::closeWaitSockets(ports.tls), 0u);
    ::signal(SIGPIPE, savedPipe);
}

// A frame that has begun must be whole within a bound, as the handshakes must: a phone sending one a
// byte every 50 ms is closed once the bound has passed, while another one's frames, whole or in two
// parts, go through all along.
TEST(RelayServer, AFrameSentAByteAtATimeIsClosedOnceItsBoundPasses)
{
    test::TestLog log;
    RelayServer::Limits limits;
    // Shortened so that the test is quick. The bound covers a frame from its beginning to its end,
    // so bytes that keep trickling in do not extend it.
    limits.frameDeadline = 2s;
    Relay relay({}, std::nullopt, limits);
    relay.start();
    auto port = relay.config.relayPort;
    auto display = registeredDisplay(port);
    std::string token = relay.vault->token();
    // Registers with a `cid` of its own, so that the two phones are separate remotes, and waits
    // for the welcome before it returns.
    auto remote = [&](const std::string& cid) {
        auto peer = std::make_unique<Peer>(port);
        EXPECT_EQ(peer->client.handshake(), 101);
        peer->client.send(
            WebSocketOpcode::text,
            JSON::write(Json{{"type", "register"}, {"role", "remote"}, {"token", token}, {"cid", cid}}, {}));
        EXPECT_TRUE(nextOfType(peer->client, "sessionWelcome"));
        return peer;
    };
    auto steady = remote("steady");
    auto slow = remote("slow");
    ASSERT_EQ(relay.server->counts().remotes, 2);

    auto param = [](const std::string& name) {
        return test::masked(WebSocketOpcode::text, R"({"type":"param","data":{"name":")" + name + R"(","pad":")" +
                                                       std::string(200, 'p') + R"("}})");
    };
    // About 250 bytes: more than 12 s at a byte every 50 ms.
    const std::string dribbled = param("dribbled");
    std::size_t sentBytes = 0;
    bool slowClosed = false;
    for (; sentBytes < dribbled.size() && !slowClosed; ++sentBytes) {
        // A failed write is one of two signs that the relay has closed the connection; the other
        // is the end read from the socket at the bottom of the loop.
        slowClosed = !slow->client.sendRaw(dribbled.substr(sentBytes, 1));
        auto& client = steady->client;
        // Out of every four rounds, one sends a whole frame, one sends a frame in two halves 50 ms
        // apart, and two send nothing. Four rounds take about 250 ms, so the 2 s bound is reached
        // after some 32 of the roughly 250 bytes.
        if (sentBytes % 4 == 0) {
            client.sendRaw(param("whole " + std::to_string(sentBytes)));
        } else if (sentBytes % 4 == 1) {
            auto split = param("split " + std::to_string(sentBytes));
            client.sendRaw(split.substr(0, split.size() / 2));
            std::this_thread::sleep_for(50ms);
            client.sendRaw(split.substr(split.size() / 2));
        }
        // Waits 50 ms, unless the relay closes the slow phone's socket meanwhile.
        pollfd p{slow->client.fd(), POLLIN, 0};
        char byte;
        // Data from the relay, such as a close frame before the end, is read one byte a round and
        // does not count as closed; only the end or an error does.
        slowClosed = slowClosed || (::poll(&p, 1, 50) > 0 && ::recv(slow->client.fd(), &byte, 1, 0) <= 0);
    }
    EXPECT_TRUE(slowClosed) << "the whole frame went out, a byte at a time";
    EXPECT_LT(sentBytes, dribbled.size());
    EXPECT_TRUE(waitUntil([&] { return relay.server->counts().remotes == 1; }, 10s));
    EXPECT_TRUE(log.contains("frame not complete within 2000 ms"));

    // The steady phone is still heard: its last message reaches the display after all the others.
    steady->client.sendRaw(param("last"));
    bool heardLast = false;
    // The display has read nothing so far, so the steady phone's earlier frames are still queued
    // ahead of this one. The limit of 1,000 keeps the loop finite.
    for (int i = 0; i < 1000 && !heardLast; ++i) {
        auto frame = display->client.readFrame(5s);
        if (!frame) {
            break;
        }
        heardLast = frame->payload.find(R"("name":"last")") != std::string::npos;
    }
    EXPECT_TRUE(heardLast);
    EXPECT_EQ(relay.server->counts().remotes, 1);
}

// Writes whole frames without blocking past the deadline; a frame begun is finished (bounded).
bool writeFrame(int fd, const std::string& frame, std::chrono::steady_clock::time_point giveUp)
{
    // Returns false when time runs out or the socket fails, possibly in the middle of a frame.
    // Nothing more may be sent on that connection then, because the relay would take the next
    // frame's header for the rest of this one.
    std::size_t off = 0;
    while (off < frame.size()) {
        if (std::chrono::steady_clock::now() > giveUp) {
            return false;
        }
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 50) <= 0) {
            continue;
        }
        // MSG_DONTWAIT keeps the call from blocking even if the buffer takes only part of the
        // frame, and MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that
        // would end the test program.
        ssize_t n = ::send(fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        off += static_cast<std::size_t>(n);
    }
    return true;
}

std::int64_t peakMemoryKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // VmHWM is the highest resident size so far. The label is six characters long; `stoll`
        // skips the blanks after it and stops before the unit. Without such a line the result is
        // 0.
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stoll(line.substr(6));
        }
    }
    return 0;
}

std::int64_t residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // VmRSS is the resident size at this moment, the baseline against which the peak is later
        // compared.
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoll(line.substr(6));
        }
    }
    return 0;
}

// Checks back pressure: when the display falls behind, the relay stops reading from the remotes
// instead of queueing without limit or closing the display. Every message must arrive, in order
// for each remote, with little growth in memory.
TEST(RelayServer, FastRemotesWaitForASlowDisplayThatStaysOpen)
{
    // Also when another display reads flat out: the slow one still reads, so it is waited for.
    for (bool withFastDisplay : {false, true}) {
        SCOPED_TRACE(withFastDisplay ? "with a fast display" : "one display");
        test::TestLog log;
        RelayServer::Limits limits;
        // Low marks, so that the display is soon counted as behind. The distance between 256 KiB
        // and 64 KiB means a good part must drain before the remotes are heard again.
        limits.displayHighWater = 256 * 1024;
        limits.displayLowWater = 64 * 1024;
        Relay relay({}, std::nullopt, limits);
        relay.start();
        auto port = relay.config.relayPort;
        auto display = registeredDisplay(port);
        auto fast = withFastDisplay ? registeredDisplay(port) : nullptr;
        std::string token = relay.vault->token();

        const int remoteCount = 50;
        std::vector<std::unique_ptr<RawWebSocketClient>> remotes;
        for (int r = 0; r < remoteCount; ++r) {
            remotes.push_back(std::make_unique<RawWebSocketClient>(port));
            ASSERT_EQ(remotes.back()->handshake(), 101);
            std::string hello = JSON::write(
                Json{{"type", "register"}, {"role", "remote"}, {"token", token}, {"cid", "r" + std::to_string(r)}}, {});
            remotes.back()->send(WebSocketOpcode::text, hello);
            ASSERT_TRUE(nextOfType(*remotes.back(), "sessionWelcome"));
        }
        // Past the client lists the registrations sent.
        while (display->client.readFrame(300ms)) {
        }
        while (fast && fast->client.readFrame(300ms)) {
        }
        // Writing 5 resets the kernel's record of the peak resident size to the current size.
        // Otherwise the peak of an earlier test in the same process could be the one measured.
        std::ofstream("/proc/self/clear_refs") << "5"; // the peak below is this test's
        auto residentBefore = residentKiB();

        // The display reads slowly from the start and until it has every message the remotes sent.
        std::atomic<int> total{std::numeric_limits<int>::max()};
        // The next number expected from each remote. Order is kept per remote; messages of
        // different remotes may mix freely. These plain variables belong to the reader thread
        // until it is joined, after which the test reads them.
        std::vector<int> next(remoteCount, 0);
        int received = 0;
        bool inOrder = true;
        bool closed = false;
        std::thread reader([&] {
            while (received < total.load()) {
                auto frame = display->client.readFrame(10s);
                if (!frame || frame->opcode != 1) {
                    closed = !frame || frame->opcode == 8;
                    return;
                }
                auto message = JSON::parseObject(frame->payload);
                if (!message || message->value("type", "") != "param") {
                    continue;
                }
                int r = (*message)["data"]["r"].get<int>();
                int seq = (*message)["data"]["seq"].get<int>();
                inOrder = inOrder && seq == next[r];
                next[r] = seq + 1;
                // A pause of 1 ms after every 100 messages makes this display slow, at most about
                // 100,000 messages a second, while it never stops reading.
                if (++received % 100 == 0) {
                    std::this_thread::sleep_for(1ms);
                }
            }
        });
        std::atomic<int> fastReceived{0};
        bool fastClosed = false;
        std::thread fastReader([&] {
            // Without a fast display the loop ends at once, so the thread can be started and
            // joined the same way in both cases.
            while (fast && fastReceived.load() < total.load()) {
                auto frame = fast->client.readFrame(10s);
                if (!frame || frame->opcode != 1) {
                    fastClosed = true;
                    return;
                }
                auto message = JSON::parseObject(frame->payload);
                if (message && message->value("type", "") == "param") {
                    ++fastReceived;
                }
            }
        });
        // Every remote sends numbered messages flat out for two seconds, at most 6,000 each (50 MB
        // in all, more than the display's unsent bound).
        const auto sendFor = std::chrono::steady_clock::now() + 2s;
        std::vector<int> sent(remoteCount, 0);
        std::vector<std::thread> senders;
        for (int r = 0; r < remoteCount; ++r) {
            // A small send buffer makes the back pressure reach the sender early. With a large
            // one, much of the traffic would sit in the kernel and the remotes would seem to send
            // freely while being held back.
            int small = 64 * 1024;
            ::setsockopt(remotes[r]->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            senders.emplace_back([&, r] {
                std::string pad(100, 'p');
                for (int seq = 0; seq < 6000 && std::chrono::steady_clock::now() < sendFor; ++seq) {
                    std::string text = R"({"type":"param","data":{"r":)" + std::to_string(r) + R"(,"seq":)" +
                                       std::to_string(seq) + R"(,"pad":")" + pad + R"("}})";
                    auto frame = test::masked(WebSocketOpcode::text, text);
                    // Allows 30 s beyond the sending time, because a frame already begun may have
                    // to wait until the display has caught up.
                    if (!writeFrame(remotes[r]->fd(), frame, sendFor + 30s)) {
                        return;
                    }
                    // Updated only after the whole frame has been written, so an unfinished frame
                    // is not part of the total the readers wait for. Each thread writes its own
                    // element, so no lock is needed.
                    sent[r] = seq + 1;
                }
            });
        }
        for (auto& t : senders) {
            t.join();
        }
        int sum = 0;
        for (int n : sent) {
            sum += n;
        }
        total = sum;
        reader.join();
        fastReader.join();
        EXPECT_FALSE(closed);
        EXPECT_TRUE(inOrder);
        EXPECT_EQ(received, total.load());
        // More messages than remotes, so at least one remote sent several and the order check had
        // something to compare.
        EXPECT_GT(total.load(), remoteCount);
        EXPECT_EQ(relay.server->counts().displays, withFastDisplay ? 2 : 1);
        if (fast) {
            EXPECT_FALSE(fastClosed);
            EXPECT_EQ(fastReceived.load(), total.load());
        }
        EXPECT_TRUE(log.contains("is behind")) << "the display never fell behind: the test proved nothing";
        EXPECT_TRUE(waitUntil([&] { return log.contains("relay: displays caught up"); }));
        // Held back by the remotes' sockets, not by the relay's memory.
        EXPECT_LT(peakMemoryKiB() - residentBefore, 64 * 1024);
    }
}

// UDP senders cannot be held back as the remotes are, so OSC messages are dropped while the
// display is behind. The drops must be counted and reported, and the display must stay connected.
TEST(RelayServer, OSCFloodIsDroppedAndCountedWhileTheDisplayIsBehind)
{
    test::TestLog log;
    Ports ports;
    ports.osc = test::freePort(SOCK_DGRAM);
    RelayServer::Limits limits;
    limits.displayHighWater = 256 * 1024;
    limits.displayLowWater = 64 * 1024;
    Relay relay(ports, "local", limits);
    relay.start();
    ASSERT_TRUE(waitUntil([&] { return relay.server->oscState().rfind("listening", 0) == 0; }));
    auto display = registeredDisplay(ports.relay);

    // One datagram of 8,100 empty messages: about 400 KB of JSON for the display.
    std::vector<std::uint8_t> bundle;
    // Appends an OSC string: the text, then one to four zero bytes up to a multiple of four, so a
    // terminator is always present. "#bundle" has 7 characters, and (7 + 4) & ~3 gives 8.
    auto put = [&](std::string_view text) {
        bundle.insert(bundle.end(), text.begin(), text.end());
        bundle.resize((bundle.size() + 4) & ~std::size_t(3), 0);
    };
    // Writes the size with the highest byte first, as OSC requires: 4 becomes 0, 0, 0, 4.
    auto putSize = [&](std::uint32_t n) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            bundle.push_back(static_cast<std::uint8_t>(n >> shift));
        }
    };
    put("#bundle");
    // The bundle's eight-byte time tag. The value 1 is the OSC form of "immediately".
    bundle.insert(bundle.end(), {0, 0, 0, 0, 0, 0, 0, 1});
    const std::vector<std::uint8_t> empty = {'/', 0, 0, 0}; // an address, no type tags
    for (int i = 0; i < 8100; ++i) {
        putSize(static_cast<std::uint32_t>(empty.size()));
        bundle.insert(bundle.end(), empty.begin(), empty.end());
    }
    // 8 bytes of header text, 8 of time tag and 8,100 elements of 8 bytes make 64,816, which fits
    // under 65,507, the largest UDP payload over IPv4. A bigger bundle could not be sent at all.
    ASSERT_LT(bundle.size(), 65507u);

    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(ports.osc);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // 470 a second for three seconds, while the display reads nothing.
    for (int i = 0; i < 1410; ++i) {
        ::sendto(fd, bundle.data(), bundle.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        std::this_thread::sleep_for(2ms);
    }
    ::close(fd);
    EXPECT_TRUE(waitUntil([&] { return relay.server->oscDropped() > 0; }));
    // The display reads everything queued for it and is still there; the drops are counted.
    bool closed = false;
    // Reads until two seconds pass without a frame. This draining is also what lets the display
    // catch up, which the log check further down depends on.
    while (auto frame = display->client.readFrame(2s)) {
        if (frame->opcode != 1) {
            closed = true;
            break;
        }
    }
    EXPECT_FALSE(closed);
    EXPECT_EQ(relay.server->counts().displays, 1);
    std::int64_t dropped = relay.server->oscDropped();
    EXPECT_GT(dropped, 0);
    // The count reaches the displays in the relay information.
    Peer late(ports.relay);
    ASSERT_EQ(late.client.handshake(), 101);
    late.client.send(WebSocketOpcode::text, registerMessage("display"));
    auto info = nextOfType(late.client, "relayInfo");
    ASSERT_TRUE(info);
    // The new display may be told a higher number than the one noted earlier, but not a lower one,
    // since the count only goes up.
    EXPECT_GE((*info)["data"]["osc"]["dropped"].get<std::int64_t>(), dropped);
    // One flood, one episode: a line when it began and one when the display had caught up.
    ASSERT_TRUE(waitUntil([&] { return log.contains("relay: displays caught up"); }));
    // Counts how often a text occurs, on a fresh copy of the log at each call. The wait above
    // makes sure that the episode has ended before its lines are counted.
    auto lines = [&](const std::string& text) {
        auto all = log.text();
        int n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(lines("is behind"), 1);
    EXPECT_EQ(lines("relay: displays caught up"), 1);
}

// A remote may send a version text of 4 MiB when registering. The client list goes to the display
// again at each join and leave, so repeating that text there would multiply it; the lists must
// stay small.
TEST(RelayServer, LongRemoteVersionIsNotRepeatedToTheDisplay)
{
    test::TestLog log;
    Relay relay({});
    relay.start();
    auto port = relay.config.relayPort;
    auto display = registeredDisplay(port);
    Peer big(port);
    ASSERT_EQ(big.client.handshake(), 101);
    big.client.send(WebSocketOpcode::text, JSON::write(Json{{"type", "register"},
                                                            {"role", "remote"},
                                                            {"cid", "big"},
                                                            {"marketingVersion", std::string(4 * 1024 * 1024, '9')}},
                                                       {}));
    ASSERT_TRUE(nextOfType(big.client, "sessionWelcome"));
    std::size_t largest = 0;
    auto list = nextOfType(display->client, "clientList");
    ASSERT_TRUE(list);
    largest = std::max(largest, list->dump().size());
    for (int i = 0; i < 10; ++i) {
        Peer brief(port);
        ASSERT_EQ(brief.client.handshake(), 101);
        brief.client.send(WebSocketOpcode::text, registerMessage("remote"));
        ASSERT_TRUE(nextOfType(brief.client, "sessionWelcome"));
        brief.client.send(WebSocketOpcode::close, WebSocketFrame::closePayload(1000, ""));
        EXPECT_TRUE(brief.client.waitForEnd());
        // Each short visit causes two client lists, one for the join and one for the leave.
        // Reading both keeps the display in step, so that the next round measures its own lists.
        for (int n = 0; n < 2; ++n) {
            auto next = nextOfType(display->client, "clientList");
            ASSERT_TRUE(next) << "join/leave " << i;
            largest = std::max(largest, next->dump().size());
        }
    }
    EXPECT_LT(largest, 4096u);
    EXPECT_EQ(relay.server->counts().displays, 1);
    // Connection 1 is the display, the first to connect. It must not have been closed, for falling
    // behind or for any other reason.
    EXPECT_FALSE(log.contains("relay close 1:"));
}

// A display that reads nothing at all does not hold the show back for ever.
TEST(RelayServer, ADisplayThatStopsReadingNoLongerHoldsTheRemotesBack)
{
    test::TestLog log;
    RelayServer::Limits limits;
    limits.displayHighWater = 64 * 1024;
    limits.displayLowWater = 16 * 1024;
    // Both times are cut to one second, so that the stuck display is given up soon and the pause
    // stays well within the 10 s the engine waits for a frame.
    limits.readingWindow = 1s;
    limits.stalledDisplay = 1s;
    Relay relay({}, std::nullopt, limits);
    relay.start();
    auto port = relay.config.relayPort;
    auto engine = registeredDisplay(port);
    auto stuck = registeredDisplay(port);
    Peer remote(port);
    ASSERT_EQ(remote.client.handshake(), 101);
    remote.client.send(WebSocketOpcode::text, registerMessage("remote", relay.vault->token()));
    ASSERT_TRUE(nextOfType(remote.client, "sessionWelcome"));
    ASSERT_TRUE(nextOfType(engine->client, "clientList"));

    // Far more than the 64 KiB mark, so the stuck display is sure to fall behind and hold the
    // remote back at first. If that hold were never lifted, `writeFrame` would give up after 30 s
    // and the engine would miss messages.
    const int count = 40000; // about 6 MB
    std::thread sender([&] {
        auto giveUp = std::chrono::steady_clock::now() + 30s;
        for (int seq = 0; seq < count; ++seq) {
            std::string text = R"({"type":"param","data":{"seq":)" + std::to_string(seq) + R"(,"pad":")" +
                               std::string(100, 'p') + R"("}})";
            auto frame = test::masked(WebSocketOpcode::text, text);
            if (!writeFrame(remote.client.fd(), frame, giveUp)) {
                return;
            }
        }
    });
    int next = 0;
    bool inOrder = true;
    while (next < count) {
        auto frame = engine->client.readFrame(10s);
        if (!frame || frame->opcode != 1) {
            break;
        }
        auto message = JSON::parseObject(frame->payload);
        if (message && message->value("type", "") == "param") {
            inOrder = inOrder && (*message)["data"]["seq"].get<int>() == next;
            ++next;
        }
    }
    sender.join();
    EXPECT_EQ(next, count);
    EXPECT_TRUE(inOrder);
    EXPECT_TRUE(log.contains("has read nothing for 1000 ms"));
    // Both displays are still counted: the stuck one no longer holds the others up, but it is not
    // disconnected.
    EXPECT_EQ(relay.server->counts().displays, 2);
}

// A remote made of one of the program's own clients, on a queue of its own: the plain WebSocket
// client (the relay probe's) or the encrypted one (the companion's). It registers once connected.
class OwnClientRemote {
public:
    enum class Kind { plain, encrypted };

    // The client objects are used on `queue_`, and the two atomic flags carry the results to the
    // test's thread. `encrypted_` is assigned before it is started, because `onEvent` uses it to
    // register as soon as the connection is ready.
    OwnClientRemote(Kind kind, std::uint16_t port, const std::string& token) : hello_(registerMessage("remote", token))
    {
        if (kind == Kind::encrypted) {
            encrypted_ = EncryptedRelayClient::make("127.0.0.1", port, token, queue_.context().get_executor(),
                                                    maxMessage, [this](auto event) { onEvent(event); });
            encrypted_->start();
        } else {
            queue_.async([this, port] { startPlain(port); });
        }
    }

    ~OwnClientRemote()
    {
        // The callbacks hold `this`, so the clients are cancelled and then released on their own
        // queue before the members are destroyed. The second `sync` waits behind whatever the
        // cancelling has queued.
        queue_.sync([this] {
            if (plain_) {
                plain_->cancel();
            }
            if (encrypted_) {
                encrypted_->cancel();
            }
        });
        // The encrypted client closes its socket in work of its own, on the queue by now.
        queue_.sync([this] {
            plain_.reset();
            encrypted_.reset();
        });
    }

    void sendBinary(std::string bytes)
    {
        // The queue is serial, so this runs after the work queued by the constructor. The lambda
        // is mutable because the bytes are moved out of it again. Wait for `welcomed()` first:
        // before that, the client may not be connected yet.
        queue_.async([this, bytes = std::move(bytes)]() mutable {
            if (encrypted_) {
                encrypted_->sendBinary(std::move(bytes));
            } else if (plain_) {
                plain_->send(WebSocketOpcode::binary, bytes);
            }
        });
    }

    bool welcomed()
    {
        return waitUntil([this] { return welcomed_.load(); }, 15s);
    }
    bool ended() const { return ended_; }

private:
    static constexpr std::size_t maxMessage = 16 * 1024 * 1024;

    void onEvent(const EncryptedRelayClient::Event& event)
    {
        using EventKind = EncryptedRelayClient::Event::Kind;
        if (event.kind == EventKind::ready) {
            encrypted_->sendText(hello_);
        } else if (event.kind == EventKind::text) {
            // Anything other than ready, text or binary counts as the end of the connection, so a
            // failure of any sort shows up in `ended()`.
            heard(event.bytes);
        } else if (event.kind != EventKind::binary) {
            ended_ = true;
        }
    }

    void startPlain(std::uint16_t port)
    {
        asio::ip::tcp::socket socket(queue_.context());
        asio::error_code ec;
        socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        plain_ = std::make_shared<WebSocketClient>(
            makeTcpByteStream(std::move(socket)),
            WebSocketClient::Options{maxMessage, "127.0.0.1:" + std::to_string(port), "/"});
        WebSocketClient::Handlers handlers;
        // Set before `start`, and `plain_` is already assigned by then, so the registration can be
        // sent the moment the handshake is done.
        handlers.opened = [this] { plain_->send(WebSocketOpcode::text, hello_); };
        handlers.message = [this](WebSocketOpcode opcode, std::string&& bytes) {
            if (opcode == WebSocketOpcode::text) {
                heard(bytes);
            }
        };
        handlers.peerClosed = [this](std::uint16_t, std::string&&) { ended_ = true; };
        handlers.failed = [this](WebSocketClient::Stage, const asio::error_code&, const std::string&) {
            ended_ = true;
        };
        plain_->start(std::move(handlers));
    }

    void heard(const std::string& text)
    {
        auto json = JSON::parseObject(text);
        // Once set, the flag stays set; later messages cannot clear it.
        welcomed_ = welcomed_ || (json && json->value("type", "") == "sessionWelcome");
    }

    const std::string hello_;
    SerialQueue queue_{"tazu.test.remote"};
    std::shared_ptr<WebSocketClient> plain_;
    std::unique_ptr<EncryptedRelayClient> encrypted_;
    std::atomic<bool> welcomed_{false};
    std::atomic<bool> ended_{false};
};

// A phone on a slow uplink sends a message that takes twice the relay's bound for a begun frame
// (here 2 s) to pass: in frames of 128 KiB, each a quarter of a second, the display gets it whole;
// as one frame it would be cut off half-way, and the phone with it.
TEST(RelayServer, ALargeMessageOverASlowUplinkReachesTheDisplayWhole)
{
    constexpr std::size_t bytesPerSecond = 512 * 1024;
    // 2 MiB at 512 KiB a second takes four seconds, against a frame bound of two. The five extra
    // bytes keep the length from being a multiple of 128 KiB, so the message ends with a short
    // frame.
    std::string message(2 * 1024 * 1024 + 5, '\0');
    // A fixed seed gives the same bytes in each run, and varied contents reveal pieces that were
    // lost, repeated or put in the wrong order, which a message of equal bytes would hide.
    test::seededRandom(7)(std::span(reinterpret_cast<std::uint8_t*>(message.data()), message.size()));

    for (auto kind : {OwnClientRemote::Kind::plain, OwnClientRemote::Kind::encrypted}) {
        const bool encrypted = kind == OwnClientRemote::Kind::encrypted;
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        test::TestLog log;
        RelayServer::Limits limits;
        limits.frameDeadline = 2s;
        Ports ports;
        ports.tls = test::freePort();
        Relay relay(ports, std::nullopt, limits);
        relay.start();
        ASSERT_TRUE(waitUntil([&] { return relay.server->tlsState().rfind("listening", 0) == 0; }, 15s))
            << relay.server->tlsState();
        auto display = registeredDisplay(ports.relay);

        test::SlowUplink uplink(encrypted ? ports.tls : ports.relay, bytesPerSecond);
        ASSERT_NE(uplink.port(), 0);
        OwnClientRemote remote(kind, uplink.port(), relay.vault->token());
        ASSERT_TRUE(remote.welcomed());
        // Takes the client list caused by the remote's arrival off the stream. A client list seen
        // after this point therefore means that the remote has gone.
        ASSERT_TRUE(nextOfType(display->client, "clientList"));

        remote.sendBinary(message);
        // The message, or the client list without the remote when the relay cut it off.
        auto heard = display->client.readFrame(30s);
        while (heard && heard->opcode == 1 && heard->payload.find(R"("type":"clientList")") == std::string::npos) {
            heard = display->client.readFrame(30s);
        }
        ASSERT_TRUE(heard);
        EXPECT_EQ(heard->opcode, 2) << log.text();
        EXPECT_EQ(heard->payload.size(), message.size());
        // Compared as a boolean so that a mismatch does not print two messages of 2 MiB each.
        EXPECT_TRUE(heard->payload == message);
        EXPECT_FALSE(remote.ended());
        EXPECT_EQ(relay.server->counts().remotes, 1);
        EXPECT_FALSE(log.contains("frame not complete"));
    }
}

} // namespace
