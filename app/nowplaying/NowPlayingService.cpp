/*
 * Keeps one record of what the music players report and answers status requests from it.
 * Announcements from the watcher go through update(), which merges them into record_, and
 * statusDict() builds its answer from a copy. Without a bus address no watcher is made, and the
 * record changes only if update() is called directly.
 */
#include "app/nowplaying/NowPlayingService.hpp"

#include <chrono>

#include "app/AppLog.hpp"

namespace tazu {
namespace {

double secondsSince1970()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

} // namespace

NowPlayingService::NowPlayingService(std::optional<std::string> busAddress)
{
    if (!busAddress) {
        AppLog::log("nowPlaying: no session bus; music players are not followed");
        return;
    }
    MPRISWatcher::Hooks hooks;
    hooks.onAnnouncement = [this](const NowPlaying::Player& player, const Json& info) {
        update(player, info, secondsSince1970());
    };
    hooks.onConnectFailed = [](const std::string& error) {
        AppLog::log("nowPlaying: session bus not reachable (" + error + "); music players are not followed");
    };
    watcher_ = std::make_unique<MPRISWatcher>(*busAddress, std::move(hooks));
}

NowPlayingService::~NowPlayingService()
{
    watcher_.reset();
}

void NowPlayingService::update(const NowPlaying::Player& player, const Json& info, double now)
{
    // The announcement is read before the lock is taken, so a request waits only for the merge.
    auto announcement = NowPlaying::read(player, info);
    std::lock_guard lock(mutex_);
    NowPlaying::apply(record_, announcement, now);
    ++heard_;
}

Json NowPlayingService::statusDict(double now)
{
    // Copied under the lock and formatted after it, so building the answer does not hold up
    // announcements.
    NowPlaying::Record copy;
    {
        std::lock_guard lock(mutex_);
        copy = record_;
    }
    return NowPlaying::statusDict(copy, now);
}

} // namespace tazu
