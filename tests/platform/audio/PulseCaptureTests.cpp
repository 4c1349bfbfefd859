// The libpulse capture against a private PulseAudio daemon with a null sink and two tones.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/AudioInputDevices.hpp"
#include "platform/audio/PulseCapture.hpp"
#include "support/PulseDaemon.hpp"
#include "support/ToneMeter.hpp"

using namespace tazu;
using namespace tazu::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Each test gets its own scratch folder. The daemon starts only in the tests that ask for one,
// because the failure tests need PULSE_SERVER to lead to a dead or silent socket instead.
class PulseCaptureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes that run at the same time apart. A folder left by an
        // earlier process with the same id is cleared first.
        folder = fs::temp_directory_path() / ("tazu-pulse-" + std::to_string(::getpid()));
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    void TearDown() override
    {
        // The players are clients of the daemon and read their files from the folder, so they go
        // first, then the daemon, then the folder.
        players.clear();
        daemon.reset();
        fs::remove_all(folder);
    }

    // Tests rely on the order of the players: players[0] plays 440 Hz and players[1] plays 1500
    // Hz.
    void startDaemonWithTones()
    {
        daemon = std::make_unique<PulseDaemon>(folder);
        ASSERT_TRUE(daemon->ready());
        writeTone(folder / "low.wav", 440, 30);
        writeTone(folder / "high.wav", 1500, 30);
        players.push_back(daemon->play(folder / "low.wav"));
        players.push_back(daemon->play(folder / "high.wav"));
        // Both players have a stream on the server before any capture starts.
        for (int i = 0; i < 250 && count(daemon->pactl("list short sink-inputs"), '\n') < 2; ++i) {
            // The wait is bounded at 250 rounds of 20 ms, about 5 s, and then the test goes on
            // with whatever streams there are.
            std::this_thread::sleep_for(20ms);
        }
    }

    // The short pactl listing prints one row per stream, so the number of newlines is the number
    // of streams.
    static long count(const std::string& text, char c) { return std::count(text.begin(), text.end(), c); }

    // Captures about a second of left-channel samples (bounded in time).
    std::vector<float> listen(std::optional<std::int32_t> pid)
    {
        // Guards left, which the capture's callback fills while this thread polls its size.
        std::mutex lock;
        std::vector<float> left;
        // Without a pid the capture covers the whole system; with one it covers that program only.
        // The duration is the limit for starting.
        auto started = PulseCapture::start({pid, 5000ms}, [&](const float* s, std::int64_t frames, std::int64_t ch) {
            std::lock_guard guard(lock);
            for (std::int64_t i = 0; i < frames; ++i) {
                // Samples are interleaved, so with two channels the left sample of frame 3 is
                // s[6].
                left.push_back(s[i * ch]);
            }
        });
        // The checks here are EXPECT, since gtest's ASSERT macros need a function that returns
        // void.
        EXPECT_EQ(started.outcome, PulseCapture::Outcome::started);
        EXPECT_EQ(started.sampleRate, 48000u);
        EXPECT_EQ(started.channels, 2u);
        for (int i = 0; i < 500; ++i) {
            {
                // The inner scope releases the lock before the sleep, so the callback can append
                // in the meantime.
                std::lock_guard guard(lock);
                // 72000 frames are 1.5 s at 48000 Hz. Dropping the first 24000 below leaves at
                // least one second to measure.
                if (left.size() >= 48000 + 24000) {
                    break;
                }
            }
            std::this_thread::sleep_for(10ms);
        }
        // The callback refers to lock and left, so the capture must end while both still exist.
        started.capture.reset();
        std::lock_guard guard(lock);
        // The first half second may hold the stream's start; the rest is steady.
        return left.size() > 24000 ? std::vector<float>(left.begin() + 24000, left.end()) : std::vector<float>{};
    }

    fs::path folder;
    std::unique_ptr<PulseDaemon> daemon;
    // Declared after daemon, so the players are also destroyed before it if they are still there.
    std::vector<std::unique_ptr<Program>> players;
};

// In the mix the two tones divide the signal, so each needs a share of only 0.2. A capture of one
// program must be nearly pure: above 0.8 for its own tone and below 0.05 for the other.
TEST_F(PulseCaptureTest, SystemModeHearsBothTonesAppModeOnlyItsPid)
{
    startDaemonWithTones();
    auto both = listen(std::nullopt);
    // listen() returns an empty vector when too little arrived; stopping here keeps the tone
    // checks from judging too few samples.
    ASSERT_GT(both.size(), 24000u);
    EXPECT_GT(toneShare(both, 440, 48000), 0.2);
    EXPECT_GT(toneShare(both, 1500, 48000), 0.2);

    auto low = listen(players[0]->pid());
    ASSERT_GT(low.size(), 24000u);
    EXPECT_GT(toneShare(low, 440, 48000), 0.8);
    EXPECT_LT(toneShare(low, 1500, 48000), 0.05);

    // The mirrored case rules out a capture that takes the first stream whatever pid it was given.
    auto high = listen(players[1]->pid());
    ASSERT_GT(high.size(), 24000u);
    EXPECT_GT(toneShare(high, 1500, 48000), 0.8);
    EXPECT_LT(toneShare(high, 440, 48000), 0.05);
}

TEST_F(PulseCaptureTest, ACapturedProgramThatExitsJustEndsTheStream)
{
    startDaemonWithTones();
    // Atomic because the callback adds to it while this thread polls it.
    std::atomic<std::int64_t> frames{0};
    auto started = PulseCapture::start({players[0]->pid(), 5000ms},
                                       [&](const float*, std::int64_t n, std::int64_t) { frames += n; });
    ASSERT_EQ(started.outcome, PulseCapture::Outcome::started);
    for (int i = 0; i < 300 && frames == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    // Stopped only after the wait for first frames, so that the end of a running stream is tested
    // and not a failed start.
    players[0]->stop();
    for (int i = 0; i < 500 && !started.capture->ended(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(started.capture->ended());
    started.capture.reset(); // no crash, no hang
}

// Moving a program's stream to another output kills the monitor stream; the capture makes a new one.
TEST_F(PulseCaptureTest, AProgramStreamMovedToAnotherOutputStaysCaptured)
{
    startDaemonWithTones();
    // A second null sink gives the stream somewhere to move to.
    daemon->pactl("load-module module-null-sink sink_name=tazu_other rate=48000 channels=2");
    std::mutex lock;
    std::vector<float> left;
    auto started =
        PulseCapture::start({players[0]->pid(), 5000ms}, [&](const float* s, std::int64_t n, std::int64_t ch) {
            std::lock_guard guard(lock);
            for (std::int64_t i = 0; i < n; ++i) {
                left.push_back(s[i * ch]);
            }
        });
    ASSERT_EQ(started.outcome, PulseCapture::Outcome::started);

    // The player's sink input: the first column of its row.
    std::string input;
    // The long listing prints a "Sink Input #" heading per stream with its properties below. The
    // pid property is found first, then the nearest heading before it.
    for (int i = 0; i < 100 && input.empty(); ++i) {
        auto info = daemon->pactl("list sink-inputs");
        auto at = info.find("application.process.id = \"" + std::to_string(players[0]->pid()) + "\"");
        auto head = info.rfind("Sink Input #", at);
        // Both positions matter: when the pid is absent, rfind searches from the end of the text
        // and would return the heading of some other stream.
        if (at != std::string::npos && head != std::string::npos) {
            // The heading text is 12 characters long. For "Sink Input #7" at position 0 the
            // newline is at 13, so the length is 13 - 0 - 12 = 1 and the result is "7".
            input = info.substr(head + 12, info.find('\n', head) - head - 12);
        }
    }
    ASSERT_FALSE(input.empty());
    daemon->pactl("move-sink-input " + input + " tazu_other");
    {
        std::lock_guard guard(lock);
        // Samples from before the move must not count towards the 72000 awaited below.
        left.clear();
    }
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard guard(lock);
            if (left.size() >= 72000) {
                break;
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    // A move must not be taken for the program's exit, which does end the capture in the test
    // above.
    EXPECT_FALSE(started.capture->ended());
    started.capture.reset();
    std::lock_guard guard(lock);
    ASSERT_GE(left.size(), 72000u);
    // Only the last second is judged; the 24000 or more samples before it may hold the switch
    // between streams.
    std::vector<float> steady(left.end() - 48000, left.end());
    EXPECT_GT(toneShare(steady, 440, 48000), 0.8);
}

TEST_F(PulseCaptureTest, FailuresByWhatTheServerDoes)
{
    auto sink = [](const float*, std::int64_t, std::int64_t) {};

    // No socket at all.
    ::setenv("PULSE_SERVER", ("unix:" + (folder / "absent").string()).c_str(), 1);
    auto none = PulseCapture::start({std::nullopt, 1000ms}, sink);
    EXPECT_EQ(none.outcome, PulseCapture::Outcome::noServer);
    // The outcome alone is not enough: the libpulse error code must come along with it.
    EXPECT_NE(none.pulseError, 0);

    // A socket that accepts and never answers.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    auto path = (folder / "silent").string();
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The kernel completes connections to a listening Unix socket without an accept call, so the
    // client connects and then waits for a reply that never comes.
    ASSERT_EQ(::listen(fd, 4), 0);
    ::setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);
    auto began = std::chrono::steady_clock::now();
    auto silent = PulseCapture::start({std::nullopt, 1000ms}, sink);
    EXPECT_EQ(silent.outcome, PulseCapture::Outcome::timedOut);
    // The lower bound shows that the start used its whole limit and did not fail early for another
    // reason.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 1000ms);
    ::close(fd);

    // A server that plays nothing for the pid, and one without any sink.
    daemon = std::make_unique<PulseDaemon>(folder / "empty", false);
    ASSERT_TRUE(daemon->ready());
    // The test process itself plays nothing, so its own pid is a valid one without a stream.
    EXPECT_EQ(PulseCapture::start({::getpid(), 2000ms}, sink).outcome, PulseCapture::Outcome::noSinkInput);
    EXPECT_EQ(PulseCapture::start({std::nullopt, 2000ms}, sink).outcome, PulseCapture::Outcome::streamFailed);
}

TEST_F(PulseCaptureTest, ProgramsListShowsThePlayers)
{
    startDaemonWithTones();
    auto programs = PulsePrograms::list(2000ms);
    for (const auto& player : players) {
        // Looked up by pid, so the order of the list does not matter.
        auto it = std::find_if(programs.begin(), programs.end(),
                               [&](const PulseProgram& p) { return p.pid == player->pid(); });
        ASSERT_NE(it, programs.end());
        EXPECT_EQ(it->name, "paplay");
        EXPECT_TRUE(it->playing);
        EXPECT_NE(it->sinkInputId, 0u);
    }
    ::setenv("PULSE_SERVER", ("unix:" + (folder / "absent").string()).c_str(), 1);
    EXPECT_TRUE(PulsePrograms::list(500ms).empty());
}

TEST_F(PulseCaptureTest, InputDevicesAreTheSourcesButNotMonitorsOfOutputs)
{
    daemon = std::make_unique<PulseDaemon>(folder);
    ASSERT_TRUE(daemon->ready());
    // PulseAudio gives each sink a monitor source that appears among the sources too, so this null
    // source is the one entry that should remain.
    daemon->pactl("load-module module-null-source source_name=tazu_mic description=Mic");
    auto devices = AudioInputDevices::list(2000ms);
    ASSERT_EQ(devices.size(), 1u); // the null sink's monitor is left out
    EXPECT_EQ(devices[0].id, "tazu_mic");
    EXPECT_EQ(devices[0].label, "Mic");
}

TEST_F(PulseCaptureTest, ListsAreEmptyWithoutAnAnsweringServer)
{
    ::setenv("PULSE_SERVER", ("unix:" + (folder / "absent").string()).c_str(), 1);
    EXPECT_TRUE(AudioInputDevices::list(500ms).empty());

    // A server that never answers: both lists give up at their limit.
    SilentPulseServer silent(folder / "silent");
    // Checked first, so that the empty lists below come from the server's silence and not from a
    // missing socket.
    ASSERT_TRUE(silent.listening());
    EXPECT_TRUE(AudioInputDevices::list(300ms).empty());
    EXPECT_TRUE(PulsePrograms::list(300ms).empty());
}

} // namespace
