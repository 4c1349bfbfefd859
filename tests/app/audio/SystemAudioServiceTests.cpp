// The system audio service behind the engine router, over real loopback sockets: the reply codes
// and their HTTP statuses, the status keys, the loopback WebSocket's token gate, a probe that
// reads "TZA1" packets with its own reader, and capture from a private PulseAudio daemon.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include "app/audio/SystemAudioService.hpp"
#include "app/http/EngineServerFixture.hpp"
#include "support/PulseDaemon.hpp"
#include "support/RawWebSocketClient.hpp"
#include "support/ToneMeter.hpp"

using namespace tazu;
using namespace tazu::test;

namespace {

// The probe's own reader of the packet format, independent of the kit's.
struct ProbePacket {
    // The two channels are kept apart, as they are in the packet: a block of left samples, then a
    // block of right ones.
    std::uint32_t rate = 0, frames = 0, channels = 0;
    std::uint64_t stamp = 0;
    std::vector<float> left, right;
};

// Reads a 24-byte header (magic at 0, rate at 4, frames at 8, channels at 12, stamp at 16) and
// then the samples. The numbers are copied in the host's byte order. The magic reads "1AZT"
// because the 32-bit value TZA1 is stored with its lowest byte first.
std::optional<ProbePacket> readTZA1(const std::string& bytes)
{
    if (bytes.size() < 24 || bytes.compare(0, 4, "1AZT") != 0) {
        return std::nullopt;
    }
    ProbePacket p;
    std::memcpy(&p.rate, bytes.data() + 4, 4);
    std::memcpy(&p.frames, bytes.data() + 8, 4);
    std::memcpy(&p.channels, bytes.data() + 12, 4);
    std::memcpy(&p.stamp, bytes.data() + 16, 8);
    // The length must fit exactly, at two 4-byte floats a frame: 256 frames make 24 + 2048 = 2072
    // bytes. The 8ull makes the product 64 bits wide, so a huge frame count cannot wrap round to a
    // matching size. This check comes before the resizes and copies that rely on frames.
    if (bytes.size() != 24 + 8ull * p.frames) {
        return std::nullopt;
    }
    p.left.resize(p.frames);
    p.right.resize(p.frames);
    std::memcpy(p.left.data(), bytes.data() + 24, 4ull * p.frames);
    std::memcpy(p.right.data(), bytes.data() + 24 + 4ull * p.frames, 4ull * p.frames);
    return p;
}

// A WebSocket client of the loopback audio socket.
struct Probe {
    // The handshake runs in the constructor, so a test checks status for 101 before it sends
    // anything.
    explicit Probe(std::uint16_t port) : ws(port) { status = ws.handshake(""); }

    // Sends one text message and takes the very next frame as its answer. No frame within two
    // seconds, or a frame that is not text, gives nullopt; a sample packet that arrives first
    // counts as no answer.
    std::optional<Json> auth(const std::string& message)
    {
        ws.send(WebSocketOpcode::text, message);
        auto frame = ws.readFrame(std::chrono::seconds(2));
        if (!frame || frame->opcode != 1) {
            return std::nullopt;
        }
        return JSON::parse(frame->payload);
    }

    // The next binary packet, skipping nothing else.
    std::optional<ProbePacket> packet(std::chrono::milliseconds wait = std::chrono::seconds(5))
    {
        // A frame of another kind is used up and gives nullopt, the same result as a timeout or a
        // malformed packet. Loops that read until nullopt therefore stop at a text or close frame
        // too.
        auto frame = ws.readFrame(wait);
        if (!frame || frame->opcode != 2) {
            return std::nullopt;
        }
        return readTZA1(frame->payload);
    }

    RawWebSocketClient ws;
    int status = 0;
};

class SystemAudioServiceTest : public EngineServerFixture {
protected:
    void SetUp() override
    {
        EngineServerFixture::SetUp();
        // No test ever reaches the machine's own sound server.
        ::setenv("PULSE_SERVER", ("unix:" + (base / "absent").string()).c_str(), 1);
        ::setenv("PULSE_COOKIE", (base / "cookie").c_str(), 1);
    }
    void TearDown() override
    {
        // The order matters: the players are clients of the daemon and stop before it, and the
        // server whose router was given the service goes before the service. The daemon outlasts
        // the service, so a capture still running is torn down against a live sound server.
        players.clear();
        server.reset();
        audio.reset();
        daemon.reset();
        EngineServerFixture::TearDown();
    }

    void startService()
    {
        // The options are handed over here, so a test that changes them must do so before it calls
        // startService.
        audio = SystemAudioService::create(options);
        start([&](EngineRouter& r) { r.systemAudio = audio; });
        // The port stays 0 until the audio socket listens, so this polls for up to about 2.5 s
        // (500 rounds of 5 ms).
        for (int i = 0; i < 500 && audio->wsPort() == 0; ++i) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_NE(audio->wsPort(), 0);
    }

    void startDaemonWithTones()
    {
        daemon = std::make_unique<PulseDaemon>(base / "pulse");
        ASSERT_TRUE(daemon->ready());
        writeTone(base / "low.wav", 440, 30);
        writeTone(base / "high.wav", 1500, 30);
        // Tests rely on this order: players[0] is the 440 Hz tone and players[1] the 1500 Hz one.
        players.push_back(daemon->play(base / "low.wav"));
        players.push_back(daemon->play(base / "high.wav"));
        // A started player has no stream at the daemon yet. This waits for both, for 250 rounds of
        // 20 ms, so that a capture does not begin before there is something to hear.
        for (int i = 0; i < 250 && lines(daemon->pactl("list short sink-inputs")) < 2; ++i) {
            std::this_thread::sleep_for(20ms);
        }
    }

    // The short lists of pactl print one line per object, so the number of line ends is the number
    // of streams; empty output counts as 0.
    static long lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

    // Gives the HTTP status and the parsed body. No reply at all becomes status 0 with null, and a
    // body that is not JSON comes back as a JSON string, so a failed check can still show it. The
    // from argument goes to exchange, for requests from another local address.
    std::pair<int, Json> call(const std::string& request, const char* from = nullptr)
    {
        auto reply = exchange(request, from);
        if (!reply) {
            return {0, nullptr};
        }
        return {reply->status, JSON::parse(reply->body).value_or(Json(reply->body))};
    }

    std::pair<int, Json> startCapture(const std::string& body) { return call(post("/api/audio/native/start", body)); }

    // Asked from the service directly rather than over HTTP, so the gate can be tested without a
    // capture having been started.
    std::string token() { return audio->capabilityDict()["token"].get<std::string>(); }
    std::string tokenMessage() { return Json{{"token", token()}}.dump(); }

    // Left samples of packets read for about a second (after half a second of settling).
    std::vector<float> hear(Probe& probe)
    {
        std::vector<float> left;
        // At 48000 Hz, 72000 samples are 1.5 s, and the packet bound ends the loop even if packets
        // carry no frames.
        for (int i = 0; i < 2000 && left.size() < 72000; ++i) {
            auto p = probe.packet();
            if (!p) {
                break;
            }
            left.insert(left.end(), p->left.begin(), p->left.end());
        }
        // Drops the first 24000 samples (0.5 s), which leaves about 48000. A capture that ended
        // before that gives an empty vector, so callers judge either settled sound or none.
        return left.size() > 24000 ? std::vector<float>(left.begin() + 24000, left.end()) : std::vector<float>{};
    }

    SystemAudioService::Options options;
    std::shared_ptr<SystemAudioService> audio;
    std::unique_ptr<PulseDaemon> daemon;
    std::vector<std::unique_ptr<Program>> players;
};

TEST_F(SystemAudioServiceTest, StatusAndCapabilityKeys)
{
    startService();
    auto [status, body] = call(get("/api/audio/native/status"));
    ASSERT_EQ(status, 200);
    // Comparing whole sets catches an added key as well as a missing or renamed one.
    std::set<std::string> keys;
    for (auto& [key, value] : body.items()) {
        keys.insert(key);
    }
    EXPECT_EQ(keys, (std::set<std::string>{"active",
                                           "mode",
                                           "targetPid",
                                           "targetBundleId",
                                           "targetName",
                                           "backend",
                                           "sampleRate",
                                           "channels",
                                           "bufferFrames",
                                           "wsPort",
                                           "wsURL",
                                           "bundleId",
                                           "tccStatus",
                                           "lastError",
                                           "packetsSent",
                                           "callbacksSeen",
                                           "callbackIntervalMs",
                                           "lastPeakDb",
                                           "ringBufferedFrames",
                                           "overruns",
                                           "framesWritten"}));
    EXPECT_EQ(body["active"], false);
    EXPECT_EQ(body["backend"], "coreAudioProcessTap");
    // The level shown before any sound has been measured is a finite floor, which JSON can carry;
    // minus infinity could not be written as a number.
    EXPECT_EQ(body["lastPeakDb"], -120.0);
    EXPECT_EQ(body["tccStatus"], "unknown");
    // Without a target the key is still there and holds null.
    EXPECT_EQ(body["targetPid"], nullptr);
    EXPECT_EQ(body["wsURL"], "ws://127.0.0.1:" + std::to_string(audio->wsPort()));

    auto capability = audio->capabilityDict();
    EXPECT_EQ(capability.size(), 7u);
    EXPECT_EQ(capability["supported"], true);
    EXPECT_EQ(capability["requiresScreenRecording"], false);
    auto token = capability["token"].get<std::string>();
    // 48 lower-case hex digits, which is 24 bytes written out.
    EXPECT_EQ(token.size(), 48u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Another service in the same process gets another token, so a token is good for one instance
    // and not for the whole program.
    EXPECT_NE(SystemAudioService::create()->capabilityDict()["token"], token);
}

TEST_F(SystemAudioServiceTest, StartRepliesWithoutASoundServer)
{
    startService();
    struct Case {
        std::string body;
        int status;
        std::string code;
        std::string backend;
        std::string tcc;
    };
    // The first four are turned down for what they ask and report the backend as unavailable. The
    // last two are valid requests that fail because no server listens at the path set in SetUp;
    // they report the backend that was tried, the default one or the forced one.
    const Case cases[] = {
        {R"({"forceBackend":"unavailable"})", 400, "UNSUPPORTED_OS", "unavailable", "unknown"},
        {R"({"mode":"app"})", 400, "INVALID_APP", "unavailable", "unknown"},
        {R"({"mode":"app","pid":0})", 400, "INVALID_APP", "unavailable", "unknown"},
        {R"({"mode":"app","pid":-4})", 400, "INVALID_APP", "unavailable", "unknown"},
        {R"({})", 400, "TAP_CREATE_FAILED", "coreAudioProcessTap", "unknown"},
        {R"({"forceBackend":"screenCaptureKitFallback"})", 400, "TAP_CREATE_FAILED", "screenCaptureKitFallback",
         "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto [status, reply] = startCapture(c.body);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(reply["ok"], false);
        EXPECT_EQ(reply["code"], c.code);
        EXPECT_EQ(reply["status"]["backend"], c.backend);
        EXPECT_EQ(reply["status"]["tccStatus"], c.tcc);
        // The failure is also kept in the status, with the same text as in the reply.
        EXPECT_EQ(reply["status"]["lastError"], reply["error"]);
        EXPECT_EQ(reply["status"]["active"], false);
        if (c.code == "TAP_CREATE_FAILED") {
            EXPECT_TRUE(reply["osStatus"].is_number_integer());
            EXPECT_EQ(reply["bundleId"], "app.tazu.mac");
        }
    }
    auto [status, reply] = startCapture(R"({"mode":"app"})");
    EXPECT_EQ(reply["error"], "Choose a running app to capture.");

    // A server socket that never answers: the start waits max(timeoutMs, 1000) ms, then 403.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    auto path = (base / "silent").string();
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    ::setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);
    auto began = std::chrono::steady_clock::now();
    // The service was created before PULSE_SERVER was pointed at this socket, so the start has to
    // use the variable's present value. The 100 ms asked for lie below the floor, so the wait is
    // max(100, 1000) = 1000 ms.
    auto [silentStatus, silent] = startCapture(R"({"timeoutMs":100})");
    EXPECT_GE(std::chrono::steady_clock::now() - began, 1000ms);
    EXPECT_EQ(silentStatus, 403);
    EXPECT_EQ(silent["code"], "TCC_TIMED_OUT");
    EXPECT_EQ(silent["prompt"], "Sound server access");
    EXPECT_EQ(silent["status"]["tccStatus"], "timedOut");
    ::close(fd);

    // Stop answers after the teardown.
    auto [stopStatus, stopped] = call(post("/api/audio/native/stop", ""));
    // No capture is running after the timeout, and stop still succeeds, so a caller may send it
    // without asking for the status first.
    EXPECT_EQ(stopStatus, 200);
    EXPECT_EQ(stopped["ok"], true);
    EXPECT_EQ(stopped["status"]["active"], false);
}

TEST_F(SystemAudioServiceTest, PeerAddressesOffTheLoopbackListAreRefused)
{
    startService();
    auto [status, body] = call(get("/api/audio/native/status"), "127.0.0.2");
    EXPECT_EQ(status, 403);

    // The audio socket: a peer from 127.0.0.2 never gets the upgrade.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &local.sin_addr);
    // The port is left at 0, so the kernel picks a free one and only the source address is fixed.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(audio->wsPort());
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    // Connecting still succeeds, because the kernel completes it before the service sees the peer;
    // the refusal shows in what follows.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote), 0);
    auto upgrade = RawWebSocketClient::upgradeRequest("");
    ::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL);
    char buf[256];
    // Bounds the recv below, which gives 0 on an orderly close and -1 on a reset or after 5 s
    // without data.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_LE(::recv(fd, buf, sizeof buf, 0), 0); // closed without an answer
    ::close(fd);
    // A refused peer was not entered in the client list.
    EXPECT_TRUE(audio->clientIds().empty());
}

TEST_F(SystemAudioServiceTest, ProbeReadsTheDefaultPulsePacketByPacket)
{
    startService();
    // The bridge makes the service active without a sound server, so the packet path can be tested
    // with samples known in advance.
    auto bridge = audio->debugStartBridge(48000);
    EXPECT_EQ(bridge["wsURL"], "ws://127.0.0.1:" + std::to_string(audio->wsPort()));
    EXPECT_EQ(bridge["status"]["active"], true);

    Probe probe(audio->wsPort());
    ASSERT_EQ(probe.status, 101);
    EXPECT_EQ(probe.auth(tokenMessage()), (Json{{"ok", true}, {"sampleRate", 48000}}));

    // 180 ms at 48000 Hz are 48000 * 180 / 1000 = 8640 frames.
    auto pulse = audio->debugInjectPulse(80, 180, 0.75f);
    ASSERT_EQ(pulse["frames"], 8640);
    auto stamp = pulse["captureUptimeNs"].get<std::uint64_t>();

    std::vector<float> left, right;
    int packets = 0;
    while (left.size() < 8640) {
        auto p = probe.packet();
        ASSERT_TRUE(p) << "after " << packets << " packets";
        ++packets;
        EXPECT_EQ(p->rate, 48000u);
        EXPECT_EQ(p->channels, 2u);
        // The packets of one pulse share the time at which it was injected; the stamp does not
        // move on with the frames.
        EXPECT_EQ(p->stamp, stamp);
        // Packets hold 256 frames until fewer are left. After 33 packets 8448 frames are in, 8448
        // + 256 exceeds 8640, and the last one must hold 8640 % 256 = 192.
        EXPECT_EQ(p->frames, left.size() + 256 <= 8640 ? 256u : 8640u % 256);
        left.insert(left.end(), p->left.begin(), p->left.end());
        right.insert(right.end(), p->right.begin(), p->right.end());
    }
    EXPECT_EQ(packets, 34);
    ASSERT_EQ(left.size(), 8640u);
    // Steps of 97 share no factor with 256, so the checks fall on changing positions inside the
    // packets.
    for (std::size_t i = 0; i < left.size(); i += 97) {
        double t = static_cast<double>(i) / 48000;
        // The expected wave is an 80 Hz tone plus a weaker one at 4200 Hz, under a decay of
        // exp(-8t). The second tone has the opposite sign and half the strength on the right, so
        // swapped or mixed channels would not pass.
        double a = std::sin(2 * M_PI * 80 * t), b = std::sin(2 * M_PI * 4200 * t);
        double scale = std::exp(-8 * t) * 0.75;
        EXPECT_NEAR(left[i], (a + 0.35 * b) * scale, 1e-5) << i;
        EXPECT_NEAR(right[i], (a - 0.175 * b) * scale, 1e-5) << i;
    }
    auto status = audio->statusDict();
    // 33 full packets and the short one; the ring is empty again, so no frames of the pulse were
    // left behind.
    EXPECT_EQ(status["packetsSent"], 34);
    EXPECT_EQ(status["callbacksSeen"], 34);
    EXPECT_EQ(status["ringBufferedFrames"], 0);
}

TEST_F(SystemAudioServiceTest, PulseLengthIsBounded)
{
    startService();
    struct Case {
        std::uint32_t rate;
        std::int64_t durationMs;
        std::int64_t frames;
    };
    // The length is rate * ms / 1000, but at least one packet: 1 ms gives 48 frames, raised to
    // 256, and zero or negative times give 256 too. Times above 10000 ms count as 10000, so the
    // largest 64-bit value gives 480000 and must not overflow on the way.
    const Case cases[] = {
        {48000, 1, 256},
        {48000, 180, 8640},
        {48000, 0, 256},
        {48000, -5, 256},
        {48000, 10000, 480000},
        {48000, std::numeric_limits<std::int64_t>::max(), 480000},
        {48000, std::numeric_limits<std::int64_t>::min(), 256},
        // A rate far above any device's would ask for 40 G frames: the frame bound holds.
        {4000000000u, 10000, SystemAudioService::maxPulseFrames},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.durationMs);
        // Starting the bridge again switches the rate, so no new service is needed for the next
        // case.
        audio->debugStartBridge(c.rate);
        auto pulse = audio->debugInjectPulse(80, c.durationMs, 0.75f);
        EXPECT_EQ(pulse["frames"], c.frames);
        EXPECT_EQ(pulse["sampleRate"], c.rate);
    }
}

TEST_F(SystemAudioServiceTest, TheTokenGate)
{
    startService();
    audio->debugStartBridge(48000);
    struct Case {
        const char* what;
        std::string first;
    };
    // These are sent as first messages, each on its own connection, because a refusal ends the
    // connection. The last is one byte over 1 MiB.
    const Case refused[] = {
        {"wrong token", R"({"token":"00"})"},
        {"token of another type", R"({"token":5})"},
        {"not JSON", "hello"},
        {"a JSON array", "[1]"},
        {"more than 1 MiB", std::string(1024 * 1024 + 1, ' ')},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        Probe probe(audio->wsPort());
        ASSERT_EQ(probe.status, 101);
        probe.ws.send(WebSocketOpcode::text, c.first);
        // Ended without a text answer (a close frame from the framing layer is not an answer).
        while (auto frame = probe.ws.readFrame(std::chrono::seconds(5))) {
            EXPECT_NE(frame->opcode, 1);
        }
    }

    Probe probe(audio->wsPort());
    EXPECT_TRUE(probe.auth(tokenMessage()));
    // auth takes this second answer off the socket, so that the packet check below starts with
    // nothing waiting.
    EXPECT_TRUE(probe.auth(tokenMessage())) << "a second right token is answered again";
    probe.ws.send(WebSocketOpcode::text, R"({"token":"wrong"})"); // ignored after the token
    audio->debugInjectPulse(80, 1, 0.5f);
    // packet() takes the next frame whatever it is, so an answer to the wrong token, or a close,
    // would fail here. A 1 ms pulse makes a single packet of 256 frames.
    auto packet = probe.packet();
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->frames, 256u);
}

TEST_F(SystemAudioServiceTest, SilentClientsAreClosedAfterTheDeadlineAndIdsKeepGrowing)
{
    // Shortened so that the test need not sit out the usual deadline; it must be set before
    // startService.
    options.authDeadline = 200ms;
    startService();
    for (std::int64_t expected = 1; expected <= 3; ++expected) {
        Probe probe(audio->wsPort());
        ASSERT_EQ(probe.status, 101);
        // The ids run 1, 2, 3 although the list is empty between rounds, so the id of a client
        // that has gone is not given out again.
        EXPECT_EQ(audio->clientIds(), std::vector<std::int64_t>{expected});
        EXPECT_TRUE(probe.ws.waitForEnd()) << "closed for want of a token";
        // The client may see the end of its connection before the service has removed the id.
        // Without this wait the next round could find two ids.
        for (int i = 0; i < 500 && !audio->clientIds().empty(); ++i) {
            std::this_thread::sleep_for(5ms);
        }
    }
}

TEST_F(SystemAudioServiceTest, AClientFarBehindLosesPacketsAndStays)
{
    // Small enough that a part of one pulse passes it; a pulse of 480000 frames carries 3.84 MB of
    // samples alone.
    options.clientBacklogLimit = 64 * 1024;
    startService();
    audio->debugStartBridge(48000);
    Probe probe(audio->wsPort());
    // A small receive buffer makes the unread data pile up on the service's side, where the limit
    // applies, instead of in the client's kernel buffer.
    int small = 4096;
    ::setsockopt(probe.ws.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(probe.auth(tokenMessage()));
    // Ten-second pulses (3.8 MB of packets each) until the unread client is over its bound.
    for (int i = 0; i < 20 && audio->packetsDropped() == 0; ++i) {
        audio->debugInjectPulse(80, 10000, 0.5f);
        // Lets the ring empty, for up to about a second, before the next pulse goes in, so the
        // loss comes from the client's backlog.
        for (int j = 0; j < 200 && audio->statusDict()["ringBufferedFrames"] != 0; ++j) {
            std::this_thread::sleep_for(5ms);
        }
    }
    EXPECT_GT(audio->packetsDropped(), 0u);
    // The slow client loses packets but not its connection.
    EXPECT_EQ(audio->clientIds().size(), 1u);
}

TEST_F(SystemAudioServiceTest, CapturesTheDaemonsTonesSystemWideAndPerProgram)
{
    startService();
    // The daemon comes up after the service, so the service has to find it when a request arrives
    // and not when it is created.
    startDaemonWithTones();

    // The list names both players and never this process.
    auto [appsStatus, apps] = call(get("/api/audio/native/apps"));
    ASSERT_EQ(appsStatus, 200);
    std::set<std::int32_t> pids;
    for (const auto& row : apps["apps"]) {
        pids.insert(row["pid"].get<std::int32_t>());
        EXPECT_NE(row["name"], "TAZU");
    }
    EXPECT_TRUE(pids.count(players[0]->pid()));
    EXPECT_TRUE(pids.count(players[1]->pid()));
    EXPECT_FALSE(pids.count(::getpid()));

    // A program that plays nothing, then the whole system.
    auto [idle, notReady] = startCapture(R"({"mode":"app","pid":)" + std::to_string(::getpid()) + "}");
    EXPECT_EQ(idle, 400);
    EXPECT_EQ(notReady["code"], "APP_AUDIO_NOT_READY");

    auto [status, started] = startCapture("{}");
    ASSERT_EQ(status, 200) << started.dump();
    EXPECT_EQ(started["token"], token());
    EXPECT_EQ(started["status"]["tccStatus"], "authorized");
    EXPECT_EQ(started["status"]["active"], true);
    Probe probe(audio->wsPort());
    ASSERT_TRUE(probe.auth(tokenMessage()));
    // Both tones must be clearly present, which shows that the system capture mixes the two
    // programs.
    auto both = hear(probe);
    EXPECT_GT(toneShare(both, 440, 48000), 0.2);
    EXPECT_GT(toneShare(both, 1500, 48000), 0.2);

    // The next start supersedes this one: torn down before the new stream is made.
    auto lowPid = std::to_string(players[0]->pid());
    auto [appStatus, app] = startCapture(R"({"mode":"app","pid":)" + lowPid + "}");
    ASSERT_EQ(appStatus, 200) << app.dump();
    EXPECT_EQ(app["status"]["mode"], "app");
    EXPECT_EQ(app["status"]["targetPid"], players[0]->pid());
    EXPECT_EQ(app["status"]["targetName"], "paplay");
    // One recording stream is left at the daemon, so the one of the system capture is gone by the
    // time the start is answered.
    EXPECT_EQ(lines(daemon->pactl("list short source-outputs")), 1);
    // Packets of the old capture may still be on the way; the steady part is the new one's.
    for (int i = 0; i < 100 && probe.packet(); ++i) {
    }
    // The same probe goes on reading without a new token: clients belong to the service and stay
    // connected when the capture changes. The bounds are strict now, since 440 Hz should be nearly
    // alone.
    auto low = hear(probe);
    EXPECT_GT(toneShare(low, 440, 48000), 0.8);
    EXPECT_LT(toneShare(low, 1500, 48000), 0.05);

    auto [stopStatus, stopped] = call(post("/api/audio/native/stop", ""));
    EXPECT_EQ(stopStatus, 200);
    // Checked once and without waiting, because stop answers after the stream has been removed.
    EXPECT_EQ(lines(daemon->pactl("list short source-outputs")), 0);
}

TEST_F(SystemAudioServiceTest, AppCaptureHearsEveryStreamOfTheProgramAlsoLaterOnes)
{
    startService();
    daemon = std::make_unique<PulseDaemon>(base / "pulse");
    ASSERT_TRUE(daemon->ready());
    // Another program that must stay out of the capture.
    writeTone(base / "other.wav", 700, 30);
    // Player 0 here is the outsider at 700 Hz; its share in the capture is checked both before and
    // after the new stream joins.
    players.push_back(daemon->play(base / "other.wav"));
    // One program, two streams now and a third on demand.
    players.push_back(std::make_unique<Program>(std::vector<std::string>{TAZU_TONE_STREAMS, "440", "1500", "+2500"},
                                                daemon->env(), base / "tones.log"));
    auto& program = *players.back();
    // Waits until the daemon has at least count streams and returns the number it then has, so the
    // caller's ASSERT_EQ notices both too few and too many.
    auto waitForStreams = [&](long count) {
        for (int i = 0; i < 250 && lines(daemon->pactl("list short sink-inputs")) < count; ++i) {
            std::this_thread::sleep_for(20ms);
        }
        return lines(daemon->pactl("list short sink-inputs"));
    };
    // Three are the outsider and the program's first two; the stream opened on the signal below
    // makes four.
    ASSERT_EQ(waitForStreams(3), 3);

    auto [status, started] = startCapture(R"({"mode":"app","pid":)" + std::to_string(program.pid()) + "}");
    ASSERT_EQ(status, 200) << started.dump();
    Probe probe(audio->wsPort());
    ASSERT_TRUE(probe.auth(tokenMessage()));
    auto two = hear(probe);
    EXPECT_GT(toneShare(two, 440, 48000), 0.25);
    EXPECT_GT(toneShare(two, 1500, 48000), 0.25);
    EXPECT_LT(toneShare(two, 700, 48000), 0.05);

    // A stream the program opens while it is being captured joins the mix.
    ::kill(program.pid(), SIGUSR1);
    ASSERT_EQ(waitForStreams(4), 4);
    for (int i = 0; i < 100 && probe.packet(); ++i) {
    }
    // The limits drop from 0.25 to 0.15 because three tones now share the sound. The 700 Hz bound
    // stays, so picking up later streams must not let other programs in.
    auto three = hear(probe);
    EXPECT_GT(toneShare(three, 440, 48000), 0.15);
    EXPECT_GT(toneShare(three, 1500, 48000), 0.15);
    EXPECT_GT(toneShare(three, 2500, 48000), 0.15);
    EXPECT_LT(toneShare(three, 700, 48000), 0.05);
}

TEST_F(SystemAudioServiceTest, ACaptureWhoseSourceEndsIsNoLongerActive)
{
    startService();
    startDaemonWithTones();
    // Read as often as possible: the first status that says inactive must already say why.
    auto waitUntilInactive = [&] {
        Json status = audio->statusDict();
        const auto until = std::chrono::steady_clock::now() + 10s;
        // The loop ends on the first inactive status or after 10 s; the round count is a second
        // bound. It yields instead of sleeping, so that a short moment with active already false
        // and no reason given would be caught.
        for (int i = 0; i < 50'000'000 && status["active"] == true && std::chrono::steady_clock::now() < until; ++i) {
            std::this_thread::yield();
            status = audio->statusDict();
        }
        // Returns the very snapshot that ended the loop. Asking again could hide an error text
        // that was set too late.
        return status;
    };

    // The captured program quits.
    auto pid = players[0]->pid();
    auto [appStatus, app] = startCapture(R"({"mode":"app","pid":)" + std::to_string(pid) + "}");
    ASSERT_EQ(appStatus, 200) << app.dump();
    ASSERT_EQ(app["status"]["active"], true);
    players[0]->stop();
    auto quit = waitUntilInactive();
    EXPECT_EQ(quit["active"], false);
    // The end of the source fills in lastError, while mode, target and permission keep describing
    // the capture that ended.
    EXPECT_EQ(quit["lastError"], "The captured app has quit.");
    EXPECT_EQ(quit["tccStatus"], "authorized");
    EXPECT_EQ(quit["mode"], "app");
    EXPECT_EQ(quit["targetPid"], pid);

    // The sound server goes away under a system capture.
    auto [systemStatus, system] = startCapture("{}");
    ASSERT_EQ(systemStatus, 200) << system.dump();
    // A new start clears the message the last capture left behind.
    EXPECT_EQ(system["status"]["lastError"], "");
    // Destroying the daemon ends the server while the capture still runs, which must give another
    // text than a program that quits.
    daemon.reset();
    auto lost = waitUntilInactive();
    EXPECT_EQ(lost["active"], false);
    EXPECT_EQ(lost["lastError"], "The sound server ended the capture.");
    EXPECT_EQ(lost["tccStatus"], "authorized");
}

TEST_F(SystemAudioServiceTest, AServerWithoutASinkFailsTheStream)
{
    startService();
    // The server answers here but has nothing to record from, so the failure comes at the stream
    // and has its own code, unlike the TAP_CREATE_FAILED of an absent server.
    daemon = std::make_unique<PulseDaemon>(base / "pulse", false);
    ASSERT_TRUE(daemon->ready());
    auto [status, reply] = startCapture("{}");
    EXPECT_EQ(status, 400);
    EXPECT_EQ(reply["code"], "AUDIO_START_FAILED");
    EXPECT_TRUE(reply["osStatus"].is_number_integer());
    // A connection alone does not count as authorized: the status stays unknown when no stream
    // came about.
    EXPECT_EQ(reply["status"]["tccStatus"], "unknown");
}

} // namespace
