// The unpacker against a real tar: it does not outlive the process that started it. The archive is a
// FIFO that this test feeds, so the unpacking is as slow as the test wants.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/archive/TarExtract.hpp"
#include "support/Files.hpp"
#include "support/TarArchives.hpp"

namespace tazu {
namespace {

using namespace std::chrono_literals;

// The process's parent and state letter from /proc/<pid>/stat; nothing once it is gone.
struct ProcessFacts {
    pid_t parent = 0;
    char state = '?';
    std::string name;
};

std::optional<ProcessFacts> factsOf(pid_t pid)
{
    const std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) {
        return std::nullopt;
    }
    ProcessFacts facts;
    facts.name = stat.substr(open + 1, close - open - 1);
    facts.state = stat[close + 2];
    facts.parent = static_cast<pid_t>(std::stol(stat.substr(close + 4)));
    return facts;
}

std::optional<pid_t> childNamed(pid_t parent, const std::string& name)
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string text = entry.path().filename().string();
        if (text.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const auto pid = static_cast<pid_t>(std::stol(text));
        const auto facts = factsOf(pid);
        if (facts && facts->parent == parent && facts->name == name) {
            return pid;
        }
    }
    return std::nullopt;
}

bool gone(pid_t pid)
{
    const auto facts = factsOf(pid);
    return !facts || facts->state == 'Z' || facts->state == 'X';
}

template <typename Test> bool waitUntil(Test test, std::chrono::milliseconds limit = 10s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!test()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string noise(std::size_t size)
{
    std::string bytes(size, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return bytes;
}

TEST(TarExtract, TheToolEndsWhenItsStarterIsKilled)
{
    test::TempDir dir("tar-orphan");
    const auto savedPipe = ::signal(SIGPIPE, SIG_IGN); // a reader that goes must not end the test
    const auto archive = dir.path() / "slow.tar.gz";
    const auto staging = dir.path() / "staging";
    std::filesystem::create_directories(staging);
    ASSERT_EQ(::mkfifo(archive.c_str(), 0600), 0);
    const std::string bytes =
        test::tarGz({test::fileEntry("first.txt", "first"), test::fileEntry("big.bin", noise(4 << 20))});

    // The starter: a process of its own that unpacks and is then killed with SIGKILL.
    const pid_t starter = ::fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        TarExtract::extract(archive, staging, nullptr);
        ::_exit(0);
    }
    int feed = -1;
    ASSERT_TRUE(waitUntil([&] {
        feed = ::open(archive.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return feed >= 0;
    })) << "tar never opened the archive";
    // Half of the archive: the first file is unpacked, the second is being written when the starter dies.
    std::size_t fed = 0;
    EXPECT_TRUE(waitUntil([&] {
        const ssize_t n = ::write(feed, bytes.data() + fed, bytes.size() / 2 - fed);
        fed += n > 0 ? static_cast<std::size_t>(n) : 0;
        return fed == bytes.size() / 2 || (n < 0 && errno != EAGAIN);
    }));
    EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(staging / "first.txt"); }));
    const auto tar = childNamed(starter, "tar");
    ASSERT_TRUE(tar) << "no tar below the starter";

    ::kill(starter, SIGKILL);
    ::waitpid(starter, nullptr, 0);
    const bool ended = waitUntil([&] { return gone(*tar); });
    EXPECT_TRUE(ended) << "tar " << *tar << " lives on without its starter";
    if (!ended) {
        ::kill(*tar, SIGKILL);
    }
    ::close(feed); // the end of the archive lets the tool's own helpers go too
    ::signal(SIGPIPE, savedPipe);
}

} // namespace
} // namespace tazu
