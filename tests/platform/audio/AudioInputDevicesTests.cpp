// The capture device list against a private PulseAudio daemon.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "platform/audio/AudioInputDevices.hpp"
#include "support/PulseDaemon.hpp"

using namespace tazu;
using namespace tazu::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class AudioInputDevicesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes running at the same time out of each other's
        // folders. An earlier process may have had the same id, so whatever it left is removed
        // first.
        folder = fs::temp_directory_path() / ("tazu-inputs-" + std::to_string(::getpid()));
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    void TearDown() override
    {
        // The daemon goes before the folder it was given, so it is not left working in a deleted
        // directory.
        daemon.reset();
        fs::remove_all(folder);
    }

    fs::path folder;
    std::unique_ptr<PulseDaemon> daemon;
};

TEST_F(AudioInputDevicesTest, ListsSourcesButNotMonitorsOfOutputs)
{
    daemon = std::make_unique<PulseDaemon>(folder);
    ASSERT_TRUE(daemon->ready());
    daemon->pactl("load-module module-null-source source_name=tazu_mic description=Mic");
    auto devices = AudioInputDevices::list(2000ms);
    ASSERT_EQ(devices.size(), 1u); // the null sink's monitor is left out
    EXPECT_EQ(devices[0].id, "tazu_mic");
    EXPECT_EQ(devices[0].label, "Mic");
}

TEST_F(AudioInputDevicesTest, NothingWithoutAnAnsweringServer)
{
    ::setenv("PULSE_SERVER", ("unix:" + (folder / "absent").string()).c_str(), 1);
    EXPECT_TRUE(AudioInputDevices::list(500ms).empty());

    // A socket that accepts and never answers: the list gives up at its limit.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    auto path = (folder / "silent").string();
    // sun_path is a small fixed array; snprintf never writes past it and always ends the string
    // with a null.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Nothing ever calls accept(): the kernel completes connections into the backlog by itself, so
    // a client gets connected and then waits for a reply that never comes. Only the 300 ms limit
    // passed to list() ends that wait.
    ASSERT_EQ(::listen(fd, 4), 0);
    ::setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);
    EXPECT_TRUE(AudioInputDevices::list(300ms).empty());
    ::close(fd);
}

} // namespace
