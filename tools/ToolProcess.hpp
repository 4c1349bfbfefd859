#pragma once
// What the small server programs share: "-key value" arguments and stopping on SIGTERM or SIGINT.
#include <signal.h>

#include <iostream>
#include <map>
#include <optional>
#include <string>

namespace tazu::tool {

inline volatile sig_atomic_t stopRequested = 0;

// SIGTERM and SIGINT set stopRequested; a peer that goes away never kills the program.
inline void installStopSignals()
{
    signal(SIGTERM, [](int) { stopRequested = 1; });
    signal(SIGINT, [](int) { stopRequested = 1; });
    signal(SIGPIPE, SIG_IGN);
}

// The "-key value" pairs of the command line; nothing (after printing `usage`) when an argument in a
// key's place does not start with "-".
inline std::optional<std::map<std::string, std::string>> readArguments(int argc, char** argv, const char* usage)
{
    std::map<std::string, std::string> args;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        if (key.size() < 2 || key[0] != '-') {
            std::cerr << "usage: " << usage << "\n";
            return std::nullopt;
        }
        args[key.substr(1)] = argv[i + 1];
    }
    return args;
}

} // namespace tazu::tool
