#pragma once
// System audio to the engine page: capture from the sound server (the whole system, or one
// program), a stereo ring, a drain that cuts the ring into "TZA1" packets of at most 256 frames,
// and a WebSocket on 127.0.0.1 that sends every packet to each client that gave the per-launch
// token first.
//
// Two queues: "tazu.sysaudio.control" runs starts, stops and teardowns (a start blocks it for
// at most max(timeoutMs, 1000) ms); "tazu.sysaudio.ws" empties the ring and owns the listener, the
// clients and every send, so that a block waits for one thread to wake on its way to the page. The
// capture thread only copies into the ring and wakes the drain. Capture state sits under one lock;
// the few values read without it are atomics.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "app/ServiceInterfaces.hpp"
#include "platform/audio/PulseCapture.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "tazu/kit/audio/AudioStereoRingBuffer.hpp"

namespace tazu {

class StreamListener;
class WebSocketConnection;

class SystemAudioService final : public SystemAudioServiceAPI, public std::enable_shared_from_this<SystemAudioService> {
public:
    struct Options {
        std::string bundleId = "app.tazu.mac";
        // A client that has not sent the token by then is closed without an answer.
        std::chrono::milliseconds authDeadline{10000};
        // A client this far behind loses packets until it catches up.
        std::size_t clientBacklogLimit = 2 * 1024 * 1024;
    };

    // The bounds of a start's wait and of a test pulse.
    static constexpr std::int64_t minTimeoutMs = 100;
    static constexpr std::int64_t maxTimeoutMs = 30000;
    static constexpr std::int64_t minPulseMs = 1;
    static constexpr std::int64_t maxPulseMs = 10000;
    static constexpr std::int64_t maxPulseFrames = 10 * 192000; // ten seconds at the highest common rate

    // The loopback listener is starting when this returns; its port is known once it is ready.
    static std::shared_ptr<SystemAudioService> create(Options options);
    static std::shared_ptr<SystemAudioService> create() { return create(Options{}); }
    ~SystemAudioService() override;

    // Only create() can name the key.
    struct Key {
        explicit Key() = default;
    };
    SystemAudioService(Key, Options options);

    Json capabilityDict() override;
    Json statusDict() override;
    std::vector<AudioProcessEntry> listRunningApps() override;
    void startCapture(AudioCaptureModeKind mode, std::optional<std::int32_t> pid, std::int64_t timeoutMs,
                      std::optional<AudioCaptureBackend> forceBackend,
                      std::function<void(Json result)> completion) override;
    void stopCapture(std::function<void()> completion) override;
    Json debugStartBridge(std::uint32_t sampleRate) override;
    Json debugInjectPulse(double freqHz, std::int64_t durationMs, float amplitude) override;

    // The backend this system gets: the sound server stands where the process tap stood.
    static AudioCaptureBackend systemBackend() { return AudioCaptureBackend::coreAudioProcessTap; }
    std::uint16_t wsPort() const { return wsPort_; }
    // The ids of the open loopback clients, ascending.
    std::vector<std::int64_t> clientIds();
    // Packets not sent to a client because it was too far behind, since launch.
    std::uint64_t packetsDropped() const { return packetsDropped_; }

private:
    struct Client {
        std::shared_ptr<WebSocketConnection> conn;
        bool authed = false;
    };
    struct StartRequest {
        AudioCaptureModeKind mode;
        std::optional<std::int32_t> pid;
        std::int64_t timeoutMs;
        AudioCaptureBackend backend;
    };

    std::optional<std::string> wsURLString() const;
    Json statusLocked() const;
    Json failure(const std::string& code, const std::string& error, Json extra = Json::object());

    // controlQueue
    void runStart(const StartRequest& request, const std::function<void(Json)>& completion);
    void startPulse(const StartRequest& request, std::uint64_t generation, const std::function<void(Json)>& completion);
    // Inactive from here on; with a reason, the status says why in the same step.
    void teardownCaptureLocked(const std::string* reason = nullptr);
    // The running capture ended on its own: torn down, with the reason in the status's error.
    void captureEnded(std::uint64_t generation, PulseCapture::End why);

    void wakeDrain();

    // wsQueue
    void drainAndBroadcast();
    std::shared_ptr<std::string> reusablePacket();
    void startWSServer();
    void acceptWSClient(asio::ip::tcp::socket socket);
    void receiveWSMessage(std::int64_t id, const std::string& message);
    void dropClient(std::int64_t id);
    void broadcastBinary(const std::shared_ptr<const std::string>& packet);

    const Options options_;
    const std::string token_;
    AudioStereoRingBuffer ring_{32768};

    // controlQueue
    std::unique_ptr<PulseCapture> capture_;

    std::atomic<bool> drainScheduled_{false};

    // wsQueue
    std::unique_ptr<float[]> scratchL_;
    std::unique_ptr<float[]> scratchR_;
    std::shared_ptr<StreamListener> wsListener_;
    std::map<std::int64_t, Client> wsClients_;
    // Packets are reused once no connection holds them: a block allocates nothing.
    std::vector<std::shared_ptr<std::string>> packetPool_;
    std::int64_t nextClientId_ = 1;
    std::atomic<std::uint16_t> wsPort_{0};
    std::atomic<std::uint64_t> packetsDropped_{0};

    mutable std::mutex stateLock_;
    bool active_ = false;
    AudioCaptureModeKind currentMode_ = AudioCaptureModeKind::system;
    std::optional<std::int32_t> targetPid_;
    std::optional<std::string> targetBundleId_;
    std::optional<std::string> targetName_;
    AudioCaptureBackend activeBackend_ = systemBackend();
    std::atomic<std::uint32_t> sampleRate_{48000}; // also read by the token answer, without the lock
    std::uint32_t channels_ = 2;
    std::uint32_t bufferFrames_ = 256;
    AudioCaptureTCCState tccState_ = AudioCaptureTCCState::unknown;
    std::string lastError_;
    std::uint64_t packetsSent_ = 0;
    std::uint64_t callbacksSeen_ = 0;
    std::uint64_t lastCallbackNs_ = 0;
    double lastCallbackDeltaMs_ = 0;
    double lastPeakDb_ = -120.0;
    std::uint64_t startGeneration_ = 0;

    // Declared last so they stop first: no queued work outlives the state above.
    SerialQueue controlQueue_{"tazu.sysaudio.control"};
    SerialQueue wsQueue_{"tazu.sysaudio.ws"};
};

} // namespace tazu
