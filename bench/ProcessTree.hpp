#pragma once
// What /proc says of the processes running now: each one's parent, command name and CPU time, and
// which of them run below a given process (the program and its web processes). The whole-program
// benchmarks read CPU use this way, before and after the work they time.
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tazu::bench {

struct ProcessInfo {
    pid_t parent = 0;
    std::string name; // the command name, as /proc/<pid>/stat gives it (at most 15 characters)
    double cpu = 0;   // user + system time, seconds
};

inline std::string procText(const std::filesystem::path& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::map<pid_t, ProcessInfo> processes()
{
    std::map<pid_t, ProcessInfo> all;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const auto pid = entry.path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // The name sits in parentheses and may itself hold ") ", so the fields start after the last.
        const auto stat = procText(entry.path() / "stat");
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size()) {
            continue;
        }
        std::istringstream rest(stat.substr(close + 2));
        std::vector<std::string> fields;
        for (std::string field; rest >> field;) {
            fields.push_back(field);
        }
        if (fields.size() < 13) {
            continue;
        }
        all[static_cast<pid_t>(std::stoi(pid))] = {static_cast<pid_t>(std::stoi(fields[1])),
                                                   stat.substr(open + 1, close - open - 1),
                                                   (std::stod(fields[11]) + std::stod(fields[12])) / tick};
    }
    return all;
}

// `root` and every process below it, of those in `all`.
inline std::vector<pid_t> processTree(pid_t root, const std::map<pid_t, ProcessInfo>& all)
{
    std::vector<pid_t> tree;
    for (const auto& [pid, info] : all) {
        for (pid_t up = pid; up > 1;) {
            if (up == root) {
                tree.push_back(pid);
                break;
            }
            auto found = all.find(up);
            up = found == all.end() ? 0 : found->second.parent;
        }
    }
    return tree;
}

// CPU seconds used so far by one process (all its threads); 0 once it is gone.
inline double processCpu(pid_t pid)
{
    auto all = processes();
    auto found = all.find(pid);
    return found == all.end() ? 0 : found->second.cpu;
}

} // namespace tazu::bench
