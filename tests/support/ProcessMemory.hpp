#pragma once
// What a process of the test holds in memory, read from /proc: its resident size and the peak of it
// since the peak was last reset.
#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "support/Files.hpp"

namespace tazu::test {

// One line of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); 0 when missing.
inline std::int64_t statusKiB(pid_t pid, const std::string& field)
{
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::stoll(line.substr(field.size() + 1));
        }
    }
    return 0;
}

// Lowers the process's peak resident size ("VmHWM") to what it holds now.
inline void resetPeakResident(pid_t pid)
{
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

} // namespace tazu::test
