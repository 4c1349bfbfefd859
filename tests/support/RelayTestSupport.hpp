#pragma once
// Shared pieces of the relay's tests: free loopback ports, a log in a private folder, and waiting
// with a bound for something another thread does.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "app/AppLog.hpp"
#include "support/LoopbackSockets.hpp"

namespace tazu::test {

inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5))
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// The system bus that Avahi's client looks for: a path where none runs. A relay under test never
// reaches the machine's own Avahi daemon, so it never advertises on the machine's interfaces.
inline const std::string noSystemBus = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/tazu-test-system-bus";

inline void withoutSystemBus()
{
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", noSystemBus.substr(noSystemBus.find('=') + 1).c_str(), 1);
}

// The process log in a folder of its own, removed at the end.
class TestLog {
public:
    TestLog()
    {
        dir_ = std::filesystem::temp_directory_path() /
               ("tazu-relay-log-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::create_directories(dir_);
        log_ = std::make_shared<AppLog>(dir_);
        AppLog::setShared(log_);
    }
    ~TestLog()
    {
        AppLog::setShared(nullptr);
        log_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string text()
    {
        log_->flush();
        std::ifstream in(log_->url());
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    bool contains(const std::string& line) { return text().find(line) != std::string::npos; }

private:
    static int& counter()
    {
        static int n = 0;
        return n;
    }
    std::filesystem::path dir_;
    std::shared_ptr<AppLog> log_;
};

} // namespace tazu::test
