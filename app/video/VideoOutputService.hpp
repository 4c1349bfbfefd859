#pragma once
// Publishes the engine page's frames to other video programs: on this machine as a PipeWire video
// source (where macOS had a Syphon server; "syphon" in the API and the status), on the network
// through an NDI sender. The page posts each frame's pixels to the "tazu-frame" scheme; the tasks of
// every host but the recorder's reach this service as output frames: answered 200 at once, checked,
// and handed to the output queue, which converts them into a free PipeWire buffer and sends NV12
// frames to NDI. Without a PipeWire daemon the frame sharing is unavailable until one answers;
// NDI runs on.
//
// A thin front: the output queue ("tazu.video.output") does all conversion and NDI work; the HTTP
// and main threads only read and write a few fields under the state lock. At most two frames are
// in flight; more are dropped and counted.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/ServiceInterfaces.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/pipewire/PipeWireVideoSource.hpp"
#include "platform/video/NDIRuntimeLoader.hpp"
#include "tazu/kit/video/FrameSchemeTask.hpp"
#include "tazu/kit/video/NDIRuntimeShim.hpp"
#include "tazu/kit/video/VideoOutputCore.hpp"

namespace tazu {

class VideoOutputService : public VideoOutputServiceAPI, public std::enable_shared_from_this<VideoOutputService> {
public:
    struct Options {
        std::optional<Environment> environment; // where NDI is searched; the process's when absent
        FrameSchemeRespond respond;             // answers a scheme task; without it answers go nowhere
        // How the pages' frame posts arrived, for the status; zeros when absent.
        std::function<FrameDeliveryCounts()> deliveryCounts;
        std::function<void(const std::string& line)> log; // AppLog when absent
    };

    static std::shared_ptr<VideoOutputService> create(Options options = {});
    ~VideoOutputService() override;
    VideoOutputService(const VideoOutputService&) = delete;
    VideoOutputService& operator=(const VideoOutputService&) = delete;

    Json statusDict() override;
    Json capabilityDict() override;
    VideoOutputStartResult start(bool syphon, bool ndi, VideoOutputResolution resolution, std::int64_t fps,
                                 const std::string& sourceName) override;
    void stop() override;
    Json injectTestFrame(std::int64_t width, std::int64_t height, float phase) override;

    // One output frame task, routed here by its host (main thread): answered at once, then checked.
    void handleSchemeTask(const FrameSchemeTask& task);

    // Accepts one frame of a checked size, or drops it: not counted while no output runs,
    // counted as dropped while two frames are in flight. A frame wider or higher than
    // maxFrameSide is refused: counted as dropped, named in "lastError" and logged once.
    void enqueueFrame(std::shared_ptr<const PostedBytes> data, std::int64_t width, std::int64_t height,
                      VideoOutputFrameFormat format);

    // The queue every frame job runs on (tests hold it to keep frames in flight).
    SerialQueue& outputQueue() { return *outputQueue_; }

    static constexpr std::int64_t maxFrameSide = 8192;
    // How often a source is tried again while PipeWire is away.
    static constexpr std::chrono::milliseconds sourceRetryInterval{1000};

private:
    explicit VideoOutputService(Options options);

    struct FrameJob {
        std::shared_ptr<const PostedBytes> data;
        std::int64_t width = 0, height = 0;
        VideoOutputFrameFormat format;
        bool syphon = false, ndi = false;
        std::int64_t fps = 60;
    };
    void runFrameJob(const FrameJob& job);
    FramePublishOutcome convertAndPublish(const FrameJob& job);
    void noteDroppedShare(FramePublishOutcome outcome, const FrameJob& job);
    void republishLatest();
    std::shared_ptr<PipeWireVideoSource> startSource(const VideoOutputStartRequest& request);
    std::shared_ptr<PipeWireVideoSource> makeSource(const VideoOutputStartRequest& request, std::string& error);
    void dropLostSource();
    void scheduleSourceRetry();
    void installRetriedSource(std::uint64_t generation, const std::shared_ptr<PipeWireVideoSource>& source);
    void statusChanged();
    std::uint64_t takeSharedDeliveries();
    void finishFrame(std::uint64_t t0, bool published, bool sent, std::uint64_t sharedDeliveries);
    void configure(const VideoOutputStartRequest& request);
    void releaseInFlight();
    Json statusDictLocked(const NDIRuntimeStatus& ndiStatus);
    std::string frameSharingState() const;
    void log(const std::string& line);

    Options options_;
    // Linux always has the CPU conversion; the "no device" refusal of the start stays for a build
    // without it.
    const bool hasDevice_ = true;
    std::unique_ptr<NDIRuntimeLoader> ndiLoader_;

    std::mutex stateLock_;
    std::shared_ptr<PipeWireVideoSource> server_; // replaced on the output queue, under the lock
    bool frameSharingUnavailable_ = false;        // the last start found no PipeWire daemon
    bool oversizeLogged_ = false;
    bool syphonEnabled_ = false;
    bool ndiEnabled_ = false;
    VideoOutputResolution resolution_;
    std::int64_t targetFps_ = 60;
    std::string sourceName_ = "TAZU";
    std::int64_t inFlightCount_ = 0;
    std::int64_t framesReceived_ = 0;
    std::int64_t syphonFramesPublished_ = 0;
    std::int64_t ndiFramesSent_ = 0;
    std::int64_t droppedFrames_ = 0;
    double lastUploadMs_ = 0;
    std::uint64_t fpsWindowStartNs_ = 0;
    std::int64_t fpsWindowSent_ = 0, fpsWindowShared_ = 0; // frames NDI and the PipeWire consumers took
    double measuredOutputFps_ = 0;
    std::string lastError_;

    // Output queue only: the latest frame shared, sent again to a consumer that joins or that has
    // just agreed a new size (PipeWire keeps no frame for a consumer that was not there).
    std::optional<FrameJob> latestShared_;
    bool memoryFailureLogged_ = false;
    std::atomic<bool> republishQueued_{false};
    // Output queue only: the source the last start asked for, made again while PipeWire is away;
    // a new start or a stop raises the generation (read on the source queue), which ends the older
    // tries.
    std::optional<VideoOutputStartRequest> sharingRequest_;
    std::atomic<std::uint64_t> sharingGeneration_{0};
    // Output queue only: the source whose deliveries were last counted, and its count then.
    std::weak_ptr<PipeWireVideoSource> countedSource_;
    std::uint64_t countedDeliveries_ = 0;

    // Last: their threads end before the state above goes. The source queue tries sources again
    // while PipeWire is away.
    std::unique_ptr<SerialQueue> sourceQueue_;
    std::unique_ptr<SerialQueue> outputQueue_;
};

} // namespace tazu
