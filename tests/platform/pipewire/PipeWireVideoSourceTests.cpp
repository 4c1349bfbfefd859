// The frame-sharing source on a private PipeWire daemon, read as other programs read it: the reader
// tool, GStreamer's pipewiresrc, and a reader in this process for the finer points (clients, a new
// size, a buffer that cannot get its memory).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipewire/PipeWireVideoReader.hpp"
#include "platform/pipewire/PipeWireVideoSource.hpp"
#include "support/FileSizeLimit.hpp"
#include "support/Files.hpp"
#include "support/PipeWireDaemon.hpp"
#include "support/RelayTestSupport.hpp"
#include "support/Subprocess.hpp"
#include "tazu/kit/video/FrameConversion.hpp"

using namespace tazu;
using namespace std::chrono_literals;

namespace {

const std::string readerTool = std::string(TAZU_BINARY_DIR) + "/tools/framereader/tazu-frame-reader";

std::string uniqueName(const std::string& label)
{
    static int counter = 0;
    return "test " + label + " " + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

struct ToolResult {
    int status = -1;
    std::string output;
};

ToolResult run(const std::vector<std::string>& argv)
{
    test::Subprocess tool(argv);
    ToolResult result;
    result.output = tool.readAll(30s);
    result.status = tool.wait(30s).value_or(-1);
    return result;
}

ToolResult runReader(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{readerTool};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

std::unique_ptr<PipeWireVideoSource> makeSource(const std::string& name, std::uint32_t width = 64,
                                                std::uint32_t height = 64)
{
    PipeWireVideoSource::Options options;
    options.sourceName = name;
    options.width = width;
    options.height = height;
    std::string error;
    auto source = PipeWireVideoSource::create(std::move(options), error);
    EXPECT_TRUE(source) << error;
    return source;
}

// Publishes one frame over and over from a thread of its own (a page posting at 100 a second, or
// at the given period), for as long as it lives and 120 s at most. The frame can be swapped while
// it runs.
class Publisher {
public:
    Publisher(PipeWireVideoSource& source, std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> bgra,
              std::chrono::microseconds period = 10ms)
        : source_(source)
    {
        show(width, height, std::move(bgra));
        thread_ = std::thread([this, period] {
            auto next = std::chrono::steady_clock::now();
            auto deadline = next + 120s;
            while (!done_ && std::chrono::steady_clock::now() < deadline) {
                {
                    std::lock_guard lock(mutex_);
                    source_.publish(width_, height_,
                                    [&](std::uint8_t* out) { std::memcpy(out, bgra_.data(), bgra_.size()); });
                }
                ++attempts_;
                next += period;
                std::this_thread::sleep_until(next);
            }
        });
    }
    // Frames offered so far, taken or not.
    std::uint64_t attempts() const { return attempts_; }
    ~Publisher()
    {
        done_ = true;
        thread_.join();
    }
    void show(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> bgra)
    {
        std::lock_guard lock(mutex_);
        width_ = width;
        height_ = height;
        bgra_ = std::move(bgra);
    }

private:
    PipeWireVideoSource& source_;
    std::mutex mutex_;
    std::uint32_t width_ = 0, height_ = 0;
    std::vector<std::uint8_t> bgra_;
    std::atomic<bool> done_{false};
    std::atomic<std::uint64_t> attempts_{0};
    std::thread thread_;
};

// Publishes frames from a thread of its own, each of one byte value, the next value (1…250, then
// round again) for the next frame published, with a pause after each; `write` fills a frame with
// its value. 120 s at most.
class ValuePublisher {
public:
    using Write = std::function<void(std::uint8_t* out, std::size_t bytes, std::uint8_t value)>;
    ValuePublisher(PipeWireVideoSource& source, std::uint32_t width, std::uint32_t height,
                   std::chrono::milliseconds pause, Write write)
    {
        thread_ = std::thread([this, &source, width, height, pause, write = std::move(write)] {
            const std::size_t bytes = std::size_t{width} * height * 4;
            std::uint8_t value = 0;
            auto deadline = std::chrono::steady_clock::now() + 120s;
            while (!done_ && std::chrono::steady_clock::now() < deadline) {
                auto next = static_cast<std::uint8_t>(value % 250 + 1);
                auto outcome = source.publish(width, height, [&](std::uint8_t* out) { write(out, bytes, next); });
                value = outcome == FramePublishOutcome::published ? next : value;
                std::this_thread::sleep_for(pause);
            }
        });
    }
    ~ValuePublisher()
    {
        done_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

std::vector<std::uint8_t> uniform(std::uint32_t width, std::uint32_t height, std::uint8_t value)
{
    return std::vector<std::uint8_t>(std::size_t{width} * height * 4, value);
}

// The next frame of this size the reader gets (a size change takes a renegotiation), 20 s at most.
std::optional<SharedFrame> frameOfSize(PipeWireVideoReader& reader, std::uint32_t width, std::uint32_t height)
{
    for (int i = 0; i < 400; ++i) {
        auto frame = reader.next(20s);
        if (!frame) {
            return std::nullopt;
        }
        if (frame->width == width && frame->height == height) {
            return frame;
        }
    }
    return std::nullopt;
}

class PipeWireVideoSourceTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(daemon.ready()) << daemon.logs(); }
    test::PipeWireDaemon daemon;
};

TEST_F(PipeWireVideoSourceTest, TestPatternReachesTheReaderToolAndGStreamer)
{
    auto name = uniqueName("pattern");
    auto source = makeSource(name, 1920, 1080);
    ASSERT_TRUE(source);
    constexpr std::uint32_t w = 1920, h = 1080;
    std::vector<std::uint8_t> nv12(w * h * 3 / 2), bgra(std::size_t{w} * h * 4);
    FrameConversion::testPattern(nv12.data(), w, h, 0.0f);
    FrameConversion::nv12ToBGRA(nv12.data(), w, h, bgra.data());
    Publisher publisher(*source, w, h, bgra);

    // Luma 48 and the bar's 235, each with U 208 and V 128: B, G, R, A.
    EXPECT_EQ(runReader({"pixel", name, "0", "0"}).output, "197 33 49 255\n");
    EXPECT_EQ(runReader({"pixel", source->nodeName(), "900", "0"}).output, "255 220 236 255\n");
    EXPECT_EQ(runReader({"pixel", name, "1019", "1079"}).output, "255 220 236 255\n");
    EXPECT_EQ(runReader({"size", name}).output.substr(0, 16), "1920x1080 frame ");
    EXPECT_EQ(runReader({"pixel", name, "1920", "0"}).status, 1);
    EXPECT_EQ(runReader({"pixel", name, "x", "0"}).status, 2);
    EXPECT_EQ(runReader({"size", "no such source"}).status, 1);
    auto listed = runReader({"list"}).output;
    EXPECT_NE(listed.find(name + "\t" + source->nodeName() + "\talive\n"), std::string::npos) << listed;

    // GStreamer's own PipeWire source, by node name, three whole frames into a file.
    test::TempDir folder("gst");
    auto file = folder.path() / "frames.bgra";
    auto gst = run({"timeout", "30", "gst-launch-1.0", "-q", "pipewiresrc", "target-object=" + source->nodeName(),
                    "num-buffers=3", "!", "video/x-raw,format=BGRA", "!", "filesink", "location=" + file.string()});
    EXPECT_EQ(gst.status, 0) << gst.output;
    auto bytes = test::readFile(file);
    ASSERT_EQ(bytes.size(), 3 * bgra.size()) << gst.output;
    EXPECT_EQ(std::memcmp(bytes.data() + 2 * bgra.size(), bgra.data(), bgra.size()), 0);

    // A new size is renegotiated with a consumer that stays, and new consumers get it too.
    auto reader = PipeWireVideoReader::open(name);
    ASSERT_TRUE(reader);
    publisher.show(640, 360, uniform(640, 360, 0x41));
    auto resized = frameOfSize(*reader, 640, 360);
    ASSERT_TRUE(resized);
    EXPECT_EQ(resized->bgra, uniform(640, 360, 0x41));
    EXPECT_GT(resized->frameNumber, 0u);
    EXPECT_EQ(runReader({"size", name}).output.substr(0, 14), "640x360 frame ");
    gst = run({"timeout", "30", "gst-launch-1.0", "-q", "pipewiresrc", "target-object=" + source->nodeName(),
               "num-buffers=2", "!", "video/x-raw,format=BGRA", "!", "filesink", "location=" + file.string()});
    EXPECT_EQ(test::readFile(file), std::string(2 * 640 * 360 * 4, '\x41')) << gst.output;
}

TEST_F(PipeWireVideoSourceTest, HasClientsOnlyWhileAConsumerStreams)
{
    auto name = uniqueName("clients");
    auto source = makeSource(name);
    ASSERT_TRUE(source);
    EXPECT_FALSE(source->hasClients());
    EXPECT_EQ(source->publish(64, 64, [](std::uint8_t*) { ADD_FAILURE() << "written without a consumer"; }),
              FramePublishOutcome::noConsumer);
    {
        auto reader = PipeWireVideoReader::open(name);
        ASSERT_TRUE(reader);
        EXPECT_TRUE(test::waitUntil([&] { return source->hasClients(); }, 10s));
        // One frame after another, each whole and numbered one on from the last: none missed.
        std::uint64_t lastNumber = 0;
        for (std::uint8_t value : {7, 8, 9}) {
            EXPECT_EQ(source->publish(64, 64, [&](std::uint8_t* out) { std::memset(out, value, 64 * 64 * 4); }),
                      FramePublishOutcome::published);
            auto frame = reader->next();
            ASSERT_TRUE(frame);
            EXPECT_EQ(frame->bgra, uniform(64, 64, value));
            if (lastNumber != 0) {
                EXPECT_EQ(frame->frameNumber, lastNumber + 1);
            }
            lastNumber = frame->frameNumber;
        }
        EXPECT_EQ(reader->framesReceived(), 3u);
        EXPECT_EQ(reader->framesMissed(), 0u);
    }
    EXPECT_TRUE(test::waitUntil([&] { return !source->hasClients(); }, 10s));
    source.reset();
    auto listed = PipeWireVideoReader::list();
    ASSERT_TRUE(listed);
    for (const auto& s : *listed) {
        EXPECT_NE(s.sourceName, name) << "a stopped source leaves no node";
    }
}

// Growing a file past RLIMIT_FSIZE raises SIGXFSZ, which ends the process: a buffer that cannot
// have its memory must be refused before that, and no frame written into it.
TEST_F(PipeWireVideoSourceTest, ABufferWithoutItsMemoryIsNeverWritten)
{
    auto name = uniqueName("memory");
    auto source = makeSource(name, 1920, 1080);
    ASSERT_TRUE(source);
    test::FileSizeLimit limit(1 << 20); // a 1080p BGRA frame is 8 MiB
    ASSERT_TRUE(limit.applied());

    auto reader = PipeWireVideoReader::open(name);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(test::waitUntil([&] { return source->hasClients(); }, 10s));
    auto outcome = FramePublishOutcome::awaitingFormat;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            outcome = source->publish(1920, 1080, [](std::uint8_t*) { ADD_FAILURE() << "written without memory"; });
            return outcome != FramePublishOutcome::awaitingFormat && outcome != FramePublishOutcome::noFreeBuffer;
        },
        10s));
    EXPECT_EQ(outcome, FramePublishOutcome::noMemory);
    EXPECT_NE(source->memoryError().find("RLIMIT_FSIZE"), std::string::npos) << source->memoryError();
    EXPECT_EQ(source->publish(1920, 1080, [](std::uint8_t*) { ADD_FAILURE(); }), FramePublishOutcome::noMemory);
    EXPECT_FALSE(reader->next(300ms)) << "nothing reached the consumer";

    // A size that fits reaches the consumer once it is agreed (the page keeps posting frames: the
    // first ones after a new size may find the consumer not yet streaming again).
    std::vector<std::uint8_t> small_frame = uniform(320, 180, 0x22);
    limit.lift();
    Publisher publisher(*source, 320, 180, small_frame);
    auto frame = frameOfSize(*reader, 320, 180);
    ASSERT_TRUE(frame) << "DEBUG last " << int(source->publish(320, 180, [&](std::uint8_t*) {})) << " streaming "
                       << reader->streaming();
    EXPECT_EQ(frame->bgra, small_frame);
}

TEST(PipeWireVideoSourceAlone, WithoutADaemonNothingIsPublished)
{
    test::TempDir folder("no-pipewire");
    ::setenv("PIPEWIRE_REMOTE", (folder.path() / "pipewire-0").c_str(), 1);
    PipeWireVideoSource::Options options;
    options.sourceName = "nobody";
    std::string error;
    EXPECT_FALSE(PipeWireVideoSource::create(options, error));
    EXPECT_NE(error.find("no PipeWire daemon"), std::string::npos) << error;
    EXPECT_FALSE(PipeWireVideoReader::list(2s));
    EXPECT_FALSE(PipeWireVideoReader::open("nobody", 2s));
    auto listed = runReader({"list"});
    EXPECT_EQ(listed.status, 1);
    EXPECT_EQ(listed.output, "no PipeWire daemon answers\n");
    ::unsetenv("PIPEWIRE_REMOTE");

    // Node names keep what a command line passes as it is.
    EXPECT_EQ(PipeWireVideoSource::nodeNameFor("TAZU"), "TAZU");
    EXPECT_EQ(PipeWireVideoSource::nodeNameFor("../Stage 1: é"), ".._Stage_1____");
    EXPECT_EQ(PipeWireVideoSource::nodeNameFor(""), "TAZU");
}

} // namespace

// The output queue publishes two frames back to back when two arrive together: the second must not
// start a graph cycle over the first's, which loses the first on its way to the consumer. The frames
// are small: copying a large one between the two publishes would give the consumer time to finish.
TEST_F(PipeWireVideoSourceTest, FramesPublishedBackToBackAllReachTheConsumer)
{
    auto name = uniqueName("pairs");
    auto source = makeSource(name, 320, 180);
    ASSERT_TRUE(source);
    auto reader = PipeWireVideoReader::open(name);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(test::waitUntil([&] { return source->hasClients(); }, 10s));
    const auto frame = uniform(320, 180, 0x33);
    auto publish = [&] {
        return source->publish(320, 180, [&](std::uint8_t* out) { std::memcpy(out, frame.data(), frame.size()); });
    };
    ASSERT_TRUE(test::waitUntil([&] { return publish() == FramePublishOutcome::published; }, 10s));
    ASSERT_TRUE(frameOfSize(*reader, 320, 180));

    const auto receivedBefore = reader->framesReceived(), missedBefore = reader->framesMissed();
    int published = 0;
    auto next = std::chrono::steady_clock::now();
    for (int pair = 0; pair < 100; ++pair) {
        published += publish() == FramePublishOutcome::published ? 1 : 0;
        published += publish() == FramePublishOutcome::published ? 1 : 0;
        next += 33ms;
        std::this_thread::sleep_until(next);
    }
    EXPECT_GT(published, 150) << "the buffers came back in time";
    EXPECT_TRUE(test::waitUntil(
        [&] {
            return reader->framesReceived() + reader->framesMissed() - receivedBefore - missedBefore >=
                   static_cast<std::uint64_t>(published);
        },
        5s));
    // Cycles started over each other lose the first frame of every pair: half of them. A daemon
    // or reader starved of CPU on a busy machine (tests running side by side on two cores) still
    // loses a few in a hundred, which is not that fault.
    const auto allowance = static_cast<std::uint64_t>(published) / 5;
    EXPECT_LE(reader->framesMissed() - missedBefore, allowance);
    EXPECT_GE(reader->framesReceived() - receivedBefore, static_cast<std::uint64_t>(published) - allowance);
}

namespace {

// GStreamer's PipeWire source into a sink that names every buffer it gets on a line of its own.
std::unique_ptr<test::Subprocess> gstConsumer(const std::string& nodeName)
{
    return std::make_unique<test::Subprocess>(
        std::vector<std::string>{"gst-launch-1.0", "-v", "pipewiresrc", "target-object=" + nodeName, "!",
                                 "video/x-raw,format=BGRA", "!", "fakesink", "sync=false", "silent=false"});
}

// The source's number of the next buffer to reach the consumer's sink (its offset), 20 s at most.
std::optional<std::uint64_t> nextFrameNumber(test::Subprocess& consumer)
{
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto line = consumer.readLine(std::max(left, 1ms));
        if (!line) {
            return std::nullopt;
        }
        auto offset = line->find("offset: ");
        if (line->find("last-message = chain") != std::string::npos && offset != std::string::npos) {
            return std::strtoull(line->c_str() + offset + 8, nullptr, 10);
        }
    }
}

// Waits for `count` buffers to reach the consumer's sink, 20 s each at most.
bool receives(test::Subprocess& consumer, int count)
{
    for (int seen = 0; seen < count; ++seen) {
        if (!nextFrameNumber(consumer)) {
            return false;
        }
    }
    return true;
}

} // namespace

namespace {

// GStreamer's PipeWire source writing every frame whole into a pipe that this test reads at its own
// pace: the sink holds a frame's buffer, mapped without a copy, for as long as its write blocks.
class SlowPipeConsumer {
public:
    explicit SlowPipeConsumer(const std::string& nodeName)
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> argv{
            "gst-launch-1.0", "-q",  "pipewiresrc", "target-object=" + nodeName, "!", "video/x-raw,format=BGRA", "!",
            "fdsink",         "fd=1"};
        auto args = test::execList(argv);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = out[0];
    }
    ~SlowPipeConsumer()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
    }
    // Reads `bytes` bytes, `chunk` at a time with `pause` between reads; false when the pipe ends
    // or nothing comes for 20 s.
    bool read(std::uint8_t* into, std::size_t bytes, std::size_t chunk, std::chrono::milliseconds pause)
    {
        for (std::size_t done = 0; done < bytes;) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 20'000) != 1) {
                return false;
            }
            auto n = ::read(out_, into + done, std::min(chunk, bytes - done));
            if (n <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(n);
            std::this_thread::sleep_for(pause);
        }
        return true;
    }

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

} // namespace

namespace {

// How a row's consumers go.
enum class Ending {
    afterFrames,        // each gets its frames, then the signal
    holdingEveryBuffer, // its sink blocks: it takes every buffer it is handed and gives none back
    frozenThenKilled,   // each gets its frames, is stopped while the others go on, then killed
    connectAndDie,      // killed a moment after it starts, whether it got a frame or not
};

} // namespace

// Consumers that end, die or freeze keep buffers the source handed them, some for good. Another
// consumer linked all the while must go on getting the frames: each consumer that goes or freezes
// costs the others at most the one frame before the source sees it and asks for a new pool (the
// frames while that pool is on its way depend on the machine's load). The source's own counts say
// so whatever the machine's speed. Every consumer that links gets the newest frame first.
TEST_F(PipeWireVideoSourceTest, ConsumersThatEndOrFreezeCostTheOthersAtMostAFrameEach)
{
    const struct {
        const char* name;
        Ending ending;
        int signal;
        int consumers;
        int frames;
    } rows[] = {
        {"SIGKILL", Ending::afterFrames, SIGKILL, 10, 20},
        {"SIGTERM", Ending::afterFrames, SIGTERM, 10, 20},
        {"SIGKILL one after another", Ending::afterFrames, SIGKILL, 12, 2}, // before their buffers come round
        {"killed holding every buffer", Ending::holdingEveryBuffer, SIGKILL, 3, 0},
        {"frozen, then killed", Ending::frozenThenKilled, SIGKILL, 3, 20},
        {"SIGSTOP, left frozen", Ending::afterFrames, SIGSTOP, 1, 20},
        {"connect and die", Ending::connectAndDie, SIGKILL, 60, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        [&] { // a failed row returns here, and the next row runs
            auto name = uniqueName(std::string("abrupt ") + row.name);
            auto source = makeSource(name, 320, 180);
            ASSERT_TRUE(source);
            Publisher publisher(*source, 320, 180, uniform(320, 180, 0x5a), std::chrono::microseconds(16'667));
            auto healthy = PipeWireVideoReader::open(name);
            ASSERT_TRUE(healthy);
            ASSERT_TRUE(healthy->next(10s)) << "the healthy consumer got no frame";
            // Goes on getting frames: a busy machine may slow them, but they never stop.
            auto keepsReceiving = [&](std::uint64_t frames) {
                auto from = healthy->framesReceived();
                return test::waitUntil([&] { return healthy->framesReceived() - from >= frames; }, 30s);
            };
            const auto before = source->sharing();
            int events = 0; // consumers that went or froze
            std::vector<std::unique_ptr<test::Subprocess>> frozen;
            for (int i = 0; i < row.consumers; ++i) {
                SCOPED_TRACE("consumer " + std::to_string(i));
                if (row.ending == Ending::holdingEveryBuffer) {
                    SlowPipeConsumer consumer(source->nodeName()); // its pipe is never read
                    auto renewals = source->sharing().poolRenewals;
                    ASSERT_TRUE(test::waitUntil([&] { return source->sharing().poolRenewals > renewals; }, 20s))
                        << "it never held all but one buffer";
                    ASSERT_TRUE(keepsReceiving(10)) << "while a consumer holds every buffer it was handed";
                    ::kill(consumer.pid(), row.signal);
                    ++events;
                    continue;
                }
                // Its first frame is the newest: none published before it linked, that a consumer
                // now gone left behind.
                auto newest = healthy->next(10s);
                ASSERT_TRUE(newest);
                auto consumer = gstConsumer(source->nodeName());
                auto first = nextFrameNumber(*consumer);
                ASSERT_TRUE(first) << consumer->output;
                EXPECT_GE(*first, newest->frameNumber);
                if (row.ending == Ending::connectAndDie) {
                    std::this_thread::sleep_for(200ms);
                } else {
                    ASSERT_TRUE(receives(*consumer, row.frames - 1)) << consumer->output;
                }
                if (row.ending == Ending::frozenThenKilled) {
                    ::kill(consumer->pid(), SIGSTOP);
                    ++events;
                    ASSERT_TRUE(keepsReceiving(10)) << "while a consumer is frozen";
                }
                ::kill(consumer->pid(), row.signal);
                ++events;
                if (row.signal == SIGSTOP) {
                    frozen.push_back(std::move(consumer));
                    continue;
                }
                ASSERT_TRUE(consumer->wait(10s));
            }
            EXPECT_TRUE(keepsReceiving(30)) << "after the last consumer went";
            const auto after = source->sharing();
            const auto withoutBuffer = after.withoutBuffer - before.withoutBuffer;
            const auto awaitingPool = after.awaitingPool - before.awaitingPool;
            EXPECT_LE(withoutBuffer - awaitingPool, static_cast<std::uint64_t>(events))
                << "frames no buffer was free for and no new pool was on its way for, of "
                << after.offered - before.offered << " offered (" << awaitingPool << " more awaited a new pool)";

            for (auto& consumer : frozen) {
                ::kill(consumer->pid(), SIGCONT); // so that it can be ended
            }
        }();
    }
}

// A consumer that reads slowly keeps each buffer until its frame is written out: no frame may be
// written into it meanwhile, however long the consumer takes, even when every buffer is out for long.
TEST_F(PipeWireVideoSourceTest, ASlowConsumerNeverSeesAFrameWrittenOverTheOneItReads)
{
    constexpr std::uint32_t w = 320, h = 180;
    constexpr std::size_t frameBytes = std::size_t{w} * h * 4; // larger than a pipe holds
    auto name = uniqueName("slow");
    auto source = makeSource(name, w, h);
    ASSERT_TRUE(source);
    ValuePublisher publisher(*source, w, h, 10ms, [](std::uint8_t* out, std::size_t bytes, std::uint8_t value) {
        std::memset(out, value, bytes);
    });
    SlowPipeConsumer consumer(source->nodeName());
    std::vector<std::uint8_t> frame(frameBytes);
    int torn = 0, frames = 0;
    for (; frames < 24; ++frames) {
        // Every fourth frame stops halfway for longer than any consumer that keeps up would take.
        if (!consumer.read(frame.data(), frameBytes / 2, 16384, 1ms)) {
            break;
        }
        if (frames % 4 == 3) {
            std::this_thread::sleep_for(2500ms);
        }
        if (!consumer.read(frame.data() + frameBytes / 2, frameBytes - frameBytes / 2, 16384, 1ms)) {
            break;
        }
        torn += std::count(frame.begin(), frame.end(), frame[0]) == static_cast<std::ptrdiff_t>(frameBytes) ? 0 : 1;
    }
    EXPECT_EQ(frames, 24) << "the consumer's frames stopped coming";
    EXPECT_EQ(torn, 0) << "of " << frames << " frames";
}

// A consumer that misses graph cycles (a busy machine holds its threads back) and falls behind
// still gets each frame whole, each newer than the last: it is never handed a buffer that is
// being written, nor an older frame left behind. The frames are written slowly, so that a buffer
// handed over while it is written would show.
TEST_F(PipeWireVideoSourceTest, AConsumerThatMissesCyclesGetsEveryFrameWholeAndInOrder)
{
    constexpr std::uint32_t w = 320, h = 180;
    constexpr std::size_t frameBytes = std::size_t{w} * h * 4;
    auto name = uniqueName("held back");
    auto source = makeSource(name, w, h);
    ASSERT_TRUE(source);
    ValuePublisher publisher(*source, w, h, 5ms, [](std::uint8_t* out, std::size_t bytes, std::uint8_t value) {
        std::memset(out, value, bytes / 2);
        std::this_thread::sleep_for(10ms);
        std::memset(out + bytes / 2, value, bytes - bytes / 2);
    });
    SlowPipeConsumer consumer(source->nodeName());
    std::atomic<bool> done{false};
    std::thread holdBack([&] { // stops the consumer now and then, as a busy machine would
        auto deadline = std::chrono::steady_clock::now() + 120s;
        while (!done && std::chrono::steady_clock::now() < deadline) {
            ::kill(consumer.pid(), SIGSTOP);
            std::this_thread::sleep_for(30ms);
            ::kill(consumer.pid(), SIGCONT);
            std::this_thread::sleep_for(20ms);
        }
    });
    std::vector<std::uint8_t> frame(frameBytes);
    int torn = 0, older = 0, frames = 0;
    std::uint8_t last = 0;
    for (; frames < 120; ++frames) {
        // Every tenth frame is read slowly: the consumer then holds every buffer it is handed.
        auto pause = frames % 10 == 9 ? 20ms : 0ms;
        if (!consumer.read(frame.data(), frameBytes, 16384, pause)) {
            break;
        }
        torn += std::count(frame.begin(), frame.end(), frame[0]) == static_cast<std::ptrdiff_t>(frameBytes) ? 0 : 1;
        auto step = (frame[0] + 250 - last) % 250; // values run 1…250 and round again
        older += last != 0 && (step == 0 || step > 125) ? 1 : 0;
        last = frame[0];
    }
    done = true;
    holdBack.join();
    ::kill(consumer.pid(), SIGCONT);
    EXPECT_EQ(frames, 120) << "the consumer's frames stopped coming";
    EXPECT_EQ(torn, 0) << "of " << frames << " frames";
    EXPECT_EQ(older, 0) << "frames no newer than the one before, of " << frames;
}

// A reader follows the source it named: when that source ends, the reader ends too instead of being
// moved to another source that is still there.
TEST_F(PipeWireVideoSourceTest, AReaderWhoseSourceEndsIsNotMovedToAnother)
{
    auto name = uniqueName("named"), otherName = uniqueName("remaining");
    auto named = makeSource(name, 64, 64);
    auto remaining = makeSource(otherName, 64, 64);
    ASSERT_TRUE(named && remaining);
    auto publisher = std::make_unique<Publisher>(*named, 64, 64, uniform(64, 64, 0x11));
    Publisher otherPublisher(*remaining, 64, 64, uniform(64, 64, 0x22));
    auto reader = PipeWireVideoReader::open(name);
    ASSERT_TRUE(reader);
    auto first = reader->next(10s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->bgra, uniform(64, 64, 0x11));

    publisher.reset();
    named.reset();
    EXPECT_TRUE(test::waitUntil([&] { return !reader->streaming(); }, 10s));
    for (int i = 0; i < 100; ++i) { // what was still on its way, and nothing after
        auto frame = reader->next(1s);
        if (!frame) {
            break;
        }
        ASSERT_EQ(frame->bgra, uniform(64, 64, 0x11)) << "a frame of another source";
    }
}
