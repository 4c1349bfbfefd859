#pragma once
// Follows the music players on the session bus (MPRIS) and turns what they announce into the
// now-playing announcements of the service: the player "spotify" speaks as the "spotify" entry,
// every other "org.mpris.MediaPlayer2.*" player as the "music" entry. PlaybackStatus becomes
// "Player State", "mpris:trackid" the entry's track-id key and a Seeked position (microseconds)
// the entry's position key in seconds. Each player's last PlaybackStatus is kept, so an
// announcement of new metadata alone keeps the state.
//
// One thread of its own runs the bus connection; the handler is called there.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tazu/kit/nowplaying/NowPlaying.hpp"

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GCancellable GCancellable;

namespace tazu {

class MPRISWatcher {
public:
    struct Hooks {
        std::function<void(const NowPlaying::Player& player, const Json& info)> onAnnouncement;
        std::function<void(const std::string& error)> onConnectFailed;
    };

    // The session bus address from the environment (DBUS_SESSION_BUS_ADDRESS, else the socket
    // $XDG_RUNTIME_DIR/bus), never an autolaunch address: nothing when there is no bus to reach.
    static std::optional<std::string> sessionBusAddress();

    // The player table entry for a well-known MPRIS bus name.
    static const NowPlaying::Player& playerFor(const std::string& busName);

    MPRISWatcher(std::string address, Hooks hooks);
    ~MPRISWatcher();
    MPRISWatcher(const MPRISWatcher&) = delete;
    MPRISWatcher& operator=(const MPRISWatcher&) = delete;

    // Connected, subscribed and the players already on the bus known.
    bool isWatching() const { return watching_; }

    struct State; // the bus thread's own state

private:
    void run();

    std::string address_;
    Hooks hooks_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GCancellable* cancellable_ = nullptr;
    std::atomic<bool> watching_{false};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace tazu
