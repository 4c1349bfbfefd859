#pragma once
// One DNS-SD service advertised on the local network through the Avahi daemon. Avahi runs its own
// thread; events are handed to the caller's handler from that thread. Without a daemon the
// advertiser reports one failure and does nothing else.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tazu {

class BonjourAdvertiser {
public:
    struct Service {
        std::string name;
        std::string type; // "_tazu._tcp"
        std::uint16_t port = 0;
        std::vector<std::pair<std::string, std::string>> txt;
    };

    enum class Event {
        added,   // text: the service's full name, "<name>.<type>.<domain>"
        removed, // the daemon withdrew the service or went away
        failed,  // text: Avahi's description of the error
    };
    using Handler = std::function<void(Event, const std::string& text)>;

    BonjourAdvertiser(Service service, Handler handler);
    ~BonjourAdvertiser(); // withdraws the service
    BonjourAdvertiser(const BonjourAdvertiser&) = delete;
    BonjourAdvertiser& operator=(const BonjourAdvertiser&) = delete;

    // The computer's name as people know it: the pretty host name when the system has one, else
    // the host name; nothing when neither is set.
    static std::optional<std::string> computerName();

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace tazu
