#pragma once
// The operations the settings page sends through the "vodaDazeruzo" handler: reading their
// arguments, storing the settings they change and calling the shell's actions. Main thread only.
//
// Malformed requests (an unknown operation, a wrong argument type, ports out of range) are ignored
// without a reply or a log line; the page learns the outcome from the next native-information push.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/defaults/UserDefaults.hpp"
#include "tazu/kit/text/JSON.hpp"

namespace tazu {

// What the operations need of the shell. An action left empty stands for a service or window that
// does not exist: that step does nothing.
struct SettingsActions {
    // Runs the modal export-folder panel; `closed` runs once it has closed, whatever was chosen.
    std::function<void(std::function<void()> closed)> chooseExportFolder;
    std::function<void()> revealExports;
    std::function<void()> showLog;
    std::function<void()> installPlugin;
    std::function<void()> revealMcp;
    std::function<void()> showRemote;
    std::function<void()> openOutput;
    std::function<void()> openAbout;
    std::function<void()> dismissGreeting;
    std::function<void(const std::string& url)> openWebAddress; // only ever given http and https
    std::function<void(bool optIn)> setSentryOptIn;
    std::function<void(const Json& body)> showRecovered;
    std::function<void()> pushNativeInfo;
    std::function<void(const std::string& line)> log;
};

struct SettingsPorts {
    std::int64_t httpPort = 0;
    std::int64_t relayPort = 0;
    std::int64_t oscPort = 0;

    bool operator==(const SettingsPorts&) const = default;
};

namespace SettingsOperations {

// The operation name: the string "op" of an object body; nothing for any other body.
std::optional<std::string> operationName(const Json& body);

// A Boolean argument: JSON true or false; another number is false when zero, else true; absent or
// of any other type it counts as true.
bool booleanArgument(const Json& arguments, std::string_view key);

// One port: present and a number (a fraction truncated toward zero), within min…65535.
std::optional<std::int64_t> portArgument(const Json& arguments, std::string_view key, std::int64_t min);

// The three ports of "setPorts" when they may be saved: HTTP and relay 1024…65535 and different,
// OSC 0 (off) or 1024…65535; OSC (UDP) may share a number with either of the others.
std::optional<SettingsPorts> ports(const Json& arguments);

// Performs one operation; the whole body, "op" included, is its argument object.
void perform(const std::string& operation, const Json& arguments, UserDefaults& defaults,
             const SettingsActions& actions);

} // namespace SettingsOperations
} // namespace tazu
