/*
 * Keeps a small marker file through which one run tells the next how it ended. install() reads
 * what the previous run left, then truncates the file, writes "running" and keeps the descriptor
 * open in markerFd, so the signal and terminate handlers need only async-signal-safe calls to
 * overwrite it. read() turns the text back into a PreviousRun. installMutex orders install() and
 * uninstall(); the handlers take no lock and rely on the two sig_atomic_t values.
 */
#include "platform/reporting/CrashMarker.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

namespace tazu::CrashMarker {
namespace {

constexpr std::array fatalSignals{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Touched by the handlers: set before they are installed, never freed while they may run.
volatile sig_atomic_t markerFd = -1;
// Set by onTerminate before it aborts, so that the SIGABRT handler which then runs does not
// replace the "uncaught" record with a plain one.
volatile sig_atomic_t terminating = 0;

std::mutex installMutex;
bool installed = false;
// The previous run as this process first found it in the marker file of that path: the marker
// says "running" once this run has started.
std::optional<std::pair<std::filesystem::path, PreviousRun>> firstReading;
std::array<struct sigaction, fatalSignals.size()> previousActions{};
std::terminate_handler previousTerminate = nullptr;
std::vector<char> alternateStack;

// "crashed <signal>[ uncaught]" written over the marker from inside a handler.
void writeMarker(int signal, bool uncaught)
{
    int fd = markerFd;
    if (fd < 0) {
        return;
    }
    char text[40] = "crashed ";
    int length = 8;
    char digits[12];
    int count = 0;
    unsigned value = signal > 0 ? static_cast<unsigned>(signal) : 0;
    // The digits come out lowest first and are copied back in reverse: signal 11 gives "crashed
    // 11" and a newline, 11 bytes. They are made by hand because snprintf is not
    // async-signal-safe.
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && count < 11);
    while (count > 0) {
        text[length++] = digits[--count];
    }
    if (uncaught) {
        const char suffix[] = " uncaught";
        for (char c : suffix) {
            if (c != '\0') {
                text[length++] = c;
            }
        }
    }
    text[length++] = '\n';
    if (::pwrite(fd, text, static_cast<size_t>(length), 0) == length) {
        (void)::ftruncate(fd, length);
        (void)::fsync(fd);
    }
}

void onFatalSignal(int signal, siginfo_t*, void*)
{
    if (!terminating) {
        writeMarker(signal, false);
    }
    // The handler was installed with SA_RESETHAND: the default action ends the process.
    ::raise(signal);
}

[[noreturn]] void onTerminate()
{
    terminating = 1;
    writeMarker(SIGABRT, true);
    std::abort();
}

void installHandlers()
{
    // A stack overflow leaves no room for a handler's frame, hence a separate stack. Installing
    // again asks for the same size, so the registered buffer does not move.
    alternateStack.resize(std::max<std::size_t>(SIGSTKSZ, 64 * 1024));
    stack_t stack{};
    stack.ss_sp = alternateStack.data();
    stack.ss_size = alternateStack.size();
    ::sigaltstack(&stack, nullptr);

    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < fatalSignals.size(); ++i) {
        ::sigaction(fatalSignals[i], &action, &previousActions[i]);
    }
    previousTerminate = std::set_terminate(onTerminate);
}

} // namespace

PreviousRun read(const std::string& text)
{
    std::istringstream words(text);
    std::string first;
    if (!(words >> first)) {
        return {.status = LastRun::clean};
    }
    if (first != "crashed") {
        return {.status = LastRun::clean};
    }
    PreviousRun previous{.status = LastRun::crashed};
    int signal = 0;
    // "crashed 6 uncaught" gives signal 6 and uncaughtException true. Without a readable number
    // the stream has failed, so the next extraction fails too and the flag stays false.
    if (words >> signal) {
        previous.signal = signal;
    }
    std::string rest;
    previous.uncaughtException = (words >> rest) && rest == "uncaught";
    return previous;
}

PreviousRun install(const std::filesystem::path& file)
{
    std::lock_guard lock(installMutex);
    if (!firstReading || firstReading->first != file) {
        std::ifstream in(file, std::ios::binary);
        PreviousRun previous;
        if (in) {
            std::ostringstream text;
            text << in.rdbuf();
            previous = read(text.str());
        }
        firstReading.emplace(file, previous);
    }
    // While installed, a call with another path only reads that file; the marker being written
    // stays the first one.
    if (installed) {
        return firstReading->second;
    }
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    // When the file cannot be opened the handlers are installed all the same; with markerFd still
    // -1, writeMarker returns at once.
    if (fd >= 0) {
        constexpr char running[] = "running\n";
        (void)::pwrite(fd, running, sizeof running - 1, 0);
        if (markerFd >= 0) {
            ::close(markerFd);
        }
        markerFd = fd;
    }
    installHandlers();
    installed = true;
    return firstReading->second;
}

void uninstall()
{
    std::lock_guard lock(installMutex);
    if (!installed) {
        return;
    }
    for (std::size_t i = 0; i < fatalSignals.size(); ++i) {
        ::sigaction(fatalSignals[i], &previousActions[i], nullptr);
    }
    std::set_terminate(previousTerminate);
    installed = false;
    // The marker stays open: closing it here could race a handler of another thread.
}

} // namespace tazu::CrashMarker
