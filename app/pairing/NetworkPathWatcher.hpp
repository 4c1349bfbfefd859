#pragma once
// Keeps one current network snapshot (chosen LAN address, interface, Wi-Fi name, hotspot flag,
// label, path status) and tells the shell on the main queue when it really changed, so the pairing
// QR code follows the machine from one network to the next.
//
// Network change events refresh the snapshot 0.15 s after the last event of a burst, on the
// watcher's queue "tazu.netwatch"; refreshNow may be called from any thread.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/SerialQueue.hpp"
#include "platform/net/NetworkPathMonitor.hpp"
#include "tazu/kit/pairing/NetworkSnapshot.hpp"

namespace tazu {

class NetworkPathWatcher {
public:
    using OnChange = std::function<void(const NetworkSnapshot&)>;

    static constexpr double debounceSeconds = 0.15;

    // Takes a first snapshot at once; starts nothing and calls nothing.
    NetworkPathWatcher();
    // With another source of path updates (tests).
    explicit NetworkPathWatcher(std::unique_ptr<NetworkPathMonitor> monitor);
    ~NetworkPathWatcher();
    NetworkPathWatcher(const NetworkPathWatcher&) = delete;
    NetworkPathWatcher& operator=(const NetworkPathWatcher&) = delete;

    // Starts following path updates.
    void start();

    // Takes a snapshot (the debug override when one is set, else a fresh probe), stores it as current
    // and, when it differs from the previous one, queues onChange on the main queue. Any thread.
    NetworkSnapshot refreshNow(bool pathSatisfied);

    // A fresh snapshot of the system's state; touches no watcher.
    static NetworkSnapshot probe(bool pathSatisfied);

    // Pins a fake snapshot (ip present and not empty) or clears it, then refreshes.
    NetworkSnapshot setDebugOverride(const std::optional<std::string>& ip,
                                     const std::optional<std::string>& interfaceName,
                                     const std::optional<std::string>& ssid, std::optional<bool> isHotspot);

    // Drops a pending refresh and stops following path updates; refreshNow keeps working.
    void cancel();

    // Read when a notification runs, so a callback replaced meanwhile is the one called.
    void setOnChange(OnChange onChange);
    NetworkSnapshot current() const;

private:
    struct Shared {
        std::mutex mutex;
        std::shared_ptr<WorkItem> pendingRefresh;
        std::optional<NetworkSnapshot> debugOverride;
        NetworkSnapshot current;
        OnChange onChange;
        bool following = false;
    };

    void scheduleRefresh(bool pathSatisfied, double delay);

    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::unique_ptr<NetworkPathMonitor> monitor_; // lives on the queue's context
    SerialQueue queue_{"tazu.netwatch"};
};

} // namespace tazu
