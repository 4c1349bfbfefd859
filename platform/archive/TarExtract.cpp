#include "platform/archive/TarExtract.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tazu::TarExtract {
namespace {

constexpr const char* tool = "/usr/bin/tar";

// A pipe whose read end stays here; both ends close-on-exec (the child gets a dup of the write end).
struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    void closeRead()
    {
        if (read >= 0) {
            ::close(read);
            read = -1;
        }
    }
    void closeWrite()
    {
        if (write >= 0) {
            ::close(write);
            write = -1;
        }
    }
};

void drain(int fd, std::string& into, bool& open)
{
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n == 0) {
            open = false;
        }
        return; // EAGAIN: nothing more for now
    }
}

} // namespace

std::vector<std::string> arguments(const std::filesystem::path& archive, const std::filesystem::path& into)
{
    return {"-xzf", archive.string(), "-C", into.string(), "--no-same-owner", "--no-same-permissions"};
}

Result extract(const std::filesystem::path& archive, const std::filesystem::path& into,
               const std::function<bool()>& keepGoing)
{
    Result result;
    Pipe errors;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        result.startError = std::strerror(errno);
        return result;
    }
    errors.read = fds[0];
    errors.write = fds[1];

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errors.write, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> args = arguments(archive, into);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(tool));
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // A fixed environment: messages in one language, gzip found in the system folders only.
    std::string path = "PATH=/usr/bin:/bin";
    std::string locale = "LC_ALL=C";
    char* envp[] = {path.data(), locale.data(), nullptr};

    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, tool, &actions, &attributes, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    errors.closeWrite();
    if (spawned != 0) {
        result.startError = std::strerror(spawned);
        return result;
    }
    result.started = true;

    bool open = true;
    while (open) {
        pollfd waiting{errors.read, POLLIN, 0};
        int ready = ::poll(&waiting, 1, 100);
        if (ready > 0) {
            drain(errors.read, result.errorText, open);
        }
        if (open && keepGoing && !keepGoing()) {
            ::kill(-pid, SIGKILL);
            result.stopped = true;
            break;
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!result.stopped && WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    }
    if (!result.stopped && WIFSIGNALED(status)) {
        result.exitStatus = 128 + WTERMSIG(status);
    }
    return result;
}

} // namespace tazu::TarExtract
