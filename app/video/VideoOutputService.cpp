/*
 * Takes the video frames the pages post and hands them to a PipeWire source and an NDI sender.
 * enqueueFrame() decides under stateLock_ whether a frame is accepted; converting, sending and
 * exchanging the source happen on the output queue, and repeated connection attempts on the source
 * queue. stateLock_ guards the switches, the counters and server_, and is released before slow
 * work or callbacks. start() and stop() wait for the output queue, and each change of setup raises
 * sharingGeneration_, which makes a retry still under way void.
 */
#include "app/video/VideoOutputService.hpp"

#include <time.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "app/AppLog.hpp"
#include "tazu/kit/video/FrameConversion.hpp"

namespace tazu {
namespace {

// The monotonic clock is not moved by changes to the time of day, so differences between two
// readings never turn negative.
std::uint64_t monotonicNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

double twoDecimals(double value)
{
    // For example 16.6667 becomes 16.67.
    return std::round(value * 100.0) / 100.0;
}

// Sizes the frame-sharing source and the conversion can take: positive and within 32-bit pixel rows.
bool usableSize(std::int64_t width, std::int64_t height)
{
    // The limit is 536,870,911 pixels: at four bytes each, such a row has 2,147,483,644 bytes,
    // which still fits a signed 32-bit number.
    constexpr std::int64_t limit = std::numeric_limits<std::int32_t>::max() / 4;
    return width > 0 && height > 0 && width <= limit && height <= limit;
}

constexpr const char* unavailableError = "PipeWire is not running: frame sharing is unavailable";

FrameSchemeReply frameAnswer()
{
    // Any origin may read the answer, and no-store keeps it out of caches, so a later post is not
    // answered from one.
    return {200, {{"Access-Control-Allow-Origin", "*"}, {"Cache-Control", "no-store"}}, ""};
}

} // namespace

std::shared_ptr<VideoOutputService> VideoOutputService::create(Options options)
{
    // The constructor is private, so make_shared cannot be used. Shared ownership is required: the
    // queued work reaches the service through weak_from_this().
    return std::shared_ptr<VideoOutputService>(new VideoOutputService(std::move(options)));
}

// The loader reads options_ and not the parameter, which has been moved from by then. Members are
// initialised in the order of their declaration, so options_ has to stay declared before
// ndiLoader_.
VideoOutputService::VideoOutputService(Options options)
    : options_(std::move(options)), ndiLoader_(std::make_unique<NDIRuntimeLoader>(options_.environment)),
      sourceQueue_(std::make_unique<SerialQueue>("tazu.video.source")),
      outputQueue_(std::make_unique<SerialQueue>("tazu.video.output"))
{
}

VideoOutputService::~VideoOutputService()
{
    // Takes down the source, whose callbacks hold a plain this, while the queues and the other
    // members still exist.
    stop();
}

void VideoOutputService::log(const std::string& line)
{
    if (options_.log) {
        options_.log(line);
    } else {
        AppLog::log(line);
    }
}

// ---- Scheme ----

void VideoOutputService::handleSchemeTask(const FrameSchemeTask& task)
{
    auto request = VideoFrameRequest::fromQuery(task.query);
    // The page relies on an answer at once; the frame is looked at only afterwards.
    if (options_.respond) {
        options_.respond(task.id, frameAnswer());
    }
    if (!task.body || request.width <= 0 || request.height <= 0) {
        return;
    }
    // The body must match the size and format exactly. A 1920x1080 RGBA frame, at four bytes a
    // pixel, needs 8,294,400 bytes; one byte more or less and it is dropped, so the conversion
    // never reads past the end.
    auto expected = request.format.expectedByteCount(request.width, request.height);
    if (!expected || static_cast<std::uint64_t>(*expected) != task.body->size()) {
        return; // dropped without trace
    }
    enqueueFrame(task.body, request.width, request.height, request.format);
}

// ---- Frames ----

void VideoOutputService::enqueueFrame(std::shared_ptr<const PostedBytes> data, std::int64_t width, std::int64_t height,
                                      VideoOutputFrameFormat format)
{
    FrameJob job{std::move(data), width, height, format};
    std::string refusal;
    {
        // Admission and the copy of the settings happen under one lock, so a start() or stop() on
        // another thread cannot give a job half old and half new settings.
        std::lock_guard lock(stateLock_);
        if (!syphonEnabled_ && !ndiEnabled_) {
            return;
        }
        if (width > maxFrameSide || height > maxFrameSide) {
            // Never converted: no output could take it, and its buffers alone would be gigabytes.
            ++droppedFrames_;
            lastError_ = "Frame " + std::to_string(width) + "x" + std::to_string(height) + " refused: larger than " +
                         std::to_string(maxFrameSide) + "x" + std::to_string(maxFrameSide);
            // Only the first oversized frame after a start fills the refusal; start() resets the
            // flag. The text is kept in a local so that it can be logged once the lock is gone.
            if (!std::exchange(oversizeLogged_, true)) {
                refusal = lastError_;
            }
        } else if (inFlightCount_ > 1) {
            // Two frames may be in flight, one being worked on and one waiting. A third is dropped
            // here, so a slow conversion costs frames but does not build up memory or delay.
            ++droppedFrames_;
            return;
        } else {
            // runFrameJob() gives this place back through releaseInFlight() on both of its ways
            // out; a new early return there must do the same, or after two such frames all later
            // ones would be dropped.
            ++inFlightCount_;
            ++framesReceived_;
            job.syphon = syphonEnabled_;
            job.ndi = ndiEnabled_;
            job.fps = targetFps_;
        }
    }
    if (!refusal.empty() || job.data == nullptr || (!job.syphon && !job.ndi)) {
        if (!refusal.empty()) {
            log("VideoOutput: " + refusal + " (logged once)");
        }
        return;
    }
    // Waiting jobs do not keep the service alive. The pixels are shared and not copied, and live
    // as long as the job does.
    std::weak_ptr<VideoOutputService> weak = weak_from_this();
    outputQueue_->async([weak, job = std::move(job)] {
        if (auto self = weak.lock()) {
            self->runFrameJob(job);
        }
    });
}

void VideoOutputService::runFrameJob(const FrameJob& job)
{
    auto t0 = monotonicNs();
    // The admission test only caps the sides, so zero and negative sizes are caught here, before
    // they are cast to unsigned.
    if (!usableSize(job.width, job.height)) {
        releaseInFlight();
        return;
    }
    bool sent = false;
    // NDI is given NV12 frames only; an RGBA frame goes to frame sharing alone and leaves sent
    // false.
    if (job.format.kind == VideoOutputFrameFormat::Kind::nv12 && job.ndi) {
        sent = ndiLoader_->sendNV12(reinterpret_cast<const std::uint8_t*>(job.data->data()), job.width, job.height,
                                    job.fps);
    }
    bool published = false;
    if (job.syphon) {
        // Kept before publishing and whatever the outcome, so that a consumer joining later can be
        // given this frame by republishLatest() without waiting for the next one. Only the
        // reference to the bytes is copied.
        latestShared_ = job;
        auto outcome = convertAndPublish(job);
        published = outcome == FramePublishOutcome::published;
        noteDroppedShare(outcome, job);
    }
    // The place in flight is released last, so a newly accepted frame cannot overlap this one by
    // more than the limit allows.
    finishFrame(t0, published, sent, takeSharedDeliveries());
    releaseInFlight();
}

// Output queue: frames the consumers of the current source took since the last call.
std::uint64_t VideoOutputService::takeSharedDeliveries()
{
    std::shared_ptr<PipeWireVideoSource> server;
    {
        std::lock_guard lock(stateLock_);
        server = server_;
    }
    if (!server) {
        return 0;
    }
    auto delivered = server->framesDelivered();
    // Each source counts from zero, so a new one needs a new baseline, or the subtraction below
    // would wrap around. The weak pointer does not keep a replaced source alive, and once that is
    // gone it cannot match a new one at the same address.
    if (countedSource_.lock() != server) {
        countedSource_ = server;
        countedDeliveries_ = 0;
    }
    // The source's count is a running total. With 120 at the last call and 150 now, exchange
    // returns 120 and stores 150, and the result is 30.
    return delivered - std::exchange(countedDeliveries_, delivered);
}

FramePublishOutcome VideoOutputService::convertAndPublish(const FrameJob& job)
{
    std::shared_ptr<PipeWireVideoSource> server;
    {
        std::lock_guard lock(stateLock_);
        // Only the pointer is copied under the lock. The conversion runs without it, so status
        // calls and incoming frames do not wait for it, and the copy keeps the source alive
        // meanwhile.
        server = server_;
    }
    if (!server) {
        // Having no source counts as having no consumer, so noteDroppedShare() does not book the
        // frame as dropped.
        return FramePublishOutcome::noConsumer;
    }
    auto width = static_cast<std::uint32_t>(job.width), height = static_cast<std::uint32_t>(job.height);
    const auto* pixels = reinterpret_cast<const std::uint8_t*>(job.data->data());
    bool rgba = job.format.kind == VideoOutputFrameFormat::Kind::rgba;
    // The conversion writes straight into the buffer that publish() passes in, with no copy in
    // between on this side. Whatever is not RGBA is read as NV12.
    return server->publish(width, height, [&](std::uint8_t* bgra) {
        if (rgba) {
            FrameConversion::rgbaToBGRA(pixels, width, height, bgra);
        } else {
            FrameConversion::nv12ToBGRA(pixels, width, height, bgra);
        }
    });
}

// A frame a consumer wanted and did not get is counted as dropped; missing memory is logged once.
void VideoOutputService::noteDroppedShare(FramePublishOutcome outcome, const FrameJob& job)
{
    if (outcome == FramePublishOutcome::published || outcome == FramePublishOutcome::noConsumer) {
        return;
    }
    {
        std::lock_guard lock(stateLock_);
        ++droppedFrames_;
    }
    // The flag is touched only for missing memory, because && stops before the exchange otherwise;
    // drops for another reason do not use up the one log line. configure() arms it again.
    if (outcome == FramePublishOutcome::noMemory && !std::exchange(memoryFailureLogged_, true)) {
        std::shared_ptr<PipeWireVideoSource> server;
        {
            std::lock_guard lock(stateLock_);
            server = server_;
        }
        auto reason = server ? server->memoryError() : std::string();
        log("VideoOutput: frame sharing dropped a " + std::to_string(job.width) + "x" + std::to_string(job.height) +
            " frame: no memory for its buffer" + (reason.empty() ? "" : " (" + reason + ")") +
            "; such frames are dropped and counted (logged once)");
    }
}

// Output queue: the latest frame again, for a consumer that joined or agreed a new size.
void VideoOutputService::republishLatest()
{
    // Cleared before the frame is published, so a consumer that becomes ready during the
    // conversion can queue another repeat.
    republishQueued_ = false;
    if (latestShared_) {
        // The outcome is ignored: a repeat changes neither the published nor the dropped count.
        convertAndPublish(*latestShared_);
    }
}

// The measured rate is what reached the consumers: frames NDI took, or frames the frame-sharing
// consumers took, whichever output carried more over the window.
void VideoOutputService::finishFrame(std::uint64_t t0, bool published, bool sent, std::uint64_t sharedDeliveries)
{
    auto t1 = monotonicNs();
    std::lock_guard lock(stateLock_);
    lastUploadMs_ = static_cast<double>(t1 - t0) / 1e6;
    syphonFramesPublished_ += published ? 1 : 0;
    ndiFramesSent_ += sent ? 1 : 0;
    // Zero means that no window is open. start() sets it, and the first frame afterwards opens the
    // window without yielding a rate.
    if (fpsWindowStartNs_ == 0) {
        fpsWindowStartNs_ = t1;
        fpsWindowSent_ = sent ? 1 : 0;
        fpsWindowShared_ = 0; // taken by the consumers before the window began
        return;
    }
    fpsWindowSent_ += sent ? 1 : 0;
    fpsWindowShared_ += static_cast<std::int64_t>(sharedDeliveries);
    double elapsed = static_cast<double>(t1 - fpsWindowStartNs_) / 1e9;
    // A rate is worked out once at least half a second has passed. If NDI took 15 frames and the
    // sharing consumers 30 in 0.5 s, the result is 30 / 0.5 = 60. The larger count is used and not
    // the sum, since both outputs carry the same pictures.
    if (elapsed >= 0.5) {
        measuredOutputFps_ = static_cast<double>(std::max(fpsWindowSent_, fpsWindowShared_)) / elapsed;
        fpsWindowStartNs_ = t1;
        fpsWindowSent_ = 0;
        fpsWindowShared_ = 0;
    }
}

void VideoOutputService::releaseInFlight()
{
    std::lock_guard lock(stateLock_);
    // stop() sets the count to zero while a frame accepted just before may still be queued; when
    // that one releases its place, the count stays at 0 and does not become -1.
    inFlightCount_ = std::max<std::int64_t>(inFlightCount_ - 1, 0);
}

// ---- Start and stop ----

VideoOutputStartResult VideoOutputService::start(bool syphon, bool ndi, VideoOutputResolution resolution,
                                                 std::int64_t fps, const std::string& sourceName)
{
    auto ndiStatus = ndiLoader_->status();
    // From here on only the request's values are used, not the raw arguments.
    auto request = VideoOutputStartRequest::make(syphon, ndi, resolution, fps, sourceName);
    // Refused before anything is touched, so outputs already running go on, and frame sharing
    // asked for in the same call is not started either. The error is stored first so that the
    // status in the reply shows it.
    if (request.ndi && !ndiStatus.installed) {
        {
            std::lock_guard lock(stateLock_);
            lastError_ = "NDI runtime not installed";
        }
        return {409, Json{{"ok", false},
                          {"code", "NDI_NOT_INSTALLED"},
                          {"error", "NDI runtime not installed"},
                          {"downloadURL", NDIRuntimeDiscovery::defaultDownloadURL},
                          {"status", statusDict()}}};
    }
    // Asking for neither output is a stop, and answers as a success.
    if (!request.syphon && !request.ndi) {
        stop();
        return {200, Json{{"ok", true}, {"status", statusDict()}}};
    }
    if (!hasDevice_) {
        return {500, Json{{"ok", false},
                          {"code", "NO_METAL"},
                          {"error", "Metal device unavailable."},
                          {"status", statusDict()}}};
    }
    // Waits until the outputs are set up, and without stateLock_, which configure() takes itself.
    // Only then are the switches set, so after a stop no frame is accepted before its outputs are
    // ready, and frameSharingUnavailable_ is settled when lastError_ is chosen below.
    outputQueue_->sync([&] { configure(request); });
    {
        std::lock_guard lock(stateLock_);
        syphonEnabled_ = request.syphon;
        ndiEnabled_ = request.ndi;
        resolution_ = request.resolution;
        targetFps_ = request.fps;
        sourceName_ = request.sourceName;
        // The count of frames in flight is left out on purpose: frames accepted before this start
        // still have to give their places back.
        framesReceived_ = syphonFramesPublished_ = ndiFramesSent_ = droppedFrames_ = 0;
        measuredOutputFps_ = 0;
        fpsWindowStartNs_ = 0;
        fpsWindowSent_ = fpsWindowShared_ = 0;
        // A missing PipeWire does not fail the start: the reply is still 200, with this text in
        // the status, while the retries go on.
        lastError_ = frameSharingUnavailable_ ? unavailableError : "";
        oversizeLogged_ = false;
    }
    statusChanged();
    log(std::string("VideoOutput started: syphon=") + (request.syphon ? "true" : "false") +
        " ndi=" + (request.ndi ? "true" : "false") + " res=" + std::string(request.resolution.rawValue()) + " (" +
        std::to_string(request.resolution.width()) + "x" + std::to_string(request.resolution.height()) +
        ") fps=" + std::to_string(request.fps));
    return {200, Json{{"ok", true}, {"status", statusDict()}}};
}

// Output queue: a PipeWire source for the request, or nothing when no daemon answers (logged once
// until a source is made again).
std::shared_ptr<PipeWireVideoSource> VideoOutputService::startSource(const VideoOutputStartRequest& request)
{
    std::string error;
    auto source = makeSource(request, error);
    bool wasUnavailable = false;
    {
        std::lock_guard lock(stateLock_);
        // Stores the new state and returns the former one, so a line is logged only on the change
        // from available to unavailable and not for each start without a daemon.
        wasUnavailable = std::exchange(frameSharingUnavailable_, source == nullptr);
    }
    if (!source && !wasUnavailable) {
        log("VideoOutput: frame sharing unavailable: " + error + "; NDI and recording are not affected");
    }
    return source;
}

// Any thread: a PipeWire source for the request; nothing, and `error` says why, when no daemon answers.
std::shared_ptr<PipeWireVideoSource> VideoOutputService::makeSource(const VideoOutputStartRequest& request,
                                                                    std::string& error)
{
    std::weak_ptr<VideoOutputService> weak = weak_from_this();
    PipeWireVideoSource::Options options;
    options.sourceName = request.sourceName;
    options.width = static_cast<std::uint32_t>(request.resolution.width());
    options.height = static_cast<std::uint32_t>(request.resolution.height());
    options.maxFps = static_cast<std::uint32_t>(request.fps);
    // On the PipeWire thread, which takes no reference to the service: the source, and so this
    // callback, is gone (stop() on the output queue) before the service's members are. A little
    // later, since buffers of a new size reach this side before the consumer has taken them.
    options.onLost = [this, weak](const std::string&) {
        // Only posted from here, because dropLostSource() may destroy the very source whose thread
        // is making this call.
        outputQueue_->async([weak] {
            if (auto self = weak.lock()) {
                self->dropLostSource();
            }
        });
    };
    options.onConsumerReady = [this, weak] {
        // Several consumers becoming ready within the 50 ms share one repeat: the first call sets
        // the flag and the others find it set.
        if (!republishQueued_.exchange(true)) {
            outputQueue_->after(std::chrono::milliseconds(50), [weak] {
                if (auto self = weak.lock()) {
                    self->republishLatest();
                }
            });
        }
    };
    return PipeWireVideoSource::create(std::move(options), error);
}

// Output queue: the current source lost PipeWire. It goes, the status says so (one log line),
// and a new one is tried every second until PipeWire answers again.
void VideoOutputService::dropLostSource()
{
    std::shared_ptr<PipeWireVideoSource> lost;
    {
        std::lock_guard lock(stateLock_);
        lost = server_;
    }
    // The report may be about a source replaced since. The current one is therefore asked itself,
    // and only if it gives a reason is it dropped.
    auto reason = lost ? lost->lostReason() : std::string();
    if (reason.empty()) {
        return; // already replaced or stopped
    }
    {
        std::lock_guard lock(stateLock_);
        if (server_ == lost) {
            server_.reset();
        }
        frameSharingUnavailable_ = true;
        lastError_ = unavailableError;
    }
    // Let go outside the lock, so that taking the source down does not hold up threads waiting for
    // stateLock_.
    lost.reset();
    log("VideoOutput: frame sharing lost PipeWire: " + reason + "; it is published again once PipeWire answers");
    statusChanged();
    scheduleSourceRetry();
}

// Output queue: the asked-for source is tried again on the source queue, so that the frames on
// the output queue never wait for a connection attempt.
void VideoOutputService::scheduleSourceRetry()
{
    // Sharing is no longer wanted: stop() or a start without it has cleared the request.
    if (!sharingRequest_) {
        return;
    }
    std::weak_ptr<VideoOutputService> weak = weak_from_this();
    // The generation and the request are copied now, because sharingRequest_ belongs to the output
    // queue and the work runs on the source queue. The test there spares a useless connection
    // attempt.
    sourceQueue_->after(sourceRetryInterval,
                        [weak, generation = sharingGeneration_.load(), request = *sharingRequest_] {
                            auto self = weak.lock();
                            if (!self || generation != self->sharingGeneration_) {
                                return; // a start or a stop came since
                            }
                            std::string error;
                            auto source = self->makeSource(request, error);
                            self->outputQueue_->async([weak, generation, source] {
                                if (auto service = weak.lock()) {
                                    service->installRetriedSource(generation, source);
                                }
                            });
                        });
}

// Output queue: a source the source queue made, unless a start or a stop came since.
void VideoOutputService::installRetriedSource(std::uint64_t generation,
                                              const std::shared_ptr<PipeWireVideoSource>& source)
{
    // Tested again, since a start or stop may have come while the connection was being made. An
    // outdated source is released along with the posted work and never reaches server_.
    if (generation != sharingGeneration_) {
        return;
    }
    if (!source) {
        // Still no daemon, so the next attempt is queued. This repeats without a log line until
        // one succeeds or the generation changes.
        scheduleSourceRetry();
        return;
    }
    {
        std::lock_guard lock(stateLock_);
        server_ = source;
        frameSharingUnavailable_ = false;
        // Only the text about PipeWire is cleared; another error noted meanwhile, such as a
        // refused frame size, stays visible.
        if (lastError_ == unavailableError) {
            lastError_.clear();
        }
    }
    log("VideoOutput: frame sharing is published again on PipeWire");
    statusChanged();
}

// Called without stateLock_ held, because the handler may ask for statusDict(), which takes it. It
// runs on the thread of the caller, which can be the output queue.
void VideoOutputService::statusChanged()
{
    if (onStatusChanged) {
        onStatusChanged();
    }
}

// Output queue: the frame-sharing source and the NDI sender as the request asks.
void VideoOutputService::configure(const VideoOutputStartRequest& request)
{
    // Raised before anything else, so that a retry begun for the former setup cannot install its
    // source over the new one.
    ++sharingGeneration_;
    sharingRequest_.reset();
    std::shared_ptr<PipeWireVideoSource> current;
    {
        std::lock_guard lock(stateLock_);
        current = server_;
    }
    std::shared_ptr<PipeWireVideoSource> next;
    if (request.syphon) {
        sharingRequest_ = request;
        // A source that lost PipeWire is made again, whatever its name.
        if (current && current->name() == request.sourceName && current->lostReason().empty()) {
            // A healthy source of the same name is kept, so its consumers stay connected across
            // the restart. A new resolution needs no new source, as publish() is given the size
            // with each frame.
            next = current;
        } else {
            // The old node goes first, so a restart under one name never shows two.
            {
                std::lock_guard lock(stateLock_);
                server_.reset();
            }
            // Both references, server_ and this one, must go before startSource(), or the old node
            // would still be there when the new one appears.
            current.reset();
            next = startSource(request);
            if (!next) {
                scheduleSourceRetry();
            }
        }
    } else {
        // Without sharing nobody needs the last frame again, so its bytes are freed.
        latestShared_.reset();
    }
    {
        std::lock_guard lock(stateLock_);
        // With sharing off, next is empty. The former source is then held by current alone and is
        // taken down at the reset below, outside the lock.
        server_ = next;
        if (!request.syphon) {
            frameSharingUnavailable_ = false;
        }
    }
    memoryFailureLogged_ = false;
    current.reset();
    if (request.ndi) {
        ndiLoader_->startSender(request.sourceName);
    } else {
        ndiLoader_->stopSender();
    }
}

void VideoOutputService::stop()
{
    // Waits behind the frames already queued, so no conversion is using the source when it goes.
    // The switches are turned off only afterwards; a frame accepted in between finds no source and
    // is not shared.
    outputQueue_->sync([this] {
        ++sharingGeneration_;
        sharingRequest_.reset();
        std::shared_ptr<PipeWireVideoSource> old;
        {
            std::lock_guard lock(stateLock_);
            // Swapped out under the lock and released after it, so that threads asking for the
            // status do not wait for the takedown.
            old.swap(server_);
            frameSharingUnavailable_ = false;
        }
        old.reset();
        latestShared_.reset();
        ndiLoader_->stopSender();
    });
    {
        std::lock_guard lock(stateLock_);
        syphonEnabled_ = false;
        ndiEnabled_ = false;
        // The frame counters are left as they are, so the status still shows the last run until
        // the next start().
        inFlightCount_ = 0;
    }
    statusChanged();
}

// ---- Status ----

Json VideoOutputService::statusDict()
{
    // The loader, like the delivery counts below, is asked without the lock, so neither can hold
    // up the frames or block on stateLock_.
    auto ndiStatus = ndiLoader_->status();
    Json status;
    {
        std::lock_guard lock(stateLock_);
        status = statusDictLocked(ndiStatus);
    }
    // How the pages' frame posts reach this program: over the scheme (refused) or through the extension.
    auto delivery = options_.deliveryCounts ? options_.deliveryCounts() : FrameDeliveryCounts{};
    status["frameDelivery"] = Json{{"scheme", delivery.scheme},
                                   {"extension", delivery.extension},
                                   {"message", delivery.message},
                                   {"ringFull", delivery.ringFull}};
    return status;
}

// "running" while a PipeWire source publishes, "unavailable" when the start found no daemon, else "off".
std::string VideoOutputService::frameSharingState() const
{
    // Reads guarded fields without locking: the caller must hold stateLock_, as statusDict() does
    // for statusDictLocked().
    if (syphonEnabled_ && server_ != nullptr) {
        return "running";
    }
    return syphonEnabled_ && frameSharingUnavailable_ ? "unavailable" : "off";
}

Json VideoOutputService::statusDictLocked(const NDIRuntimeStatus& ndiStatus)
{
    // An output counts as active only if it is switched on and can really work: sharing needs a
    // source, NDI an installed runtime. After a start without PipeWire, syphonActive is therefore
    // false while frameSharing says "unavailable".
    bool syphonActive = syphonEnabled_ && server_ != nullptr;
    bool ndiActive = ndiEnabled_ && ndiStatus.installed;
    return Json{{"active", syphonActive || ndiActive},
                {"syphonActive", syphonActive},
                {"ndiActive", ndiActive},
                {"syphonHasClients", server_ != nullptr && server_->hasClients()},
                {"frameSharing", frameSharingState()},
                {"ndiRuntime", ndiStatus.asDictionary()},
                {"sourceName", sourceName_},
                {"resolution", std::string(resolution_.rawValue())},
                {"width", resolution_.width()},
                {"height", resolution_.height()},
                {"targetFps", targetFps_},
                {"framesReceived", framesReceived_},
                {"syphonFramesPublished", syphonFramesPublished_},
                {"ndiFramesSent", ndiFramesSent_},
                {"droppedFrames", droppedFrames_},
                {"lastUploadMs", twoDecimals(lastUploadMs_)},
                {"measuredOutputFps", twoDecimals(measuredOutputFps_)},
                {"lastError", lastError_}};
}

Json VideoOutputService::capabilityDict()
{
    return Json{{"syphonSupported", hasDevice_},
                {"ndiRuntime", ndiLoader_->status().asDictionary()},
                {"resolutions", Json::array({"1080p", "4k"})},
                {"sourceName", "TAZU"}};
}

Json VideoOutputService::injectTestFrame(std::int64_t width, std::int64_t height, float phase)
{
    auto bytes = VideoOutputFrameFormat{}.expectedByteCount(width, height);
    // Tested before the allocation and the casts to 32 bits below. The byte count is that of the
    // default format, the same one handed to enqueueFrame() with the frame.
    if (!usableSize(width, height) || !bytes) {
        return Json{{"ok", false}, {"error", "bad size"}, {"status", statusDict()}};
    }
    std::string frame;
    // Sides that pass usableSize() can still multiply to more memory than there is; that is
    // answered like any other bad size.
    try {
        frame.resize(static_cast<std::size_t>(*bytes));
    } catch (const std::bad_alloc&) {
        return Json{{"ok", false}, {"error", "bad size"}, {"status", statusDict()}};
    }
    FrameConversion::testPattern(reinterpret_cast<std::uint8_t*>(frame.data()), static_cast<std::uint32_t>(width),
                                 static_cast<std::uint32_t>(height), phase);
    // Takes the same way as a page's frame, including the limits and drops. The reply does not
    // wait for the output queue, so "ok" means that the frame was handed over, and its status may
    // not count the frame as published yet.
    enqueueFrame(std::make_shared<const PostedBytes>(std::move(frame)), width, height, {});
    return Json{{"ok", true}, {"bytes", *bytes}, {"status", statusDict()}};
}

} // namespace tazu
