#pragma once
// The user's mode folders: one service owns the modes folder, scans it into the catalogue the
// engine page lists ("/api/modes"), keeps the status the page reports ("/api/modes/status"),
// watches the folder and tells open event streams when the catalogue revision moves.
//
// Everything runs on the queue "tazu.modes"; the public calls are safe from any queue.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/ServiceInterfaces.hpp"
#include "app/events/EventSubscribers.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/watch/FolderWatcher.hpp"

namespace tazu {

class ModesService : public ModesServiceAPI {
public:
    // Touches no disk; start() does.
    ModesService(std::filesystem::path root, std::optional<std::filesystem::path> examples,
                 SerialQueue::Clock::duration heartbeat = EventSubscribers::heartbeatInterval);
    ~ModesService() override;

    // Seeds a new modes folder from the examples, scans, starts the watcher and the heartbeat.
    void start();

    std::int64_t subscribe(EventSink send) override;
    void unsubscribe(std::int64_t id) override;
    Json catalogJSON() override;
    Json statusJSON() override;
    void setStatus(Json status) override;
    void reload() override;

    // Scans one mode folder (exposed for tests and the benchmark).
    static Json scanPackage(const std::string& name, const std::filesystem::path& dir);

private:
    void seedIfNew();
    void rescanLocked();
    void startWatching();
    void changed();

    const std::filesystem::path root_;
    const std::optional<std::filesystem::path> examples_;
    const SerialQueue::Clock::duration heartbeatInterval_;
    SerialQueue q_{"tazu.modes"};
    std::unique_ptr<EventSubscribers> subscribers_;
    std::unique_ptr<FolderWatcher> watcher_;
    Json catalog_ = Json::object();
    std::string rev_;
    Json engineStatus_ = Json{{"available", false}, {"modes", Json::array()}};
};

} // namespace tazu
