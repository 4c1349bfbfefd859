// The one way TAZU starts other programs, against real programs: what they end with, what reaches
// them, and what does not.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/Spawn.hpp"
#include "support/Files.hpp"

namespace tazu {
namespace {

using Ending = Spawn::Outcome::Ending;

// The script travels as one argument after -c, so callers need no extra quoting around it. With
// the default empty environment the child gets none of the test's own variables, so scripts must
// not rely on them.
Spawn::Request shell(const std::string& script, std::vector<std::string> environment = {})
{
    Spawn::Request request;
    request.program = "/bin/sh";
    request.arguments = {"-c", script};
    request.environment = std::move(environment);
    return request;
}

TEST(Spawn, OutcomesOfRealPrograms)
{
    // A descriptor of ours without close-on-exec: it must not reach the child all the same.
    const int inherited = ::open("/dev/null", O_RDONLY);
    // Descriptors 0 to 2 are standard streams that the child has anyway, so one of those would
    // make the leak check meaningless. The bound also catches a failed open, which returns -1.
    ASSERT_GE(inherited, 3);
    // The child shell expands $$ to its own pid. With descriptor 5 the script looks for
    // /proc/$$/fd/5 in its own table, not in the test's.
    const std::string leaked = "/proc/$$/fd/" + std::to_string(inherited);

    // An ending fills just its own fields: exitCode stays -1 unless the program exited, signal
    // stays 0 unless one killed it, and startError stays empty unless it never started.
    struct Row {
        const char* name;
        Spawn::Request request;
        Ending ending;
        int exitCode;
        int signal;
        std::string errorText;
        std::string startError;
    };
    // These three fail at the start for different reasons: no such file, a file that may not be
    // executed, and a bare name, which is refused instead of being looked up on PATH.
    Spawn::Request missing;
    missing.program = "/nonexistent/tazu-no-such-program";
    Spawn::Request notAProgram;
    notAProgram.program = "/dev/null";
    Spawn::Request relative;
    relative.program = "sh";
    const Row rows[] = {
        {"success", shell("exit 0"), Ending::exited, 0, 0, "", ""},
        {"exit code", shell("exit 3"), Ending::exited, 3, 0, "", ""},
        {"signal", shell("kill -TERM $$"), Ending::signalled, -1, SIGTERM, "", ""},
        {"stderr collected", shell("echo first >&2; echo second >&2"), Ending::exited, 0, 0, "first\nsecond\n", ""},
        {"only the environment given", shell("echo \"[$TAZU_SPAWN_A][$HOME]\" >&2", {"TAZU_SPAWN_A=a b"}),
         Ending::exited, 0, 0, "[a b][]\n", ""},
        {"stdin is empty", shell("cat >&2"), Ending::exited, 0, 0, "", ""},
        {"no descriptor of ours", shell("if [ -e " + leaked + " ]; then echo leaked >&2; fi"), Ending::exited, 0, 0, "",
         ""},
        {"missing program", missing, Ending::notStarted, -1, 0, "", "No such file or directory"},
        {"not a program", notAProgram, Ending::notStarted, -1, 0, "", "Permission denied"},
        {"relative path", relative, Ending::notStarted, -1, 0, "", "Not an absolute path: sh"},
    };
    for (const auto& row : rows) {
        const auto outcome = Spawn::run(row.request);
        EXPECT_EQ(outcome.ending, row.ending) << row.name;
        EXPECT_EQ(outcome.exitCode, row.exitCode) << row.name;
        EXPECT_EQ(outcome.signal, row.signal) << row.name;
        EXPECT_EQ(outcome.errorText, row.errorText) << row.name;
        EXPECT_EQ(outcome.startError, row.startError) << row.name;
        // Success needs a normal exit and code 0 together, so exit code 3, SIGTERM and a failed
        // start must each give false.
        EXPECT_EQ(outcome.succeeded(), row.ending == Ending::exited && row.exitCode == 0) << row.name;
    }
    ::close(inherited);
}

// With SIGCHLD ignored the system reaps the program itself and waitpid fails (ECHILD): how it ended
// is then unknown, and unknown is never success.
TEST(Spawn, AnEndThatCannotBeLearntIsNoSuccess)
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    // The disposition belongs to the whole process, so the old one is kept here and put back
    // straight after the run, before other tests need to wait for their children.
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
    const auto outcome = Spawn::run(shell("echo failing >&2; exit 3"));
    ::sigaction(SIGCHLD, &previous, nullptr);
    EXPECT_FALSE(outcome.succeeded());
    EXPECT_EQ(outcome.ending, Ending::waitFailed);
    EXPECT_EQ(outcome.waitError, "No child processes");
    // What was written to stderr still arrives, although the exit code 3 is lost.
    EXPECT_EQ(outcome.errorText, "failing\n");
}

// Gone, or a zombie nobody has reaped yet: it runs no more.
bool ended(pid_t pid)
{
    const std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
    // The line reads "pid (name) state ...", and the name may itself hold spaces or parentheses,
    // so the last ')' is the one to count from. In "42 (sleep) Z" it stands at 9 and the state at
    // 11.
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

TEST(Spawn, AStopEndsTheProgramAndWhatItStarted)
{
    test::TempDir dir("spawn-stop");
    // The callback given to run returns true while this file is empty, which keeps the program
    // going. Once the shell has written the pid the callback returns false and the stop begins, so
    // there is a number to read below.
    const auto pidFile = dir.path() / "grandchild";
    // The shell leaves a grandchild that also holds stderr open: the stop must reach the whole group.
    const auto outcome = Spawn::run(shell("sleep 60 & echo $! > " + pidFile.string() + "; sleep 60"),
                                    [&] { return test::readFile(pidFile).empty(); });
    EXPECT_EQ(outcome.ending, Ending::stopped);
    EXPECT_FALSE(outcome.succeeded());
    const auto grandchild = static_cast<pid_t>(std::stol(test::readFile(pidFile)));
    bool gone = false;
    // The grandchild is not this process's child and cannot be waited for, so /proc is polled. A
    // hundred pauses of 50 ms make about 5 seconds, well short of the 60 second sleep, so its
    // natural end cannot pass for a stop.
    for (int attempt = 0; attempt < 100 && !gone; ++attempt) {
        gone = ended(grandchild);
        if (!gone) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    EXPECT_TRUE(gone) << "sleep " << grandchild << " outlived the stop";
    if (!gone) {
        ::kill(grandchild, SIGKILL);
    }
}

TEST(Spawn, AStartedProgramRunsOnInASessionOfItsOwn)
{
    const auto started = Spawn::start(shell("sleep 60"));
    ASSERT_TRUE(started.ok()) << started.startError;
    // A session id equal to the pid means the program leads its own session instead of sharing the
    // test's.
    EXPECT_EQ(::getsid(started.pid), started.pid);
    // Signal 0 delivers nothing; it just checks that the process exists.
    EXPECT_EQ(::kill(started.pid, 0), 0);
    ::kill(started.pid, SIGKILL);

    Spawn::Request missing;
    missing.program = "/nonexistent/tazu-no-such-program";
    // The failed start is known as soon as start returns, with the same text that run gives for a
    // missing program.
    const auto refused = Spawn::start(missing);
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.startError, "No such file or directory");
}

} // namespace
} // namespace tazu
