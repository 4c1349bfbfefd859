#pragma once
// The recorder: the output page drives it over the "tazu-frame" scheme (host "rec", whose tasks the
// scheme's router hands here) and posts its NV12 frames and float audio, which go into one
// fragmented H.264/AAC MP4 file per recording.
//
// Threads: the scheme tasks, replies, "folder" and the frame counting run on the main thread; everything
// that touches the recording (start, stop, status, the frames and audio) runs on the serial queue
// "tazu.record", which owns the job and the last result. A plain mutex guards the count of waiting
// frames, another the folder, a third the running recording's writer (so that the main thread can
// tell the page at once when none runs or it has failed).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/ServiceInterfaces.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/folders/StagedFile.hpp"
#include "platform/media/MediaWriter.hpp"
#include "tazu/kit/text/JSON.hpp"
#include "tazu/kit/video/FrameSchemeAddress.hpp"
#include "tazu/kit/video/FrameSchemeTask.hpp"

namespace tazu {

class RecordService : public RecordServiceAPI, public std::enable_shared_from_this<RecordService> {
public:
    // Sends one JSON reply to the scheme task (status, body); main thread.
    using Send = std::function<void(int status, const std::string& body)>;

    struct Writer {
        std::unique_ptr<MediaSink> sink;
        bool hasAudio = false;
        std::string error; // why there is no sink
    };
    using WriterFactory = std::function<Writer(const std::filesystem::path& file, const MediaWriterOptions& options)>;

    static constexpr int frameQueueLimit = 8;
    static constexpr std::int64_t largestSide = 3840; // of a recording's width and height
    // What the posts waiting for the recorder's queue may hold in all, frames and audio: as much as
    // frameQueueLimit frames of the largest recording. A post past it is dropped and counted
    // (droppedQueue, droppedAudio).
    static constexpr std::uint64_t queueByteLimit = frameQueueLimit * (largestSide * largestSide * 3 / 2);
    static constexpr std::size_t maxGapRecords = 40;
    static constexpr int readyPolls = 40;        // of 1 ms each, before an append is skipped
    static constexpr double maxFillSeconds = 10; // a longer gap is filled this far, then the slot clock jumps
    // How far the slot clock may jump at once. The skipped time becomes the duration of the frame
    // before the jump, which the file stores as a 32-bit count of its track's ticks (at least 10,000
    // a second): about 30 hours as a signed count. A frame further ahead would break the timeline
    // and is refused ("badTime").
    static constexpr double maxJumpSeconds = 24 * 3600;
    // How long quitting (or a new start) waits for the running recording to close, whatever the
    // disk does; a write still held by the disk then goes on by itself.
    static constexpr int finishLimitSeconds = 10;
    // Why a recording that never had a picture is not kept.
    static constexpr const char* noFrameError = "no frame arrived";
    // Why stop, and a frame or audio posted, find nothing to do.
    static constexpr const char* notRecordingError = "not recording";

    // Does not touch the disk. The folder is the user default "recordDir" ("~" and "~name" expanded)
    // when set, else `defaultFolder`. Without a factory the FFmpeg writer is used.
    static std::shared_ptr<RecordService> create(const std::filesystem::path& defaultFolder,
                                                 std::shared_ptr<UserDefaults> defaults,
                                                 WriterFactory factory = nullptr);
    ~RecordService() override;

    // The scheme host whose tasks are the recorder's.
    static constexpr const char* schemeHost = FrameSchemeAddress::recorderHost;

    // Main thread. False (and nothing else) unless the URL's host is exactly "rec"; then the task is
    // answered through `send` at most once (never after taskStopped). An operation asked with
    // another method than the page's own ("POST" for "frame" and "audio", "GET" for the rest) is
    // answered 405 and not run.
    bool handle(const std::string& url, std::string_view method, std::shared_ptr<const PostedBytes> body,
                std::uint64_t taskId, Send send);
    // Main thread: a task routed here by its host; its path names the operation. Answered at most
    // once through `respond`.
    void handleSchemeTask(const FrameSchemeTask& task);
    // Main thread: the web view stopped the task; its reply is never sent.
    void taskStopped(std::uint64_t taskId);

    // Waits at most finishLimitSeconds in all, work still queued before it included.
    bool finishOnQuit() override;

    std::filesystem::path folder() const;
    // The folder's path, the home folder written as "~".
    std::string folderLabel() const;

    // Answers the scheme's tasks (main thread); without it their answers go nowhere.
    FrameSchemeRespond respond;

    // How the desktop shows a finished file or the folder ("reveal"); main thread.
    std::function<void(const std::filesystem::path&)> revealFile;
    std::function<void(const std::filesystem::path&)> openFolder;

    // A requested name made safe: ASCII letters, digits, ".", "_" and "-" only, no leading dot, at
    // most 160 characters before ".mp4".
    static std::string safeFileName(std::string_view requested);

    struct Reserved {
        std::optional<std::filesystem::path> file; // the recording's name; nothing is there yet
        std::unique_ptr<StagedFile> staged;        // where it is written until it plays
        std::string error;
    };
    // Picks `name` in the folder, or "<stem>-2.mp4", "-3"… when taken: never the name of a file nor
    // of another recording still being written. The recording is written hidden beside it and
    // takes the name once it plays, so that a crash before then leaves nothing under the name.
    static Reserved reserveFile(const std::filesystem::path& folder, const std::string& name);

private:
    struct Job;
    using Query = std::map<std::string, std::string>;

    RecordService(const std::filesystem::path& defaultFolder, std::shared_ptr<UserDefaults> defaults,
                  WriterFactory factory);

    // One operation, named by the last component of the task's path.
    void perform(std::string_view path, std::string_view query, std::string_view method,
                 std::shared_ptr<const PostedBytes> body, std::uint64_t taskId, Send send);
    void answer(std::uint64_t taskId, const Send& send, const Json& reply, int status = 200);
    Send later(std::uint64_t taskId, Send send);

    Json start(const Query& query);
    Json status();
    void finish(std::function<void(Json)> done);
    // Closes the running recording, waiting for it until `deadline`; false when it did not close by then.
    bool finishSync(std::chrono::steady_clock::time_point deadline);
    void reveal(std::uint64_t taskId, Send send);
    void chooseFolder(const Query& query, std::uint64_t taskId, Send send);
    void setFolder(const std::filesystem::path& folder);
    Json folderReply(bool picked) const;

    void enqueueFrame(const Query& query, std::shared_ptr<const PostedBytes> body);
    void enqueueAudio(const Query& query, std::shared_ptr<const PostedBytes> body);
    // Queues `append` with a post's body when the waiting posts leave room for its bytes (a frame
    // also needs one of the frameQueueLimit places); otherwise the post is dropped and `dropped`
    // counted.
    void enqueuePost(std::shared_ptr<const PostedBytes> body, bool frame, std::int64_t Job::*dropped,
                     std::function<void(RecordService&, const PostedBytes&)> append);
    // Adds one to a counter of the running recording, in order with the posts before it.
    void countOnQueue(std::int64_t Job::*counter);
    void appendFrame(const Query& query, const PostedBytes& body);
    // The last posted picture on a slot; whether the writer took it.
    bool appendPicture(Job& job, std::int64_t slot);
    // The last posted picture held on `count` slots from `first` on, as repeats once the writer has
    // it (until then each slot offers it anew); returns the slots taken.
    std::int64_t hold(Job& job, std::int64_t first, std::int64_t count);
    std::int64_t repeat(Job& job, std::int64_t first, std::int64_t count);
    // Waits a little for room in the writer's queue, then `put`s. Slots the writer has no room for
    // are counted, a refusal is the recording's error; the slots up to `lastSlot` count as used.
    bool giveWhenReady(Job& job, std::int64_t lastSlot, std::int64_t slots, const std::function<bool()>& put);
    void appendAudio(const Query& query, const PostedBytes& body);
    // Why a closed recording is not kept under its name (the text empty when the writer gave none);
    // nothing when it is.
    static std::optional<std::string> whyNotKept(const Job& job, const MediaSink::Result& result);
    // "err" is `why` when not kept and `why` says something, else the job's latest error.
    Json stopReply(const Job& job, bool kept, const std::string& why) const;
    // While recording: the file takes its name once its first fragment is on the disk and the
    // writer has a picture (sound alone comes first when the page posts no frame yet).
    void nameOnceItPlays(Job& job);
    // The file takes its name: written without failing, with a picture in it. A file that never
    // will is removed. Once per job (a named file stays as it is).
    void settle(Job& job, bool writtenWell);
    // A frame whose body the scheme refused (longer than its size, or of a size no frame has).
    void refuseFrame(std::string_view queryText, std::uint64_t taskId, const Send& send);
    // The running recording's writer, or nothing (set by start, cleared when the job is removed).
    void setLiveWriter(std::shared_ptr<MediaSink> writer);
    // Why a frame or audio posted now is refused: nothing is recording, or the recording's writer
    // failed; empty while it writes. Any thread.
    std::string postRefusal() const;

    void writeLog(const std::string& line) const;

    const std::shared_ptr<UserDefaults> defaults_;
    const WriterFactory factory_;

    std::mutex lock_; // guards queuedFrames_ and queuedBytes_ only
    int queuedFrames_ = 0;
    std::uint64_t queuedBytes_ = 0; // of the frames and audio waiting

    std::shared_ptr<Job> job_; // recorder queue only
    Json lastResult_ = Json::object();

    std::set<std::uint64_t> stoppedTasks_; // main thread only

    mutable std::mutex folderMutex_; // written on the main thread, read on the queue
    std::filesystem::path folder_;

    mutable std::mutex liveWriterMutex_; // set on the queue, read on the main thread
    std::shared_ptr<MediaSink> liveWriter_;

    SerialQueue queue_{"tazu.record"}; // last: stopped first, while the state above still exists
};

} // namespace tazu
