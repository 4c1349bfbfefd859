/*
 * Gives audio tests a sound server that lives in a folder of their choice. PulseDaemon writes a
 * start script there, launches the server as a Program and polls its socket with canConnect before
 * the constructor returns; play and pactl then run client programs against that socket. Program
 * owns one child process and ends it when destroyed, so the player returned by play must be kept
 * for as long as it should sound. SilentPulseServer stands in for a server that hangs. Both server
 * classes change the environment of the whole process and leave it changed, so the one constructed
 * last decides where later clients connect.
 */
#pragma once
// A private PulseAudio daemon for audio tests: its own folder, its own socket, one null sink as
// the default, no system configuration and no idle exit. PULSE_SERVER points this process at it;
// the machine's own sound server is never touched. Also tone files and players (paplay) on it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/Subprocess.hpp"

namespace tazu::test {

// Starts a program with the given environment added, its output to a file; ended by the destructor.
class Program {
public:
    Program(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
            const std::filesystem::path& output)
    {
        // The copy and env are locals so that pointers into their strings stay valid until
        // posix_spawnp has returned.
        std::vector<std::string> arguments(argv);
        auto args = execList(arguments);
        auto env = environmentWith(extraEnv);
        auto envp = execList(env);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // Appending lets programs that share a log, such as several paplay runs, add to it without
        // overwriting each other.
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // File actions run in the order they were added, so descriptor 1 is already the log when 2
        // is made a copy of it.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // posix_spawnp searches PATH and returns an error number instead of setting errno. After a
        // failure pid_ must not keep a leftover value, since stop() would send signals to it.
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program() { stop(); }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }

    // Asks with SIGTERM, polls for up to 200 x 10 ms, about 2 s, then kills and reaps the child.
    // Setting pid_ to -1 makes a second call, such as the destructor's, do nothing, so a process
    // number that was reused meanwhile is not signalled.
    void stop()
    {
        if (pid_ <= 0) {
            return;
        }
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// Tells whether something is listening, which the mere existence of the socket file would not
// show. The probe connection is closed at once.
inline bool canConnect(const std::filesystem::path& socketPath)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path has to fit sun_path together with its closing zero byte; snprintf cuts off the
    // rest.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// A stereo 16-bit WAV of a sine at `hz`, `seconds` long, at 48 kHz.
inline void writeTone(const std::filesystem::path& path, double hz, int seconds)
{
    // A frame is 4 bytes, two channels of 2 bytes each, so one second is 48000 frames or 192000
    // data bytes.
    const std::uint32_t rate = 48000, frames = rate * static_cast<std::uint32_t>(seconds);
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: the header is 44 bytes, hence 36 plus the
    // data, 192036 for one second.
    u32(36 + frames * 4);
    out.write("WAVEfmt ", 8);
    // The format chunk is 16 bytes long: PCM (1), two channels, frame rate, bytes per second,
    // bytes per frame and bits per sample, in this fixed order.
    u32(16);
    u16(1);
    u16(2);
    u32(rate);
    u32(rate * 4);
    u16(4);
    u16(16);
    out.write("data", 4);
    u32(frames * 4);
    for (std::uint32_t i = 0; i < frames; ++i) {
        // The phase comes from the frame index rather than a running sum, so no rounding error
        // builds up. At 1000 Hz a period is 48 frames and frame 12 holds the peak of 12000, well
        // below the 16-bit limit of 32767.
        auto s = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * hz * i / rate));
        u16(static_cast<std::uint16_t>(s));
        u16(static_cast<std::uint16_t>(s));
    }
}

// The constructor blocks until the server answers or about 10 s have passed. It does not throw
// when the server fails to come up, so tests check ready() first; daemon.log in the folder then
// holds the server's errors.
class PulseDaemon {
public:
    // withSink false: a server without any sink.
    explicit PulseDaemon(const std::filesystem::path& folder, bool withSink = true) : folder_(folder)
    {
        std::filesystem::create_directories(folder_ / "run");
        std::ofstream script(folder_ / "start.pa");
        if (withSink) {
            script << "load-module module-null-sink sink_name=tazu_null rate=48000 channels=2\n"
                      "set-default-sink tazu_null\n";
        }
        script << "load-module module-native-protocol-unix socket=" << socket().string() << " auth-anonymous=1\n";
        // Closing flushes the script to disk before the server starts and reads it.
        script.close();
        daemon_ = std::make_unique<Program>(
            std::vector<std::string>{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                     "--log-target=stderr", "--log-level=error", "-F", (folder_ / "start.pa").string()},
            env(), folder_ / "daemon.log");
        for (int i = 0; i < 500 && !canConnect(socket()); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ready_ = canConnect(socket());
        ::setenv("PULSE_SERVER", server().c_str(), 1);
        ::setenv("PULSE_COOKIE", (folder_ / "cookie").c_str(), 1);
    }

    bool ready() const { return ready_; }
    std::filesystem::path socket() const { return folder_ / "native"; }
    std::string server() const { return "unix:" + socket().string(); }
    // Server and players get the same set, so they agree on socket, cookie and state folders and
    // stay out of the user's home.
    std::vector<std::string> env() const
    {
        return {"HOME=" + folder_.string(),
                "XDG_RUNTIME_DIR=" + (folder_ / "run").string(),
                "PULSE_RUNTIME_PATH=" + (folder_ / "run").string(),
                "PULSE_STATE_PATH=" + (folder_ / "state").string(),
                "PULSE_COOKIE=" + (folder_ / "cookie").string(),
                "PULSE_SERVER=" + server()};
    }

    // paplay of the file on this server.
    std::unique_ptr<Program> play(const std::filesystem::path& file) const
    {
        return std::make_unique<Program>(std::vector<std::string>{"paplay", file.string()}, env(),
                                         folder_ / "paplay.log");
    }

    // pactl's output for the arguments (run to completion, at most 10 s).
    std::string pactl(const std::string& args) const
    {
        auto out = folder_ / "pactl.out";
        // Without this, a run that fails before writing could hand back the output of the previous
        // call.
        std::filesystem::remove(out);
        // The paths are in single quotes and so must not contain one. The arguments go to the
        // shell unquoted, which lets one string carry several words. Error text is part of the
        // result because stderr goes to the same file.
        std::string command = "HOME='" + folder_.string() + "' timeout 10 pactl -s '" + server() + "' " + args +
                              " > '" + out.string() + "' 2>&1";
        [[maybe_unused]] int rc = std::system(command.c_str());
        std::ifstream in(out);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::filesystem::path folder_;
    std::unique_ptr<Program> daemon_;
    bool ready_ = false;
};

// A sound-server socket that accepts and never answers; PULSE_SERVER points this process at it.
class SilentPulseServer {
public:
    // Nothing here calls accept: the kernel completes connections into the listen queue by itself,
    // so a client connects and then waits for a reply that does not come.
    explicit SilentPulseServer(const std::filesystem::path& socketPath)
        : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
        // bind fails when the path already exists, and listening() then stays false.
        listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
        ::setenv("PULSE_SERVER", ("unix:" + socketPath.string()).c_str(), 1);
    }
    // Closing leaves the socket file on disk, so another server needs a different path or has to
    // remove the file first.
    ~SilentPulseServer() { ::close(fd_); }
    SilentPulseServer(const SilentPulseServer&) = delete;
    SilentPulseServer& operator=(const SilentPulseServer&) = delete;

    bool listening() const { return listening_; }

private:
    int fd_;
    bool listening_ = false;
};

} // namespace tazu::test
