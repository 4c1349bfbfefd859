#pragma once
// A program started by a test with its input and output on pipes (error output joins the output).
// Every read has a time limit; the destructor ends the program (SIGTERM, then SIGKILL).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tazu::test {

// This process's environment with the "NAME=value" entries of `extraEnv` added or put in place of
// those of the same name.
inline std::vector<std::string> environmentWith(const std::vector<std::string>& extraEnv)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        bool replaced = false;
        for (const auto& x : extraEnv) {
            replaced |= entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1);
        }
        if (!replaced) {
            env.push_back(entry);
        }
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return env;
}

// The null-terminated pointer list that exec takes, over texts that outlive it.
inline std::vector<char*> execList(std::vector<std::string>& texts)
{
    std::vector<char*> list;
    for (auto& text : texts) {
        list.push_back(text.data());
    }
    list.push_back(nullptr);
    return list;
}

class Subprocess {
public:
    // extraEnv: "NAME=value" entries added to (or replacing those of) this process's environment.
    explicit Subprocess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {})
    {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        std::vector<std::string> arguments(argv);
        auto args = execList(arguments);
        auto env = environmentWith(extraEnv);
        auto envp = execList(env);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }

    ~Subprocess()
    {
        closeInput();
        if (pid_ > 0 && wait(std::chrono::milliseconds(0)) == std::nullopt) {
            ::kill(pid_, SIGTERM);
            if (!wait(std::chrono::seconds(3))) {
                ::kill(pid_, SIGKILL);
                wait(std::chrono::seconds(3));
            }
        }
        if (out_ >= 0) {
            ::close(out_);
        }
    }
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    bool write(const std::string& bytes)
    {
        std::size_t off = 0;
        while (in_ >= 0 && off < bytes.size()) {
            ssize_t n = ::write(in_, bytes.data() + off, bytes.size() - off);
            if (n <= 0) {
                return false;
            }
            off += static_cast<std::size_t>(n);
        }
        return off == bytes.size();
    }

    void closeInput()
    {
        if (in_ >= 0) {
            ::close(in_);
            in_ = -1;
        }
    }

    // The next line of output (without its newline), or nothing at the end or after the time.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                output += line + "\n";
                return line;
            }
            if (!fill(deadline)) {
                return std::nullopt;
            }
        }
    }

    // Lines until one starts with the prefix; that line, or nothing.
    std::optional<std::string> waitForLine(const std::string& prefix,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (auto line = readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
                   deadline - std::chrono::steady_clock::now()))) {
            if (line->rfind(prefix, 0) == 0) {
                return line;
            }
        }
        return std::nullopt;
    }

    // Waits until the output so far (binary or not) holds the text.
    bool waitForText(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (buffer_.find(text) == std::string::npos) {
            if (!fill(deadline)) {
                return false;
            }
        }
        return true;
    }

    // Everything until the output ends (or the time is up).
    std::string readAll(std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (fill(deadline)) {
        }
        output += buffer_;
        buffer_.clear();
        return output;
    }

    // The exit status once the program has ended within the time; nothing otherwise.
    std::optional<int> wait(std::chrono::milliseconds timeout)
    {
        if (exitStatus_) {
            return exitStatus_;
        }
        auto deadline = std::chrono::steady_clock::now() + timeout;
        do {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return exitStatus_;
            }
            if (timeout.count() > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        } while (std::chrono::steady_clock::now() < deadline);
        return std::nullopt;
    }

    std::string output; // every line read so far

private:
    bool fill(std::chrono::steady_clock::time_point deadline)
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (out_ < 0 || left.count() <= 0) {
            return false;
        }
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buf[4096];
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) {
            return false;
        }
        buffer_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::optional<int> exitStatus_;
};

} // namespace tazu::test
