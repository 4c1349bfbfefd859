#pragma once
// A session bus of the test's own (dbus-daemon on a socket in a fresh folder), never the
// machine's; it ends with the object.
#include <memory>
#include <string>

#include "support/Files.hpp"
#include "support/Subprocess.hpp"

namespace tazu::test {

class PrivateSessionBus {
public:
    PrivateSessionBus() : folder_("session-bus")
    {
        daemon_ = std::make_unique<Subprocess>(
            std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                     "--address=unix:path=" + (folder_.path() / "bus").string(), "--print-address"});
        if (auto line = daemon_->waitForLine("unix:", std::chrono::seconds(10))) {
            address = *line;
        }
    }

    std::string address; // empty when the daemon did not start

private:
    TempDir folder_;
    std::unique_ptr<Subprocess> daemon_;
};

} // namespace tazu::test
