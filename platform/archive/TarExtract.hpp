#pragma once
// Unpacks a gzip-compressed tar archive with the system's /usr/bin/tar, run by Spawn::run: an
// argument vector (never a shell), its own process group, stdin from /dev/null, no inherited
// descriptors, stderr collected in full while it runs. The tool is killed when the thread that
// started it ends, so it never outlives a killed TAZU. Owners and permission bits from the archive
// are not kept (--no-same-owner --no-same-permissions: no foreign owner, no setuid).
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tazu::TarExtract {

struct Result {
    bool started = false;  // false: startError says why
    bool stopped = false;  // keepGoing said no; the tool was killed
    int exitStatus = -1;   // the tool's exit status when it exited
    std::string errorText; // everything the tool wrote to stderr
    std::string startError;

    bool succeeded() const { return started && !stopped && exitStatus == 0; }
};

// The exact arguments after the program name.
std::vector<std::string> arguments(const std::filesystem::path& archive, const std::filesystem::path& into);

// Runs the tool into an existing folder and waits for it on the calling thread, whose end also ends
// the tool. keepGoing is asked about every 100 ms; false kills the tool's process group.
Result extract(const std::filesystem::path& archive, const std::filesystem::path& into,
               const std::function<bool()>& keepGoing);

} // namespace tazu::TarExtract
