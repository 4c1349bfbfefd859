/*
 * Records pictures and sound posted by a page into an MP4 file and answers the page's requests in
 * JSON. Requests arrive on the main thread; posts are answered at once and then queued, while
 * start, stop and status are answered from the recorder queue, which also holds the current job.
 * Each picture's time becomes a slot number, and empty slots are filled with the previous picture.
 * The file is written under a staged name and gets its real one once it has something to show, or
 * when it closes. A stopped job leaves job_ before its writer finishes.
 */
#include "app/record/RecordService.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

#include "platform/dispatch/MainQueue.hpp"
#include "platform/folders/UserFolders.hpp"
#include "platform/workspace/Workspace.hpp"
#include "tazu/kit/text/DecimalText.hpp"
#include "tazu/kit/text/PathLabel.hpp"
#include "tazu/kit/text/QueryText.hpp"
#include "tazu/kit/text/URL.hpp"
#include "tazu/kit/text/UTF8.hpp"

namespace tazu {
namespace fs = std::filesystem;

// One recording, from start until its file is settled. Its fields are used on the recorder queue,
// which is why they need no lock; callbacks coming from elsewhere hop there first. The writer is
// also reachable through liveWriter_, for the main thread's check of new posts.
struct RecordService::Job {
    std::shared_ptr<MediaSink> writer;
    bool hasAudio = false;
    fs::path file;
    std::unique_ptr<StagedFile> staged; // what the writer writes until it has a name (see settle)
    bool fragmentOnDisk = false;        // the writer's first fragment is written (sound alone, maybe)
    std::int64_t w = 0, h = 0, fps = 30, bps = 0;
    std::chrono::steady_clock::time_point started;
    // The highest slot already dealt with, whether the writer took it or not. It starts at -1, so
    // lastIndex + 1 is the slot count, 0 before the first picture.
    std::int64_t lastIndex = -1;
    std::shared_ptr<VideoFrame> lastBuffer; // the last posted picture, held on the slots no frame fills
    bool lastBufferTaken = false;           // the writer has it: holding it is a repeat
    // frames and held count slots the writer took, with a new picture or a repeated one. early
    // counts pictures whose slot was already passed, droppedQueue those refused for lack of queue
    // room, and notReady slots lost because the writer stayed busy.
    std::int64_t frames = 0, held = 0, early = 0, droppedQueue = 0, notReady = 0;
    std::int64_t badTime = 0; // frames whose time gives no slot the file can hold
    std::int64_t badSize = 0; // frames not of the recording's size: dropped, the recording goes on
    // Audio posts refused: more than a recording takes at once, or no room left in the queue.
    std::int64_t droppedAudio = 0;
    // The position just after the last packet taken, not a sum of packet lengths: a packet of 1024
    // frames at position 48000 sets it to 49024.
    std::int64_t audioFrames = 0;
    // First slot and length of each stretch no picture arrived for, listed up to maxGapRecords.
    std::vector<std::pair<std::int64_t, std::int64_t>> gaps;
    // The latest problem noted, which need not end the recording; it is reported even when the
    // file is kept.
    std::string error;
    std::string nameFailure; // why the file could not take its name

    double wallSeconds() const
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    bool writing() const { return writer->state() == MediaSink::State::writing; }
    // The writer took a picture: the file has something to show.
    bool hasPicture() const { return frames + held > 0; }
};

namespace {

// Why the writer stopped writing on its own; empty while it writes or after it finished.
std::string failureOf(MediaSink& writer)
{
    if (writer.state() != MediaSink::State::failed) {
        return "";
    }
    auto text = writer.error();
    // A failure without text still needs words, because callers read an empty string as no
    // failure.
    return text.empty() ? "writing failed" : text;
}

std::optional<std::string> item(const std::map<std::string, std::string>& query, const char* name)
{
    auto found = query.find(name);
    return found == query.end() ? std::nullopt : std::optional<std::string>(found->second);
}

// A missing item and an unreadable one both give nullopt, so a caller's value_or covers both with
// one default.
std::optional<std::int64_t> integerItem(const std::map<std::string, std::string>& query, const char* name)
{
    auto text = item(query, name);
    return text ? DecimalText::integer(*text) : std::nullopt;
}

// The whole text as a floating-point number (non-finite values included: callers decide).
std::optional<double> numberItem(const std::map<std::string, std::string>& query, const char* name)
{
    auto text = item(query, name);
    if (!text || text->empty()) {
        return std::nullopt;
    }
    // from_chars does not accept a leading plus sign, so it is stepped over.
    const char* begin = text->data() + (text->front() == '+' ? 1 : 0);
    double value = 0;
    auto [end, error] = std::from_chars(begin, text->data() + text->size(), value);
    // The number must use up the whole text: "48000" passes, "48000Hz" does not.
    if (error != std::errc() || end != text->data() + text->size()) {
        return std::nullopt;
    }
    return value;
}

// The method the page uses for each operation; every other method is refused.
std::optional<std::string_view> methodOf(std::string_view op)
{
    static const std::map<std::string_view, std::string_view> methods = {
        {"frame", "POST"}, {"audio", "POST"}, {"start", "GET"},  {"stop", "GET"},
        {"status", "GET"}, {"reveal", "GET"}, {"folder", "GET"},
    };
    auto found = methods.find(op);
    return found == methods.end() ? std::nullopt : std::optional<std::string_view>(found->second);
}

// Gives 0 for a file that is missing or cannot be examined, so replies carry a number either way.
std::int64_t fileSize(const fs::path& file)
{
    std::error_code error;
    auto size = fs::file_size(file, error);
    return error ? 0 : static_cast<std::int64_t>(size);
}

std::string homeFolder()
{
    return UserFolders::home(UserFolders::currentEnvironment()).string();
}

// A full-size brightness plane followed by two colour values for every 2x2 block: 1080x1920 gives
// 2,073,600 + 2 * 518,400 = 3,110,400 bytes. appendFrame requires this size exactly.
std::int64_t nv12Size(std::int64_t w, std::int64_t h)
{
    return w * h + 2 * ((w / 2) * (h / 2));
}

// start has checked or clamped the size and frame rate before this call, so the casts to int lose
// nothing. Without a sample rate no audio track is set up.
MediaWriterOptions recordingOptions(std::int64_t w, std::int64_t h, std::int64_t fps, std::int64_t bps,
                                    std::optional<int> sampleRate)
{
    MediaWriterOptions options;
    options.container = ContainerLayout::fragmentedMP4;
    options.fragmentSeconds = 10;
    options.video = VideoTrackOptions{static_cast<int>(w),   static_cast<int>(h),
                                      static_cast<int>(fps), bps,
                                      static_cast<int>(fps), false,
                                      PixelLayout::nv12,     ""};
    // Real time on whatever cores there are: a slice of each picture per core and held slots as
    // copies. The preset is chosen once, for the pixel rate; a frame the writer cannot take in time
    // is counted (notReady), never made up for by other encoder settings mid-track.
    options.video->threads = MediaWriter::usableCores();
    options.video->copyRepeats = true;
    if (sampleRate) {
        options.audio = AudioTrackOptions{*sampleRate, 2, 256'000};
        options.audioQueueSeconds = recorderAudioPostSeconds; // what one post may bring fits
    }
    return options;
}

RecordService::Writer ffmpegWriter(const fs::path& file, const MediaWriterOptions& options)
{
    auto created = MediaWriter::create(file, options);
    RecordService::Writer writer;
    // Read before the next line moves the writer away, after which the pointer is null.
    writer.hasAudio = created.writer && created.writer->hasAudio();
    writer.sink = std::move(created.writer);
    writer.error = created.error;
    return writer;
}

} // namespace

// ---- creation ----

std::shared_ptr<RecordService> RecordService::create(const fs::path& defaultFolder,
                                                     std::shared_ptr<UserDefaults> defaults, WriterFactory factory)
{
    // The service must be owned by a shared_ptr, since its callbacks hold it through
    // weak_from_this. An empty factory selects the built-in writer.
    return std::shared_ptr<RecordService>(
        new RecordService(defaultFolder, std::move(defaults), factory ? std::move(factory) : ffmpegWriter));
}

RecordService::RecordService(const fs::path& defaultFolder, std::shared_ptr<UserDefaults> defaults,
                             WriterFactory factory)
    : defaults_(std::move(defaults)), factory_(std::move(factory)), folder_(defaultFolder)
{
    // These hooks are defaults that the owner may replace or clear; they are tested for being set
    // before they are called.
    log = [](const std::string& line) {
        std::fputs((line + "\n").c_str(), stdout);
        std::fflush(stdout);
    };
    revealFile = [](const fs::path& file) { Workspace::reveal(file); };
    openFolder = [](const fs::path& folder) { Workspace::openFile(folder); };
    auto chosen = defaults_ ? defaults_->string("recordDir") : std::nullopt;
    // A folder saved by setFolder wins over the default one; an empty saved value counts as none.
    if (chosen && !chosen->empty()) {
        folder_ = fs::path(UserFolders::expandingTilde(*chosen, homeFolder()));
    }
}

RecordService::~RecordService() = default;

void RecordService::writeLog(const std::string& line) const
{
    if (log) {
        log(line);
    }
}

fs::path RecordService::folder() const
{
    // Returns a copy made under the lock, because the folder can be changed while the recorder
    // queue reads it.
    std::lock_guard guard(folderMutex_);
    return folder_;
}

std::string RecordService::folderLabel() const
{
    return PathLabel::homeAsTilde(folder().string(), homeFolder());
}

// ---- names ----

std::string RecordService::safeFileName(std::string_view requested)
{
    std::string name;
    // Each character outside ASCII becomes one underscore however many bytes it has, and so does a
    // slash, so the result cannot name another folder. "Été 1.MP4" becomes "_t__1.mp4".
    for (unsigned char byte : UTF8::repaired(requested)) {
        if ((byte & 0xC0) == 0x80) {
            continue; // the rest of a character already replaced
        }
        bool kept = std::isalnum(byte) != 0 && byte < 0x80;
        name += kept || byte == '.' || byte == '_' || byte == '-' ? static_cast<char>(byte) : '_';
    }
    // Leading dots go, so the file is not hidden and ".." cannot survive: "../a" has become ".._a"
    // and ends as "_a".
    name.erase(0, name.find_first_not_of('.') == std::string::npos ? name.size() : name.find_first_not_of('.'));
    // An extension in any case is removed here and put back at the end, so it is neither doubled
    // nor cut off by the length limit.
    if (name.size() >= 4) {
        std::string suffix = name.substr(name.size() - 4);
        for (auto& c : suffix) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (suffix == ".mp4") {
            name.resize(name.size() - 4);
        }
    }
    if (name.empty()) {
        name = "TAZU_set";
    }
    // By now the name is plain ASCII, so the cut cannot split a character.
    if (name.size() > 160) {
        name.resize(160);
    }
    return name + ".mp4";
}

// Tries the name itself, then "-2", "-3" and so on: with a.mp4 taken, the next try is a-2.mp4. A
// result without a file carries the reason in its error text.
RecordService::Reserved RecordService::reserveFile(const fs::path& folder, const std::string& name)
{
    auto stem = fs::path(name).stem().string();
    for (int n = 1; n < 100000; ++n) {
        auto candidate = folder / (n == 1 ? name : stem + "-" + std::to_string(n) + ".mp4");
        std::error_code error;
        // symlink_status looks at the link and not its target, so a link leading nowhere still
        // counts as a taken name.
        if (fs::exists(fs::symlink_status(candidate, error))) {
            continue;
        }
        std::string why;
        auto staged = StagedFile::claim(folder, candidate.filename().string(), &why);
        // A failed claim with a reason ends the search, since another number would not cure it.
        // One without a reason just moves on to the next number.
        if (!staged && !why.empty()) {
            return {std::nullopt, nullptr, "Cannot create " + candidate.string() + ": " + why};
        }
        // A recording that took the name between the two looks has published it by now.
        if (staged && !fs::exists(fs::symlink_status(candidate, error))) {
            return {candidate, std::move(staged), ""};
        }
    }
    return {std::nullopt, nullptr, "No free file name for " + name};
}

// ---- requests (main thread) ----

bool RecordService::handle(const std::string& url, std::string_view method, std::shared_ptr<const PostedBytes> body,
                           std::uint64_t taskId, Send send)
{
    auto parts = URL::split(url);
    // False means the address is not for this service and that send was not called.
    if (!parts || !parts->host || *parts->host != schemeHost) {
        return false;
    }
    perform(parts->path, parts->query.value_or(""), method, std::move(body), taskId, std::move(send));
    return true;
}

void RecordService::handleSchemeTask(const FrameSchemeTask& task)
{
    auto id = task.id;
    std::weak_ptr<RecordService> weak = weak_from_this();
    // The lambda holds the service weakly and looks up respond when the reply is sent, so a reply
    // that outlives the service is dropped.
    Send send = [weak, id](int status, const std::string& body) {
        auto self = weak.lock();
        if (!self || !self->respond) {
            return;
        }
        self->respond(id, {status,
                           {{"Content-Type", "application/json"},
                            {"Access-Control-Allow-Origin", "*"},
                            {"Cache-Control", "no-store"}},
                           body});
    };
    // A refused body matters to the posting operations alone; any other request goes on to perform
    // as usual.
    if (task.bodyRefused != RefusedBody::none && methodOf(frameSchemeOperation(task.path)) == "POST") {
        // Posted over the scheme (never opened), or longer than the frame allows: nothing of it was
        // kept. A frame of the latter kind is a frame of another size, audio of it dropped audio.
        if (task.bodyRefused == RefusedBody::tooLong && frameSchemeOperation(task.path) == "frame") {
            refuseFrame(task.query, id, send);
        } else {
            if (task.bodyRefused == RefusedBody::tooLong) {
                countOnQueue(&Job::droppedAudio);
            }
            answer(id, send, Json{{"ok", false}, {"err", "body refused"}});
        }
        return;
    }
    perform(task.path, task.query, task.method, task.body, id, std::move(send));
}

void RecordService::perform(std::string_view path, std::string_view queryText, std::string_view method,
                            std::shared_ptr<const PostedBytes> body, std::uint64_t taskId, Send send)
{
    auto op = frameSchemeOperation(path);
    auto allowed = methodOf(op);
    // An unknown operation has no entry here and passes on, to get the 404 at the end instead of a
    // 405.
    if (allowed && method != *allowed) {
        answer(taskId, send, Json{{"ok", false}, {"err", "method " + std::string(method) + " not allowed for " + op}},
               405);
        return;
    }
    // Items without "=" or with a broken escape are skipped; of two with one name the later wins.
    auto query = QueryText::values(queryText);
    std::weak_ptr<RecordService> weak = weak_from_this();

    if (op == "frame" || op == "audio") {
        // Nothing recording or a failed writer takes nothing, and the page hears of it with its next post.
        auto refusal = postRefusal();
        if (!refusal.empty()) {
            answer(taskId, send, Json{{"ok", false}, {"err", refusal}});
            return;
        }
    }
    if (op == "frame") {
        // The reply comes before the work, so "ok" tells the page that recording is on, not that
        // the picture was written. Later losses show up in the counters of status and stop.
        answer(taskId, send, Json{{"ok", true}});
        // A missing body is passed on as an empty one, which then fails the size check and is
        // counted in badSize.
        enqueueFrame(query, body ? std::move(body) : std::make_shared<const PostedBytes>());
    } else if (op == "audio") {
        answer(taskId, send, Json{{"ok", true}});
        enqueueAudio(query, body ? std::move(body) : std::make_shared<const PostedBytes>());
    } else if (op == "start") {
        // start, stop and status queue behind the posts already accepted, so a stop still includes
        // the pictures posted before it. The query is copied because the request's text may be
        // gone by then.
        queue_.async([weak, query, reply = later(taskId, send)] {
            if (auto self = weak.lock()) {
                reply(200, JSON::write(self->start(query)));
            }
        });
    } else if (op == "stop") {
        queue_.async([weak, reply = later(taskId, send)] {
            if (auto self = weak.lock()) {
                self->finish([reply](Json result) { reply(200, JSON::write(result)); });
            }
        });
    } else if (op == "status") {
        queue_.async([weak, reply = later(taskId, send)] {
            if (auto self = weak.lock()) {
                reply(200, JSON::write(self->status()));
            }
        });
    } else if (op == "reveal") {
        reveal(taskId, std::move(send));
    } else if (op == "folder") {
        chooseFolder(query, taskId, std::move(send));
    } else {
        answer(taskId, send, Json{{"ok", false}, {"err", "unknown op " + op}}, 404);
    }
}

void RecordService::refuseFrame(std::string_view queryText, std::uint64_t taskId, const Send& send)
{
    auto query = QueryText::values(queryText);
    // The size comes from the query, as no body was kept; a missing or unreadable side is shown as
    // 0.
    answer(taskId, send,
           Json{{"ok", false},
                {"err", "frame size " + std::to_string(integerItem(query, "w").value_or(0)) + "x" +
                            std::to_string(integerItem(query, "h").value_or(0)) + ": body refused"}});
    countOnQueue(&Job::badSize); // like every frame of another size
}

void RecordService::taskStopped(std::uint64_t taskId)
{
    // The id is remembered until the task's reply is due; answer or later then removes it and
    // sends nothing.
    stoppedTasks_.insert(taskId);
}

void RecordService::answer(std::uint64_t taskId, const Send& send, const Json& reply, int status)
{
    if (stoppedTasks_.erase(taskId) != 0) {
        return;
    }
    if (send) {
        send(status, JSON::write(reply));
    }
}

// A reply computed on the queue: it hops to the main thread and is sent while the recorder lives.
RecordService::Send RecordService::later(std::uint64_t taskId, Send send)
{
    std::weak_ptr<RecordService> weak = weak_from_this();
    return [weak, taskId, send](int status, const std::string& body) {
        // stoppedTasks_ has no lock, so the check waits for the main thread. Testing it just
        // before sending also catches a task stopped while the queue was working.
        MainQueue::async([weak, taskId, send, status, body] {
            auto self = weak.lock();
            if (!self || self->stoppedTasks_.erase(taskId) != 0) {
                return;
            }
            if (send) {
                send(status, body);
            }
        });
    };
}

void RecordService::reveal(std::uint64_t taskId, Send send)
{
    std::weak_ptr<RecordService> weak = weak_from_this();
    // Goes to the queue for lastResult_, which belongs there, and back to the main thread to show
    // the file and answer.
    queue_.async([weak, taskId, send] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        std::string file = self->lastResult_.value("file", "");
        MainQueue::async([weak, taskId, send, file] {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            std::error_code error;
            // With no recording finished yet, or its file gone, the recordings folder is opened
            // instead.
            if (!file.empty() && fs::is_regular_file(file, error)) {
                if (self->revealFile) {
                    self->revealFile(file);
                }
            } else if (self->openFolder) {
                self->openFolder(self->folder());
            }
            self->answer(taskId, send, Json{{"ok", true}});
        });
    });
}

void RecordService::chooseFolder(const Query& query, std::uint64_t taskId, Send send)
{
    // Without pick=1, or with no picker installed, this only reports the present folder.
    if (item(query, "pick") != "1" || !pickFolder) {
        answer(taskId, send, folderReply(false));
        return;
    }
    std::weak_ptr<RecordService> weak = weak_from_this();
    pickFolder(folder(), [weak, taskId, send](std::optional<fs::path> chosen) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        if (chosen) {
            self->setFolder(*chosen);
        }
        // A cancelled dialog leaves the folder as it was and answers with picked false.
        self->answer(taskId, send, self->folderReply(chosen.has_value()));
    });
}

void RecordService::setFolder(const fs::path& chosen)
{
    // Normalizing keeps a trailing slash, which shows as an empty file name: "/a/b/" is cut to
    // "/a/b". The root is left alone. A recording under way keeps its file; the new folder counts
    // from the next start.
    auto normal = chosen.lexically_normal();
    if (normal.has_filename() == false && normal.has_parent_path() && normal != normal.root_path()) {
        normal = normal.parent_path(); // no trailing "/"
    }
    {
        std::lock_guard guard(folderMutex_);
        folder_ = normal;
    }
    if (defaults_) {
        defaults_->set("recordDir", normal.string());
    }
    writeLog("record folder " + normal.string());
}

Json RecordService::folderReply(bool picked) const
{
    return Json{{"ok", true}, {"picked", picked}, {"dir", folder().string()}, {"dirLabel", folderLabel()}};
}

bool RecordService::finishOnQuit()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(finishLimitSeconds);
    // On the recorder queue itself, waiting for a queued task would block the task being waited
    // for, so the work is done directly.
    if (queue_.isCurrent()) {
        return finishSync(deadline);
    }
    // The queue itself may be held by a stalled disk (a file being made or named): quitting waits
    // for it no longer than for the writer, and leaves on the disk what is there.
    auto finished = std::make_shared<std::promise<bool>>();
    auto done = finished->get_future();
    // The deadline was fixed at entry and is handed on, so time spent waiting for the queue is
    // taken from the writer's time to finish.
    queue_.async([weak = weak_from_this(), deadline, finished] {
        auto self = weak.lock();
        finished->set_value(!self || self->finishSync(deadline));
    });
    if (done.wait_until(deadline) != std::future_status::ready) {
        writeLog("record quit without waiting further: the recordings folder did not answer within " +
                 std::to_string(finishLimitSeconds) + " s");
        return false;
    }
    return done.get();
}

// ---- the session (recorder queue) ----

Json RecordService::start(const Query& query)
{
    // Starting during a recording first closes that one and waits for it up to the limit, so there
    // is one current job at a time.
    if (job_) {
        finishSync(std::chrono::steady_clock::now() + std::chrono::seconds(finishLimitSeconds));
    }
    std::int64_t w = integerItem(query, "w").value_or(1080);
    std::int64_t h = integerItem(query, "h").value_or(1920);
    // Frame rate and bit rate are pulled into range, so fps=120 records at 60, while a bad size is
    // refused, because every posted picture must match the size byte for byte.
    std::int64_t fps = std::clamp<std::int64_t>(integerItem(query, "fps").value_or(30), 1, 60);
    std::int64_t bps = std::clamp<std::int64_t>(integerItem(query, "bps").value_or(24'000'000), 2'000'000, 80'000'000);
    // NV12 halves the picture in both directions, so both sides must be even; the width has to
    // meet a stricter multiple.
    if (w < 16 || w > largestSide || w % 4 != 0 || h < 16 || h > largestSide || h % 2 != 0) {
        return Json{{"ok", false}, {"err", "bad size " + std::to_string(w) + "x" + std::to_string(h)}};
    }
    auto dir = folder();
    std::error_code error;
    fs::create_directories(dir, error);
    if (error) {
        return Json{{"ok", false}, {"err", "Cannot create " + folderLabel() + ": " + error.message()}};
    }
    // What a recording cut off before its first fragment left behind: nothing that plays.
    if (int removed = StagedFile::removeLeftovers(dir); removed > 0) {
        writeLog("record removed " + std::to_string(removed) + " unfinished file" + (removed == 1 ? "" : "s") + " in " +
                 dir.string());
    }
    auto reserved = reserveFile(dir, safeFileName(item(query, "name").value_or("TAZU_set.mp4")));
    if (!reserved.file) {
        return Json{{"ok", false}, {"err", reserved.error}};
    }
    std::optional<int> sampleRate;
    if (item(query, "audio") == "1") {
        // A rate the AAC encoder refuses (or that is no rate at all) records without audio.
        double sr = numberItem(query, "sr").value_or(48000);
        // The range is tested before the cast, since converting a double that does not fit an int
        // is undefined. A rate of 44100.5 is cut to 44100.
        if (std::isfinite(sr) && sr >= 1 && sr <= 2147483647.0 && MediaWriter::isAACSampleRate(static_cast<int>(sr))) {
            sampleRate = static_cast<int>(sr);
        }
    }
    auto options = recordingOptions(w, h, fps, bps, sampleRate);
    // Made before the writer because the callback below needs it. It becomes the current job
    // further down, so a failure before that leaves the service idle.
    auto job = std::make_shared<Job>();
    // The callback hops to the recorder queue, where the job may be changed. Its pointer to the
    // job is weak: a strong one kept by the writer would form a cycle, as the job owns the writer.
    options.firstFragmentWritten = [weak = weak_from_this(), weakJob = std::weak_ptr<Job>(job)] {
        if (auto self = weak.lock()) {
            self->queue_.async([weak, weakJob] {
                auto self = weak.lock();
                auto job = weakJob.lock();
                if (self && job) {
                    job->fragmentOnDisk = true;
                    self->nameOnceItPlays(*job);
                }
            });
        }
    };
    auto writer = factory_(reserved.staged->path(), options);
    if (!writer.sink) {
        return Json{{"ok", false}, {"err", writer.error.empty() ? "startWriting failed" : writer.error}};
    }
    job->writer = std::move(writer.sink);
    job->hasAudio = writer.hasAudio;
    job->file = *reserved.file;
    job->staged = std::move(reserved.staged);
    job->w = w;
    job->h = h;
    job->fps = fps;
    job->bps = bps;
    job->started = std::chrono::steady_clock::now();
    job_ = job;
    // From here on postRefusal lets frames and audio in.
    setLiveWriter(job->writer);
    {
        std::lock_guard guard(lock_);
        queuedFrames_ = 0;
    }
    writeLog("record start " + job->file.string() + " " + std::to_string(w) + "x" + std::to_string(h) + "@" +
             std::to_string(fps) + " " + std::to_string(bps / 1000) + "k audio=" + (job->hasAudio ? "true" : "false"));
    return Json{{"ok", true},          {"file", job->file.string()}, {"name", job->file.filename().string()},
                {"dir", dir.string()}, {"dirLabel", folderLabel()},  {"audio", job->hasAudio}};
}

Json RecordService::status()
{
    Json reply{{"ok", true},
               {"recording", job_ != nullptr},
               {"dir", folder().string()},
               {"dirLabel", folderLabel()},
               {"last", lastResult_}};
    if (job_) {
        auto& job = *job_;
        reply["file"] = job.file.string();
        reply["frames"] = job.frames;
        reply["held"] = job.held;
        reply["early"] = job.early;
        reply["droppedQueue"] = job.droppedQueue;
        reply["notReady"] = job.notReady;
        // Slots passed so far, including those the writer did not take.
        reply["slots"] = job.lastIndex + 1;
        reply["seconds"] = job.wallSeconds();
        reply["audioFrames"] = job.audioFrames;
        // Stays 0 until the file has its real name, because the bytes go to the staged file until
        // then.
        reply["bytes"] = fileSize(job.file);
        reply["badTime"] = job.badTime;
        reply["badSize"] = job.badSize;
        reply["droppedAudio"] = job.droppedAudio;
        auto failure = failureOf(*job.writer);
        // A writer that has failed outranks an earlier, lesser problem noted in the job.
        reply["error"] = failure.empty() ? job.error : failure;
    }
    return reply;
}

void RecordService::setLiveWriter(std::shared_ptr<MediaSink> writer)
{
    std::lock_guard guard(liveWriterMutex_);
    liveWriter_ = std::move(writer);
}

// An empty answer means posts are welcome. liveWriter_ has a mutex of its own, so the main thread
// need not touch the job.
std::string RecordService::postRefusal() const
{
    std::lock_guard guard(liveWriterMutex_);
    return liveWriter_ ? failureOf(*liveWriter_) : notRecordingError;
}

// nullopt means the file is kept. Call it after settle, which decides the name and any naming
// failure tested here. The checks run from the writer's own failure to the finished file.
std::optional<std::string> RecordService::whyNotKept(const Job& job, const MediaSink::Result& result)
{
    if (!result.completed) {
        // An empty text still counts as not kept; stopReply then falls back to the job's own
        // error.
        return result.error;
    }
    if (!job.hasPicture()) {
        return noFrameError;
    }
    if (!job.nameFailure.empty()) {
        return job.nameFailure;
    }
    // Removed while it was written (with its folder, say): no name leads to what the writer finished.
    std::error_code error;
    // Only a file that is definitely absent counts as lost. One that cannot be examined for
    // another reason is still treated as kept.
    if (fs::status(job.file, error).type() == fs::file_type::not_found) {
        return "Cannot find " + job.file.string() + ": " + error.message();
    }
    return std::nullopt;
}

Json RecordService::stopReply(const Job& job, bool kept, const std::string& why) const
{
    Json gaps = Json::array();
    for (const auto& [first, count] : job.gaps) {
        gaps.push_back(Json::array({first, count}));
    }
    // The length in seconds below comes from the slots, so 90 slots at 30 fps are 3 s, while
    // wallSeconds is the time elapsed since the start. fps is at least 1, so the division is
    // sound.
    std::int64_t slots = job.lastIndex + 1;
    return Json{{"ok", kept},
                {"file", job.file.string()},
                {"name", job.file.filename().string()},
                {"size", fileSize(job.file)},
                {"dir", folder().string()},
                {"dirLabel", folderLabel()},
                {"slots", slots},
                {"frames", job.frames},
                {"held", job.held},
                {"early", job.early},
                {"droppedQueue", job.droppedQueue},
                {"notReady", job.notReady},
                {"badTime", job.badTime},
                {"badSize", job.badSize},
                {"droppedAudio", job.droppedAudio},
                {"gaps", gaps},
                {"seconds", static_cast<double>(slots) / static_cast<double>(job.fps)},
                {"wallSeconds", job.wallSeconds()},
                {"audioFrames", job.audioFrames},
                {"err", !kept && !why.empty() ? why : job.error}};
}

void RecordService::finish(std::function<void(Json)> done)
{
    if (!job_) {
        done(Json{{"ok", false}, {"err", notRecordingError}, {"last", lastResult_}});
        return;
    }
    // Moving the pointer out leaves job_ null, so posts still queued behind this find no recording
    // and are ignored.
    auto job = std::move(job_); // idle from now on: a new start may begin while this file closes
    setLiveWriter(nullptr);
    std::weak_ptr<RecordService> weak = weak_from_this();
    // The lambda holds the job strongly, which keeps it and its staged file alive while the writer
    // closes. The second hop brings the result back to the queue.
    job->writer->finish([weak, job, done](MediaSink::Result result) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        self->queue_.async([weak, job, done, result] {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            // settle comes first: it may change the file's name or note why naming failed, and
            // both the verdict and the reply read that.
            self->settle(*job, result.completed);
            const auto why = whyNotKept(*job, result);
            const bool kept = !why;
            auto reply = self->stopReply(*job, kept, why.value_or(""));
            self->lastResult_ = reply;
            self->writeLog("record stop " + job->file.string() + " slots=" + std::to_string(job->lastIndex + 1) +
                           " frames=" + std::to_string(job->frames) + " held=" + std::to_string(job->held) +
                           " early=" + std::to_string(job->early) + " dropQ=" + std::to_string(job->droppedQueue) +
                           " notReady=" + std::to_string(job->notReady) + " size=" +
                           std::to_string(reply["size"].get<std::int64_t>()) + " ok=" + (kept ? "true" : "false"));
            done(reply);
        });
    });
}

// Closes the current recording while blocking the recorder queue. True means the writer answered
// in time or nothing was recording, not that the file was kept.
bool RecordService::finishSync(std::chrono::steady_clock::time_point deadline)
{
    if (!job_) {
        return true;
    }
    auto job = std::move(job_);
    setLiveWriter(nullptr);
    struct Wait {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<MediaSink::Result> result;
    };
    // Shared with the callback, which may come after the deadline, when this method's own
    // variables are gone.
    auto wait = std::make_shared<Wait>();
    std::weak_ptr<RecordService> weak = weak_from_this();
    job->writer->finish([wait, weak, job](MediaSink::Result result) {
        {
            // The waiter is woken right here and not by a task on the queue, because the queue is
            // occupied by the wait itself.
            std::lock_guard guard(wait->mutex);
            wait->result = result;
            wait->done.notify_all();
        }
        // When the wait below gave up first, the file is settled once it is closed.
        if (auto self = weak.lock()) {
            // This task is queued even when the wait succeeded; settle then finds nothing staged
            // and returns.
            self->queue_.async([weak, job, completed = result.completed] {
                if (auto self = weak.lock()) {
                    self->settle(*job, completed);
                }
            });
        }
    });
    std::optional<MediaSink::Result> result;
    {
        std::unique_lock guard(wait->mutex);
        // Testing the result itself handles both a wake-up without cause and a writer that
        // finished before the wait began.
        wait->done.wait_until(guard, deadline, [&] { return wait->result.has_value(); });
        result = wait->result;
    }
    if (result) {
        settle(*job, result->completed);
    }
    const bool kept = result && !whyNotKept(*job, *result);
    lastResult_ = Json{{"ok", kept}, {"file", job->file.string()}};
    writeLog(std::string("record finished on ") + (kept ? "close" : "close (incomplete)") + " " + job->file.string() +
             " slots=" + std::to_string(job->lastIndex + 1));
    return result.has_value();
}

// The first fragment and the first picture can come in either order, so both places call this and
// the later one names the file. The writer goes on writing to it after that.
void RecordService::nameOnceItPlays(Job& job)
{
    if (job.fragmentOnDisk && job.hasPicture()) {
        settle(job, true);
    }
}

void RecordService::settle(Job& job, bool writtenWell)
{
    // The staged file is given up once, so further calls do nothing. A file named during the
    // recording therefore stays on the disk even if the writer fails later.
    if (!job.staged) {
        return;
    }
    auto staged = std::move(job.staged);
    // Without a picture or a sound ending there is nothing worth a name, so the staged file is
    // thrown away.
    if (!writtenWell || !job.hasPicture()) {
        staged->discard();
        return;
    }
    std::string why;
    if (auto placed = staged->publish(&why)) {
        job.file = *placed; // another name only when something took this one meanwhile
    } else {
        job.nameFailure = "Cannot name " + job.file.string() + ": " + why;
        job.error = job.nameFailure;
    }
}

// ---- frames and audio ----

void RecordService::enqueueFrame(const Query& query, std::shared_ptr<const PostedBytes> body)
{
    enqueuePost(std::move(body), true, &Job::droppedQueue,
                [query](RecordService& self, const PostedBytes& frame) { self.appendFrame(query, frame); });
}

void RecordService::enqueueAudio(const Query& query, std::shared_ptr<const PostedBytes> body)
{
    enqueuePost(std::move(body), false, &Job::droppedAudio,
                [query](RecordService& self, const PostedBytes& audio) { self.appendAudio(query, audio); });
}

// Takes a post into the queue or refuses it, counting the refusal in the given counter. The limits
// bound the memory held by waiting bodies, including the one being written.
void RecordService::enqueuePost(std::shared_ptr<const PostedBytes> body, bool frame, std::int64_t Job::*dropped,
                                std::function<void(RecordService&, const PostedBytes&)> append)
{
    const auto size = static_cast<std::uint64_t>(body->size());
    {
        std::lock_guard guard(lock_);
        // The size is compared with the room left instead of being added to the total, which could
        // overflow. queuedBytes_ never passes the limit, so the subtraction cannot wrap.
        if ((frame && queuedFrames_ > frameQueueLimit - 1) || size > queueByteLimit - queuedBytes_) {
            countOnQueue(dropped);
            return;
        }
        queuedFrames_ += frame ? 1 : 0;
        queuedBytes_ += size;
    }
    queue_.async([weak = weak_from_this(), body = std::move(body), frame, size, append = std::move(append)] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        // Runs without the lock, since waiting for the writer here would otherwise hold up the
        // main thread's next post.
        append(*self, *body);
        std::lock_guard guard(self->lock_);
        // Floored at zero because start resets the count while posts behind it in the queue are
        // still to be subtracted.
        self->queuedFrames_ = std::max(0, self->queuedFrames_ - (frame ? 1 : 0));
        self->queuedBytes_ -= std::min(self->queuedBytes_, size);
    });
}

void RecordService::countOnQueue(std::int64_t Job::*counter)
{
    // Job counters change on the queue alone. The count goes to the recording current when the
    // task runs, and to none if there is none.
    queue_.async([weak = weak_from_this(), counter] {
        auto self = weak.lock();
        if (self && self->job_) {
            ++((*self->job_).*counter);
        }
    });
}

void RecordService::appendFrame(const Query& query, const PostedBytes& body)
{
    // The recording may have stopped or failed since the post was accepted; such a picture is
    // passed over uncounted.
    if (!job_ || !job_->writing()) {
        return;
    }
    auto& job = *job_;
    std::int64_t w = integerItem(query, "w").value_or(0);
    std::int64_t h = integerItem(query, "h").value_or(0);
    // The row copies below take their offsets from the job's size, so a shorter body would be read
    // past its end.
    if (w != job.w || h != job.h || static_cast<std::int64_t>(body.size()) != nv12Size(job.w, job.h)) {
        ++job.badSize;
        return;
    }
    double t = numberItem(query, "t").value_or(0);
    // Time in milliseconds becomes the nearest slot: at 30 fps, 1000 ms is slot 30 and 50 ms is
    // 1.5, rounded to 2. It stays a double until the range checks are done, since casting an
    // infinite or huge value is undefined.
    double exact = std::round(static_cast<double>(job.fps) * t / 1000);
    // The jump is measured from the last slot, or from the start for the first frame.
    const double furthest =
        static_cast<double>(std::max<std::int64_t>(job.lastIndex, 0)) + maxJumpSeconds * static_cast<double>(job.fps);
    // NaN needs its own test because it compares false with everything and would pass both limits.
    if (std::isnan(exact) || exact > furthest) {
        ++job.badTime; // no slot the file can hold
        return;
    }
    // The slot is already passed, as when a page posts faster than the recording's rate: at 30
    // fps, 16.7 ms takes slot 1 and 33.3 ms, also slot 1, comes here.
    if (exact <= static_cast<double>(job.lastIndex)) {
        ++job.early;
        return;
    }
    auto slot = static_cast<std::int64_t>(exact);
    const auto maxFill = static_cast<std::int64_t>(maxFillSeconds * static_cast<double>(job.fps));
    // With slot 10 done and slot 14 arriving, the gap is (11, 3) and slots 11 to 13 repeat the
    // last picture. Filling stops after maxFill slots, though the gap is recorded in full.
    if (job.lastBuffer && job.lastIndex + 1 < slot) {
        if (job.gaps.size() < maxGapRecords) {
            job.gaps.emplace_back(job.lastIndex + 1, slot - (job.lastIndex + 1));
        }
        auto lastFilled = std::min(slot - 1, job.lastIndex + maxFill);
        job.held += hold(job, job.lastIndex + 1, lastFilled - job.lastIndex);
    }
    // Taken after the gap is filled, so the held slots go to the writer before the new picture's
    // slot.
    auto frame = job.writer->newFrame();
    if (!frame) {
        job.error = "no pixel buffer";
        return;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(body.data());
    if (frame->planes[0] != nullptr) {
        // Copied row by row because the writer's rows may be longer than the picture is wide.
        for (std::int64_t r = 0; r < job.h; ++r) {
            std::memcpy(frame->planes[0] + r * frame->strides[0], bytes + r * job.w, static_cast<std::size_t>(job.w));
        }
    }
    if (frame->planes[1] != nullptr) {
        // The colour plane starts after w * h bytes and has half as many rows, each still w bytes,
        // as its two colour values alternate.
        for (std::int64_t r = 0; r < job.h / 2; ++r) {
            std::memcpy(frame->planes[1] + r * frame->strides[1], bytes + job.w * job.h + r * job.w,
                        static_cast<std::size_t>(job.w));
        }
    }
    const bool firstFrameLate = slot > 0 && !job.lastBuffer;
    // Set before the append, which reads it. If the writer refuses the picture, it stays here and
    // hold can offer it again.
    job.lastBuffer = frame;
    if (!firstFrameLate) {
        job.frames += appendPicture(job, slot) ? 1 : 0;
    } else {
        // The first picture is held from slot 0 on, and its own slot holds it too.
        if (job.gaps.size() < maxGapRecords) {
            job.gaps.emplace_back(0, slot);
        }
        // A first picture at slot 5 fills slots 0 to 4 as held, if maxFill allows that many, and
        // slot 5 then counts as a frame.
        job.held += hold(job, 0, std::min(slot, maxFill));
        job.frames += hold(job, slot, 1);
    }
    nameOnceItPlays(job); // sound alone went on the disk before it
}

bool RecordService::appendPicture(Job& job, std::int64_t slot)
{
    job.lastBufferTaken = giveWhenReady(job, slot, 1, [&] { return job.writer->appendVideo(job.lastBuffer, slot); });
    return job.lastBufferTaken;
}

// Fills count slots from first with the last picture and returns how many the writer took. A
// repeat needs a picture the writer already has, so the picture itself is offered slot by slot
// until taken. For slots 11 to 13, success at 11 leaves 12 and 13 to repeat.
std::int64_t RecordService::hold(Job& job, std::int64_t first, std::int64_t count)
{
    std::int64_t taken = 0;
    auto slot = first;
    for (; slot < first + count && !job.lastBufferTaken; ++slot) {
        taken += appendPicture(job, slot) ? 1 : 0;
    }
    if (slot < first + count) {
        taken += repeat(job, slot, first + count - slot);
    }
    return taken;
}

// Gives the whole run in one call, so the result is either count or 0.
std::int64_t RecordService::repeat(Job& job, std::int64_t first, std::int64_t count)
{
    const auto put = [&] { return job.writer->repeatVideo(first, count); };
    // A writer that copies held slots takes them without waiting for room.
    const bool taken = put() || giveWhenReady(job, first + count - 1, count, put);
    job.lastIndex = std::max(job.lastIndex, first + count - 1);
    return taken ? count : 0;
}

// Waits for the writer in steps of about a millisecond, at most readyPolls of them, then calls put
// once. This blocks the recorder queue, so posts pile up against the queue limits meanwhile.
bool RecordService::giveWhenReady(Job& job, std::int64_t lastSlot, std::int64_t slots, const std::function<bool()>& put)
{
    bool ready = job.writer->isVideoReady();
    for (int poll = 0; !ready && poll < readyPolls; ++poll) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ready = job.writer->isVideoReady();
    }
    bool taken = false;
    if (ready) {
        taken = put();
        if (!taken) {
            auto text = job.writer->error();
            job.error = text.empty() ? "append failed" : text;
        }
    } else {
        // Only a writer that stayed busy counts here; a refused append is noted in job.error
        // instead.
        job.notReady += slots;
    }
    // The slots count as passed even when not taken, so later pictures keep their own times and
    // never go backwards.
    job.lastIndex = std::max(job.lastIndex, lastSlot);
    return taken;
}

void RecordService::appendAudio(const Query& query, const PostedBytes& body)
{
    if (!job_ || !job_->hasAudio || !job_->writing()) {
        return;
    }
    auto& job = *job_;
    double sr = numberItem(query, "sr").value_or(48000);
    if (!std::isfinite(sr) || sr < 1 || sr > 2147483647.0) {
        return; // no timescale for it
    }
    int channels = integerItem(query, "ch").value_or(2) >= 2 ? 2 : 1;
    // A packet without a position follows directly on the last one taken.
    std::int64_t position = integerItem(query, "pos").value_or(job.audioFrames);
    // Whole frames only; leftover bytes are ignored. A stereo body of 8192 bytes holds 8192 / (2 *
    // 4) = 1024 frames.
    auto frames = static_cast<std::int64_t>(body.size() / (static_cast<std::size_t>(channels) * sizeof(float)));
    if (frames < 1 || position < 0) {
        return;
    }
    // The audio clock may jump no further than the slot clock: a packet further ahead would break
    // the audio timeline, and every later packet would fall behind it.
    if (static_cast<double>(position) > static_cast<double>(job.audioFrames) + maxJumpSeconds * sr) {
        return;
    }
    // Copied into floats because the posted bytes need not be aligned for them.
    std::vector<float> samples(static_cast<std::size_t>(frames * channels));
    std::memcpy(samples.data(), body.data(), samples.size() * sizeof(float));
    bool ready = job.writer->isAudioReady();
    for (int poll = 0; !ready && poll < readyPolls; ++poll) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ready = job.writer->isAudioReady();
    }
    // A packet the writer does not take is lost without moving audioFrames, so the next one with
    // its own position still lands at its proper time.
    if (ready && job.writer->appendAudio(samples.data(), frames, channels, static_cast<int>(sr), position)) {
        job.audioFrames = position + frames;
    }
}

} // namespace tazu
