#pragma once
// Remembers across runs whether the process crashed. While installed, fatal signals (SEGV, BUS,
// ILL, FPE, ABRT) and an uncaught exception write "crashed <signal>" into a marker file opened
// beforehand, with async-signal-safe calls only, and the signal is raised again so the process
// still ends as it would have.
#include <filesystem>

namespace tazu::CrashMarker {

enum class LastRun { unknown, clean, crashed };

struct PreviousRun {
    LastRun status = LastRun::unknown;
    int signal = 0;                 // the fatal signal, when crashed
    bool uncaughtException = false; // ended through std::terminate
};

// Reads what the previous run left in `file` (no file: unknown), marks this run as running and
// installs the handlers. A second call while installed only reads.
PreviousRun install(const std::filesystem::path& file);

// Restores the handlers in place before `install`; the marker stays "running".
void uninstall();

// What a marker file's text says (pure, for tests).
PreviousRun read(const std::string& text);

} // namespace tazu::CrashMarker
