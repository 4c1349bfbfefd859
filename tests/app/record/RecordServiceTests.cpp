// The recorder on a fake writer that records what it is given (presentation time, which buffer):
// requests and replies, the session rules, the slot and gap rules, audio, names and the folder.
// Then the recorder on the real writer, its files read back by ffprobe: a full disk, a frame far
// ahead, frames beside audio.
#include <gtest/gtest.h>
#include <pwd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <numeric>
#include <set>
#include <thread>

#include "app/record/RecordService.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "support/FFprobe.hpp"
#include "support/Files.hpp"
#include "support/LibavPlayback.hpp"
#include "support/SmallDisk.hpp"

using namespace tazu;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// What a fake writer was given, shared with the test.
struct FakeRecord {
    // Guards the lists that the appends fill. Tests mostly read them without it, after a status or
    // stop reply, because those requests run behind the posts sent before them.
    std::mutex mutex;
    MediaWriterOptions options;
    fs::path file;
    std::vector<std::pair<std::int64_t, const VideoFrame*>> video; // (pts, buffer)
    // Keeps each appended buffer alive. The slot test tells frames apart by address, and a freed
    // buffer's address could be used again for the next frame.
    std::vector<std::shared_ptr<const VideoFrame>> kept;
    struct Audio {
        std::int64_t frames;
        int channels;
        int rate;
        std::optional<std::int64_t> position;
    };
    std::vector<Audio> audio;
    // False makes both readiness tests fail, for video and for audio, while the appends themselves
    // would still succeed.
    std::atomic<bool> ready{true};
    // While set, the first readiness test waits for the test to open it (a busy writer).
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    // Guarded by gateMutex and not by the mutex above, so a writer waiting at the gate does not
    // block a test that looks at the lists.
    bool gateClosed = false;
    bool finished = false;
};

// Accepts what it is given and finishes at once, calling the completion before finish() returns.
// It does not fail by itself, so the tests about full disks and lost folders use the real writer.
class FakeSink : public MediaSink {
public:
    explicit FakeSink(std::shared_ptr<FakeRecord> record) : record_(std::move(record)) {}

    std::shared_ptr<VideoFrame> newFrame() override
    {
        const auto& video = *record_->options.video;
        // Rows longer than the picture, as a real pool gives them.
        int stride = video.width + 16;
        // NV12 needs a full-height luma plane and a half-height chroma plane of the same row
        // length: for 16x16 the stride is 32, giving 32 * 16 * 3 / 2 = 768 bytes. The 0xEE fill
        // makes bytes that the recorder did not write recognizable.
        auto storage = std::make_shared<std::vector<std::uint8_t>>(stride * video.height * 3 / 2, 0xEE);
        auto frame = std::make_shared<VideoFrame>();
        frame->width = video.width;
        frame->height = video.height;
        frame->planeCount = 2;
        // The chroma plane, with its two components interleaved, begins right after stride *
        // height bytes of luma.
        frame->planes = {storage->data(), storage->data() + stride * video.height, nullptr};
        frame->strides = {stride, stride, 0};
        // The plane pointers point into this vector, so the frame has to own it.
        frame->storage = storage;
        return frame;
    }
    bool isVideoReady() override
    {
        std::unique_lock lock(record_->gateMutex);
        // Blocks the calling thread while the gate is closed, which is how a test keeps the
        // recorder busy with one frame as more posts queue up behind it.
        record_->gateChanged.wait(lock, [&] { return !record_->gateClosed; });
        return record_->ready;
    }
    bool isAudioReady() override { return record_->ready; }
    bool appendVideo(std::shared_ptr<const VideoFrame> frame, std::int64_t pts) override
    {
        std::lock_guard lock(record_->mutex);
        // The address serves as the frame's identity and is not read through.
        record_->video.emplace_back(pts, frame.get());
        record_->kept.push_back(frame);
        return true;
    }
    bool repeatVideo(std::int64_t pts, std::int64_t slots) override
    {
        std::lock_guard lock(record_->mutex);
        if (record_->kept.empty()) {
            return false;
        }
        // Adds one entry for each held slot, all with the last buffer. After buffer A on slot 0,
        // repeating from pts 1 for 2 slots adds (1, A) and (2, A). With nothing appended yet there
        // is no picture to repeat, hence the false above.
        for (std::int64_t n = 0; n < slots; ++n) {
            record_->video.emplace_back(pts + n, record_->kept.back().get());
        }
        return true;
    }
    bool appendAudio(const float*, std::int64_t frames, int channels, int rate,
                     std::optional<std::int64_t> position) override
    {
        std::lock_guard lock(record_->mutex);
        record_->audio.push_back({frames, channels, rate, position});
        return true;
    }
    State state() override { return state_; }
    std::string error() override { return ""; }
    void finish(std::function<void(Result)> done) override
    {
        state_ = State::completed;
        record_->finished = true;
        done({true, ""});
    }
    void cancel() override { state_ = State::cancelled; }

private:
    std::shared_ptr<FakeRecord> record_;
    std::atomic<State> state_{State::writing};
};

// The real writer, shared with the test so that its encoder can be read after the recording.
class SharedWriter : public MediaSink {
public:
    // The recorder takes its sink as a unique_ptr, so a forwarding wrapper is what allows a second
    // owner of the writer behind it.
    explicit SharedWriter(std::shared_ptr<MediaWriter> writer) : writer_(std::move(writer)) {}

    std::shared_ptr<VideoFrame> newFrame() override { return writer_->newFrame(); }
    bool isVideoReady() override { return writer_->isVideoReady(); }
    bool isAudioReady() override { return writer_->isAudioReady(); }
    bool appendVideo(std::shared_ptr<const VideoFrame> frame, std::int64_t pts) override
    {
        return writer_->appendVideo(std::move(frame), pts);
    }
    bool repeatVideo(std::int64_t pts, std::int64_t slots) override { return writer_->repeatVideo(pts, slots); }
    bool appendAudio(const float* samples, std::int64_t frames, int channels, int sampleRate,
                     std::optional<std::int64_t> position) override
    {
        return writer_->appendAudio(samples, frames, channels, sampleRate, position);
    }
    State state() override { return writer_->state(); }
    std::string error() override { return writer_->error(); }
    void finish(std::function<void(Result)> done) override { writer_->finish(std::move(done)); }
    void cancel() override { writer_->cancel(); }

private:
    std::shared_ptr<MediaWriter> writer_;
};

// One luma byte per pixel and two chroma bytes per block of 2x2 pixels. For 320x240 that is 76,800
// + 38,400 = 115,200 bytes, the length a posted frame of that size must have.
std::string nv12(int w, int h, std::uint8_t fill = 0x10)
{
    return std::string(static_cast<std::size_t>(w * h + 2 * ((w / 2) * (h / 2))), static_cast<char>(fill));
}

// Gives each test its own temporary folder, settings file and recorder. Requests go through call()
// or ask(), which run the main queue until the reply arrives, so a test reads as a plain sequence
// of questions and answers. Writers are made by a factory that hands the test a view of what each
// recording was given.
class Recorder : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Replies arrive through the main queue, so the test's thread has to be that queue's
        // thread before it can iterate it in call().
        MainQueue::adoptCurrentThread();
        defaults = std::make_shared<UserDefaults>(dir.path() / "defaults.json");
        makeRecorder();
    }

    // Some tests call this again to imitate a new launch: the new recorder reads the stored
    // settings afresh, while the records and log lines collected so far stay.
    void makeRecorder()
    {
        RecordService::WriterFactory fake = [this](const fs::path& file, const MediaWriterOptions& options) {
            auto record = std::make_shared<FakeRecord>();
            record->options = options;
            record->file = file;
            // Copied when a recording starts, so changing writersReady affects the next recording
            // and not the one that runs.
            record->ready = writersReady;
            {
                std::lock_guard lock(recordsMutex);
                records.push_back(record);
            }
            return RecordService::Writer{std::make_unique<FakeSink>(record), options.audio.has_value(), ""};
        };
        RecordService::WriterFactory real = [this](const fs::path& file, const MediaWriterOptions& options) {
            auto created = MediaWriter::create(file, options);
            if (!created.writer) {
                // A file that cannot be opened is reported as a null writer with the error text.
                return RecordService::Writer{nullptr, false, created.error};
            }
            // Turned into a shared writer so that the list keeps it after the recorder has dropped
            // its sink; the encoder's counts are read from there.
            std::shared_ptr<MediaWriter> writer = std::move(created.writer);
            realWriters.push_back(writer);
            return RecordService::Writer{std::make_unique<SharedWriter>(writer), writer->hasAudio(), ""};
        };
        // The folder given here is the default one. A stored "recordDir" takes its place, which is
        // how the disk and folder tests redirect a recording.
        recorder = RecordService::create(dir.path() / "Videos" / "TAZU", defaults, realWriter ? real : fake);
        recorder->log = [this](const std::string& line) {
            std::lock_guard lock(logMutex);
            logLines.push_back(line);
        };
    }

    struct Reply {
        int status = 0;
        Json body;
    };

    // The method the page uses: it posts frames and audio and fetches the rest.
    static std::string pageMethod(const std::string& target)
    {
        return target.starts_with("frame") || target.starts_with("audio") ? "POST" : "GET";
    }

    // Sends one request and waits for its reply (nothing when none came within the limit).
    std::optional<Reply> call(const std::string& target, std::string body = "", std::chrono::milliseconds limit = 10s,
                              const std::string& method = "")
    {
        // Shared with the callback, so that a reply arriving after the time limit still has a
        // valid place to go.
        auto reply = std::make_shared<std::optional<Reply>>();
        // Each call gets a fresh task number, because stopping a task names it by that number.
        bool taken = recorder->handle("tazu-frame://rec/" + target, method.empty() ? pageMethod(target) : method,
                                      std::make_shared<const PostedBytes>(std::move(body)), ++nextTask,
                                      [reply](int status, const std::string& text) {
                                          *reply = Reply{status, JSON::parse(text).value_or(Json())};
                                      });
        EXPECT_TRUE(taken) << target;
        auto until = std::chrono::steady_clock::now() + limit;
        // The queue must be run here and not merely waited for, since the reply is delivered on
        // this very thread.
        while (!reply->has_value() && std::chrono::steady_clock::now() < until) {
            MainQueue::iterate(5ms);
        }
        return *reply;
    }

    // Drops the HTTP status, so a test that cares about 404 or 405 uses call(). Without a reply it
    // records a failure and returns an empty value, which lets the test go on.
    Json ask(const std::string& target, std::string body = "")
    {
        auto reply = call(target, std::move(body));
        EXPECT_TRUE(reply) << target;
        return reply ? reply->body : Json();
    }

    // Posts a frame; unless told not to, waits until the recorder has placed it (a status runs after it).
    void frame(std::optional<std::string> t, bool settle = true)
    {
        // The time is passed on as text, so tests can post values such as "inf", "nan" or "1e12"
        // just as a page might.
        ask("frame?w=320&h=240" + (t ? "&t=" + *t : std::string()), nv12(320, 240));
        if (settle) {
            ask("status");
        }
    }

    // Empty before the first start. A refused start makes no writer, so the answer is then still
    // the record of an earlier recording.
    std::shared_ptr<FakeRecord> lastRecord()
    {
        std::lock_guard lock(recordsMutex);
        return records.empty() ? nullptr : records.back();
    }

    std::vector<std::string> logged()
    {
        std::lock_guard lock(logMutex);
        return logLines;
    }

    test::TempDir dir{"recorder"};
    std::shared_ptr<UserDefaults> defaults;
    std::shared_ptr<RecordService> recorder;
    std::mutex recordsMutex;
    std::vector<std::shared_ptr<FakeRecord>> records;
    bool writersReady = true;
    bool realWriter = false;                               // the FFmpeg writer instead of the fake
    std::vector<std::shared_ptr<MediaWriter>> realWriters; // made on the recorder's queue: read after a stop
    std::mutex logMutex;
    std::vector<std::string> logLines;
    std::uint64_t nextTask = 0;
};

// The object yields its keys in alphabetical order, so the expected lists are written in that
// order too.
std::vector<std::string> keysOf(const Json& object)
{
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) {
        keys.push_back(key);
    }
    return keys;
}

// ---- frames on slots ----

TEST_F(Recorder, FramesArePlacedOnTheirSlotsAndGapsAreFilledWithTheLastBuffer)
{
    struct Case {
        const char* name;
        std::vector<std::optional<std::string>> times;
        std::vector<std::int64_t> pts;
        std::vector<int> buffers; // which posted frame each pts carries
        std::int64_t frames, held, early;
        // Pairs of first empty slot and number of empty slots: [[11,4]] means slots 11 to 14.
        Json gaps;
        std::int64_t badTime = 0;
    };
    std::vector<std::optional<std::string>> elevenThenFifteen;
    std::vector<std::int64_t> elevenPts;
    std::vector<int> elevenBuffers;
    for (int slot = 0; slot <= 10; ++slot) {
        // At 30 fps one slot lasts 100/3 ms, so slot 10 lies at about 333.3 ms.
        elevenThenFifteen.push_back(std::to_string(slot * 100.0 / 3));
        elevenPts.push_back(slot);
        elevenBuffers.push_back(slot);
    }
    elevenThenFifteen.push_back("500");
    for (int s : {11, 12, 13, 14}) {
        elevenPts.push_back(s);
        elevenBuffers.push_back(10);
    }
    // 500 ms is slot 15. Slots 11 to 14 repeat the eleventh frame, index 10, and the twelfth,
    // index 11, lands here.
    elevenPts.push_back(15);
    elevenBuffers.push_back(11);
    std::vector<std::int64_t> lateFirstPts(31);
    std::iota(lateFirstPts.begin(), lateFirstPts.end(), 0);

    // The slot is t * 30 / 1000 rounded to the nearest: 50 ms gives 1.5 and so slot 2. A gap is
    // filled with the frame before it, but a late first frame has none, so its own picture fills
    // the slots from 0. A frame whose slot is already used counts as early, and a time that cannot
    // be placed counts as badTime; neither moves the slot clock.
    const std::vector<Case> cases = {
        {"t 50 is slot 2 (1.5 rounds up)", {"50"}, {0, 1, 2}, {0, 0, 0}, 1, 2, 0, Json::parse("[[0,2]]")},
        {"t 16.6 is slot 0", {"16.6"}, {0}, {0}, 1, 0, 0, Json::array()},
        {"no t is slot 0", {std::nullopt}, {0}, {0}, 1, 0, 0, Json::array()},
        {"two frames on one slot: the second is early", {"0", "10"}, {0}, {0}, 1, 0, 1, Json::array()},
        {"a frame before the last slot is early",
         {"100", "50"},
         {0, 1, 2, 3},
         {0, 0, 0, 0},
         1,
         3,
         1,
         Json::parse("[[0,3]]")},
        {"a first frame at 1000 ms holds slots 0 to 29",
         {"1000"},
         lateFirstPts,
         std::vector<int>(31, 0),
         1,
         30,
         0,
         Json::parse("[[0,30]]")},
        {"last slot 10, then slot 15", elevenThenFifteen, elevenPts, elevenBuffers, 12, 4, 0, Json::parse("[[11,4]]")},
        {"a t that is not a number or too far ahead is refused",
         {"inf", "nan", "0"},
         {0},
         {0},
         1,
         0,
         0,
         Json::array(),
         2},
        {"a t far before every slot is early", {"-1e300", "-inf", "0"}, {0}, {0}, 1, 0, 2, Json::array()},
        {"a jump to 1e12 ms is refused and the next frame goes on",
         {"0", "1e12", "100", "1e300"},
         {0, 1, 2, 3},
         {0, 0, 0, 1},
         2,
         2,
         0,
         Json::parse("[[1,2]]"),
         2},
    };
    for (const auto& c : cases) {
        // All rows share one recorder, so this also shows that a start sets every counter compared
        // below back to zero.
        ASSERT_EQ(ask("start?w=320&h=240")["ok"], true) << c.name;
        for (const auto& t : c.times) {
            frame(t);
        }
        auto stop = ask("stop");
        auto record = lastRecord();
        // Numbers the buffers in the order they first reach the writer. Early and refused frames
        // get no number: of the posts 0, 1e12 and 100, the last one has index 1.
        std::map<const VideoFrame*, int> posted; // buffer -> index of the posted frame that made it
        std::vector<std::int64_t> pts;
        std::vector<int> buffers;
        for (const auto& [time, buffer] : record->video) {
            pts.push_back(time);
            if (!posted.count(buffer)) {
                int index = static_cast<int>(posted.size());
                posted[buffer] = index;
            }
            buffers.push_back(posted[buffer]);
        }
        EXPECT_EQ(pts, c.pts) << c.name;
        EXPECT_EQ(buffers, c.buffers) << c.name;
        EXPECT_EQ(stop["frames"], c.frames) << c.name;
        EXPECT_EQ(stop["held"], c.held) << c.name;
        EXPECT_EQ(stop["early"], c.early) << c.name;
        EXPECT_EQ(stop["gaps"], c.gaps) << c.name;
        EXPECT_EQ(stop["badTime"], c.badTime) << c.name;
        // The count runs to the last written slot, held ones included: a single frame at 50 ms
        // leaves pts 0 to 2 and so 3 slots.
        EXPECT_EQ(stop["slots"], c.pts.empty() ? 0 : c.pts.back() + 1) << c.name;
    }
}

TEST_F(Recorder, TheFrameIsCopiedRowByRowAtTheWritersStrides)
{
    ask("start?w=16&h=16");
    std::string body = nv12(16, 16);
    for (std::size_t i = 0; i < body.size(); ++i) {
        // The values repeat after 251 bytes, which is no multiple of the 16-byte row, so
        // neighbouring rows differ and a row copied from the wrong offset shows.
        body[i] = static_cast<char>(i % 251);
    }
    ask("frame?w=16&h=16&t=0", body);
    ask("status");
    auto record = lastRecord();
    ASSERT_EQ(record->video.size(), 1u);
    const auto& buffer = *record->kept[0];
    for (int r = 0; r < 16; ++r) {
        // Rows lie 16 bytes apart in the posted body but 32 apart in the writer's buffer, so
        // copying the plane in one block would fail from the second row on.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.planes[0] + r * buffer.strides[0]), 16),
                  body.substr(r * 16, 16));
        EXPECT_EQ(buffer.planes[0][r * buffer.strides[0] + 16], 0xEE) << "padding is left as the pool gave it";
    }
    // The chroma plane has 8 rows of 16 bytes and begins in the body after 16 * 16 = 256 bytes of
    // luma.
    for (int r = 0; r < 8; ++r) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.planes[1] + r * buffer.strides[1]), 16),
                  body.substr(256 + r * 16, 16));
    }
}

TEST_F(Recorder, GapRecordsStopAtFortyAndGapFillingAtTenSeconds)
{
    // 41 gaps of one slot (the late first frame's included): all filled, 40 recorded.
    ask("start?w=320&h=240");
    // Frames on the odd slots 1, 3 … 81 are 41 frames, and each leaves the even slot before it
    // empty, which makes 41 gaps.
    for (int slot = 1; slot <= 81; slot += 2) {
        frame(std::to_string(slot * 100.0 / 3));
    }
    auto stop = ask("stop");
    // Only the list of gaps is capped. The held count goes on, so it can exceed what the listed
    // gaps add up to.
    EXPECT_EQ(stop["gaps"].size(), 40u);
    EXPECT_EQ(stop["held"], 41);
    EXPECT_EQ(stop["frames"], 41);

    // A 15 s hole at 30 fps: 10 s of held frames, then the slot clock jumps to the new frame.
    ask("start?w=320&h=240");
    frame("0");
    frame("15000");
    // 15,000 ms is slot 450, so slots 1 to 449 are empty. The first 300 of them are filled, 10 s
    // at 30 fps, and slots 301 to 449 have no entry at all. The gap is still listed at its full
    // length.
    stop = ask("stop");
    EXPECT_EQ(stop["held"], 300);
    EXPECT_EQ(stop["gaps"], Json::parse("[[1,449]]"));
    EXPECT_EQ(stop["slots"], 451);
    auto record = lastRecord();
    // One first frame, 300 held and one last frame. After the filled part, index and pts part:
    // entry 301 has pts 450.
    ASSERT_EQ(record->video.size(), 302u);
    EXPECT_EQ(record->video[300].first, 300);
    EXPECT_EQ(record->video[301].first, 450);

    // A first frame 20 s in: 10 s held from slot 0.
    ask("start?w=320&h=240");
    frame("20000");
    stop = ask("stop");
    // 20,000 ms is slot 600. Slots 0 to 299 are filled with the frame itself, which then also sits
    // on its own slot.
    EXPECT_EQ(stop["held"], 300);
    EXPECT_EQ(stop["gaps"], Json::parse("[[0,600]]"));
    EXPECT_EQ(lastRecord()->video.back().first, 600);
}

TEST_F(Recorder, TheSlotClockJumpsAtMostADay)
{
    // At 30 fps a day is 2,592,000 slots: a frame that far after the last slot is taken (10 s held
    // before it), one slot further is refused and counted, and the recording goes on behind it.
    struct Case {
        const char* name;
        std::vector<std::string> times;
        std::int64_t lastPts, held, badTime, slots;
    };
    // 86,400,034 ms is about 2,592,001.02 slots, rounding to one past the limit. The distance is
    // measured from the last used slot and not from the start, so the row with two jumps of a day
    // reaches slot 5,184,000, with 300 held slots before each jump. After a refusal the clock
    // stands where it was: 100 ms is slot 3, with only slots 1 and 2 held.
    const std::vector<Case> cases = {
        {"a first frame a day in", {"86400000"}, 2'592'000, 300, 0, 2'592'001},
        {"a first frame a slot more", {"86400034", "0"}, 0, 0, 1, 1},
        {"a day after slot 0", {"0", "86400000"}, 2'592'000, 300, 0, 2'592'001},
        {"a slot more after slot 0", {"0", "86400034", "100"}, 3, 2, 1, 4},
        {"a day after a day", {"0", "86400000", "172800000"}, 5'184'000, 600, 0, 5'184'001},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(ask("start?w=320&h=240")["ok"], true) << c.name;
        for (const auto& t : c.times) {
            frame(t);
        }
        auto stop = ask("stop");
        // Guards the back() below, which needs at least one entry.
        ASSERT_FALSE(lastRecord()->video.empty()) << c.name;
        EXPECT_EQ(lastRecord()->video.back().first, c.lastPts) << c.name;
        EXPECT_EQ(stop["held"], c.held) << c.name;
        EXPECT_EQ(stop["badTime"], c.badTime) << c.name;
        EXPECT_EQ(stop["slots"], c.slots) << c.name;
    }
}

TEST_F(Recorder, FramesOfAnotherSizeAreCountedAndTheRecordingStaysWithoutErrorAndABusyWriterCountsNotReady)
{
    ask("start?w=320&h=240");
    // A frame must match the recording's size both in its stated width and height and in its byte
    // count. The second and third bodies are complete for the size they state, so it is the stated
    // size that rules them out.
    const std::vector<std::pair<std::string, std::string>> badFrames = {
        {"w=320&h=240", nv12(320, 240).substr(1)}, // a byte short
        {"w=322&h=240", nv12(322, 240)},
        {"w=320&h=238", nv12(320, 238)},
        {"", nv12(320, 240)}, // no size given
    };
    for (const auto& [size, body] : badFrames) {
        ask("frame?t=0&" + size, body);
    }
    auto status = ask("status");
    // Frames of the wrong size use no slot and set no error, so one bad post does not end a
    // recording.
    EXPECT_EQ(status["badSize"], 4);
    EXPECT_EQ(status["frames"], 0);
    EXPECT_EQ(status["slots"], 0);
    EXPECT_EQ(status["error"], "");
    // Good frames after them: the recording is well, and says so to the end.
    frame("0");
    frame("100");
    status = ask("status");
    EXPECT_EQ(status["frames"], 2);
    EXPECT_EQ(status["error"], "");
    auto stop = ask("stop");
    EXPECT_EQ(stop["ok"], true);
    EXPECT_EQ(stop["err"], "");
    EXPECT_EQ(stop["badSize"], 4);

    // Takes effect with the start below, as the factory copies it then.
    writersReady = false;
    ask("start?w=320&h=240");
    frame("0");
    status = ask("status");
    // A frame that the writer cannot take is lost, yet its slot is used up. The clock therefore
    // keeps to the posted times and does not slip when the writer falls behind.
    EXPECT_EQ(status["notReady"], 1);
    EXPECT_EQ(status["frames"], 0);
    EXPECT_EQ(status["slots"], 1) << "the slot counts as used";
    EXPECT_TRUE(lastRecord()->video.empty());
}

TEST_F(Recorder, TheNinthWaitingFrameIsDroppedAndCounted)
{
    ask("start?w=320&h=240");
    auto record = lastRecord();
    {
        std::lock_guard lock(record->gateMutex);
        record->gateClosed = true; // the writer is busy with the first frame
    }
    for (int i = 0; i < 9; ++i) {
        // Must not settle: the status request would queue behind the frame held at the gate and
        // run into its time limit.
        frame(std::to_string(i * 100.0 / 3), false);
    }
    {
        // Changed under the mutex that the waiting writer tests it with, so the notification after
        // it cannot be missed.
        std::lock_guard lock(record->gateMutex);
        record->gateClosed = false;
    }
    record->gateChanged.notify_all();
    auto status = ask("status");
    // Nine posts give eight written frames and one dropped, so the frame held at the gate counts
    // as one of the eight that may wait.
    EXPECT_EQ(status["droppedQueue"], 1);
    EXPECT_EQ(status["frames"], 8);

    // While idle, frames are answered and not counted anywhere.
    ask("stop");
    for (int i = 0; i < 9; ++i) {
        frame("0");
    }
    EXPECT_EQ(ask("status")["recording"], false);
}

TEST_F(Recorder, FramesAndAudioAfterAStopAreAnsweredThatNothingIsRecording)
{
    // 4,800 stereo sample frames of silence, 100 ms at 48 kHz.
    const std::string audio(4800 * 2 * sizeof(float), '\0');
    ask("start?w=320&h=240&audio=1");
    EXPECT_EQ(ask("frame?w=320&h=240&t=0", nv12(320, 240)), (Json{{"ok", true}}));
    EXPECT_EQ(ask("audio?sr=48000&ch=2", audio), (Json{{"ok", true}}));
    ask("stop");
    // The page learns from this reply that its recording has ended, although the posts themselves
    // are still accepted.
    const Json notRecording{{"ok", false}, {"err", "not recording"}};
    EXPECT_EQ(ask("frame?w=320&h=240&t=100", nv12(320, 240)), notRecording);
    EXPECT_EQ(ask("audio?sr=48000&ch=2", audio), notRecording);
}

// However few posts wait, together they hold no more than the queue's bytes: frames of a size no
// recording has (one of them takes more than half of it) and five-second audio posts past it are
// dropped and counted as frames dropped at the queue are.
TEST_F(Recorder, ThePostsWaitingHoldNoMoreThanTheQueuesBytes)
{
    // One such frame is 8192 * 8192 * 3 / 2 = 100,663,296 bytes, and one audio post 5 * 384,000 *
    // 2 * 4 = 15,360,000 bytes. The frames match no recording, but their bytes count while they
    // wait, since their size is judged only when their turn comes.
    const struct {
        const char* label;
        std::string target;
        std::size_t bytes;
        const char* counter;
    } cases[] = {
        {"frames larger than any recording", "frame?w=8192&h=8192&t=0", 8192 * 8192 * 3 / 2, "droppedQueue"},
        {"audio of five seconds", "audio?sr=384000&ch=2", 5 * 384000 * 2 * 4, "droppedAudio"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(ask("start?w=320&h=240&audio=1")["ok"], true) << c.label;
        auto record = lastRecord();
        {
            std::lock_guard lock(record->gateMutex);
            record->gateClosed = true; // the writer is busy with the first frame: the posts wait
        }
        // Sent without settling, since a status request could not be answered while the gate is
        // closed.
        frame("0", false);
        // The whole number of posts that fit. The loop sends one more than that, so exactly one
        // has to be dropped.
        const auto fitting = RecordService::queueByteLimit / c.bytes;
        for (std::size_t i = 0; i <= fitting; ++i) {
            ask(c.target, std::string(c.bytes, '\0'));
        }
        {
            std::lock_guard lock(record->gateMutex);
            record->gateClosed = false;
        }
        record->gateChanged.notify_all();
        EXPECT_EQ(ask("status")[c.counter], 1) << c.label;
        ask("stop");
    }
}

// ---- audio ----

TEST_F(Recorder, AudioPacketsArePlacedByPositionAndOddOnesIgnored)
{
    struct Packet {
        std::string query;
        std::size_t bytes;
    };
    struct Case {
        const char* name;
        std::vector<Packet> packets;
        std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> calls; // (frames, position)
        std::int64_t audioFrames;
    };
    // Samples are 4-byte floats, so 3,840 bytes on two channels are 480 sample frames, and the
    // next packet without pos starts at 480. Bytes that fill no whole sample frame are left out: 7
    // bytes on one channel give one frame. The audioFrames value is the end of the track and not a
    // sum: 100 frames at position 1000 give 1100. A day at 48 kHz is 4,147,200,000 frames, the
    // furthest a packet may lie ahead.
    const std::vector<Case> cases = {
        {"packets without pos follow each other", {{"ch=2", 3840}, {"ch=2", 3840}}, {{480, 0}, {480, 480}}, 960},
        {"pos places the packet", {{"ch=2&pos=1000", 800}}, {{100, 1000}}, 1100},
        {"7 bytes with ch 2 hold no sample frame", {{"ch=2", 7}}, {}, 0},
        {"7 bytes with ch 1 hold one", {{"ch=1", 7}}, {{1, 0}}, 1},
        {"ch that does not read counts as 2", {{"ch=abc", 16}}, {{2, 0}}, 2},
        {"an sr that is not finite drops the packet", {{"sr=inf", 16}, {"sr=nan", 16}}, {}, 0},
        {"a packet a day ahead is placed", {{"ch=1&pos=4147200000", 4}}, {{1, 4147200000}}, 4147200001},
        {"a packet further ahead is dropped, the next goes on", {{"ch=1&pos=4147200001", 4}, {"ch=1", 4}}, {{1, 0}}, 1},
    };
    for (const auto& c : cases) {
        // Starts without stopping the row before it. The new recording counts its audio from 0
        // again.
        auto started = ask("start?w=320&h=240&audio=1");
        ASSERT_EQ(started["audio"], true) << c.name;
        for (const auto& packet : c.packets) {
            ask("audio?" + packet.query, std::string(packet.bytes, '\0'));
        }
        auto status = ask("status");
        EXPECT_EQ(status["audioFrames"], c.audioFrames) << c.name;
        auto record = lastRecord();
        std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> calls;
        for (const auto& call : record->audio) {
            calls.emplace_back(call.frames, call.position);
        }
        EXPECT_EQ(calls, c.calls) << c.name;
    }

    // No audio track: packets are ignored. An sr the AAC encoder refuses records without audio.
    ask("start?w=320&h=240");
    ask("audio?ch=2", std::string(3840, '\0'));
    EXPECT_TRUE(lastRecord()->audio.empty());
    EXPECT_EQ(ask("status")["audioFrames"], 0);
    auto refused = ask("start?w=320&h=240&audio=1&sr=47000");
    EXPECT_EQ(refused["ok"], true);
    // A sample rate that cannot be encoded costs the sound and not the recording. The reply tells
    // the page so.
    EXPECT_EQ(refused["audio"], false);
    auto resampled = ask("start?w=320&h=240&audio=1&sr=44100");
    EXPECT_EQ(resampled["audio"], true);
    // The rate the page asked for is handed to the writer as it is, without being changed to
    // 48,000.
    EXPECT_EQ(lastRecord()->options.audio->sampleRate, 44100);
    EXPECT_EQ(lastRecord()->options.audio->bitRate, 256000);
}

// ---- session ----

TEST_F(Recorder, StartReadsItsSettingsWithDefaultsAndClamps)
{
    struct Case {
        std::string query;
        std::optional<std::string> refused;
        int w, h, fps;
        std::int64_t bps;
    };
    // Frame rate and bit rate are pulled into range: fps 240 becomes 60 and 0 becomes 1, bps 1
    // becomes 2,000,000 and a huge one 80,000,000. A size is refused instead, because the posted
    // frames would not match a corrected one; 1082 shows that an even width is not enough. Text
    // that is not a number falls back to the default, and %2B640 decodes to +640, which reads as
    // 640.
    const std::vector<Case> cases = {
        {"", std::nullopt, 1080, 1920, 30, 24000000},
        {"w=1082", "bad size 1082x1920", 0, 0, 0, 0},
        {"w=abc&h=x", std::nullopt, 1080, 1920, 30, 24000000},
        {"w=640&h=360&fps=240&bps=1", std::nullopt, 640, 360, 60, 2000000},
        {"w=640&h=360&fps=0&bps=99999999999", std::nullopt, 640, 360, 1, 80000000},
        {"w=12&h=360", "bad size 12x360", 0, 0, 0, 0},
        {"w=3844&h=360", "bad size 3844x360", 0, 0, 0, 0},
        {"w=640&h=361", "bad size 640x361", 0, 0, 0, 0},
        {"w=%2B640&h=360", std::nullopt, 640, 360, 30, 24000000},
    };
    for (const auto& c : cases) {
        auto reply = ask("start?" + c.query);
        if (c.refused) {
            EXPECT_EQ(reply, (Json{{"ok", false}, {"err", *c.refused}})) << c.query;
            // A refused start has made no writer, so the last record would belong to another row.
            continue;
        }
        ASSERT_EQ(reply["ok"], true) << c.query;
        EXPECT_EQ(keysOf(reply), (std::vector<std::string>{"audio", "dir", "dirLabel", "file", "name", "ok"}));
        const auto& video = *lastRecord()->options.video;
        EXPECT_EQ(video.width, c.w) << c.query;
        EXPECT_EQ(video.height, c.h) << c.query;
        EXPECT_EQ(video.fps, c.fps) << c.query;
        // One key frame a second at every frame rate, which is also what the tests on the real
        // writer count on.
        EXPECT_EQ(video.keyFrameInterval, c.fps) << c.query;
        EXPECT_EQ(video.bitRate, c.bps) << c.query;
        EXPECT_FALSE(video.bFrames);
        EXPECT_EQ(video.pixels, PixelLayout::nv12);
        EXPECT_TRUE(video.copyRepeats); // real time: held slots as copies
        EXPECT_EQ(lastRecord()->options.container, ContainerLayout::fragmentedMP4);
        // Written hidden beside its name until it plays.
        EXPECT_EQ(lastRecord()->file, fs::path(reply["file"].get<std::string>()).parent_path() /
                                          (std::string(StagedFile::prefix) + reply["name"].get<std::string>()));
    }
    auto lines = logged();
    // Picks out the row that asked for fps=240 and bps=1, by the values it was clamped to.
    auto startLine = std::find_if(lines.begin(), lines.end(),
                                  [](const std::string& l) { return l.find("@60 2000k audio=false") != l.npos; });
    ASSERT_NE(startLine, lines.end());
    // Each start ended the one before it, which had no frame and left its name free.
    EXPECT_EQ(*startLine,
              "record start " + (dir.path() / "Videos/TAZU/TAZU_set.mp4").string() + " 640x360@60 2000k audio=false");
}

TEST_F(Recorder, StopAndStatusRepliesHaveTheirKeys)
{
    EXPECT_EQ(ask("stop"), Json::parse(R"({"ok":false,"err":"not recording","last":{}})"));
    auto idle = ask("status");
    EXPECT_EQ(keysOf(idle), (std::vector<std::string>{"dir", "dirLabel", "last", "ok", "recording"}));
    EXPECT_EQ(idle["dir"], (dir.path() / "Videos/TAZU").string());

    ask("start?w=320&h=240");
    auto recording = ask("status");
    EXPECT_EQ(keysOf(recording).size(), 19u);
    EXPECT_EQ(recording["recording"], true);
    frame("0");

    auto stop = ask("stop");
    EXPECT_EQ(keysOf(stop),
              (std::vector<std::string>{"audioFrames",  "badSize",      "badTime", "dir",   "dirLabel",
                                        "droppedAudio", "droppedQueue", "early",   "err",   "file",
                                        "frames",       "gaps",         "held",    "name",  "notReady",
                                        "ok",           "seconds",      "size",    "slots", "wallSeconds"}));
    EXPECT_EQ(stop["ok"], true);
    EXPECT_EQ(stop["slots"], 1);
    // The length follows from the slots used, so a single frame lasts one slot, 1/30 s.
    EXPECT_EQ(stop["seconds"], 1.0 / 30);
    EXPECT_EQ(stop["name"], "TAZU_set.mp4");
    auto again = ask("stop");
    EXPECT_EQ(again["err"], "not recording");
    // The whole stop reply is kept as "last", so a page that missed it can still ask for the
    // result.
    EXPECT_EQ(again["last"], stop);
    auto lines = logged();
    // The fake writes no bytes, so the size is 0 although the recording counts as good.
    EXPECT_EQ(lines.back(), "record stop " + stop["file"].get<std::string>() +
                                " slots=1 frames=1 held=0 early=0 dropQ=0 notReady=0 size=0 ok=true");
}

TEST_F(Recorder, AFirstFragmentWithoutAPictureLeavesTheFileHiddenUntilAFrameComes)
{
    const auto folder = dir.path() / "Videos" / "TAZU";
    ASSERT_EQ(ask("start?w=320&h=240&audio=1&name=late")["ok"], true);
    // Sound alone reaches the disk first (a page that posts no frame yet).
    lastRecord()->options.firstFragmentWritten();
    // The fake writes no fragments, so the test has called the writer's callback itself. The
    // status request runs behind whatever that queued, so the folder is looked at only afterwards.
    ask("status");
    EXPECT_EQ(test::namesIn(folder), std::vector<std::string>{std::string(StagedFile::prefix) + "late.mp4"});
    frame("0");
    // Both conditions are needed for the file to get its name: a fragment on the disk and a
    // picture in the recording. Here the picture comes second and so triggers the renaming.
    EXPECT_EQ(test::namesIn(folder), std::vector<std::string>{"late.mp4"});
    EXPECT_EQ(ask("stop")["ok"], true);
    EXPECT_EQ(test::namesIn(folder), std::vector<std::string>{"late.mp4"});
}

TEST_F(Recorder, ANewStartClosesTheRunningFileAndTakesTheNextName)
{
    auto first = ask("start?w=320&h=240");
    frame("0");
    auto second = ask("start?w=320&h=240");
    EXPECT_EQ(first["name"], "TAZU_set.mp4");
    EXPECT_EQ(second["name"], "TAZU_set-2.mp4");
    EXPECT_TRUE(records[0]->finished);
    // A recording that a new start closes leaves only these two keys, not the full reply that a
    // stop leaves.
    EXPECT_EQ(ask("status")["last"], (Json{{"ok", true}, {"file", first["file"]}}));
    // The last line belongs to the new start. The running file is closed before the next one
    // opens, so its line stands just ahead.
    EXPECT_EQ(logged().at(logged().size() - 2),
              "record finished on close " + first["file"].get<std::string>() + " slots=1");

    // A refused start still ends the running recording.
    ask("start?w=7");
    EXPECT_EQ(ask("status")["recording"], false);
    EXPECT_TRUE(records[1]->finished);

    // Quitting closes the recording synchronously.
    auto third = ask("start?w=320&h=240&name=My%20Show.MP4");
    EXPECT_EQ(third["name"], "My_Show.mp4");
    frame("0");
    // Nothing runs the main queue between this call and the checks, so the file has to be finished
    // when the call returns.
    recorder->finishOnQuit();
    EXPECT_TRUE(lastRecord()->finished);
    EXPECT_EQ(logged().back(), "record finished on close " + third["file"].get<std::string>() + " slots=1");
    recorder->finishOnQuit(); // nothing running: nothing happens
    EXPECT_EQ(logged().back(), "record finished on close " + third["file"].get<std::string>() + " slots=1");
}

// ---- requests ----

TEST_F(Recorder, OnlyHostRecIsTakenAndUnknownOperationsAre404)
{
    bool sent = false;
    // A request that is not taken must not be answered either, since another handler may still
    // take it.
    auto send = [&](int, const std::string&) { sent = true; };
    EXPECT_FALSE(recorder->handle("tazu-frame://out/status", "GET", nullptr, 1, send));
    EXPECT_FALSE(recorder->handle("tazu-frame://recx/status", "GET", nullptr, 2, send));
    EXPECT_FALSE(recorder->handle("tazu-frame:status", "GET", nullptr, 3, send));
    EXPECT_FALSE(recorder->handle("not a url", "GET", nullptr, 4, send));
    EXPECT_FALSE(sent);
    // On its own host the recorder takes even an operation it does not know and answers it, so the
    // page is not left waiting.
    auto unknown = call("pause");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
    EXPECT_EQ(unknown->body, (Json{{"ok", false}, {"err", "unknown op pause"}}));
    // Known operations, answered while idle.
    EXPECT_EQ(ask("frame"), (Json{{"ok", false}, {"err", "not recording"}}));
    EXPECT_EQ(ask("audio"), (Json{{"ok", false}, {"err", "not recording"}}));
}

TEST_F(Recorder, EachOperationAnswersOnlyTheMethodThePageUses)
{
    // The hooks note what they are asked to do, so a refused request that still had its effect
    // would be noticed.
    std::vector<std::string> shown;
    recorder->revealFile = [&](const fs::path& file) { shown.push_back("file " + file.string()); };
    recorder->openFolder = [&](const fs::path& folder) { shown.push_back("folder " + folder.string()); };
    bool panelOpened = false;
    recorder->pickFolder = [&](const fs::path&, std::function<void(std::optional<fs::path>)>) { panelOpened = true; };
    // POST to folder carries pick=1 because only then could a panel open. HEAD is refused as well,
    // although it is often treated like GET.
    const struct {
        std::string target, method;
    } refused[] = {
        {"start?w=320&h=240", "POST"}, {"stop", "POST"},   {"status", "POST"}, {"reveal", "POST"},
        {"folder?pick=1", "POST"},     {"frame", "GET"},   {"audio", "GET"},   {"status", "HEAD"},
        {"reveal", "OPTIONS"},         {"stop", "DELETE"},
    };
    for (const auto& c : refused) {
        // The explicit method takes the place of the one that pageMethod() would choose.
        auto reply = call(c.target, "", 10s, c.method);
        ASSERT_TRUE(reply) << c.method << " " << c.target;
        EXPECT_EQ(reply->status, 405) << c.method << " " << c.target;
        EXPECT_EQ(reply->body["ok"], false) << c.method << " " << c.target;
    }
    EXPECT_TRUE(shown.empty());
    EXPECT_FALSE(panelOpened);
    EXPECT_EQ(ask("status")["recording"], false) << "nothing started";

    // The page's own methods run as before; an unknown operation stays 404 with any method.
    EXPECT_EQ(ask("reveal"), (Json{{"ok", true}}));
    EXPECT_EQ(shown.size(), 1u);
    // The operation is looked up before its method is checked; otherwise this would be a 405.
    EXPECT_EQ(call("pause", "", 10s, "POST")->status, 404);
}

TEST_F(Recorder, AStoppedTaskGetsNoReply)
{
    std::atomic<int> replies{0};
    auto send = [&](int, const std::string&) { ++replies; };
    ASSERT_TRUE(recorder->handle("tazu-frame://rec/status", "GET", nullptr, 100, send));
    // The main queue has not run since the request, so its reply cannot have been delivered yet,
    // and the stop has to hold back a reply that may already be on its way.
    recorder->taskStopped(100);
    ASSERT_TRUE(recorder->handle("tazu-frame://rec/status", "GET", nullptr, 101, send));
    auto until = std::chrono::steady_clock::now() + 10s;
    while (replies.load() == 0 && std::chrono::steady_clock::now() < until) {
        MainQueue::iterate(5ms);
    }
    // A reply to the stopped task could arrive just after the other one, so the queue runs a
    // little longer before counting.
    MainQueue::iterate(50ms);
    EXPECT_EQ(replies.load(), 1) << "only the task that was not stopped";
}

// ---- names ----

TEST(RecordNames, SafeFileNames)
{
    // Leading dots go first, then one .mp4 ending in either case, and the ending is added again.
    // So ".mp4" becomes "mp4" and then "mp4.mp4", and only the last ending of "take.mp4.mp4" is
    // replaced. A disallowed character becomes one underscore, even one of two bytes, so no slash
    // is left to lead out of the folder. The part before the ending is cut at 160 characters, and
    // an empty name gets the default.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"My Show.MP4", "My_Show.mp4"},
        {".mp4", "mp4.mp4"},
        {"", "TAZU_set.mp4"},
        {std::string(200, 'a'), std::string(160, 'a') + ".mp4"},
        {"\xCE\xA9.mp4", "_.mp4"},
        {"...hidden", "hidden.mp4"},
        {"../../etc/passwd", "_.._etc_passwd.mp4"},
        {"a/b\\c", "a_b_c.mp4"},
        {"take.mp4.mp4", "take.mp4.mp4"},
        {"show-2", "show-2.mp4"},
        {"\xFF", "_.mp4"},
    };
    for (const auto& [requested, expected] : cases) {
        EXPECT_EQ(RecordService::safeFileName(requested), expected) << requested;
    }
}

TEST(RecordNames, ReservingNeverReusesANameEvenWhenStartsRaceAndPutsNothingUnderIt)
{
    test::TempDir dir("record-names");
    test::writeFile(dir.path() / "show.mp4", "older");
    test::writeFile(dir.path() / "show-2.mp4", "older");
    // The numbering starts at 2 and skips names in use, so with show and show-2 present the third
    // is taken.
    auto first = RecordService::reserveFile(dir.path(), "show.mp4");
    ASSERT_TRUE(first.file);
    EXPECT_EQ(first.file->filename(), "show-3.mp4");
    EXPECT_EQ(test::readFile(dir.path() / "show.mp4"), "older");
    EXPECT_FALSE(fs::exists(*first.file)) << "a recording cut off now would leave an empty file under its name";
    ASSERT_TRUE(first.staged);
    // The hidden file is there from the moment of reserving. As long as this result holds it, the
    // next call has to go on to another number.
    EXPECT_TRUE(fs::exists(first.staged->path()));
    // The name stays taken while its recording is written.
    EXPECT_EQ(RecordService::reserveFile(dir.path(), "show.mp4").file.value_or("").filename(), "show-4.mp4");

    // Two starts racing for one name: every name they get is their own.
    std::vector<RecordService::Reserved> got[2];
    std::thread racers[2];
    for (int i = 0; i < 2; ++i) {
        racers[i] = std::thread([&, i] {
            for (int n = 0; n < 25; ++n) {
                if (auto reserved = RecordService::reserveFile(dir.path(), "race.mp4"); reserved.file) {
                    // Keeping the result keeps its hidden file and thereby its name. If it were
                    // dropped here, the name would become free and could rightly be given out
                    // twice. Each thread fills its own list, so no lock is needed.
                    got[i].push_back(std::move(reserved));
                }
            }
        });
    }
    // Both lists are read only after their threads have ended.
    for (auto& racer : racers) {
        racer.join();
    }
    std::set<fs::path> all;
    for (const auto& racer : got) {
        for (const auto& reserved : racer) {
            all.insert(*reserved.file);
        }
    }
    // Two threads with 25 calls each: every call got a name, and the set below shows that no two
    // are equal.
    EXPECT_EQ(got[0].size() + got[1].size(), 50u);
    EXPECT_EQ(all.size(), 50u);

    // Reserving does not create the folder itself. It reports the failure as text and gives no
    // file.
    auto refused = RecordService::reserveFile(dir.path() / "missing", "x.mp4");
    EXPECT_FALSE(refused.file);
    EXPECT_FALSE(refused.error.empty());
}

// ---- folder ----

TEST_F(Recorder, FolderPickingStoresTheChoiceAndRevealShowsTheLastFile)
{
    auto unpicked = ask("folder");
    EXPECT_EQ(unpicked["picked"], false);

    std::optional<fs::path> offered;
    // Keeps the panel's completion, so the test decides when the user answers and with what.
    std::function<void(std::optional<fs::path>)> pending;
    recorder->pickFolder = [&](const fs::path& current, std::function<void(std::optional<fs::path>)> done) {
        offered = current;
        pending = std::move(done);
    };
    EXPECT_EQ(ask("folder")["picked"], false) << "without pick=1 the panel never opens";
    EXPECT_FALSE(offered);

    // Cancelled: nothing changes.
    auto reply = std::make_shared<std::optional<Json>>();
    recorder->handle("tazu-frame://rec/folder?pick=1", "GET", nullptr, 500,
                     [reply](int, const std::string& body) { *reply = JSON::parse(body); });
    // The main queue has not run since the request, so the panel was opened within handle(). In
    // the same way the reply below comes within the call that answers the panel.
    ASSERT_TRUE(pending);
    EXPECT_EQ(*offered, dir.path() / "Videos/TAZU");
    pending(std::nullopt);
    ASSERT_TRUE(reply->has_value());
    EXPECT_EQ((**reply)["picked"], false);
    // A cancelled panel stores nothing, so the default folder can still change with the program's
    // own default.
    EXPECT_FALSE(defaults->exists("recordDir"));

    // Chosen, while the task was stopped: no reply, the folder still stored.
    *reply = std::nullopt;
    recorder->handle("tazu-frame://rec/folder?pick=1", "GET", nullptr, 501,
                     [reply](int, const std::string& body) { *reply = JSON::parse(body); });
    recorder->taskStopped(501);
    // Given with a "." in the middle to show that the path is put into its plain form before it is
    // stored and logged.
    pending(dir.path() / "chosen" / "." / "here");
    // Stopping the task only takes away the reply. The choice was the user's and still counts.
    EXPECT_FALSE(reply->has_value());
    EXPECT_EQ(recorder->folder(), dir.path() / "chosen" / "here");
    EXPECT_EQ(defaults->string("recordDir"), (dir.path() / "chosen" / "here").string());
    EXPECT_EQ(logged().back(), "record folder " + (dir.path() / "chosen" / "here").string());

    // The next launch reads it back; the next start creates it.
    makeRecorder();
    EXPECT_EQ(recorder->folder(), dir.path() / "chosen" / "here");
    auto started = ask("start?w=320&h=240");
    EXPECT_EQ(fs::path(started["file"].get<std::string>()).parent_path(), dir.path() / "chosen" / "here");

    // Reveal: the folder before a finished file, the file after, the folder once the file is gone.
    std::vector<std::string> shown;
    recorder->revealFile = [&](const fs::path& file) { shown.push_back("file " + file.string()); };
    recorder->openFolder = [&](const fs::path& folder) { shown.push_back("folder " + folder.string()); };
    EXPECT_EQ(ask("reveal"), (Json{{"ok", true}}));
    frame("0");
    auto stop = ask("stop");
    ask("reveal");
    fs::remove(stop["file"].get<std::string>());
    ask("reveal");
    auto folder = "folder " + (dir.path() / "chosen" / "here").string();
    EXPECT_EQ(shown, (std::vector<std::string>{folder, "file " + stop["file"].get<std::string>(), folder}));
}

TEST_F(Recorder, TheFolderLabelWritesTheHomeFolderAsTilde)
{
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    defaults->set("recordDir", "~/Rec");
    makeRecorder();
    // The tilde is expanded when the setting is read, and the label turns it back for display.
    EXPECT_EQ(recorder->folder(), fs::path(std::string(home) + "/Rec"));
    EXPECT_EQ(recorder->folderLabel(), "~/Rec");

    // A folder beside the home folder whose name merely begins with the home folder's name.
    defaults->set("recordDir", std::string(home) + "a/Rec");
    makeRecorder();
    // With a home of /home/x this is /home/xa/Rec. Comparing plain text would cut off /home/x and
    // show "~a/Rec", so the home folder must match as a whole path component.
    EXPECT_EQ(recorder->folderLabel(), std::string(home) + "a/Rec");
}

// "recordDir" reads "~" as every folder setting does: our home, or the named user's.
TEST_F(Recorder, TheChosenFolderExpandsTheHomeFolderAsEveryFolderSettingDoes)
{
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    // The result lives in storage that a later lookup may overwrite. The table below copies the
    // folder from it before a recorder is made, whose own reading of "~root" may look up users
    // again.
    const passwd* root = ::getpwnam("root");
    ASSERT_NE(root, nullptr);
    struct Case {
        std::string chosen;
        fs::path folder;
    };
    const Case cases[] = {
        {"~/Rec", std::string(home) + "/Rec"},
        {"~", home},
        {"~root/rec", std::string(root->pw_dir) + "/rec"},
        {"/srv/rec", "/srv/rec"},
    };
    for (const auto& c : cases) {
        defaults->set("recordDir", c.chosen);
        makeRecorder();
        EXPECT_EQ(recorder->folder(), c.folder) << c.chosen;
    }
}

// ---- the real writer ----

class RecorderFiles : public Recorder {
protected:
    // Set in the constructor because the fixture's SetUp() already builds the recorder and picks
    // its factory there.
    RecorderFiles() { realWriter = true; }

    // Frame n of a recording: noise, so that the encoder spends its whole bit rate.
    static std::string noiseFrame(int w, int h, std::uint32_t n)
    {
        std::string body = nv12(w, h);
        // Each n starts the generator at another value, so frames differ from each other but are
        // the same in every run. Three shift and xor steps then give the next byte, which leaves
        // the encoder little to compress.
        std::uint32_t state = 2463534242u + n * 747796405u;
        for (auto& byte : body) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            byte = static_cast<char>(state);
        }
        return body;
    }

    // 100 ms of quiet stereo audio at 48 kHz starting at sample frame `pos`.
    Json postAudio(std::int64_t pos)
    {
        // 4,800 sample frames on two channels, so posts that follow each other move pos on by
        // 4,800.
        std::vector<float> samples(4800 * 2, 0.01f);
        return ask("audio?sr=48000&ch=2&pos=" + std::to_string(pos),
                   std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float)));
    }

    // What FFmpeg says while decoding every track of the file; empty when it decodes cleanly.
    static std::string decodingErrors(const fs::path& file)
    {
        // Errors go to the error stream, which is merged into the captured text; the decoded
        // output itself is thrown away.
        return test::runCapturing("ffmpeg -nostdin -v error -i '" + file.string() + "' -map 0 -f null - 2>&1");
    }

    struct Packets {
        std::int64_t timeBase = 0; // ticks per second
        std::vector<std::int64_t> pts;
    };
    // The presentation times of one stream's packets ("v:0", "a:0"), in file order.
    static Packets packetsOf(const fs::path& file, const std::string& stream)
    {
        auto text = test::runCapturing("ffprobe -v error -select_streams " + stream +
                                       " -show_entries stream=time_base:packet=pts -of json '" + file.string() +
                                       "' 2>/dev/null");
        auto json = JSON::parse(text).value_or(Json::object());
        Packets packets;
        if (json.contains("streams") && !json["streams"].empty()) {
            auto base = json["streams"][0].value("time_base", "");
            auto slash = base.find('/');
            // Only time bases of the form 1/n are read. For another form timeBase stays 0, which
            // the caller checks before it calculates with it.
            if (slash != std::string::npos && base.substr(0, slash) == "1") {
                packets.timeBase = std::stoll(base.substr(slash + 1));
            }
        }
        for (const auto& packet : json.value("packets", Json::array())) {
            // A packet without a time is kept as -1, so the number of entries still equals the
            // number of packets.
            packets.pts.push_back(packet.value("pts", std::int64_t{-1}));
        }
        return packets;
    }
};

// GTEST_SKIP returns from the function it stands in, so this has to be used directly in the test's
// body. The caller's semicolon ends the statement.
#define SKIP_WITHOUT_FFPROBE()                                                                                         \
    if (!test::hasFFprobe())                                                                                           \
    GTEST_SKIP() << "ffprobe missing (scripts/setup installs ffmpeg)"

TEST_F(RecorderFiles, AFullDiskFailsTheRecordingAtOnceAndThePageHearsOfIt)
{
    const auto small = dir.path() / "small";
    // The limited disk is mounted on the folder and stays as long as this object, so it has to
    // outlive the recording on it.
    test::SmallDisk disk(small, 256 * 1024);
    ASSERT_TRUE(disk.ready());
    defaults->set("recordDir", small.string());
    makeRecorder();
    ASSERT_EQ(ask("start?w=320&h=240&fps=10&bps=2000000&audio=1")["ok"], true);

    // 10 fps of noise at 2 Mbit/s: the first fragments (1 s, 2 s) cannot both fit in 256 KiB.
    std::string failure;
    int posted = 0;
    for (; posted < 400 && failure.empty(); ++posted) {
        // The failure can show first in either place: in the reply to the next frame or in the
        // status after it. Both give the same text.
        auto reply = ask("frame?w=320&h=240&t=" + std::to_string(posted * 100), noiseFrame(320, 240, posted));
        if (reply["ok"] == false) {
            failure = reply.value("err", "");
            break;
        }
        postAudio(posted * 4800);
        failure = ask("status").value("error", "");
    }
    ASSERT_FALSE(failure.empty()) << "no error in the status after " << posted << " frames on a full disk";

    // From now on every post says so, and nothing more is written.
    auto before = ask("status");
    EXPECT_EQ(before["error"], failure);
    // The times go on from where the loop stopped, so it is the failure that refuses these frames
    // and not a slot already used.
    for (int n = 0; n < 3; ++n, ++posted) {
        auto frameReply = ask("frame?w=320&h=240&t=" + std::to_string(posted * 100), noiseFrame(320, 240, posted));
        EXPECT_EQ(frameReply, (Json{{"ok", false}, {"err", failure}}));
        EXPECT_EQ(postAudio(posted * 4800), (Json{{"ok", false}, {"err", failure}}));
    }
    auto after = ask("status");
    // A refused post is turned away before it is counted, so not even early and notReady move.
    for (const char* counter : {"frames", "held", "early", "notReady", "slots", "audioFrames", "bytes"}) {
        EXPECT_EQ(after[counter], before[counter]) << counter;
    }
    auto stop = ask("stop");
    EXPECT_EQ(stop["ok"], false);
    EXPECT_EQ(stop["err"], failure);
}

TEST_F(RecorderFiles, AFullDiskLeavesTheRecordingUpToItsLastWholeFragment)
{
    SKIP_WITHOUT_FFPROBE();
    // 10 fps of noise at 2 Mbit/s with sound: the first fragment (1 s) cannot fit in 256 KiB, a later
    // one (of 2 or 4 s) cannot fit in 1.5 MiB.
    const struct {
        const char* name;
        std::uint64_t disk;
        bool kept; // a whole fragment fits
    } cases[] = {
        {"the first fragment cut", 256 * 1024, false},
        {"a later fragment cut", 1536 * 1024, true},
    };
    int row = 0;
    for (const auto& c : cases) {
        // Each case gets its own disk and folder, so what one recording left behind cannot take up
        // room in the next.
        const auto small = dir.path() / ("small-" + std::to_string(row++));
        test::SmallDisk disk(small, c.disk);
        ASSERT_TRUE(disk.ready());
        defaults->set("recordDir", small.string());
        makeRecorder();
        ASSERT_EQ(ask("start?w=320&h=240&fps=10&bps=2000000&audio=1&name=full")["ok"], true) << c.name;
        bool failed = false;
        for (int n = 0; n < 600 && !failed; ++n) {
            postAudio(n * 4800);
            ask("frame?w=320&h=240&t=" + std::to_string(n * 100), noiseFrame(320, 240, n));
            failed = !ask("status").value("error", "").empty();
        }
        ASSERT_TRUE(failed) << c.name << ": the disk never filled";
        auto stop = ask("stop");
        EXPECT_EQ(stop["ok"], false) << c.name;
        const auto file = small / "full.mp4";
        if (!c.kept) {
            // Without one whole fragment there is nothing a player could open, so the hidden file
            // is removed as well.
            EXPECT_EQ(test::namesIn(small), std::vector<std::string>{}) << c.name;
            continue;
        }
        ASSERT_EQ(test::namesIn(small), std::vector<std::string>{"full.mp4"}) << c.name;
        EXPECT_EQ(stop["size"], static_cast<std::int64_t>(fs::file_size(file))) << c.name;
        // The full disk cut a fragment in the middle. Clean decoding shows that this remainder is
        // no longer at the end of the file, and the size reported above is the size without it.
        EXPECT_EQ(decodingErrors(file), "") << c.name;
        // At least the first fragment, and no more than was recorded.
        EXPECT_GE(test::secondsOnDisk(file), 0.9) << c.name;
        // The recorder counts the slots it gave to the writer, including those whose fragment did
        // not reach the disk, so the file may be shorter but not longer.
        EXPECT_LE(test::secondsOnDisk(file), stop["seconds"].get<double>()) << c.name;
    }
}

TEST_F(RecorderFiles, ARecordingWhoseFolderIsRemovedIsNotReportedAsSaved)
{
    const auto folder = dir.path() / "Videos" / "TAZU";
    enum class End { stop, quit };
    const struct {
        const char* name;
        bool named; // the file took its name before its folder went
        End end;
        const char* why;
    } cases[] = {
        {"removed before the file is named, stopped", false, End::stop, "Cannot name "},
        {"removed after the file is named, stopped", true, End::stop, "Cannot find "},
        {"removed before the file is named, quit", false, End::quit, ""},
        {"removed after the file is named, quit", true, End::quit, ""},
    };
    for (const auto& c : cases) {
        auto started = ask("start?w=320&h=240&fps=10&bps=2000000&name=gone");
        ASSERT_EQ(started["ok"], true) << c.name;
        const std::string file = started["file"];
        if (!c.named) {
            // A file that is already open can still be written after its folder is gone, so the
            // loss first shows when the hidden file is to take its name.
            fs::remove_all(folder);
        }
        // Frames until the first fragment is on the disk and the file has tried to take its name.
        bool settled = false;
        int n = 0;
        for (; n < 100 && !settled; ++n) {
            ask("frame?w=320&h=240&t=" + std::to_string(n * 100), noiseFrame(320, 240, n));
            // Two ways out of the loop: the naming failed, which the status tells, or the file
            // stands under its name.
            const bool nameFailed = !ask("status").value("error", "").empty();
            settled = nameFailed || fs::exists(file);
        }
        ASSERT_TRUE(settled) << c.name;
        if (c.named) {
            ASSERT_TRUE(fs::exists(file)) << c.name;
            fs::remove_all(folder);
        }
        // The frames keep to consecutive slots. The quit rows expect slots to equal n, so the
        // recording goes on placing frames both after a failed naming and after the named file has
        // vanished.
        for (int more = 0; more < 5; ++more, ++n) {
            frame(std::to_string(n * 100));
        }
        // The text names the final path and not the hidden one, followed by the system's own
        // wording.
        const std::string expectedError = c.why + file + ": " + std::strerror(ENOENT);
        if (c.end == End::stop) {
            auto stop = ask("stop");
            EXPECT_EQ(stop["ok"], false) << c.name;
            EXPECT_EQ(stop["err"], expectedError) << c.name;
            EXPECT_EQ(stop["size"], 0) << c.name;
            EXPECT_TRUE(logged().back().starts_with("record stop " + file + " ")) << logged().back();
            EXPECT_TRUE(logged().back().ends_with(" size=0 ok=false")) << logged().back();
        } else {
            recorder->finishOnQuit();
            // At quit no reply carries the reason, so only the flag, the path and the word
            // "incomplete" in the log tell of it.
            EXPECT_EQ(ask("status")["last"], (Json{{"ok", false}, {"file", file}})) << c.name;
            EXPECT_EQ(logged().back(), "record finished on close (incomplete) " + file + " slots=" + std::to_string(n))
                << c.name;
        }
        // Ending the recording must not bring the folder back. The start of the next row creates
        // it again.
        EXPECT_FALSE(fs::exists(folder)) << c.name;
    }
}

TEST_F(RecorderFiles, ARecordingEndedBeforeItsFirstFrameLeavesNothingInItsFolderAndSaysWhy)
{
    const auto folder = dir.path() / "Videos" / "TAZU";
    enum class End { stop, newStart, quit };
    const struct {
        const char* name;
        End end;
        bool audio; // three seconds of sound, no picture
    } cases[] = {
        {"stopped", End::stop, false},
        {"stopped with sound", End::stop, true},
        {"replaced", End::newStart, false},
        {"quit", End::quit, true},
    };
    for (const auto& c : cases) {
        auto started = ask(std::string("start?w=320&h=240&name=empty") + (c.audio ? "&audio=1" : ""));
        ASSERT_EQ(started["ok"], true) << c.name;
        EXPECT_EQ(started["name"], "empty.mp4") << c.name << ": an earlier one left its name taken";
        // Thirty posts of 100 ms make three seconds, enough sound for a fragment without a
        // picture.
        for (int n = 0; c.audio && n < 30; ++n) {
            postAudio(n * 4800);
        }
        ask("frame?w=322&h=240&t=0", nv12(322, 240)); // of another size: no picture either
        // The short form of "last", which the rows that end without a stop request leave.
        const Json dropped{{"ok", false}, {"file", started["file"]}};
        switch (c.end) {
        case End::stop: {
            auto stop = ask("stop");
            EXPECT_EQ(stop["ok"], false) << c.name;
            EXPECT_EQ(stop["err"], RecordService::noFrameError) << c.name;
            EXPECT_EQ(stop["frames"], 0) << c.name;
            EXPECT_EQ(stop["badSize"], 1) << c.name;
            EXPECT_EQ(stop["size"], 0) << c.name;
            EXPECT_EQ(ask("status")["last"], stop) << c.name;
            break;
        }
        case End::newStart:
            EXPECT_EQ(ask("start?w=320&h=240&name=next")["ok"], true) << c.name;
            EXPECT_EQ(ask("status")["last"], dropped) << c.name;
            // The replacing recording has no frame either, so it is dropped as well and the folder
            // is empty for the check after the switch.
            EXPECT_EQ(ask("stop")["err"], RecordService::noFrameError) << c.name;
            break;
        case End::quit:
            recorder->finishOnQuit();
            EXPECT_EQ(ask("status")["last"], dropped) << c.name;
            break;
        }
        // Neither a file that no player opens nor a hidden part of one.
        EXPECT_EQ(test::namesIn(folder), std::vector<std::string>{}) << c.name;
    }
}

TEST_F(RecorderFiles, AFrameTooFarAheadIsRefusedAndTheTimelineStaysWhole)
{
    SKIP_WITHOUT_FFPROBE();
    struct Case {
        const char* name;
        int fps;
        std::vector<std::string> times;
        std::int64_t slots, frames, badTime;
    };
    // The day's jump at 39 fps meets the finest track clock the muxer picks (19,968 ticks a second).
    const std::vector<Case> cases = {
        {"a frame at 1e12 ms", 10, {"0", "100", "1e12", "200", "300"}, 4, 4, 1},
        {"a frame a day after the first: 10 s held, then the jump", 10, {"0", "86400000"}, 864'001, 102, 0},
        {"a day at 39 fps", 39, {"0", "86400000"}, 3'369'601, 392, 0},
    };
    for (const auto& c : cases) {
        // The limit on a jump is a span of time, so its slots depend on the frame rate: a day is
        // 864,000 slots at 10 fps and 3,369,600 at 39 fps. The last frame's own slot adds one to
        // each.
        ASSERT_EQ(ask("start?w=320&h=240&fps=" + std::to_string(c.fps))["ok"], true) << c.name;
        for (const auto& t : c.times) {
            frame(t);
        }
        auto stop = ask("stop");
        const double seconds = static_cast<double>(c.slots) / c.fps;
        EXPECT_EQ(stop["ok"], true) << c.name;
        EXPECT_EQ(stop["slots"], c.slots) << c.name;
        EXPECT_DOUBLE_EQ(stop["seconds"].get<double>(), seconds) << c.name;
        EXPECT_EQ(stop["badTime"], c.badTime) << c.name;
        auto probed = test::probe(stop["file"].get<std::string>());
        ASSERT_TRUE(probed) << c.name;
        auto video = test::streamOf(*probed, "video");
        ASSERT_TRUE(video) << c.name;
        // Held slots are written as frames of their own: 1 + 100 + 1 = 102 at 10 fps, and 1 + 390
        // + 1 = 392 at 39 fps. Slots beyond the 10 s of filling have no frame, but they count in
        // the duration.
        EXPECT_EQ(test::numberOf(*video, "nb_read_frames"), c.frames) << c.name;
        EXPECT_NEAR(test::numberOf((*probed)["format"], "duration"), seconds, 0.2) << c.name;
    }
}

TEST_F(RecorderFiles, HeldSlotsAreNotEncodedAgainAndEverySlotShowsItsFrameOnItsTime)
{
    SKIP_WITHOUT_FFPROBE();
    ASSERT_EQ(ask("start?w=320&h=240&fps=30")["ok"], true);
    // Posted times (ms) and the slots they land on: short holds, a 9.5 s hole, a last frame.
    const std::vector<std::pair<const char*, int>> posts = {{"0", 0},     {"100", 3},     {"133.4", 4},    {"1000", 30},
                                                            {"1500", 45}, {"11000", 330}, {"11033.4", 331}};
    for (std::size_t n = 0; n < posts.size(); ++n) {
        // Posted directly and not through frame(), whose pictures are all alike; here each post
        // has to be told from the one before it.
        ask(std::string("frame?w=320&h=240&t=") + posts[n].first, noiseFrame(320, 240, static_cast<std::uint32_t>(n)));
    }
    auto stop = ask("stop");
    ASSERT_EQ(stop["ok"], true);
    EXPECT_EQ(stop["slots"], 332);
    EXPECT_EQ(stop["frames"], 7);
    // Slots 0 to 331 less the seven posted frames. 133.4 ms gives 4.002 and so slot 4.
    EXPECT_EQ(stop["held"], 325);

    // The encoder saw each posted frame once, on every core; the held slots are copies. Of the key
    // frames due in the hole (slots 60, 90 … 300) the first encodes the held picture as a key frame,
    // the others write that key frame again.
    ASSERT_EQ(realWriters.size(), 1u);
    auto encoder = realWriters[0]->encoderStatus();
    EXPECT_EQ(encoder.encoded, 7 + 1);
    EXPECT_EQ(encoder.copied, 325 - 1);
    EXPECT_EQ(encoder.threads, MediaWriter::usableCores());
    std::vector<int> everySecond;
    // One key frame every 30 slots, from 0 to 330, whether the slot was posted or held.
    for (int slot = 0; slot < 332; slot += 30) {
        everySecond.push_back(slot);
    }
    EXPECT_EQ(test::keyFrameIndexes(stop["file"].get<std::string>()), everySecond);

    auto decoded = test::decodedPictures(stop["file"].get<std::string>());
    EXPECT_EQ(decoded.errors, "");
    ASSERT_EQ(decoded.pictures.size(), 332u);
    // Index of the post whose picture is on show. It moves on when the walk reaches the slot of
    // the next post.
    std::size_t post = 0;
    for (std::size_t slot = 0; slot < decoded.pictures.size(); ++slot) {
        if (post + 1 < posts.size() && static_cast<int>(slot) == posts[post + 1].second) {
            ++post;
            EXPECT_NE(decoded.pictures[slot].second, decoded.pictures[slot - 1].second) << "slot " << slot;
        }
        // Compares pts * num / den with slot / 30 multiplied out, so the times are checked
        // exactly, without rounding.
        EXPECT_EQ(decoded.pictures[slot].first * decoded.timeBaseNum * 30,
                  static_cast<std::int64_t>(slot) * decoded.timeBaseDen)
            << "slot " << slot;
        if (slot % 30 != 0 && static_cast<int>(slot) != posts[post].second) { // a key frame encodes it again
            EXPECT_EQ(decoded.pictures[slot].second, decoded.pictures[slot - 1].second)
                << "slot " << slot << " does not show frame " << post;
        }
    }
}

// A page posting far faster than the encoder takes: what the writer cannot take is counted, and the
// track keeps the parameter sets of its header throughout, so a player seeking back decodes the very
// pictures it decoded from the start.
TEST_F(RecorderFiles, ARecordingBehindRealTimeKeepsItsParameterSetsAndPlaysAlikeAfterASeekBack)
{
    constexpr int w = 1280, h = 720, fps = 60;
    ASSERT_EQ(ask("start?w=1280&h=720&fps=60&bps=24000000")["ok"], true);
    // Made beforehand and used in turn, since making 1,382,400 bytes of noise for each post would
    // slow the loop below its pace.
    std::vector<std::string> pictures;
    for (std::uint32_t n = 0; n < 4; ++n) {
        pictures.push_back(noiseFrame(w, h, n));
    }
    // Five times real time for 3 s: the writer's queue stays full.
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < 5 * fps * 3; ++n) {
        // Each post waits for its own point in time counted from the start, so a slow one does not
        // delay all that follow. 900 posts, 3.3 ms apart, carry times that cover 15 s.
        std::this_thread::sleep_until(start + n * std::chrono::microseconds(1'000'000 / (5 * fps)));
        ask("frame?w=1280&h=720&t=" + std::to_string(n * 1000.0 / fps), pictures[n % pictures.size()]);
    }
    auto stop = ask("stop");
    ASSERT_EQ(stop["ok"], true) << stop.dump();
    EXPECT_GT(stop["droppedQueue"].get<int>() + stop["notReady"].get<int>(), 0) << "the writer was never behind";
    const fs::path file = stop["file"].get<std::string>();

    // One SPS and one PPS, High profile and CABAC, for the whole track.
    auto sets = test::parameterSetsOf(file);
    ASSERT_EQ(sets.error, "");
    ASSERT_EQ(sets.header.size(), 2u);
    // The first byte of a set is its unit header, so reading the profile in the second needs at
    // least two.
    ASSERT_GE(sets.header[0].size(), 2u);
    EXPECT_EQ(static_cast<std::uint8_t>(sets.header[0][1]), 100) << "profile_idc";
    EXPECT_TRUE(test::entropyCodingIsCabac(sets.header[1]));
    // Sets may be repeated inside the samples, but only if they equal one from the header.
    auto unlikeTheHeader = std::count_if(sets.inSamples.begin(), sets.inSamples.end(), [&](const std::string& set) {
        return std::find(sets.header.begin(), sets.header.end(), set) == sets.header.end();
    });
    EXPECT_EQ(unlikeTheHeader, 0) << "parameter sets in the samples unlike the header's, of " << sets.inSamples.size();

    std::map<std::int64_t, std::size_t> runs[2]; // by slot
    auto played = test::play(
        file,
        [&](int run, double seconds, const AVFrame& frame) {
            // Rounded to the slot number, so that both runs use the same key for a picture even if
            // its seconds differ slightly.
            runs[run][std::llround(seconds * fps)] = test::checksumOf(frame);
        },
        1.0);
    ASSERT_EQ(played.error, "");
    EXPECT_EQ(played.decodeErrors, 0);
    ASSERT_FALSE(runs[1].empty());
    EXPECT_EQ(runs[1].rbegin()->first, runs[0].rbegin()->first) << "the second run stopped short";
    int unlike = 0;
    for (const auto& [pts, checksum] : runs[1]) {
        // Counts a picture that the first run lacks or shows differently. Testing for the key
        // first also keeps the lookup from adding an entry.
        unlike += runs[0].count(pts) == 0 || runs[0][pts] != checksum;
    }
    EXPECT_EQ(unlike, 0) << "pictures decoded otherwise after the seek back, of " << runs[1].size();
}

TEST_F(RecorderFiles, SparsePostsStillPutTheirFirstFragmentOnTheDiskWhileRecording)
{
    SKIP_WITHOUT_FFPROBE();
    auto started = ask("start?w=320&h=240&fps=30");
    ASSERT_EQ(started["ok"], true);
    const fs::path file = started["file"].get<std::string>();
    // A page that posts a frame every 2.5 s: all but six of the slots are held. The first fragments
    // (1, 2 and 4 s) end at the key frame of slot 210.
    for (int n = 0; n < 6; ++n) {
        // 2.5 s are 75 slots, so the frames land on slots 0, 75, 150 and so on to 375.
        ask("frame?w=320&h=240&t=" + std::to_string(n * 2500), noiseFrame(320, 240, static_cast<std::uint32_t>(n)));
    }
    // The recording goes on; its first fragments must reach the disk all the same. What a cut-off
    // file holds then: the first seven seconds, each slot showing the frame last posted (a key frame
    // every second encodes it again).
    const auto cutOff = dir.path() / "cut-off.mp4";
    test::DecodedPictures decoded;
    for (int wait = 0; wait < 100 && decoded.pictures.size() < 210; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::error_code notYet;
        // The file gets its name only with its first fragment, so early copies fail and count as
        // no pictures yet. Copying imitates a recording cut off at that moment.
        fs::copy_file(file, cutOff, fs::copy_options::overwrite_existing, notYet);
        decoded = notYet ? test::DecodedPictures{} : test::decodedPictures(cutOff);
    }
    // The fragments of 1, 2 and 4 s add up to 7 s, which is 210 slots at 30 fps. The rest is not
    // yet a whole fragment.
    ASSERT_EQ(decoded.pictures.size(), 210u) << "no whole fragment on disk after 20 s";
    EXPECT_EQ(decoded.errors, "");
    for (std::size_t slot = 1; slot < 210; ++slot) {
        bool same = decoded.pictures[slot].second == decoded.pictures[slot - 1].second;
        // A multiple of 75 has a new picture. Other multiples of 30 are key frames that encode the
        // held picture again, so they may differ slightly and are not compared. Slot 150 is both
        // and is judged as a new picture.
        if (slot % 75 == 0) {
            EXPECT_FALSE(same) << "slot " << slot << " still shows the frame before";
        } else if (slot % 30 != 0) {
            EXPECT_TRUE(same) << "slot " << slot << " does not show the frame last posted";
        }
    }
    EXPECT_EQ(ask("stop")["ok"], true);
}

TEST_F(RecorderFiles, AnAudioPacketTooFarAheadIsDroppedAndTheAudioGoesOn)
{
    SKIP_WITHOUT_FFPROBE();
    ASSERT_EQ(ask("start?w=320&h=240&fps=10&audio=1")["audio"], true);
    for (int n = 0; n < 10; ++n) {
        if (n == 5) {
            // Posted in the middle of the sound, so the packets after it show that the position
            // went back to where it was.
            postAudio(48000LL * 1'000'000'000); // 1e9 s in
        }
        postAudio(n * 4800);
        frame(std::to_string(n * 100));
    }
    auto stop = ask("stop");
    EXPECT_EQ(stop["ok"], true);
    // Ten packets of 4,800 sample frames. The refused one neither adds to the count nor moves its
    // end.
    EXPECT_EQ(stop["audioFrames"], 48000);
    auto probed = test::probe(stop["file"].get<std::string>());
    ASSERT_TRUE(probed);
    auto audio = test::streamOf(*probed, "audio");
    ASSERT_TRUE(audio);
    // One second of sound, no silence before a far-off packet.
    EXPECT_NEAR(test::numberOf(*audio, "duration"), 1.0, 0.05);
}

TEST_F(RecorderFiles, FramesSitOnTheirSlotsBesideAudio)
{
    SKIP_WITHOUT_FFPROBE();
    ASSERT_EQ(ask("start?w=320&h=240&fps=10&audio=1")["audio"], true);
    for (int n = 0; n < 30; ++n) {
        // Sound goes first in each step, so the first picture meets a track that already has
        // audio.
        postAudio(n * 4800);
        frame(std::to_string(n * 100));
    }
    auto stop = ask("stop");
    ASSERT_EQ(stop["ok"], true);
    const fs::path file = stop["file"].get<std::string>();

    // Frame n is presented at n / fps exactly, whatever the audio encoder does.
    auto video = packetsOf(file, "v:0");
    ASSERT_EQ(video.pts.size(), 30u);
    ASSERT_GT(video.timeBase, 0);
    for (std::int64_t n = 0; n < 30; ++n) {
        // The presentation time is pts / timeBase and must be n / 10; multiplied out, both sides
        // are whole numbers and can be equal exactly.
        EXPECT_EQ(video.pts[n] * 10, n * video.timeBase) << "frame " << n;
    }
    // The AAC encoder's priming (1024 samples) lies before time 0, so sample 0 is heard at 0.
    auto audio = packetsOf(file, "a:0");
    ASSERT_GE(audio.pts.size(), 2u);
    EXPECT_EQ(audio.timeBase, 48000);
    EXPECT_EQ(audio.pts[0], -1024);
    EXPECT_EQ(audio.pts[1], 0);
}

} // namespace
