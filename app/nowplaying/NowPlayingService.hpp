#pragma once
// Follows what the music players are playing and answers it for "/api/nowplaying". The players'
// announcements arrive on the session bus thread, the router asks on the HTTP queue; one lock
// guards the record and is held only to read or assign it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/ServiceInterfaces.hpp"
#include "platform/nowplaying/MPRISWatcher.hpp"
#include "tazu/kit/nowplaying/NowPlaying.hpp"

namespace tazu {

class NowPlayingService : public NowPlayingServiceAPI {
public:
    // Follows the players on the given session bus; with none, only the initial answer is given.
    explicit NowPlayingService(std::optional<std::string> busAddress = MPRISWatcher::sessionBusAddress());
    ~NowPlayingService() override;

    void update(const NowPlaying::Player& player, const Json& info, double now);
    Json statusDict(double now) override;

    // Connected to the bus and following its players.
    bool isWatching() const { return watcher_ && watcher_->isWatching(); }
    // How many announcements the players' signals have given so far (applied or dropped).
    std::uint64_t announcementsHeard() const { return heard_; }

private:
    std::mutex mutex_;
    NowPlaying::Record record_;
    std::atomic<std::uint64_t> heard_{0};
    std::unique_ptr<MPRISWatcher> watcher_; // last: its thread ends before the record goes
};

} // namespace tazu
