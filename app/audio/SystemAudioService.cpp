/*
 * Captures sound from the sound server and streams it as binary packets to WebSocket clients on
 * this machine that have sent the token. The capture thread writes ring_ and wakes a drain; the
 * drain runs on wsQueue_, reads blocks, encodes them and sends them to the clients. controlQueue_
 * runs the starts and stops and owns capture_, while wsQueue_ owns the listener, the clients and
 * the packet pool. stateLock_ guards the reported state, and startGeneration_ tells the current
 * capture from earlier ones.
 */
#include "app/audio/SystemAudioService.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <asio/ip/address_v4.hpp>

#include "app/AppLog.hpp"
#include "platform/audio/PulseCapture.hpp"
#include "platform/net/StreamListener.hpp"
#include "platform/random/RandomBytes.hpp"
#include "platform/websocket/ByteStream.hpp"
#include "platform/websocket/WebSocketConnection.hpp"
#include "tazu/kit/audio/AudioCapturePolicy.hpp"
#include "tazu/kit/audio/AudioLevel.hpp"
#include "tazu/kit/audio/NativeAudioPacket.hpp"
#include "tazu/kit/http/HTTP.hpp"
#include "tazu/kit/text/TokenCompare.hpp"

namespace tazu {
namespace {

// One packet carries at most this many frames, about 5.3 ms of sound at 48,000 Hz.
constexpr std::int64_t drainBlockFrames = 256;
// Enough for a page a few dozen blocks behind; a deeper backlog uses packets of its own.
constexpr std::size_t maxPooledPackets = 64;
// Must not fall below drainBlockFrames, since the drain reads that many frames into each scratch
// plane.
constexpr std::size_t scratchFrames = 1024;
constexpr std::size_t maxClientMessage = 1024 * 1024;
const auto programListLimit = std::chrono::milliseconds(500);

// The per-launch secret: 24 bytes from the kernel, 48 lower-case hex digits. A failing random
// source ends the process rather than serving a guessable token.
std::string makeToken()
{
    unsigned char bytes[24];
    randomBytes(bytes, sizeof bytes);
    static constexpr char digits[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        // The high half comes first, so the byte 0x3F becomes "3f".
        token += digits[b >> 4];
        token += digits[b & 0xF];
    }
    return token;
}

std::uint64_t monotonicNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

// The scale sets the decimals: 5.3333 with scale 100 gives 5.33, and -12.34 with scale 10 gives
// -12.3.
double roundedTo(double value, double scale)
{
    return std::round(value * scale) / scale;
}

Json optionalJson(const std::optional<std::string>& text)
{
    // An absent text becomes a JSON null, so the key stays in the reply.
    return text ? Json(*text) : Json(nullptr);
}

// Texts of the start failures, in the wording of this platform.
namespace Texts {
const std::string unsupported = "Native system audio capture requires a PulseAudio or PipeWire sound server.";
const std::string chooseApp = "Choose a running app to capture.";
const std::string notReady =
    "Selected app has no active PulseAudio stream yet (play audio in the app or try System audio).";
const std::string superseded = "Capture superseded";
const std::string prompt = "Sound server access";
const std::string appQuit = "The captured app has quit.";
const std::string streamLost = "The sound server ended the capture.";

std::string denied(const std::string& bundleId)
{
    return "Sound server access required for " + bundleId +
           ". Allow this user to reach the PulseAudio or PipeWire server (its socket and cookie) and try again.";
}
std::string timedOut(const std::string& bundleId)
{
    return "Timed out waiting for the sound server to start audio capture for " + bundleId + ".";
}
std::string connectFailed(int error)
{
    return "pa_context_connect failed (PulseAudio error " + std::to_string(error) + ").";
}
std::string streamFailed(int error)
{
    return "pa_stream_connect_record failed (PulseAudio error " + std::to_string(error) + ").";
}
} // namespace Texts

} // namespace

std::shared_ptr<SystemAudioService> SystemAudioService::create(Options options)
{
    auto service = std::make_shared<SystemAudioService>(Key{}, std::move(options));
    // Started here and not in the constructor, because the listener's handlers need
    // weak_from_this(), which is empty until the shared pointer owns the object. The port is set
    // by a handler later, so wsURLString() can still be absent when create() returns.
    service->wsQueue_.sync([&] { service->startWSServer(); });
    return service;
}

SystemAudioService::SystemAudioService(Key, Options options)
    : options_(std::move(options)), token_(makeToken()), scratchL_(std::make_unique<float[]>(scratchFrames)),
      scratchR_(std::make_unique<float[]>(scratchFrames))
{
}

SystemAudioService::~SystemAudioService()
{
    // The capture thread first (it writes the ring and wakes the drain), then the sockets on their queue.
    controlQueue_.sync([this] { teardownCaptureLocked(); });
    // Waiting on the queue means that no drain or client handler is running while the clients are
    // cancelled and cleared.
    wsQueue_.sync([this] {
        if (wsListener_) {
            wsListener_->cancel();
            wsListener_.reset();
        }
        for (auto& [id, client] : wsClients_) {
            client.conn->cancel();
        }
        wsClients_.clear();
    });
}

// ---- Reads ----

std::optional<std::string> SystemAudioService::wsURLString() const
{
    auto port = wsPort_.load();
    // The port stays zero until the listener reports that it is listening, and for good if that
    // fails.
    if (port == 0) {
        return std::nullopt;
    }
    return "ws://127.0.0.1:" + std::to_string(port);
}

Json SystemAudioService::capabilityDict()
{
    auto backend = systemBackend();
    bool supported = backend != AudioCaptureBackend::unavailable;
    return Json{{"supported", supported},
                {"osSupported", supported},
                {"backend", rawValue(backend)},
                {"requiresScreenRecording", backend == AudioCaptureBackend::screenCaptureKitFallback},
                {"bundleId", options_.bundleId},
                {"wsURL", optionalJson(wsURLString())},
                {"token", token_}};
}

Json SystemAudioService::statusDict()
{
    std::lock_guard guard(stateLock_);
    // statusLocked() does not take stateLock_ itself, so its callers must hold it.
    return statusLocked();
}

Json SystemAudioService::statusLocked() const
{
    auto ring = ring_.stats();
    return Json{
        {"active", active_},
        {"mode", rawValue(currentMode_)},
        {"targetPid", targetPid_ ? Json(*targetPid_) : Json(nullptr)},
        {"targetBundleId", optionalJson(targetBundleId_)},
        {"targetName", optionalJson(targetName_)},
        {"backend", rawValue(activeBackend_)},
        {"sampleRate", sampleRate_.load()},
        {"channels", channels_},
        {"bufferFrames", bufferFrames_},
        {"wsPort", wsPort_.load()},
        {"wsURL", optionalJson(wsURLString())},
        {"bundleId", options_.bundleId},
        {"tccStatus", rawValue(tccState_)},
        {"lastError", lastError_},
        {"packetsSent", packetsSent_},
        {"callbacksSeen", callbacksSeen_},
        {"callbackIntervalMs", roundedTo(lastCallbackDeltaMs_, 100)},
        {"lastPeakDb", roundedTo(lastPeakDb_, 10)},
        {"ringBufferedFrames", ring.available},
        {"overruns", ring.overruns},
        {"framesWritten", ring.framesWritten},
    };
}

std::vector<AudioProcessEntry> SystemAudioService::listRunningApps()
{
    std::vector<AudioProcessEntry> rows;
    for (const auto& program : PulsePrograms::list(programListLimit)) {
        // A program the server knows only by a stream is named by its binary, else by its pid.
        auto name = !program.name.empty()     ? program.name
                    : !program.binary.empty() ? program.binary
                                              : "Audio Process (" + std::to_string(program.pid) + ")";
        rows.push_back({program.pid, program.sinkInputId, program.binary, name, program.playing});
    }
    return AudioCapturePolicy::curateAppList(rows, static_cast<std::int32_t>(::getpid()));
}

// ---- Starts and stops ----

Json SystemAudioService::failure(const std::string& code, const std::string& error, Json extra)
{
    Json reply{{"ok", false}, {"code", code}, {"error", error}};
    for (auto& [key, value] : extra.items()) {
        reply[key] = value;
    }
    // Set last, so it replaces a "status" among the extras. statusDict() takes stateLock_, so a
    // caller must have released the lock before building a failure.
    reply["status"] = statusDict();
    return reply;
}

void SystemAudioService::startCapture(AudioCaptureModeKind mode, std::optional<std::int32_t> pid,
                                      std::int64_t timeoutMs, std::optional<AudioCaptureBackend> forceBackend,
                                      std::function<void(Json result)> completion)
{
    auto backend = forceBackend.value_or(systemBackend());
    // This refusal runs the completion at once on the caller's thread; the other outcomes reach it
    // from the control queue. A forced backend skips detection but is refused as well when it is
    // the unavailable one.
    if (backend == AudioCaptureBackend::unavailable) {
        {
            std::lock_guard guard(stateLock_);
            active_ = false;
            activeBackend_ = AudioCaptureBackend::unavailable;
            lastError_ = Texts::unsupported;
        }
        completion(failure("UNSUPPORTED_OS", Texts::unsupported));
        return;
    }
    StartRequest request{mode, pid, timeoutMs, backend};
    controlQueue_.async([weak = weak_from_this(), request, completion = std::move(completion)] {
        if (auto self = weak.lock()) {
            self->runStart(request, completion);
        }
    });
}

void SystemAudioService::runStart(const StartRequest& request, const std::function<void(Json)>& completion)
{
    // The running capture ends before the request is checked, so a start refused for its pid still
    // leaves the service stopped.
    teardownCaptureLocked();
    ring_.reset();

    std::optional<std::string> bundleId;
    std::optional<std::string> name;
    if (request.mode == AudioCaptureModeKind::app) {
        // App mode needs a pid of at least 1; an absent, zero or negative one is refused before
        // the sound server is asked.
        if (!request.pid || *request.pid < 1) {
            {
                std::lock_guard guard(stateLock_);
                lastError_ = Texts::chooseApp;
            }
            return completion(failure("INVALID_APP", Texts::chooseApp));
        }
        // "Process 4321" stays as the name when the list does not contain that pid. A listed
        // program without a name is reported with a null name instead.
        name = "Process " + std::to_string(*request.pid);
        for (const auto& program : PulsePrograms::list(programListLimit)) {
            if (program.pid == *request.pid) {
                bundleId = program.binary.empty() ? std::nullopt : std::optional(program.binary);
                name = program.name.empty() ? std::nullopt : std::optional(program.name);
                break;
            }
        }
    }

    std::uint64_t generation = 0;
    {
        std::lock_guard guard(stateLock_);
        // Teardown raises the number too, so no two captures share one. From zero, a first start
        // goes to 1 in teardown and 2 here, and the next start to 3 and 4; an end report still
        // carrying 2 then no longer matches and is ignored.
        generation = ++startGeneration_;
        currentMode_ = request.mode;
        targetPid_ = request.pid;
        targetBundleId_ = bundleId;
        targetName_ = name;
        // A forced fallback runs the same capture and keeps reporting the value it was given.
        activeBackend_ = request.backend;
        lastError_.clear();
        packetsSent_ = 0;
        callbacksSeen_ = 0;
        // Zero marks that no block has been seen, so the time since an earlier capture is not
        // taken for an interval.
        lastCallbackNs_ = 0;
        lastCallbackDeltaMs_ = 0;
        lastPeakDb_ = -120.0;
    }
    startPulse(request, generation, completion);
}

void SystemAudioService::startPulse(const StartRequest& request, std::uint64_t generation,
                                    const std::function<void(Json)>& completion)
{
    const auto& bundleId = options_.bundleId;
    auto timeout = std::clamp(request.timeoutMs, minTimeoutMs, maxTimeoutMs);
    PulseCapture::Request pulse;
    pulse.pid = request.mode == AudioCaptureModeKind::app ? request.pid : std::nullopt;
    // After clamping, the wait is still at least one second, whatever shorter time was requested.
    pulse.wait = std::chrono::milliseconds(std::max<std::int64_t>(timeout, 1000));

    // Runs on libpulse's thread: copy, wake the drain, nothing else.
    auto sink = [this](const float* samples, std::int64_t frames, std::int64_t channels) {
        // The plain this pointer holds because destroying the capture joins this thread before the
        // service goes. The stamp is the time of arrival; it travels through the ring with the
        // samples and ends up in the packet.
        ring_.writeInterleaved(samples, frames, channels, monotonicNs());
        wakeDrain();
    };
    // Also on libpulse's thread, while the capture (and so this service) is alive: hand the end to
    // the control queue, which owns the capture.
    auto ended = [this, weak = weak_from_this(), generation](PulseCapture::End why) {
        // Teardown joins libpulse's thread, so running it from that thread would make the thread
        // wait for itself.
        controlQueue_.async([weak, generation, why] {
            if (auto self = weak.lock()) {
                self->captureEnded(generation, why);
            }
        });
    };
    // The outcome is known on return. Until then the control queue is occupied, so a stop
    // requested meanwhile runs after this start has finished.
    auto started = PulseCapture::start(pulse, sink, ended);

    auto fail = [&](AudioCaptureTCCState* tcc, const std::string& code, const std::string& text, Json extra) {
        {
            std::lock_guard guard(stateLock_);
            // A null state leaves tccState_ as it was, for failures that say nothing about access.
            if (tcc) {
                tccState_ = *tcc;
            }
            lastError_ = text;
        }
        // The lock is released by now, as failure() takes it again to read the status.
        completion(failure(code, text, std::move(extra)));
    };
    auto unknown = AudioCaptureTCCState::unknown;
    auto denied = AudioCaptureTCCState::denied;
    auto timedOut = AudioCaptureTCCState::timedOut;
    switch (started.outcome) {
    case PulseCapture::Outcome::noServer:
        // A load error gives the more direct reason, so it is preferred; the text with the
        // PulseAudio error number stands in when there is none.
        return fail(&unknown, "TAP_CREATE_FAILED", started.loadError.value_or(Texts::connectFailed(started.pulseError)),
                    Json{{"osStatus", started.pulseError}, {"bundleId", bundleId}});
    case PulseCapture::Outcome::denied:
        return fail(&denied, "TCC_DENIED", Texts::denied(bundleId),
                    Json{{"osStatus", started.pulseError}, {"bundleId", bundleId}});
    case PulseCapture::Outcome::timedOut:
        return fail(&timedOut, "TCC_TIMED_OUT", Texts::timedOut(bundleId),
                    Json{{"bundleId", bundleId}, {"prompt", Texts::prompt}});
    case PulseCapture::Outcome::streamFailed:
        return fail(&unknown, "AUDIO_START_FAILED", Texts::streamFailed(started.pulseError),
                    Json{{"osStatus", started.pulseError}, {"bundleId", bundleId}});
    case PulseCapture::Outcome::noSinkInput:
        // The program simply has no stream yet, so the last known access state is kept.
        return fail(nullptr, "APP_AUDIO_NOT_READY", Texts::notReady, Json::object());
    case PulseCapture::Outcome::started: break;
    }

    // Stored before the generation check, so the teardown below can end this capture too if it is
    // out of date.
    capture_ = std::move(started.capture);
    bool current = false;
    {
        std::lock_guard guard(stateLock_);
        // The format and the active flag are set only while this start is still the latest. An
        // outdated one is torn down and reports CANCELLED, leaving these fields alone.
        current = startGeneration_ == generation;
        if (current) {
            sampleRate_ = started.sampleRate;
            channels_ = started.channels;
            bufferFrames_ = started.bufferFrames;
            active_ = true;
            tccState_ = AudioCaptureTCCState::authorized;
        }
    }
    if (!current) {
        teardownCaptureLocked();
        return completion(failure("CANCELLED", Texts::superseded));
    }
    AppLog::log(std::string("systemAudio: PulseAudio capture started (mode=") + std::string(rawValue(request.mode)) +
                " sr=" + std::to_string(started.sampleRate) + " buf=" + std::to_string(started.bufferFrames) +
                " wsPort=" + std::to_string(wsPort_.load()) + ")");
    // The capture can run without a listening socket; the address is then an empty text, while
    // statusDict() shows null.
    completion(Json{{"ok", true}, {"wsURL", wsURLString().value_or("")}, {"token", token_}, {"status", statusDict()}});
}

void SystemAudioService::captureEnded(std::uint64_t generation, PulseCapture::End why)
{
    {
        std::lock_guard guard(stateLock_);
        // A later start or stop has already replaced or removed this capture.
        if (!capture_ || startGeneration_ != generation) {
            return;
        }
    }
    const auto& text = why == PulseCapture::End::programExited ? Texts::appQuit : Texts::streamLost;
    // The reason goes into lastError_, so the status can tell why the capture became inactive
    // without a stop being requested.
    teardownCaptureLocked(&text);
    AppLog::log("systemAudio: capture ended: " + text);
}

void SystemAudioService::stopCapture(std::function<void()> completion)
{
    controlQueue_.async([weak = weak_from_this(), completion = std::move(completion)] {
        if (auto self = weak.lock()) {
            self->teardownCaptureLocked();
        }
        // Outside the check on purpose: the caller hears back even when the service has gone and
        // there is nothing left to stop.
        if (completion) {
            completion();
        }
    });
}

// Must run on controlQueue_, which owns capture_, and without stateLock_ held, since it takes that
// lock itself. It may be called with no capture running; the generation still goes up, so pending
// end reports lose their match.
void SystemAudioService::teardownCaptureLocked(const std::string* reason)
{
    {
        std::lock_guard guard(stateLock_);
        ++startGeneration_;
        active_ = false;
        // Without a reason, the previous lastError_ stays visible.
        if (reason) {
            lastError_ = *reason;
        }
    }
    capture_.reset(); // joins libpulse's thread: no ring write follows
    // Comes after the join, so no late write can leave old sound in the ring for the next capture.
    ring_.reset();
}

// ---- Test hooks ----

Json SystemAudioService::debugStartBridge(std::uint32_t sampleRate)
{
    // Waits for the queue, so the state is complete when the reply is built. For the same reason
    // it must not be called from the control queue itself.
    controlQueue_.sync([&] {
        teardownCaptureLocked();
        ring_.reset();
        // Taken only after the teardown, which needs the same lock.
        std::lock_guard guard(stateLock_);
        sampleRate_ = sampleRate;
        channels_ = 2;
        bufferFrames_ = 256;
        activeBackend_ = systemBackend();
        // Reported as active although no capture runs: the ring stays empty until
        // debugInjectPulse() writes to it.
        active_ = true;
        lastError_.clear();
        packetsSent_ = 0;
        callbacksSeen_ = 0;
    });
    return Json{{"ok", true}, {"wsURL", wsURLString().value_or("")}, {"token", token_}, {"status", statusDict()}};
}

Json SystemAudioService::debugInjectPulse(double freqHz, std::int64_t durationMs, float amplitude)
{
    const double sr = sampleRate_.load();
    // Bounded in time and in frames: neither the product nor the planes can grow without limit.
    auto ms = std::clamp(durationMs, minPulseMs, maxPulseMs);
    // 180 ms at 48,000 Hz gives 8,640 frames. The result is raised to at least 256 and capped at
    // maxPulseFrames.
    auto n = static_cast<std::int64_t>(static_cast<double>(ms) * sr / 1000.0);
    std::int64_t frames = std::min(std::max<std::int64_t>(n, 256), maxPulseFrames);

    std::vector<float> left(static_cast<std::size_t>(frames));
    std::vector<float> right(static_cast<std::size_t>(frames));
    constexpr double twoPi = 6.283185307179586;
    constexpr double overtone = 26389.37829015426; // 2π · 4200 Hz
    for (std::int64_t i = 0; i < frames; ++i) {
        double t = static_cast<double>(i) / sr;
        double a = std::sin(twoPi * freqHz * t);
        double b = std::sin(overtone * t);
        // The pulse fades exponentially, down to about 37% after 125 ms and 24% after 180 ms.
        float scale = static_cast<float>(std::exp(-8.0 * t)) * amplitude;
        left[static_cast<std::size_t>(i)] = static_cast<float>(a + 0.35 * b) * scale;
        // The overtone enters with the opposite sign and half the strength of the left channel, so
        // swapped or merged channels can be told apart.
        right[static_cast<std::size_t>(i)] = scale * static_cast<float>(a - 0.175 * b);
    }
    auto stamp = monotonicNs();
    // The pulse takes the same way as captured sound, through the ring, the drain and the packets.
    // The reply carries the stamp that is given to the ring here.
    ring_.writePlanar(left.data(), right.data(), frames, stamp);
    wakeDrain();
    return Json{{"ok", true}, {"frames", frames}, {"captureUptimeNs", stamp}, {"sampleRate", sampleRate_.load()}};
}

// ---- Drain ----

void SystemAudioService::wakeDrain()
{
    // Wakes that arrive while a drain is queued merge into it; the drain empties the ring.
    if (drainScheduled_.exchange(true)) {
        return;
    }
    // The drain runs on the sockets' queue: a block waits for one thread to wake, not two.
    wsQueue_.async([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->drainAndBroadcast();
        }
    });
}

void SystemAudioService::drainAndBroadcast()
{
    // Cleared before the ring is read. If it were cleared at the end, samples written after the
    // last empty read but before the clearing would find the flag still set, queue no drain and
    // lie there until the next wake.
    drainScheduled_ = false;
    while (true) {
        // A backlog leaves in several blocks: 600 waiting frames need at least three packets. The
        // loop ends with the first empty read.
        auto read = ring_.readPlanar(scratchL_.get(), scratchR_.get(), drainBlockFrames);
        if (read.frames < 1) {
            return;
        }
        double level = AudioLevel::dbfs(AudioLevel::peak(scratchL_.get(), scratchR_.get(), read.frames));
        auto now = monotonicNs();
        std::uint32_t rate = 0;
        {
            // The lock covers just the rate and the counters; encoding and sending happen without
            // it, so a status request does not wait for them.
            std::lock_guard guard(stateLock_);
            rate = sampleRate_;
            // Counts blocks taken from the ring here, not calls from libpulse, and the interval
            // below is likewise the time between two such blocks.
            ++callbacksSeen_;
            if (lastCallbackNs_ != 0) {
                lastCallbackDeltaMs_ = static_cast<double>(now - lastCallbackNs_) / 1e6;
            }
            lastCallbackNs_ = now;
            lastPeakDb_ = level;
            // Goes up for each block, whether or not a client is there to receive it.
            ++packetsSent_;
        }
        auto packet = reusablePacket();
        NativeAudioPacket::encodePlanarStereoInto(*packet, scratchL_.get(), scratchR_.get(), read.frames, rate,
                                                  read.captureUptimeNs);
        broadcastBinary(packet);
    }
}

// A packet of the pool that no connection holds any more, or a new one while every packet is still
// queued somewhere (a slow page): the pool stays as large as the deepest backlog it has seen.
std::shared_ptr<std::string> SystemAudioService::reusablePacket()
{
    for (auto& packet : packetPool_) {
        if (packet.use_count() == 1) { // the connections hold theirs on this same queue
            return packet;
        }
    }
    auto packet = std::make_shared<std::string>();
    // Room for a full block: two channels of four-byte samples, 8 × 256 = 2,048 bytes, after the
    // header.
    packet->reserve(NativeAudioPacket::headerBytes + 8 * drainBlockFrames);
    // Once the pool is full, the new packet is not kept and is freed when its last holder lets go.
    if (packetPool_.size() < maxPooledPackets) {
        packetPool_.push_back(packet);
    }
    return packet;
}

// ---- Loopback WebSocket ----

void SystemAudioService::startWSServer()
{
    StreamListener::Options listenerOptions;
    // One attempt, on the loopback address, so the stream is not offered on the network.
    listenerOptions.attempts = 1;
    try {
        wsListener_ = std::make_shared<StreamListener>(wsQueue_.context(), listenerOptions,
                                                       asio::ip::address(asio::ip::address_v4::loopback()));
    } catch (const std::system_error& error) {
        AppLog::log(std::string("systemAudio: failed to start loopback WS: ") + error.what());
        // The service goes on without a socket: wsPort_ stays zero and the address is reported as
        // absent.
        return;
    }
    std::weak_ptr<SystemAudioService> weak = weak_from_this();
    wsListener_->start(
        [weak](asio::ip::tcp::socket socket) {
            if (auto self = weak.lock()) {
                self->acceptWSClient(std::move(socket));
            }
        },
        [weak](const asio::error_code& ec) {
            auto self = weak.lock();
            // The destructor resets the listener, so a late report must not use it.
            if (!self || !self->wsListener_) {
                return;
            }
            if (ec) {
                AppLog::log("systemAudio: failed to start loopback WS: " + ec.message());
                self->wsListener_->cancel();
                return;
            }
            // The address becomes visible to status and capability replies from this point on.
            self->wsPort_ = self->wsListener_->port();
            AppLog::log("systemAudio: loopback WS listening on ws://127.0.0.1:" + std::to_string(self->wsPort_));
        });
}

std::vector<std::int64_t> SystemAudioService::clientIds()
{
    // The map belongs to this queue, so other threads get a copy of the ids. Calling this from the
    // queue itself would wait on its own work.
    return wsQueue_.sync([this] {
        std::vector<std::int64_t> ids;
        for (const auto& [id, client] : wsClients_) {
            ids.push_back(id);
        }
        return ids;
    });
}

void SystemAudioService::acceptWSClient(asio::ip::tcp::socket socket)
{
    auto stream = makeTcpByteStream(std::move(socket));
    // The listener is bound to loopback already; this checks the other end of the connection as
    // well before any data is read.
    if (!HelperSecurity::isLoopbackAddress(stream->peerAddress())) {
        stream->close();
        return;
    }
    WebSocketConnection::Options connOptions;
    connOptions.maxMessage = maxClientMessage;
    // The per-client bound below drops packets first; this one only closes a connection gone wild.
    connOptions.maxUnsent = options_.clientBacklogLimit + 2 * maxClientMessage;
    auto conn = std::make_shared<WebSocketConnection>(std::move(stream), connOptions);
    // Ids are not reused, so a late handler or timer for a dropped client finds no entry instead
    // of somebody else's.
    std::int64_t id = nextClientId_++;
    // Entered before the connection starts, so its first message finds the client; it receives no
    // sound until authed is set.
    wsClients_[id] = Client{conn, false};

    std::weak_ptr<SystemAudioService> weak = weak_from_this();
    WebSocketConnection::Handlers handlers;
    handlers.message = [weak, id](WebSocketOpcode, std::string&& data) {
        if (auto self = weak.lock()) {
            self->receiveWSMessage(id, data);
        }
    };
    // Several of these endings may arrive for one connection; dropClient() ignores those after the
    // first.
    auto endClient = [weak, id](auto&&...) {
        if (auto self = weak.lock()) {
            self->dropClient(id);
        }
    };
    handlers.peerClosed = endClient;
    handlers.receiveError = endClient;
    handlers.ended = endClient;
    conn->start(std::move(handlers));

    // A client that connects but stays silent would otherwise keep its place for good. One that
    // has sent the token, or has already gone, is left alone when the timer fires.
    wsQueue_.after(options_.authDeadline, [weak, id] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        auto it = self->wsClients_.find(id);
        if (it != self->wsClients_.end() && !it->second.authed) {
            self->dropClient(id);
        }
    });
}

void SystemAudioService::receiveWSMessage(std::int64_t id, const std::string& message)
{
    auto it = wsClients_.find(id);
    if (it == wsClients_.end()) {
        return;
    }
    auto parsed = JSON::parseObject(message);
    // Text that is not a JSON object, and a token that is missing or not a string, end up alike as
    // no token.
    auto token = parsed ? JSON::stringMember(*parsed, "token") : std::nullopt;
    if (token && tokensEqual(*token, token_)) {
        it->second.authed = true;
        // The reply tells the client the current sample rate. Sending the token again later is
        // harmless and gets a fresh reply.
        it->second.conn->sendText(JSON::write(Json{{"ok", true}, {"sampleRate", sampleRate_.load()}}));
        return;
    }
    // After the token, other messages are read and ignored; before it, anything else ends the client.
    if (!it->second.authed) {
        // The iterator is invalid after this call, so nothing may use it below.
        dropClient(id);
    }
}

void SystemAudioService::dropClient(std::int64_t id)
{
    auto it = wsClients_.find(id);
    if (it == wsClients_.end()) {
        return;
    }
    // The connection is taken out and the entry erased before cancel(), so a handler that runs
    // because of it finds no client and does nothing. The local pointer keeps the connection alive
    // until the call is over.
    auto conn = std::move(it->second.conn);
    wsClients_.erase(it);
    conn->cancel();
}

void SystemAudioService::broadcastBinary(const std::shared_ptr<const std::string>& packet)
{
    for (auto& [id, client] : wsClients_) {
        if (!client.authed) {
            continue;
        }
        // The limit holds for each client by itself: a slow one loses packets while the others go
        // on receiving. A packet that brings the backlog exactly to the limit is still sent.
        if (client.conn->unsentBytes() + packet->size() > options_.clientBacklogLimit) {
            ++packetsDropped_;
            continue;
        }
        // The clients share this one packet, so its text must not be changed until they have let
        // go of it; reusablePacket() checks for that.
        client.conn->send(WebSocketOpcode::binary, packet);
    }
}

} // namespace tazu
