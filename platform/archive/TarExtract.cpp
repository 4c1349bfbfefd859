/*
 * Turns one unpacking into a Spawn request and folds the way the process ended into a Result. An
 * ending that is neither an exit nor a signal leaves exitStatus at -1, so succeeded() cannot hold
 * for it.
 */
#include "platform/archive/TarExtract.hpp"

#include "platform/process/Spawn.hpp"

namespace tazu::TarExtract {
namespace {

constexpr const char* tool = "/usr/bin/tar";

} // namespace

std::vector<std::string> arguments(const std::filesystem::path& archive, const std::filesystem::path& into)
{
    return {"-xzf", archive.string(), "-C", into.string(), "--no-same-owner", "--no-same-permissions"};
}

Result extract(const std::filesystem::path& archive, const std::filesystem::path& into,
               const std::function<bool()>& keepGoing)
{
    Spawn::Request request;
    request.program = tool;
    request.arguments = arguments(archive, into);
    // A fixed environment: messages in one language, gzip found in the system folders only.
    request.environment = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
    request.input = Spawn::Input::null;
    const Spawn::Outcome ran = Spawn::run(request, keepGoing);

    Result result;
    result.started = ran.ending != Spawn::Outcome::Ending::notStarted;
    result.stopped = ran.ending == Spawn::Outcome::Ending::stopped;
    result.errorText = ran.errorText;
    result.startError = ran.startError;
    if (ran.ending == Spawn::Outcome::Ending::exited) {
        result.exitStatus = ran.exitCode;
    } else if (ran.ending == Spawn::Outcome::Ending::signalled) {
        // The way shells report a signal: a tool killed by signal 9 gives 128 + 9 = 137, which is
        // never zero and so never passes for success.
        result.exitStatus = 128 + ran.signal;
    }
    return result;
}

} // namespace tazu::TarExtract
