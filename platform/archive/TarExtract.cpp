#include "platform/archive/TarExtract.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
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

// Hands errno to the parent through the report pipe and ends the child.
[[noreturn]] void reportAndExit(int reportWrite)
{
    const int error = errno;
    [[maybe_unused]] const ssize_t ignored = ::write(reportWrite, &error, sizeof error);
    ::_exit(127);
}

// The child's side, between fork and exec: only async-signal-safe calls. The tool is killed when
// the thread that started it ends (that thread waits for it), so a killed TAZU leaves no tar
// writing on into a staging folder; a parent that died before the request was made shows in
// getppid().
[[noreturn]] void becomeTool(pid_t parent, const sigset_t& mask, int errorsWrite, int reportWrite, char* const argv[],
                             char* const envp[])
{
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        reportAndExit(reportWrite);
    }
    if (::getppid() != parent) {
        ::_exit(127);
    }
    ::setpgid(0, 0);
    // The parent's handlers are not the tool's; SIGPIPE is its default even where ours ignores it.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int number = 1; number < NSIG; ++number) {
        struct sigaction current {};
        if (::sigaction(number, nullptr, &current) == 0 && current.sa_handler != SIG_DFL &&
            (current.sa_handler != SIG_IGN || number == SIGPIPE)) {
            ::sigaction(number, &standard, nullptr);
        }
    }
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (input < 0 || ::dup2(input, 0) < 0 || ::dup2(errorsWrite, 2) < 0) {
        reportAndExit(reportWrite);
    }
    // Nothing else of ours reaches the tool; the report pipe closes at exec and so says "started".
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < 1024; ++fd) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    ::execve(tool, argv, envp);
    reportAndExit(reportWrite);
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
    Pipe report; // the child's errno when it could not become the tool; closed unread when it did
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        result.startError = std::strerror(errno);
        return result;
    }
    errors.read = fds[0];
    errors.write = fds[1];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        result.startError = std::strerror(errno);
        return result;
    }
    report.read = fds[0];
    report.write = fds[1];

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

    // No handler of ours may run in the child before exec: signals wait until it has reset them.
    sigset_t all;
    sigset_t mask;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &mask);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        becomeTool(parent, mask, errors.write, report.write, argv.data(), envp);
    }
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    errors.closeWrite();
    report.closeWrite();
    if (pid < 0) {
        result.startError = std::strerror(forkError);
        return result;
    }
    int childError = 0;
    ssize_t got = 0;
    while ((got = ::read(report.read, &childError, sizeof childError)) < 0 && errno == EINTR) {
    }
    if (got > 0) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        result.startError = std::strerror(childError);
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
