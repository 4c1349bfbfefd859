#include "platform/process/Spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tazu::Spawn {
namespace {

// A pipe's two ends, both close-on-exec (the child gets a dup where it needs one).
struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    bool open(int flags)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | flags) != 0) {
            return false;
        }
        read = fds[0];
        write = fds[1];
        return true;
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

// The argument and environment vectors, built before the fork (the child may not allocate).
struct Vectors {
    std::vector<std::string> strings;
    std::vector<char*> argv;
    std::vector<char*> envp;

    explicit Vectors(const Request& request)
    {
        strings.push_back(request.program.string());
        strings.insert(strings.end(), request.arguments.begin(), request.arguments.end());
        const std::size_t arguments = strings.size();
        strings.insert(strings.end(), request.environment.begin(), request.environment.end());
        for (std::size_t i = 0; i < strings.size(); ++i) {
            (i < arguments ? argv : envp).push_back(strings[i].data());
        }
        argv.push_back(nullptr);
        envp.push_back(nullptr);
    }
};

// What the child side tells the parent through the report pipe before exec closes it. One record
// per write, small enough for the pipe to deliver whole.
struct Report {
    pid_t program = 0; // the process that runs the program, when it is not the forked child itself
    int error = 0;     // errno when the child could not become the program
};

void sendReport(int reportWrite, const Report& report)
{
    [[maybe_unused]] const ssize_t ignored = ::write(reportWrite, &report, sizeof report);
}

// Hands errno to the parent through the report pipe and ends the child.
[[noreturn]] void reportAndExit(int reportWrite)
{
    sendReport(reportWrite, Report{0, errno});
    ::_exit(127);
}

// The child's side, between fork and exec: only async-signal-safe calls. A child that is waited for
// (it has an errors pipe) ends with the thread that started it, and a parent that died before that
// was asked for shows in getppid(). One that is not waited for forks once more and ends, so the
// program runs in a grandchild that init adopts and reaps: nothing of it is left for us to reap.
[[noreturn]] void becomeProgram(const Request& request, const Vectors& vectors, pid_t parent, const sigset_t& mask,
                                int errorsWrite, int reportWrite)
{
    const bool waited = errorsWrite >= 0;
    if (waited) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
            reportAndExit(reportWrite);
        }
        if (::getppid() != parent) {
            ::_exit(127);
        }
        ::setpgid(0, 0);
    } else {
        const pid_t program = ::_Fork();
        if (program < 0) {
            reportAndExit(reportWrite);
        }
        if (program > 0) {
            sendReport(reportWrite, Report{program, 0});
            ::_exit(0);
        }
        ::setsid();
    }
    // The parent's handlers are not the program's; SIGPIPE is its default even where ours ignores it.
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
    if (request.input == Input::null) {
        const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (input < 0 || ::dup2(input, 0) < 0) {
            reportAndExit(reportWrite);
        }
    }
    if (errorsWrite >= 0 && ::dup2(errorsWrite, 2) < 0) {
        reportAndExit(reportWrite);
    }
    // Nothing else of ours reaches the program; the report pipe closes at exec and so says "started".
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < 1024; ++fd) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    ::execve(vectors.argv[0], vectors.argv.data(), vectors.envp.data());
    reportAndExit(reportWrite);
}

struct Launch {
    pid_t pid = -1;
    std::string startError;
};

// The reports until the pipe closes: the program runs (exec closed the last write end) or has failed.
Report readReports(int reportRead)
{
    Report outcome;
    Report each;
    for (;;) {
        const ssize_t got = ::read(reportRead, &each, sizeof each);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got != static_cast<ssize_t>(sizeof each)) {
            return outcome;
        }
        outcome.program = each.program > 0 ? each.program : outcome.program;
        outcome.error = each.error != 0 ? each.error : outcome.error;
    }
}

void reap(pid_t pid)
{
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Forks and execs; returns once the program runs or could not be started (reaped in that case). A
// program that is not waited for runs in a grandchild; the child between is reaped here.
Launch launch(const Request& request, int errorsWrite)
{
    if (!request.program.is_absolute()) {
        return {-1, "Not an absolute path: " + request.program.string()};
    }
    Pipe report; // the child's errno when it could not become the program; closed unread when it did
    if (!report.open(0)) {
        return {-1, std::strerror(errno)};
    }
    const Vectors vectors(request);
    // No handler of ours may run in the child before exec: signals wait until it has reset them.
    sigset_t all;
    sigset_t mask;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &mask);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        becomeProgram(request, vectors, parent, mask, errorsWrite, report.write);
    }
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    report.closeWrite();
    if (pid < 0) {
        return {-1, std::strerror(forkError)};
    }
    const Report reported = readReports(report.read);
    const bool waited = errorsWrite >= 0;
    if (!waited || reported.error != 0) {
        reap(pid);
    }
    if (reported.error != 0) {
        return {-1, std::strerror(reported.error)};
    }
    if (!waited) {
        return {reported.program > 0 ? reported.program : -1, reported.program > 0 ? "" : "No program started"};
    }
    return {pid, {}};
}

void drain(int fd, std::string& into, bool& open)
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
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

// Until the child closes the pipe (it ends) or keepGoing says no: true when it was stopped.
bool watch(pid_t pid, int errorsRead, std::string& errorText, const std::function<bool()>& keepGoing)
{
    bool open = true;
    while (open) {
        pollfd waiting{errorsRead, POLLIN, 0};
        if (::poll(&waiting, 1, 100) > 0) {
            drain(errorsRead, errorText, open);
        }
        if (open && keepGoing && !keepGoing()) {
            ::kill(-pid, SIGKILL);
            return true;
        }
    }
    return false;
}

} // namespace

Outcome run(const Request& request, const std::function<bool()>& keepGoing)
{
    Outcome outcome;
    Pipe errors;
    if (!errors.open(O_NONBLOCK)) {
        outcome.startError = std::strerror(errno);
        return outcome;
    }
    const Launch launched = launch(request, errors.write);
    errors.closeWrite();
    if (launched.pid < 0) {
        outcome.startError = launched.startError;
        return outcome;
    }
    const bool stopped = watch(launched.pid, errors.read, outcome.errorText, keepGoing);
    int status = 0;
    pid_t waited = -1;
    while ((waited = ::waitpid(launched.pid, &status, 0)) < 0 && errno == EINTR) {
    }
    const int waitErrno = errno;
    if (stopped) {
        outcome.ending = Outcome::Ending::stopped;
    } else if (waited < 0) {
        outcome.ending = Outcome::Ending::waitFailed;
        outcome.waitError = std::strerror(waitErrno);
    } else if (WIFEXITED(status)) {
        outcome.ending = Outcome::Ending::exited;
        outcome.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.ending = Outcome::Ending::signalled;
        outcome.signal = WTERMSIG(status);
    }
    return outcome;
}

Started start(const Request& request)
{
    const Launch launched = launch(request, -1);
    return Started{launched.pid, launched.startError};
}

} // namespace tazu::Spawn
