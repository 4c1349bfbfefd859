// The relay server on loopback with raw WebSocket, TLS and UDP peers.
#include <gtest/gtest.h>

#include <string>

#include "app/RelayServer.hpp"
#include "platform/tls/EncryptedRelayContexts.hpp"
#include "support/LoopbackSockets.hpp"
#include "support/RawWebSocketClient.hpp"
#include "support/RelayTestSupport.hpp"
#include "tazu/kit/pairing/InMemorySecretBackend.hpp"
#include "tazu/kit/text/JSON.hpp"
#include "tazu/kit/osc/OSC.hpp"
#include "tazu/kit/text/UTF8.hpp"

using namespace tazu;
using namespace std::chrono_literals;
using test::RawWebSocketClient;
using test::waitUntil;

namespace {

// The defaults are evaluated for each object, so each Ports gets its own free relay port. TLS and
// OSC stay off at 0 until a test assigns a port.
struct Ports {
    std::uint16_t http = 5300;
    std::uint16_t relay = test::freePort();
    std::uint16_t tls = 0;
    std::uint16_t osc = 0;
};

class Relay {
public:
    // Builds the server without opening a port, so a test can occupy one first or call listen() by
    // itself. The OSC mode and allowlist stay unset unless given.
    explicit Relay(Ports ports, std::optional<std::string> oscMode = std::nullopt,
                   std::optional<std::string> oscAllow = std::nullopt)
    {
        test::withoutSystemBus();
        backend = std::make_shared<InMemorySecretBackend>();
        vault = std::make_shared<PairingTokenVault>(backend);
        config.httpPort = ports.http;
        config.relayPort = ports.relay;
        config.relayTLSPort = ports.tls;
        config.oscPort = ports.osc;
        config.oscMode = std::move(oscMode);
        config.oscAllow = std::move(oscAllow);
        server = RelayServer::create(config, vault, Json::object());
    }
    // Stops the server even when a fatal check leaves the test early.
    ~Relay() { server->stop(); }

    void start()
    {
        server->listen(0);
        server->startOSC();
        server->startEncrypted(0);
        // Waits for the plain listener alone. A test that uses TLS or OSC has to wait for that
        // state itself.
        waitUntil([&] { return server->wsState() != "starting"; });
    }

    // Secrets live in memory, so each Relay has its own pairing and nothing outlasts it.
    std::shared_ptr<InMemorySecretBackend> backend;
    std::shared_ptr<PairingTokenVault> vault;
    AppConfig config;
    std::shared_ptr<RelayServer> server;
};

// The token may stay empty for a display on loopback, which registers without one; remotes and
// crowd phones need theirs.
std::string registerMessage(const std::string& role, const std::string& token = "")
{
    return JSON::write(Json{{"type", "register"}, {"role", role}, {"token", token}, {"name", role + " test"}}, {});
}

// Reads text frames until one of the given type arrives.
std::optional<Json> nextOfType(RawWebSocketClient& client, const std::string& type)
{
    // Frames of other types are read and thrown away, so a test has to ask for messages in the
    // order they arrive. Gives up after 20 frames, after three seconds without one, or at the
    // first frame that is not text, such as a close.
    for (int i = 0; i < 20; ++i) {
        auto frame = client.readFrame(3s);
        if (!frame || frame->opcode != 1) {
            return std::nullopt;
        }
        auto json = JSON::parse(frame->payload);
        // The object check comes first, because a member lookup with a default works on objects
        // only.
        if (json && json->is_object() && json->value("type", "") == type) {
            return json;
        }
    }
    return std::nullopt;
}

struct Peer {
    // A null context makes a plain connection; otherwise the TLS handshake runs with the given
    // key.
    explicit Peer(std::uint16_t port, SSL_CTX* tls = nullptr) : client(port, "127.0.0.1", tls) {}
    RawWebSocketClient client;
};

// A display on the loopback address, registered and past its first client list.
std::unique_ptr<Peer> registeredDisplay(std::uint16_t port)
{
    auto display = std::make_unique<Peer>(port);
    // EXPECT and not ASSERT, since a fatal check can only be used in a function that returns void.
    EXPECT_EQ(display->client.handshake(), 101);
    display->client.send(WebSocketOpcode::text, registerMessage("display"));
    // Reading up to the client list shows that the registration is complete and clears the opening
    // messages out of the way.
    EXPECT_TRUE(nextOfType(display->client, "clientList"));
    return display;
}

TEST(RelayServer, StateTextsAndAdvertisedRecord)
{
    // Declared outside both blocks, so that it gathers the lines of the two relays for the counts
    // at the end.
    test::TestLog log;
    {
        Relay relay({});
        relay.start();
        EXPECT_EQ(relay.server->wsState(), "listening on ws://0.0.0.0:" + std::to_string(relay.config.relayPort));
        EXPECT_EQ(relay.server->tlsState(), "off (relayTLSPort 0)");
        EXPECT_EQ(relay.server->oscState(), "off (oscPort 0)");
        auto txt = relay.server->txtRecord();
        // A map for lookups by key. The absent key is tested with count() first, because the
        // brackets would insert it.
        std::map<std::string, std::string> keys(txt.begin(), txt.end());
        // The two switched-off listeners are advertised differently: the TLS key is left out,
        // while OSC is present with the value 0.
        EXPECT_EQ(keys.count("rtls"), 0u);
        EXPECT_EQ(keys["osc"], "0");
        EXPECT_EQ(keys["relay"], std::to_string(relay.config.relayPort));
        EXPECT_EQ(keys["http"], "5300");
        EXPECT_EQ(keys["v"], "1");
        EXPECT_EQ(keys["mid"], relay.server->pairingMacId());
        // rfind with position 0 tests for a prefix; the rest of the name depends on the machine.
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
        // TCP and UDP have separate port spaces, so the free port must be looked for with the same
        // socket type that will use it.
        ports.osc = test::freePort(SOCK_DGRAM);
        Relay relay(ports, "local");
        relay.start();
        // The helper waits for the plain listener only, so the other two are awaited here; the
        // comparisons below report a state that never changed.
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
    ASSERT_NE(first, std::string::npos);
    // One line per relay started above.
    auto second = text.find("bonjour: ", first + 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(text.find("bonjour: ", second + 1), std::string::npos);
}

TEST(RelayServer, BusyPortIsRetriedNineTimesThenFails)
{
    test::TestLog log;
    Ports ports;
    // Another program holds the port for good.
    asio::io_context io;
    // Bound to all addresses and listening before the relay tries, so the relay's own bind cannot
    // succeed.
    asio::ip::tcp::acceptor holder(io, {asio::ip::address_v4::any(), ports.relay});
    Relay relay(ports);
    // The call returns without an error, as the retries run in the background and the failure is
    // reported through the state text.
    EXPECT_NO_THROW(relay.server->listen(0));
    auto failed = "FAILED on port " + std::to_string(ports.relay) + ": ";
    // The text after the port is the system's reason and is left open. Ten seconds leave room for
    // the waits between the attempts.
    EXPECT_TRUE(waitUntil([&] { return relay.server->wsState().rfind(failed, 0) == 0; }, 10s));
    auto text = log.text();
    for (int n = 1; n <= 9; ++n) {
        EXPECT_NE(
            text.find("relay: port " + std::to_string(ports.relay) + " in use, retry " + std::to_string(n) + "/10"),
            std::string::npos)
            << n;
    }
    // The tenth attempt is the last, so it ends in the failure line instead of announcing another
    // retry.
    EXPECT_EQ(text.find("retry 10/10"), std::string::npos);
    EXPECT_NE(text.find("relay: " + failed), std::string::npos);
}

TEST(RelayServer, DisplayAndRemoteExchangeMessages)
{
    test::TestLog log;
    Relay relay({});
    relay.start();
    auto port = relay.config.relayPort;
    std::string token = relay.server->pairingToken();

    Peer display(port);
    ASSERT_EQ(display.client.handshake(), 101);
    display.client.send(WebSocketOpcode::text, registerMessage("display"));
    // relayInfo has to be read before clientList: the reader discards what it skips, so asking in
    // the other order would lose the first message.
    ASSERT_TRUE(nextOfType(display.client, "relayInfo"));
    ASSERT_TRUE(nextOfType(display.client, "clientList"));

    Peer remote(port);
    ASSERT_EQ(remote.client.handshake(), 101);
    remote.client.send(WebSocketOpcode::text, registerMessage("remote", token));
    ASSERT_TRUE(nextOfType(remote.client, "sessionWelcome"));
    // The display gets a fresh list when the remote joins. Reading it here keeps it from being
    // mistaken for a later message.
    ASSERT_TRUE(nextOfType(display.client, "clientList"));
    auto counts = relay.server->counts();
    EXPECT_EQ(counts.displays, 1);
    EXPECT_EQ(counts.remotes, 1);
    EXPECT_EQ(counts.crowd, 0);

    // Control from the remote reaches the display with the session's fields; bad bytes become U+FFFD.
    remote.client.send(WebSocketOpcode::text, std::string(R"({"type":"param","data":{"name":"a)") + "\xFF" + R"("}})");
    // The byte FF can never occur in UTF-8. The message still gets through, with just that byte
    // replaced.
    auto param = nextOfType(display.client, "param");
    ASSERT_TRUE(param);
    EXPECT_TRUE(param->contains("cid"));
    EXPECT_TRUE(param->contains("tier"));
    EXPECT_EQ((*param)["data"]["name"], "a\xEF\xBF\xBD");

    // The display's state reaches the remote unchanged.
    std::string state = R"({"type":"state","data":{"mode":"Tunnel"}})";
    display.client.send(WebSocketOpcode::text, state);
    // Reads the very next frame instead of searching by type, so an extra message in between would
    // fail the comparison.
    auto frame = remote.client.readFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, state);

    // Binary media from the remote goes to the display as is.
    std::string media(64 * 1024, '\x7F');
    // 65,536 bytes is one more than the 16-bit length field of a frame can express, so this also
    // exercises the 64-bit form.
    remote.client.send(WebSocketOpcode::binary, media);
    auto binary = display.client.readFrame();
    ASSERT_TRUE(binary);
    EXPECT_EQ(binary->opcode, 2);
    EXPECT_EQ(binary->payload, media);

    // The remote leaves with a close frame: answered, dropped once, the display told once.
    remote.client.send(WebSocketOpcode::close, WebSocketFrame::closePayload(1000, ""));
    auto answer = remote.client.readFrame();
    ASSERT_TRUE(answer);
    // Opcode 8 is a close frame: the server answers the peer's close before the connection ends.
    EXPECT_EQ(answer->opcode, 8);
    EXPECT_TRUE(remote.client.waitForEnd());
    ASSERT_TRUE(nextOfType(display.client, "clientList"));
    // Silence for 300 ms shows that no second client list follows the one just read.
    EXPECT_FALSE(display.client.readFrame(300ms));
    EXPECT_TRUE(waitUntil([&] { return relay.server->counts().remotes == 0; }));
}

TEST(RelayServer, RefusedRegistrationIsClosedWith4000AndTheReasonWord)
{
    test::TestLog log;
    Relay relay({});
    relay.start();
    Peer remote(relay.config.relayPort);
    ASSERT_EQ(remote.client.handshake(), 101);
    remote.client.send(WebSocketOpcode::text, registerMessage("remote", "wrong-token"));
    // Taken before the close frame is read, so the wait measured below includes the whole delay
    // between the frame and the end of the connection.
    auto start = std::chrono::steady_clock::now();
    auto frame = remote.client.readFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, 8);
    EXPECT_EQ(frame->closeCode(), 4000);
    EXPECT_EQ(frame->closeReason(), "bad-token");
    // Cancelled a quarter of a second after the frame, even though this peer never answers it.
    EXPECT_TRUE(remote.client.waitForEnd());
    // The bound is 200 ms for a delay of 250 ms, which leaves some room for the moment at which
    // the clock was started.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_TRUE(log.contains("relay close 1: bad-token"));
    // Texts that arrive after the close are not heard.
    EXPECT_EQ(relay.server->counts().remotes, 0);
}

TEST(RelayServer, CloseReasonsKeepTheirFirst120Characters)
{
    std::string reason;
    // Gives 200 characters that alternate between one byte ("k") and two bytes, so character
    // counts and byte counts differ.
    for (int i = 0; i < 200; ++i) {
        reason += i % 2 ? "\xC3\xA9" : "k";
    }
    auto cut = UTF8::firstCharacters(reason, 120);
    // The first 120 characters are 60 of each kind: 60 x 1 + 60 x 2 = 180 bytes.
    EXPECT_EQ(cut, reason.substr(0, 60 * 1 + 60 * 2));
    // On the wire a close frame holds at most 123 bytes of reason, cut on a character boundary.
    auto payload = WebSocketFrame::closePayload(4000, cut);
    // A control frame carries at most 125 bytes, of which two are the close code. The 180 bytes
    // therefore have to be cut again for the wire.
    EXPECT_LE(payload.size(), 125u);
    // Skips the two code bytes; a cut inside a two-byte character would leave invalid UTF-8.
    EXPECT_TRUE(UTF8::isValid(payload.substr(2)));
}

TEST(RelayServer, ForeignOriginHandshakeIsRefusedAndLogged)
{
    test::TestLog log;
    Relay relay({});
    relay.start();
    struct Row {
        std::string headers;
        std::string line;
    };
    // The first row checks the entire log line, the second just the part that changes with the
    // origin.
    std::vector<Row> rows = {
        {"Origin: http://evil.example:5300\r\n",
         "relay: rejected handshake (origin-not-allowed) host=127.0.0.1 origin=http://evil.example:5300"},
        {"Origin: http://8.8.8.8:5300\r\n", "origin=http://8.8.8.8:5300"},
    };
    for (const auto& row : rows) {
        Peer peer(relay.config.relayPort);
        // The refusal is an ordinary HTTP status sent instead of the 101, so no WebSocket frame is
        // exchanged before the connection ends.
        EXPECT_EQ(peer.client.handshake(row.headers), 403);
        EXPECT_TRUE(peer.client.waitForEnd());
        EXPECT_TRUE(log.contains(row.line)) << row.line;
    }
    // Without a Host header the policy judges the Origin alone; the log writes "-" for the host.
    Peer noHost(relay.config.relayPort);
    std::string request = RawWebSocketClient::upgradeRequest("Origin: http://evil.example:5300\r\n");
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
    // A datagram sent before the socket is bound is simply lost, so the test has to wait for the
    // listener first.
    ASSERT_TRUE(waitUntil([&] { return relay.server->oscState().rfind("listening", 0) == 0; }));
    // The display must be registered before the first datagram, as it is the one to receive the
    // result.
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
    // 128 has an exact float value, so the number that arrives as JSON can be compared without a
    // tolerance.
    auto packet = OSC::encode(OSCMessage{"/tazu/bpm", {OSCArg{128.0f}}});
    sendDatagram(std::string(packet.begin(), packet.end()));
    auto osc = nextOfType(display.client, "osc");
    ASSERT_TRUE(osc);
    EXPECT_EQ((*osc)["data"]["address"], "/tazu/bpm");
    EXPECT_EQ((*osc)["data"]["args"][0], 128);
    ::close(fd);
}

// from is the sender's address, which lets a test choose between IPv4 and IPv6 loopback. The
// encoded packet is viewed as characters without a copy; it stays alive until the call returns.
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
    // The shown address is the one expected in the state text: loopback in local mode, the
    // wildcard in the other two. Each mode gets its own relay, ports and log.
    for (const Case c : {Case{"local", "127.0.0.1"}, Case{"lan", "0.0.0.0"}, Case{"allowlist", "0.0.0.0"}}) {
        test::TestLog log;
        Ports ports;
        ports.osc = test::freePort(SOCK_DGRAM);
        // An allowlist of one documentation range: loopback senders are always heard.
        Relay relay(ports, c.mode, std::string(c.mode) == "allowlist" ? "192.0.2.0/24" : "");
        relay.start();
        ASSERT_TRUE(waitUntil([&] { return relay.server->oscState() != "starting"; })) << c.mode;
        EXPECT_EQ(relay.server->oscState(), "listening on udp://" + std::string(c.shownAddress) + ":" +
                                                std::to_string(ports.osc) + " (" + c.mode + ")");
        auto display = registeredDisplay(ports.relay);
        float bpm = 100;
        for (const std::string from : {"127.0.0.1", "::1"}) {
            // The value differs for each sender, 101 over IPv4 and 102 over IPv6, so a repeated
            // first message cannot pass for the second.
            bpm += 1;
            sendOSC(from, ports.osc, OSCMessage{"/tazu/bpm", {OSCArg{bpm}}});
            auto osc = nextOfType(display->client, "osc");
            ASSERT_TRUE(osc) << c.mode << " from " << from;
            EXPECT_EQ((*osc)["data"]["args"][0], bpm) << c.mode << " from " << from;
        }
        // Both senders were heard, and neither may have been counted as dropped on the way.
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
    // Bound to the IPv6 loopback address alone, so the same port number stays free on 127.0.0.1.
    asio::ip::udp::socket holder(io, {asio::ip::address_v6::loopback(), ports.osc});
    Relay relay(ports, "local");
    relay.start();
    ASSERT_TRUE(waitUntil([&] { return relay.server->oscState() != "starting"; }));
    // The state text is the same as when both addresses work; the lost one shows up in the log
    // only.
    EXPECT_EQ(relay.server->oscState(), "listening on udp://127.0.0.1:" + std::to_string(ports.osc) + " (local)");
    EXPECT_TRUE(log.contains("osc: not listening on [::1]:" + std::to_string(ports.osc) + ": Address already in use"));
    auto display = registeredDisplay(ports.relay);
    // Sends over IPv4 to prove that the remaining listener really receives, beyond what its state
    // text says.
    sendOSC("127.0.0.1", ports.osc, OSCMessage{"/tazu/bpm", {OSCArg{90.0f}}});
    auto osc = nextOfType(display->client, "osc");
    ASSERT_TRUE(osc);
    EXPECT_EQ((*osc)["data"]["args"][0], 90);
}

TEST(RelayServer, ResetPairingClosesPairedPeersAndSwapsTheKey)
{
    test::TestLog log;
    Ports ports;
    ports.tls = test::freePort();
    Relay relay(ports);
    relay.start();
    ASSERT_TRUE(waitUntil([&] { return relay.server->tlsState().rfind("listening", 0) == 0; }));
    std::string oldToken = relay.server->pairingToken();
    // The client context is built from the pairing token, so the token serves twice: as the key of
    // the encrypted connection and again in the register message.
    auto oldContext = EncryptedRelayContexts::client(oldToken);

    auto display = registeredDisplay(ports.relay); // the engine page: loopback, plain listener

    Peer phone(ports.tls, oldContext.get());
    // tlsOk() speaks for the encrypted layer only; the WebSocket upgrade and the registration
    // follow as separate steps.
    ASSERT_TRUE(phone.client.tlsOk());
    ASSERT_EQ(phone.client.handshake(), 101);
    phone.client.send(WebSocketOpcode::text, registerMessage("remote", oldToken));
    ASSERT_TRUE(nextOfType(phone.client, "sessionWelcome"));
    EXPECT_TRUE(log.contains("relay-tls: connection from 127.0.0.1"));

    std::string newToken = relay.server->resetPairing();
    EXPECT_NE(newToken, oldToken);
    EXPECT_EQ(relay.server->pairingToken(), newToken);
    // The close has to be the next frame on the phone, with nothing sent in between.
    auto frame = phone.client.readFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, 8);
    EXPECT_EQ(frame->closeCode(), 4000);
    EXPECT_EQ(frame->closeReason(), "pairing-reset");
    // One connection is the phone. The display registered without a token and is not counted,
    // which the next check confirms from the other side.
    EXPECT_TRUE(log.contains("pairing: token rotated (reset pairing), closing 1 connection(s), persisted=true"));
    EXPECT_EQ(relay.server->counts().displays, 1);

    // The listener stayed; only the new key opens it now.
    Peer stale(ports.tls, oldContext.get());
    // The old key already fails in the TLS handshake, so this peer never gets as far as
    // registering.
    EXPECT_FALSE(stale.client.tlsOk());
    auto newContext = EncryptedRelayContexts::client(newToken);
    Peer fresh(ports.tls, newContext.get());
    ASSERT_TRUE(fresh.client.tlsOk());
    ASSERT_EQ(fresh.client.handshake(), 101);
    // The new key opens the connection, but the old token is still refused at registration: both
    // places have to have switched.
    fresh.client.send(WebSocketOpcode::text, registerMessage("remote", oldToken));
    auto refused = fresh.client.readFrame();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->closeReason(), "bad-token");
}

TEST(RelayServer, CrowdTouchesArrivingTogetherAreFlushedOnce)
{
    test::TestLog log;
    Relay relay({});
    relay.start();
    auto displayPeer = registeredDisplay(relay.config.relayPort);
    auto& display = *displayPeer;
    const std::string crowdToken = "crowd-token-0123456789";
    // Crowd phones need a token that a display has set. The crowdInfo reply shows that the setting
    // is in force before the phone connects.
    display.client.send(
        WebSocketOpcode::text,
        JSON::write(
            Json{{"type", "crowdAdmin"}, {"data", {{"op", "config"}, {"enabled", true}, {"token", crowdToken}}}}, {}));
    ASSERT_TRUE(nextOfType(display.client, "crowdInfo"));

    Peer phone(relay.config.relayPort);
    ASSERT_EQ(phone.client.handshake(), 101);
    phone.client.send(WebSocketOpcode::text, registerMessage("crowd", crowdToken));
    ASSERT_TRUE(nextOfType(phone.client, "crowdPolicy"));
    // The phone's arrival sends the display another crowdInfo. It is read here so that it cannot
    // disturb the silence expected at the end.
    ASSERT_TRUE(nextOfType(display.client, "crowdInfo"));
    EXPECT_EQ(relay.server->counts().crowd, 1);

    auto touch = [](int s, double x) {
        return JSON::write(
            Json{{"type", "touch"}, {"data", {{"s", s}, {"p", Json::array({Json::array({"a", x, 0.5})})}}}}, {});
    };
    // Started before the first touch is sent, so the measured time covers the wait for the flush.
    auto start = std::chrono::steady_clock::now();
    phone.client.send(WebSocketOpcode::text, touch(1, 0.25));
    // The pause sends the two touches as separate messages, yet close enough together to fall into
    // the same batch.
    std::this_thread::sleep_for(5ms);
    phone.client.send(WebSocketOpcode::text, touch(2, 0.75));
    auto batch = nextOfType(display.client, "touch");
    ASSERT_TRUE(batch);
    // A relay that forwarded each touch at once would answer well before 15 ms; the lower bound
    // shows that it waited to gather them.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 15ms);
    EXPECT_EQ((*batch)["data"]["p"].size(), 2u) << batch->dump();
    // One flush carried both.
    EXPECT_FALSE(display.client.readFrame(100ms));
}

} // namespace
