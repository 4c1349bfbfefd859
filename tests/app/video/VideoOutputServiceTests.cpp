// The video output service with its real parts: the frame-sharing output read back from a private
// PipeWire daemon, the NDI runtime stood in for by the fake libraries, scheme tasks as the handler
// passes them. Tests without a daemon point PipeWire at a socket where none listens.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/video/VideoOutputService.hpp"
#include "platform/pipewire/PipeWireVideoReader.hpp"
#include "support/FakeNDIRuntime.hpp"
#include "support/FileSizeLimit.hpp"
#include "support/Files.hpp"
#include "support/PipeWireDaemon.hpp"
#include "support/RelayTestSupport.hpp"

using namespace tazu;
using namespace std::chrono_literals;

namespace {

// One call of the service's respond hook: the id it answered and the reply it gave.
struct Reply {
    std::uint64_t id;
    FrameSchemeReply reply;
};

// Each test begins with a service that finds no NDI runtime and no PipeWire daemon. A test that
// needs a daemon calls startDaemon() before start(), and one that needs NDI calls make("ready") to
// replace the service. The hooks write to replies, logLines and statusChanges without a lock, so a
// test drains the output queue before it reads what queued work may have written.
class VideoOutputServiceTest : public ::testing::Test {
protected:
    // Called again within a test, this replaces the service but leaves replies, logLines and
    // statusChanges as they were.
    void make(const std::string& ndiVariant)
    {
        VideoOutputService::Options options;
        // The environment handed over holds this one variable, so the variant's folder is the only
        // one it names.
        options.environment = Environment{{"NDI_RUNTIME_DIR_V6", test::fakeNDIFolder(ndiVariant)}};
        options.respond = [this](std::uint64_t id, FrameSchemeReply reply) {
            replies.push_back({id, std::move(reply)});
            return true;
        };
        options.log = [this](const std::string& line) { logLines.push_back(line); };
        service = VideoOutputService::create(options);
        // Set after create(), so the count starts with the first change made by the test itself.
        service->onStatusChanged = [this] { ++statusChanges; };
    }

    void SetUp() override
    {
        ::setenv("PIPEWIRE_REMOTE", (noDaemon.path() / "pipewire-0").c_str(), 1);
        // With this variant a start that asks for NDI is refused with NDI_NOT_INSTALLED.
        make("absent");
    }
    void TearDown() override
    {
        // The service goes before the daemon, or its output would see PipeWire vanish during
        // teardown. It must also go before the fixture's own destruction: replies and logLines are
        // declared after it and so are destroyed first, while its hooks still point at them.
        service.reset();
        daemon.reset();
        ::unsetenv("PIPEWIRE_REMOTE");
    }

    // A private PipeWire daemon for the frame-sharing output (before the output starts).
    bool startDaemon()
    {
        daemon = std::make_unique<test::PipeWireDaemon>();
        return daemon->ready();
    }

    // The next frame of this size a reader gets, 20 s at most.
    static std::optional<SharedFrame> frameOfSize(PipeWireVideoReader& reader, std::uint32_t width,
                                                  std::uint32_t height)
    {
        // Each turn has its own 20 s wait, and up to 100 frames are looked at, so frames of an
        // earlier size still on their way are passed over.
        for (int i = 0; i < 100; ++i) {
            auto frame = reader.next(20s);
            // An empty result ends the search at once and is returned as it is, so the caller's
            // one check covers both a timeout and a missing size.
            if (!frame || (frame->width == width && frame->height == height)) {
                return frame;
            }
        }
        return std::nullopt;
    }

    std::string uniqueName(const std::string& label)
    {
        // The process id keeps test programs running side by side apart, the counter keeps names
        // within one program apart: process 4711 might get "svc rate 4711-3".
        static int counter = 0;
        return "svc " + label + " " + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    }

    // Builds a POST as the handler would pass it. The query is used as written, so percent escapes
    // reach the service undecoded; without bodyBytes the task has no body at all, which differs
    // from an empty one.
    FrameSchemeTask task(const std::string& query, std::optional<std::size_t> bodyBytes,
                         const std::string& host = "out")
    {
        FrameSchemeTask t;
        t.id = ++lastId;
        t.host = host;
        t.uri = "tazu-frame://" + host + "/f?" + query;
        t.path = "/f";
        t.query = query;
        t.method = "POST";
        if (bodyBytes) {
            // Every byte is 0x80, so an RGBA frame looks the same after its channels are reordered
            // to BGRA and can be checked byte for byte at the consumer.
            t.body = std::make_shared<const PostedBytes>(std::string(*bodyBytes, '\x80'));
        }
        return t;
    }

    std::int64_t status(const char* key)
    {
        // Frames are handled on the output queue, so a counter read without this could miss those
        // just posted. It also means that status() waits for whatever is blocking the queue.
        service->outputQueue().drain();
        return service->statusDict()[key].get<std::int64_t>();
    }

    // Lives as long as the fixture, so the socket path in PIPEWIRE_REMOTE stays inside a folder of
    // this test's own.
    test::TempDir noDaemon{"no-pipewire"};
    std::unique_ptr<test::PipeWireDaemon> daemon;
    std::shared_ptr<VideoOutputService> service;
    std::vector<Reply> replies;
    std::vector<std::string> logLines;
    int statusChanges = 0;
    std::uint64_t lastId = 0;
};

// Runs without a daemon: the start still answers 200 and whole frames count as received, though
// none can be published.
TEST_F(VideoOutputServiceTest, EveryFrameRequestIsAnsweredAtOnceAndOnlyWholeFramesCount)
{
    ASSERT_EQ(service->start(true, false, {}, 60, uniqueName("frames")).status, 200);
    // The field counted is the expected rise of framesReceived. The body must match the size
    // exactly: 64x32 takes 3072 bytes as nv12 and 8192 as rgba. For the odd size the chroma halves
    // round down, so 5x3 is 15 luma bytes plus 2x1 pairs of 2 bytes, 19 in all, not 22. In the
    // 64-bit case the width is the largest signed value, so doubling it already overflows.
    const struct {
        const char* name;
        std::string query;
        std::optional<std::size_t> body;
        int counted;
    } cases[] = {
        {"nv12 by default", "w=64&h=32", 64 * 32 * 3 / 2, 1},
        {"yuv is nv12", "w=64&h=32&fmt=yuv", 64 * 32 * 3 / 2, 1},
        {"RGBA in capitals", "w=64&h=32&fmt=RGBA", 64 * 32 * 4, 1},
        {"rgba with nv12 bytes", "w=64&h=32&fmt=rgba", 64 * 32 * 3 / 2, 0},
        {"1080p one byte short", "w=1920&h=1080", 3'110'399, 0},
        {"1080p exact", "w=1920&h=1080", 3'110'400, 1},
        {"1080p one byte over", "w=1920&h=1080", 3'110'401, 0},
        {"+64 is 64", "w=%2B64&h=32", 64 * 32 * 3 / 2, 1},
        {"a leading space", "w=%2064&h=32", 64 * 32 * 3 / 2, 0},
        {"64px", "w=64px&h=32", 64 * 32 * 3 / 2, 0},
        {"-64", "w=-64&h=32", 64 * 32 * 3 / 2, 0},
        {"no width", "h=32", 64 * 32 * 3 / 2, 0},
        {"no body", "w=64&h=32", std::nullopt, 0},
        {"a count past 64 bits", "w=9223372036854775807&h=2", 16, 0},
        {"odd size", "w=5&h=3", 19, 1},
    };
    for (const auto& c : cases) {
        replies.clear();
        // The counters run on across the cases, so each case compares with the value before it.
        auto before = status("framesReceived");
        service->handleSchemeTask(task(c.query, c.body));
        // Checked before anything drains the queue, so the answer must not wait for the frame to
        // be processed.
        ASSERT_EQ(replies.size(), 1u) << c.name;
        // Refused frames get the same 200 and headers as good ones; only the counters tell them
        // apart.
        EXPECT_EQ(replies[0].reply.status, 200) << c.name;
        EXPECT_EQ(replies[0].reply.headers, (std::vector<std::pair<std::string, std::string>>{
                                                {"Access-Control-Allow-Origin", "*"}, {"Cache-Control", "no-store"}}))
            << c.name;
        EXPECT_EQ(replies[0].reply.body, "");
        EXPECT_EQ(status("framesReceived") - before, c.counted) << c.name;
    }
    // A body of the wrong size or an unreadable query is not a drop: such requests show in neither
    // counter.
    EXPECT_EQ(status("droppedFrames"), 0);
    EXPECT_EQ(status("syphonFramesPublished"), 0) << "nobody is reading";
}

TEST_F(VideoOutputServiceTest, FramesWhileNoOutputRunsAreAnsweredAndCountedNowhere)
{
    service->handleSchemeTask(task("w=64&h=32", 64 * 32 * 3 / 2));
    EXPECT_EQ(replies.size(), 1u);
    EXPECT_EQ(status("framesReceived"), 0);
    EXPECT_EQ(status("droppedFrames"), 0);
}

TEST_F(VideoOutputServiceTest, AThirdFrameInFlightIsDropped)
{
    ASSERT_EQ(service->start(true, false, {}, 60, uniqueName("busy")).status, 200);
    std::promise<void> release;
    auto held = release.get_future().share();
    // Blocks the output queue so that posted frames stay in flight: the first two take the two
    // slots and the third finds none. The wait is capped at 30 s so the queue cannot hang for
    // good.
    service->outputQueue().async([held] { held.wait_for(30s); });
    for (int i = 0; i < 3; ++i) {
        service->handleSchemeTask(task("w=64&h=32", 64 * 32 * 3 / 2));
    }
    // Must come before status(), whose drain would otherwise wait for the blocked job.
    release.set_value();
    EXPECT_EQ(status("framesReceived"), 2);
    EXPECT_EQ(status("droppedFrames"), 1);
    service->handleSchemeTask(task("w=64&h=32", 64 * 32 * 3 / 2));
    EXPECT_EQ(status("framesReceived"), 3) << "the slots are free again";
}

TEST_F(VideoOutputServiceTest, StartAndStop)
{
    ASSERT_TRUE(startDaemon()) << daemon->logs();
    // Neither output: a stop, answered 200, raising the hook once.
    auto neither = service->start(false, false, {}, 60, "TAZU");
    EXPECT_EQ(neither.status, 200);
    EXPECT_EQ(neither.body["ok"], true);
    EXPECT_EQ(neither.body["status"]["active"], false);
    EXPECT_EQ(statusChanges, 1);

    // NDI without its runtime refuses the whole start and keeps the error until a start succeeds.
    auto refused = service->start(true, true, {}, 60, uniqueName("refused"));
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body["code"], "NDI_NOT_INSTALLED");
    EXPECT_EQ(refused.body["error"], "NDI runtime not installed");
    EXPECT_EQ(refused.body["downloadURL"], NDIRuntimeDiscovery::defaultDownloadURL);
    EXPECT_EQ(refused.body["status"]["lastError"], "NDI runtime not installed");
    // Frame sharing could have started here, since the daemon is up, but it must not run when NDI
    // fails.
    EXPECT_EQ(refused.body["status"]["syphonActive"], false);
    EXPECT_EQ(statusChanges, 1);

    auto name = uniqueName("4k");
    // The rate of 500 is held to 120, and the blanks and line break around the name are cut, so a
    // reader can find the source under the bare name.
    auto started = service->start(true, false, {VideoOutputResolution::Size::uhd4k}, 500, "  " + name + "\n");
    EXPECT_EQ(started.status, 200);
    const auto& s = started.body["status"];
    EXPECT_EQ(s["lastError"], "");
    EXPECT_EQ(s["width"], 3840);
    EXPECT_EQ(s["height"], 2160);
    EXPECT_EQ(s["resolution"], "4k");
    EXPECT_EQ(s["targetFps"], 120);
    EXPECT_EQ(s["sourceName"], name);
    EXPECT_EQ(s["active"], true);
    EXPECT_EQ(s["syphonActive"], true);
    EXPECT_EQ(s["ndiActive"], false);
    EXPECT_EQ(s["syphonHasClients"], false);
    EXPECT_EQ(s["frameSharing"], "running");
    EXPECT_EQ(statusChanges, 2);
    ASSERT_FALSE(logLines.empty());
    EXPECT_EQ(logLines.back(), "VideoOutput started: syphon=true ndi=false res=4k (3840x2160) fps=120");

    // Frames keep their own size whatever the resolution says; "has clients" while one streams.
    auto reader = PipeWireVideoReader::open(name);
    ASSERT_TRUE(reader);
    // The link is made in the background after open(), so the flag is waited for rather than read
    // once.
    EXPECT_TRUE(test::waitUntil([&] { return service->statusDict()["syphonHasClients"] == true; }, 10s));
    std::optional<SharedFrame> frame;
    // Each try posts a fresh frame and waits 100 ms, so the test does not rest on a single frame
    // arriving while the consumer is still settling its format.
    ASSERT_TRUE(test::waitUntil(
        [&] {
            service->handleSchemeTask(task("w=64&h=32&fmt=rgba", 64 * 32 * 4));
            frame = reader->next(100ms);
            return frame && frame->width == 64 && frame->height == 32;
        },
        20s));
    EXPECT_EQ(frame->bgra[0], 0x80);

    // The same name keeps the source (and its consumers); another name replaces it.
    service->start(true, false, {}, 60, name);
    service->handleSchemeTask(task("w=64&h=32&fmt=rgba", 64 * 32 * 4));
    EXPECT_TRUE(reader->next()) << "the consumer stayed linked";
    auto other = uniqueName("other");
    service->start(true, false, {}, 60, other);
    // Streaming ends for the old reader because its source has gone, not because the reader
    // closed.
    EXPECT_TRUE(test::waitUntil([&] { return !reader->streaming(); }, 10s));
    // The short limit keeps this check quick, as the open is expected to fail.
    EXPECT_FALSE(PipeWireVideoReader::open(name, 2s));
    EXPECT_TRUE(PipeWireVideoReader::open(other));

    service->stop();
    EXPECT_EQ(service->statusDict()["active"], false);
    EXPECT_EQ(service->statusDict()["frameSharing"], "off");
    EXPECT_FALSE(PipeWireVideoReader::open(other, 2s));
    // One for the stop by start(false, false), three for the starts that succeeded and one for
    // stop(). The refused start and the consumer joining and leaving raised none.
    EXPECT_EQ(statusChanges, 5);
}

TEST_F(VideoOutputServiceTest, NV12FramesGoToTheNDIRuntimeWithTheirValues)
{
    // Replaces the service from SetUp before it has started anything.
    make("ready");
    auto started = service->start(false, true, {}, 30, "Stage NDI");
    ASSERT_EQ(started.status, 200);
    EXPECT_EQ(started.body["status"]["ndiActive"], true);
    const auto* record = test::fakeNDIRecord("ready");
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->lastName, "Stage NDI");
    // The record belongs to the fake library, not to this service, and may already hold sends from
    // another test, so only the difference is checked.
    auto sentBefore = record->framesSent;

    service->handleSchemeTask(task("w=64&h=32", 64 * 32 * 3 / 2));
    service->handleSchemeTask(task("w=64&h=32&fmt=rgba", 64 * 32 * 4)); // counted, never sent
    EXPECT_EQ(status("framesReceived"), 2);
    // status() has drained the queue by now, so the record can be read below without racing the
    // sends.
    EXPECT_EQ(status("ndiFramesSent"), 1);
    EXPECT_EQ(status("syphonFramesPublished"), 0);
    EXPECT_EQ(record->framesSent - sentBefore, 1);
    EXPECT_EQ(record->lastFrame.xres, 64);
    // NDI states the rate as a fraction; 30 frames per second has the numerator 30000 here.
    EXPECT_EQ(record->lastFrame.frame_rate_N, 30000);
    EXPECT_EQ(record->firstBytes[0], 0x80);
}

TEST_F(VideoOutputServiceTest, TestFramesFollowThePostedFramesRules)
{
    // With no output running the call still succeeds and reports the NV12 size, 1920 * 1080 * 3 /
    // 2, but the frame counts nowhere, just like a posted one.
    auto ignored = service->injectTestFrame(1920, 1080, 0);
    EXPECT_EQ(ignored["ok"], true);
    EXPECT_EQ(ignored["bytes"], 3'110'400);
    EXPECT_EQ(status("framesReceived"), 0);

    ASSERT_TRUE(startDaemon()) << daemon->logs();
    auto name = uniqueName("test frame");
    ASSERT_EQ(service->start(true, false, {}, 60, name).status, 200);
    service->injectTestFrame(1920, 1080, 0);
    // The frame must have reached the source before the reader opens, or this would not show that
    // a late consumer gets it.
    service->outputQueue().drain();
    // The source sends its latest frame to a consumer that joins after it was posted.
    auto reader = PipeWireVideoReader::open(name);
    ASSERT_TRUE(reader);
    auto frame = frameOfSize(*reader, 1920, 1080);
    ASSERT_TRUE(frame);
    auto pixel = [&](std::uint32_t x, std::uint32_t y) {
        // Rows are packed without padding, four bytes a pixel: (900, 0) starts at byte 3600.
        const auto* p = &frame->bgra[(y * frame->width + x) * 4];
        return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    // The order is blue, green, red, alpha, so this pixel has red 49, green 33 and blue 197.
    EXPECT_EQ(pixel(0, 0), (std::vector<int>{197, 33, 49, 255}));
    EXPECT_EQ(pixel(900, 0), (std::vector<int>{255, 220, 236, 255}));

    // One frame of a new size: the consumer agrees the size, then gets that frame.
    service->handleSchemeTask(task("w=64&h=32&fmt=rgba", 64 * 32 * 4));
    auto resized = frameOfSize(*reader, 64, 32);
    ASSERT_TRUE(resized);
    EXPECT_EQ(resized->bgra, std::vector<std::uint8_t>(64 * 32 * 4, 0x80));

    // Zero, negative and huge sizes. The last is 2^60 pixels: its byte count still fits in 64
    // bits, so it has to be refused by its size before a buffer is asked for.
    for (auto [w, h] : {std::pair<std::int64_t, std::int64_t>{0, 10}, {10, -1}, {std::int64_t{1} << 40, 1 << 20}}) {
        EXPECT_EQ(service->injectTestFrame(w, h, 0)["ok"], false) << w << "x" << h;
    }
}

// The measured rate counts the frames that reached a consumer, not the frames handed to the output.
TEST_F(VideoOutputServiceTest, MeasuredRateIsWhatConsumersGetAndOutlivesStop)
{
    ASSERT_TRUE(startDaemon()) << daemon->logs();
    auto name = uniqueName("rate");
    ASSERT_EQ(service->start(true, false, {}, 60, name).status, 200);
    EXPECT_EQ(service->statusDict()["measuredOutputFps"], 0);
    // Draining after each post keeps one frame in flight at a time, so none is lost to full slots,
    // and the pause holds the pace below 100 a second.
    auto post = [&] {
        service->handleSchemeTask(task("w=16&h=16", 16 * 16 * 3 / 2));
        service->outputQueue().drain();
        std::this_thread::sleep_for(10ms);
    };
    // Nobody reads: frames are posted through several windows, none reaches anyone.
    for (auto until = std::chrono::steady_clock::now() + 1500ms; std::chrono::steady_clock::now() < until;) {
        post();
    }
    EXPECT_EQ(service->statusDict()["measuredOutputFps"], 0);

    auto reader = PipeWireVideoReader::open(name);
    ASSERT_TRUE(reader);
    bool measured = test::waitUntil(
        [&] {
            // Posting goes on during the wait because the rate can only rise while frames keep
            // reaching the reader.
            post();
            return service->statusDict()["measuredOutputFps"].get<double>() > 0;
        },
        20s);
    ASSERT_TRUE(measured);
    EXPECT_GT(reader->framesReceived(), 0u);
    auto rate = service->statusDict()["measuredOutputFps"];
    service->stop();
    // No frame is posted between the two readings, so a stop that cleared or recomputed the rate
    // would show as a difference.
    EXPECT_EQ(service->statusDict()["measuredOutputFps"], rate);
    auto capability = service->capabilityDict();
    EXPECT_EQ(capability["syphonSupported"], true);
    // The capability gives the default name, even after a run under another one.
    EXPECT_EQ(capability["sourceName"], "TAZU");
    EXPECT_EQ(capability["resolutions"], Json::array({"1080p", "4k"}));
    EXPECT_EQ(capability["ndiRuntime"]["installed"], false);
}

TEST_F(VideoOutputServiceTest, WithoutPipeWireFrameSharingIsUnavailableAndNDIRunsOn)
{
    make("ready");
    const auto* record = test::fakeNDIRecord("ready");
    ASSERT_NE(record, nullptr);
    // The second start repeats the failure under a new name, to show that the status is reported
    // each time while the log line is not.
    for (int start = 0; start < 2; ++start) {
        auto started = service->start(true, true, {}, 60, uniqueName("alone"));
        // Missing PipeWire does not refuse the start as a missing NDI runtime does: NDI runs, and
        // lastError carries the reason beside a 200.
        ASSERT_EQ(started.status, 200);
        const auto& s = started.body["status"];
        EXPECT_EQ(s["frameSharing"], "unavailable");
        EXPECT_EQ(s["syphonActive"], false);
        EXPECT_EQ(s["ndiActive"], true);
        EXPECT_EQ(s["active"], true);
        EXPECT_EQ(s["lastError"], "PipeWire is not running: frame sharing is unavailable");
    }
    auto said = std::count_if(logLines.begin(), logLines.end(), [](const std::string& line) {
        return line.starts_with("VideoOutput: frame sharing unavailable: no PipeWire daemon answers");
    });
    EXPECT_EQ(said, 1) << "one line, however often it is started";

    auto sentBefore = record->framesSent;
    service->handleSchemeTask(task("w=64&h=32", 64 * 32 * 3 / 2));
    EXPECT_EQ(status("ndiFramesSent"), 1);
    EXPECT_EQ(record->framesSent - sentBefore, 1);
    EXPECT_EQ(status("droppedFrames"), 0);

    service->start(false, true, {}, 60, "NDI only");
    // Not asked for reads "off", while asked for but not possible reads "unavailable"; the old
    // error goes with the request.
    EXPECT_EQ(service->statusDict()["frameSharing"], "off");
    EXPECT_EQ(service->statusDict()["lastError"], "");
}

TEST_F(VideoOutputServiceTest, AFrameOverTheLimitIsRefusedWithAClearError)
{
    ASSERT_EQ(service->start(true, false, {}, 60, uniqueName("limit")).status, 200);
    // Each side may be up to 8192, that value included. Every body has the right length for its
    // size, so a refusal can only come from the limit, and unlike a wrong length it counts as
    // dropped. The last case repeats 8193x2 so that lastError ends on that size after 2x8194.
    const struct {
        const char* query;
        std::size_t bytes;
        int received, dropped;
    } cases[] = {
        {"w=8192&h=2&fmt=rgba", 8192 * 2 * 4, 1, 0}, {"w=2&h=8192&fmt=rgba", 2 * 8192 * 4, 1, 0},
        {"w=8193&h=2&fmt=rgba", 8193 * 2 * 4, 0, 1}, {"w=2&h=8194", 2 * 8194 * 3 / 2, 0, 1},
        {"w=8193&h=2&fmt=rgba", 8193 * 2 * 4, 0, 1},
    };
    for (const auto& c : cases) {
        auto received = status("framesReceived"), dropped = status("droppedFrames");
        service->handleSchemeTask(task(c.query, c.bytes));
        EXPECT_EQ(status("framesReceived") - received, c.received) << c.query;
        EXPECT_EQ(status("droppedFrames") - dropped, c.dropped) << c.query;
    }
    EXPECT_EQ(service->statusDict()["lastError"], "Frame 8193x2 refused: larger than 8192x8192");
    auto said = std::count_if(logLines.begin(), logLines.end(),
                              [](const std::string& line) { return line.find("refused") != std::string::npos; });
    // Three frames were refused but only the first was logged, so the 2x8194 frame leaves no line
    // of its own.
    EXPECT_EQ(said, 1);
    EXPECT_EQ(logLines.back(), "VideoOutput: Frame 8193x2 refused: larger than 8192x8192 (logged once)");
}

// A process may run under a file size limit (ulimit -f); growing shared memory past it would end the
// program with SIGXFSZ. The frame is dropped, counted and logged once instead, and smaller frames
// still reach the consumer.
TEST_F(VideoOutputServiceTest, AFrameWithoutMemoryForItsBufferIsDroppedAndTheServiceRunsOn)
{
    ASSERT_TRUE(startDaemon()) << daemon->logs();
    auto name = uniqueName("memory");
    ASSERT_EQ(service->start(true, false, {}, 60, name).status, 200);
    // The buffers are made when a consumer links, under the limit.
    test::FileSizeLimit limit(1 << 20); // a 1080p BGRA frame is 8 MiB
    ASSERT_TRUE(limit.applied());
    auto reader = PipeWireVideoReader::open(name);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(test::waitUntil([&] { return service->statusDict()["syphonHasClients"] == true; }, 10s));
    // The result is kept and asserted only after the limit is lifted, so the frames below are
    // still posted under it.
    bool dropped = test::waitUntil(
        [&] {
            service->handleSchemeTask(task("w=1920&h=1080&fmt=rgba", 1920 * 1080 * 4));
            service->outputQueue().drain();
            return std::any_of(logLines.begin(), logLines.end(),
                               [](const std::string& l) { return l.find("no memory") != std::string::npos; });
        },
        10s);
    // More frames that cannot be stored, to show that they are counted without another log line.
    // They are posted without draining, so one may instead be dropped for want of a free slot,
    // which counts the same.
    for (int i = 0; i < 3; ++i) {
        service->handleSchemeTask(task("w=1920&h=1080&fmt=rgba", 1920 * 1080 * 4));
    }
    // Drained before the limit is lifted, or a frame still queued could find memory and be
    // published.
    service->outputQueue().drain();
    limit.lift();
    ASSERT_TRUE(dropped);
    auto said = std::count_if(logLines.begin(), logLines.end(),
                              [](const std::string& l) { return l.find("no memory") != std::string::npos; });
    EXPECT_EQ(said, 1);
    EXPECT_NE(logLines.back().find("RLIMIT_FSIZE"), std::string::npos) << logLines.back();
    EXPECT_GE(status("droppedFrames"), 3);
    // Not one of the large frames reached the consumer, although it was linked throughout.
    EXPECT_EQ(status("syphonFramesPublished"), 0);

    auto frame = std::optional<SharedFrame>();
    // The same reader is used again: 64x32 needs 8192 bytes, and the failed frames must not have
    // cost the consumer its link.
    ASSERT_TRUE(test::waitUntil(
        [&] {
            service->handleSchemeTask(task("w=64&h=32&fmt=rgba", 64 * 32 * 4));
            service->outputQueue().drain();
            frame = reader->next(200ms);
            return frame && frame->width == 64;
        },
        20s));
    EXPECT_EQ(frame->bgra.size(), 64u * 32 * 4);
}

} // namespace

namespace {

// The daemon crashes and comes back on the same socket: while it is away the status says so, with
// one log line, and a start under the same name does not keep the dead source; once it is back the
// source is published again without a start, and consumers get frames.
TEST_F(VideoOutputServiceTest, FrameSharingFollowsPipeWireAwayAndBack)
{
    ASSERT_TRUE(startDaemon()) << daemon->logs();
    auto name = uniqueName("restart");
    ASSERT_EQ(service->start(true, false, {}, 60, name).status, 200);
    // Posts until the reader gets a frame, whatever its size. The reader is passed in because a
    // new one is opened after the restart.
    auto frameReaches = [&](PipeWireVideoReader& reader) {
        return test::waitUntil(
            [&] {
                service->handleSchemeTask(task("w=64&h=32&fmt=rgba", 64 * 32 * 4));
                return reader.next(100ms).has_value();
            },
            20s);
    };
    {
        // This reader closes at the end of the block, while the daemon still runs, so no consumer
        // is caught up in the crash.
        auto reader = PipeWireVideoReader::open(name);
        ASSERT_TRUE(reader);
        ASSERT_TRUE(frameReaches(*reader));
    }

    // SIGKILL gives the daemon no chance to say goodbye, so the service has to notice the broken
    // connection.
    daemon->stop(SIGKILL);
    EXPECT_TRUE(test::waitUntil([&] { return service->statusDict()["frameSharing"] == "unavailable"; }, 10s))
        << service->statusDict().dump();
    service->outputQueue().drain(); // its log line and hook are done before this thread logs and counts
    // A snapshot, which from here on hides the fixture's status() method.
    auto status = service->statusDict();
    EXPECT_EQ(status["syphonActive"], false);
    EXPECT_EQ(status["lastError"], "PipeWire is not running: frame sharing is unavailable");
    // With the daemon up, the same name would keep the running source; here that shortcut must not
    // report a dead source as running.
    auto restarted = service->start(true, false, {}, 60, name);
    EXPECT_EQ(restarted.body["status"]["frameSharing"], "unavailable") << "a dead source is not kept";
    std::this_thread::sleep_for(2500ms); // tries made while the daemon is away
    // Both wordings are counted together: the loss, the start under the same name and the later
    // tries may add up to one line only. Drain the queue before calling it, as log lines are also
    // written there.
    auto lostLines = [&] {
        return std::count_if(logLines.begin(), logLines.end(), [](const std::string& line) {
            return line.starts_with("VideoOutput: frame sharing lost PipeWire") ||
                   line.starts_with("VideoOutput: frame sharing unavailable");
        });
    };
    service->outputQueue().drain();
    EXPECT_EQ(lostLines(), 1) << "one line while it is away";

    ASSERT_TRUE(daemon->start()) << daemon->logs();
    EXPECT_TRUE(test::waitUntil([&] { return service->statusDict()["frameSharing"] == "running"; }, 20s))
        << service->statusDict().dump();
    service->outputQueue().drain();
    // Recovery clears the error by itself, with no start from the test.
    EXPECT_EQ(service->statusDict()["lastError"], "");
    auto reader = PipeWireVideoReader::open(name);
    ASSERT_TRUE(reader) << "the source is published again";
    EXPECT_TRUE(frameReaches(*reader));
    service->outputQueue().drain();
    // Coming back and sending frames again adds no further line about the loss.
    EXPECT_EQ(lostLines(), 1);
}

} // namespace
