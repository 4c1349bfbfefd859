#pragma once
// A private PipeWire daemon and WirePlumber session manager for the frame-sharing tests: their own
// runtime folder and socket, their own session bus, no hardware monitors. PIPEWIRE_REMOTE points this
// process (and the programs it starts) at the socket; the machine's own daemon is never touched.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/Files.hpp"
#include "support/PrivateSessionBus.hpp"
#include "support/PulseDaemon.hpp"

namespace tazu::test {

class PipeWireDaemon {
public:
    PipeWireDaemon() : folder_("pipewire")
    {
        auto root = folder_.path();
        std::filesystem::create_directories(root / "run");
        std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        // No ALSA, Bluetooth, V4L2 or camera monitors: nothing but the streams the tests make.
        auto fragments = root / "config" / "wireplumber" / "main.lua.d";
        std::filesystem::create_directories(fragments);
        std::ofstream(fragments / "99-tazu-tests.lua") << "alsa_monitor.enabled = false\n"
                                                          "v4l2_monitor.enabled = false\n"
                                                          "libcamera_monitor.enabled = false\n";
        std::filesystem::create_directories(root / "config" / "wireplumber" / "bluetooth.lua.d");
        std::ofstream(root / "config" / "wireplumber" / "bluetooth.lua.d" / "99-tazu-tests.lua")
            << "bluez_monitor.enabled = false\n";
        start();
    }

    ~PipeWireDaemon()
    {
        stop();
        ::unsetenv("PIPEWIRE_REMOTE");
    }

    // Starts the daemon and the session manager on the same socket again (after stop()).
    bool start()
    {
        auto root = folder_.path();
        ready_ = false;
        if (bus_.address.empty()) {
            return false;
        }
        daemon_ = std::make_unique<Program>(std::vector<std::string>{"pipewire"}, env(), root / "pipewire.log");
        for (int i = 0; i < 500 && !canConnect(socket()); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!canConnect(socket())) {
            return false;
        }
        manager_ = std::make_unique<Program>(std::vector<std::string>{"wireplumber"}, env(), root / "wireplumber.log");
        ready_ = waitForSessionManager();
        ::setenv("PIPEWIRE_REMOTE", socket().c_str(), 1);
        return ready_;
    }

    // Ends the daemon with `signal` (a crash with SIGKILL), then the session manager.
    void stop(int signal = SIGTERM)
    {
        if (daemon_ && daemon_->pid() > 0) {
            ::kill(daemon_->pid(), signal);
        }
        daemon_.reset();
        manager_.reset();
        ready_ = false;
    }

    PipeWireDaemon(const PipeWireDaemon&) = delete;
    PipeWireDaemon& operator=(const PipeWireDaemon&) = delete;

    bool ready() const { return ready_; }
    std::filesystem::path socket() const { return folder_.path() / "run" / "pipewire-0"; }
    std::string remote() const { return "PIPEWIRE_REMOTE=" + socket().string(); }

    std::vector<std::string> env() const
    {
        auto root = folder_.path();
        return {"HOME=" + root.string(),
                "XDG_RUNTIME_DIR=" + (root / "run").string(),
                "XDG_CONFIG_HOME=" + (root / "config").string(),
                "XDG_STATE_HOME=" + (root / "state").string(),
                "DBUS_SESSION_BUS_ADDRESS=" + bus_.address,
                "PIPEWIRE_REMOTE=" + socket().string(),
                "DISPLAY=",
                "PIPEWIRE_DEBUG=1",
                "WIREPLUMBER_DEBUG=1"};
    }

    std::string logs() const
    {
        return readFile(folder_.path() / "pipewire.log") + readFile(folder_.path() / "wireplumber.log");
    }

private:
    // WirePlumber has connected once its client shows up on the daemon (pw-cli, 10 s at most).
    bool waitForSessionManager() const
    {
        auto out = folder_.path() / "clients.out";
        for (int i = 0; i < 100; ++i) {
            std::string command =
                "PIPEWIRE_REMOTE='" + socket().string() + "' timeout 5 pw-cli ls Client > '" + out.string() + "' 2>&1";
            [[maybe_unused]] int rc = std::system(command.c_str());
            if (readFile(out).find("WirePlumber") != std::string::npos) {
                // Its policy scripts load right after it connects.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    TempDir folder_;
    PrivateSessionBus bus_;
    std::unique_ptr<Program> daemon_;
    std::unique_ptr<Program> manager_;
    bool ready_ = false;
};

} // namespace tazu::test
