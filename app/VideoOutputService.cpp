/*
 * Takes raw video frames from scheme requests or the test pattern and passes them to a local frame
 * server, an NDI sender or both. A request is answered first, then its frame is checked, counted
 * in enqueueFrame() and handed to outputQueue_, where runFrameJob() sends and converts it.
 * Starting and stopping change the outputs on that same queue, so they do so between frames.
 * stateLock_ guards the flags, counters and server_ pointer, and is let go before slow work or
 * callbacks.
 */
#include "app/VideoOutputService.hpp"

#include <time.h>

#include <cmath>
#include <limits>

#include "app/AppLog.hpp"
#include "tazu/kit/video/FrameConversion.hpp"

namespace tazu {
namespace {

// Only differences of this value mean anything: the monotonic clock has no tie to the time of day
// and does not jump when that is set.
std::uint64_t monotonicNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

double twoDecimals(double value)
{
    return std::round(value * 100.0) / 100.0;
}

// Sizes the frame server and the conversion can take: positive and within 32-bit pixel rows.
bool usableSize(std::int64_t width, std::int64_t height)
{
    // At four bytes a pixel, the limit of 536,870,911 pixels gives a row of 2,147,483,644 bytes,
    // which still fits a signed 32-bit number.
    constexpr std::int64_t limit = std::numeric_limits<std::int32_t>::max() / 4;
    return width > 0 && height > 0 && width <= limit && height <= limit;
}

FrameSchemeReply frameAnswer()
{
    return {200, {{"Access-Control-Allow-Origin", "*"}, {"Cache-Control", "no-store"}}, ""};
}

} // namespace

std::shared_ptr<VideoOutputService> VideoOutputService::create(Options options)
{
    return std::shared_ptr<VideoOutputService>(new VideoOutputService(std::move(options)));
}

VideoOutputService::VideoOutputService(Options options)
    : options_(std::move(options)), ndiLoader_(std::make_unique<NDIRuntimeLoader>(options_.environment)),
      outputQueue_(std::make_unique<SerialQueue>("tazu.video.output"))
{
    // Filled in once here, so handleSchemeTask() can call it without a check.
    if (!options_.respond) {
        options_.respond = FrameScheme::respond;
    }
}

VideoOutputService::~VideoOutputService()
{
    // This also calls onStatusChanged when one is set, so whatever that callback uses must still
    // exist when the service is destroyed.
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

void VideoOutputService::registerFrameScheme(std::function<bool(const std::string& origin)> isTrustedOrigin)
{
    // The handlers hold a weak reference, so registering them does not keep the service alive. A
    // task that comes after its end still gets an answer, a 404, instead of leaving the page
    // waiting.
    std::weak_ptr<VideoOutputService> weak = weak_from_this();
    FrameScheme::registerHandler(
        std::move(isTrustedOrigin),
        [weak](const FrameSchemeTask& task) {
            if (auto self = weak.lock()) {
                self->handleSchemeTask(task);
            } else {
                FrameScheme::respond(task.id, {404, {{"Access-Control-Allow-Origin", "*"}}, ""});
            }
        },
        [weak](std::uint64_t taskId) {
            if (auto self = weak.lock()) {
                self->schemeTaskStopped(taskId);
            }
        });
}

void VideoOutputService::handleSchemeTask(const FrameSchemeTask& task)
{
    // The recorder is asked first. A task it takes is not answered here, since a task gets one
    // reply.
    if (auto recorder = this->recorder.lock(); recorder && recorder->handle(task)) {
        return;
    }
    auto request = VideoFrameRequest::fromQuery(task.query);
    // The page relies on an answer at once; the frame is looked at only afterwards.
    options_.respond(task.id, frameAnswer());
    if (!task.body || request.width <= 0 || request.height <= 0) {
        return;
    }
    // The conversions and the NDI sender are given a width and height but no length, so this exact
    // match is what keeps their reads inside the body.
    auto expected = request.format.expectedByteCount(request.width, request.height);
    if (!expected || static_cast<std::uint64_t>(*expected) != task.body->size()) {
        return; // dropped without trace
    }
    enqueueFrame(task.body, request.width, request.height, request.format);
}

void VideoOutputService::schemeTaskStopped(std::uint64_t taskId)
{
    // Only the recorder is told: a frame task has been answered by the time handleSchemeTask()
    // returns and leaves nothing to cancel.
    if (auto recorder = this->recorder.lock()) {
        recorder->taskStopped(taskId);
    }
}

// ---- Frames ----

void VideoOutputService::enqueueFrame(std::shared_ptr<const std::string> data, std::int64_t width, std::int64_t height,
                                      VideoOutputFrameFormat format)
{
    FrameJob job{std::move(data), width, height, format};
    {
        std::lock_guard lock(stateLock_);
        // With both outputs off, a frame is let go without being counted as received or dropped.
        if (!syphonEnabled_ && !ndiEnabled_) {
            return;
        }
        // At most two frames are in flight, typically one in work and one waiting. A third is
        // dropped, which keeps the delay short when the outputs are slower than the page, and it
        // counts in droppedFrames_ but not in framesReceived_.
        if (inFlightCount_ > 1) {
            ++droppedFrames_;
            return;
        }
        ++inFlightCount_;
        ++framesReceived_;
        // The job carries the flags and rate as they stood when it was queued, so a later start or
        // stop does not change them halfway through a frame.
        job.syphon = syphonEnabled_;
        job.ndi = ndiEnabled_;
        job.fps = targetFps_;
    }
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
    // From here on, each way out must call releaseInFlight(). Two missed releases would leave the
    // count at two and drop every later frame until a stop.
    if (!usableSize(job.width, job.height)) {
        releaseInFlight();
        return;
    }
    bool sent = false;
    // NDI is given NV12 frames alone; an RGBA frame can reach just the frame server.
    if (job.format.kind == VideoOutputFrameFormat::Kind::nv12 && job.ndi) {
        sent = ndiLoader_->sendNV12(reinterpret_cast<const std::uint8_t*>(job.data->data()), job.width, job.height,
                                    job.fps);
    }
    bool published = job.syphon && convertAndPublish(job);
    // The time since t0 covers the NDI send as well as the conversion, so lastUploadMs_ is the
    // cost of the whole frame.
    finishFrame(t0, published, sent);
    releaseInFlight();
}

bool VideoOutputService::convertAndPublish(const FrameJob& job)
{
    std::shared_ptr<FrameServer> server;
    {
        std::lock_guard lock(stateLock_);
        // The copied pointer keeps the server alive through the conversion, which then runs
        // without holding the lock.
        server = server_;
    }
    if (!server) {
        return false;
    }
    auto width = static_cast<std::uint32_t>(job.width), height = static_cast<std::uint32_t>(job.height);
    std::uint8_t* slot = server->beginFrame(width, height);
    // Without a slot there is nowhere to write, so the frame counts as unpublished and
    // publishFrame() is not called.
    if (slot == nullptr) {
        return false;
    }
    const auto* pixels = reinterpret_cast<const std::uint8_t*>(job.data->data());
    if (job.format.kind == VideoOutputFrameFormat::Kind::rgba) {
        FrameConversion::rgbaToBGRA(pixels, width, height, slot);
    } else {
        FrameConversion::nv12ToBGRA(pixels, width, height, slot);
    }
    server->publishFrame();
    return true;
}

void VideoOutputService::finishFrame(std::uint64_t t0, bool published, bool sent)
{
    auto t1 = monotonicNs();
    std::lock_guard lock(stateLock_);
    lastUploadMs_ = static_cast<double>(t1 - t0) / 1e6;
    syphonFramesPublished_ += published ? 1 : 0;
    ndiFramesSent_ += sent ? 1 : 0;
    // Zero means that no measuring window is open; the first frame after a start opens one.
    if (fpsWindowStartNs_ == 0) {
        fpsWindowStartNs_ = t1;
        fpsWindowFrames_ = 1;
        return;
    }
    ++fpsWindowFrames_;
    double elapsed = static_cast<double>(t1 - fpsWindowStartNs_) / 1e9;
    // A window closes with the first frame at or after half a second: in a later window, 30 frames
    // over 0.5 s give 60 fps. The figure changes only here and in start(), so it stays as it was
    // when frames stop coming.
    if (elapsed >= 0.5) {
        measuredOutputFps_ = static_cast<double>(fpsWindowFrames_) / elapsed;
        fpsWindowStartNs_ = t1;
        fpsWindowFrames_ = 0;
    }
}

void VideoOutputService::releaseInFlight()
{
    std::lock_guard lock(stateLock_);
    // stop() may zero the count while a job queued just after its queue step is still to finish.
    // The floor keeps that job's release from taking the count to -1, which would admit an extra
    // frame.
    inFlightCount_ = std::max<std::int64_t>(inFlightCount_ - 1, 0);
}

// ---- Start and stop ----

VideoOutputStartResult VideoOutputService::start(bool syphon, bool ndi, VideoOutputResolution resolution,
                                                 std::int64_t fps, const std::string& sourceName)
{
    auto ndiStatus = ndiLoader_->status();
    auto request = VideoOutputStartRequest::make(syphon, ndi, resolution, fps, sourceName);
    // Refused before anything is changed, so outputs that are already running carry on; just
    // lastError_ is set.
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
    // Asking for neither output is a stop. It is handled before the device check, so stopping
    // works without a device.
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
    // The call waits until the outputs are in place, and the flags are set after it, so frames let
    // in by a newly raised flag come after the configuration.
    outputQueue_->sync([&] { configure(request); });
    {
        std::lock_guard lock(stateLock_);
        syphonEnabled_ = request.syphon;
        ndiEnabled_ = request.ndi;
        resolution_ = request.resolution;
        targetFps_ = request.fps;
        sourceName_ = request.sourceName;
        framesReceived_ = syphonFramesPublished_ = ndiFramesSent_ = droppedFrames_ = 0;
        measuredOutputFps_ = 0;
        fpsWindowStartNs_ = 0;
        fpsWindowFrames_ = 0;
        lastError_.clear();
    }
    if (onStatusChanged) {
        // Called without the lock, so the callback may ask for statusDict(), which takes it.
        onStatusChanged();
    }
    log(std::string("VideoOutput started: syphon=") + (request.syphon ? "true" : "false") +
        " ndi=" + (request.ndi ? "true" : "false") + " res=" + std::string(request.resolution.rawValue()) + " (" +
        std::to_string(request.resolution.width()) + "x" + std::to_string(request.resolution.height()) +
        ") fps=" + std::to_string(request.fps));
    return {200, Json{{"ok", true}, {"status", statusDict()}}};
}

// Output queue: the frame server and the NDI sender as the request asks.
void VideoOutputService::configure(const VideoOutputStartRequest& request)
{
    std::shared_ptr<FrameServer> current;
    {
        std::lock_guard lock(stateLock_);
        current = server_;
    }
    std::shared_ptr<FrameServer> next;
    if (request.syphon) {
        // A server that already has the wanted name is kept, so changing just the rate or
        // resolution does not replace it.
        if (current && current->name() == request.sourceName) {
            next = current;
        } else {
            // The old server lets go of its name first, so a restart under one name finds it free.
            {
                std::lock_guard lock(stateLock_);
                server_.reset();
            }
            // server_ and current both held the old server; its name becomes free when this second
            // reference goes.
            current.reset();
            next = FrameServer::create(request.sourceName);
        }
    }
    {
        std::lock_guard lock(stateLock_);
        server_ = next;
    }
    current.reset();
    if (request.ndi) {
        ndiLoader_->startSender(request.sourceName);
    } else {
        ndiLoader_->stopSender();
    }
}

void VideoOutputService::stop()
{
    outputQueue_->sync([this] {
        std::shared_ptr<FrameServer> old;
        {
            std::lock_guard lock(stateLock_);
            // Swapped out under the lock and destroyed outside it, so readers of the status do not
            // wait for the server to close.
            old.swap(server_);
        }
        old.reset();
        ndiLoader_->stopSender();
    });
    {
        std::lock_guard lock(stateLock_);
        syphonEnabled_ = false;
        ndiEnabled_ = false;
        inFlightCount_ = 0;
    }
    if (onStatusChanged) {
        onStatusChanged();
    }
}

// ---- Status ----

Json VideoOutputService::statusDict()
{
    // Asked for before the lock is taken, so the loader's work does not hold up the frame
    // counters.
    auto ndiStatus = ndiLoader_->status();
    std::lock_guard lock(stateLock_);
    return statusDictLocked(ndiStatus);
}

Json VideoOutputService::statusDictLocked(const NDIRuntimeStatus& ndiStatus)
{
    // The flag alone is not enough: an enabled output without a server is reported as inactive.
    bool syphonActive = syphonEnabled_ && server_ != nullptr;
    bool ndiActive = ndiEnabled_ && ndiStatus.installed;
    return Json{{"active", syphonActive || ndiActive},
                {"syphonActive", syphonActive},
                {"ndiActive", ndiActive},
                {"syphonHasClients", server_ != nullptr && server_->hasClients()},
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
    // An unusable size ends here, before any memory is requested; one that is valid but too large
    // for memory gets the same answer below.
    if (!usableSize(width, height) || !bytes) {
        return Json{{"ok", false}, {"error", "bad size"}, {"status", statusDict()}};
    }
    std::shared_ptr<std::string> frame;
    try {
        frame = std::make_shared<std::string>(static_cast<std::size_t>(*bytes), '\0');
    } catch (const std::bad_alloc&) {
        return Json{{"ok", false}, {"error", "bad size"}, {"status", statusDict()}};
    }
    FrameConversion::testPattern(reinterpret_cast<std::uint8_t*>(frame->data()), static_cast<std::uint32_t>(width),
                                 static_cast<std::uint32_t>(height), phase);
    enqueueFrame(frame, width, height, {});
    // "ok" says that the frame was built and offered. enqueueFrame() may still have dropped it,
    // which the counters in the status show.
    return Json{{"ok", true}, {"bytes", *bytes}, {"status", statusDict()}};
}

} // namespace tazu
