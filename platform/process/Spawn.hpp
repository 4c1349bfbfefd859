#pragma once
// Starts another program: fork and exec of an absolute path with an argument vector (never a shell,
// never a search of PATH) and exactly the environment given. The child gets none of our descriptors
// above stderr, the default action for every signal we handle (and for SIGPIPE, which we may
// ignore), and the starting thread's signal mask. A program that cannot be started is reported with
// the system's words (startError), never disguised as an exit status.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tazu::Spawn {

enum class Input { inherit, null }; // stdin: ours, or /dev/null

struct Request {
    std::filesystem::path program;        // absolute; it is also the child's argv[0]
    std::vector<std::string> arguments;   // after argv[0]
    std::vector<std::string> environment; // "NAME=value" entries, the whole environment
    Input input = Input::null;
};

struct Outcome {
    // waitFailed: the program ran but how it ended could not be learnt (waitpid failed).
    enum class Ending { notStarted, exited, signalled, stopped, waitFailed };
    Ending ending = Ending::notStarted;
    int exitCode = -1;      // exited
    int signal = 0;         // signalled
    std::string errorText;  // everything the program wrote to stderr
    std::string startError; // notStarted: why
    std::string waitError;  // waitFailed: why

    bool succeeded() const { return ending == Ending::exited && exitCode == 0; }
};

// Starts the program in a process group of its own, stderr read in full, and waits for it on the
// calling thread. The child gets SIGKILL when that thread ends (PR_SET_PDEATHSIG), so it never
// outlives a killed TAZU. keepGoing (when set) is asked about every 100 ms; false kills the child's
// whole group with SIGKILL and the outcome is `stopped`.
Outcome run(const Request& request, const std::function<bool()>& keepGoing = {});

struct Started {
    pid_t pid = -1;
    std::string startError;

    bool ok() const { return pid > 0; }
};

// Starts the program in a session of its own and leaves it running, not waited for: a program that
// takes over from this one, and so outlives it. It is not our child (init adopts it), so its end
// leaves nothing behind in this process; pid is the program's all the same. stdout and stderr are ours.
Started start(const Request& request);

} // namespace tazu::Spawn
