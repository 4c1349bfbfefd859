/*
 * Refreshes a stored network snapshot and reports changes of it on the main queue. A path event
 * goes through scheduleRefresh, which waits out a burst, to refreshNow, which takes either the
 * pinned debug snapshot or a new probe, compares it with the stored one and queues a notification
 * when they differ. The state lives in a shared block under one mutex, so a notification still
 * queued when the watcher is destroyed finds the block gone and does nothing. Following begins
 * with start and ends with cancel.
 */
#include "app/pairing/NetworkPathWatcher.hpp"

#include "app/AppLog.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "platform/net/LANInterfaces.hpp"
#include "platform/net/WirelessInfo.hpp"
#include "tazu/kit/pairing/LANAddress.hpp"
#include "tazu/kit/pairing/RemotePairingPayload.hpp"

namespace tazu {

NetworkPathWatcher::NetworkPathWatcher() : NetworkPathWatcher(NetworkPathMonitor::makeNetlink()) {}

NetworkPathWatcher::NetworkPathWatcher(std::unique_ptr<NetworkPathMonitor> monitor) : monitor_(std::move(monitor))
{
    // No path event has arrived yet, so the first snapshot assumes a satisfied path; a later event
    // brings the real value.
    shared_->current = probe(true);
}

NetworkPathWatcher::~NetworkPathWatcher()
{
    cancel();
    // The monitor's socket belongs to the queue's context: release it there, before the queue ends.
    queue_.sync([this] { monitor_.reset(); });
}

void NetworkPathWatcher::start()
{
    // The flag is set before the monitor starts, since scheduleRefresh drops events while it is
    // false. The lock is released first because an event delivered during the start would need the
    // same mutex.
    queue_.sync([this] {
        {
            std::lock_guard lock(shared_->mutex);
            shared_->following = true;
        }
        bool events =
            monitor_->start(queue_.context(), [this](bool satisfied) { scheduleRefresh(satisfied, debounceSeconds); });
        if (!events) {
            AppLog::log("netwatch: network change events unavailable; the address follows the status timer only");
        }
    });
}

void NetworkPathWatcher::scheduleRefresh(bool pathSatisfied, double delay)
{
    std::lock_guard lock(shared_->mutex);
    if (!shared_->following) {
        return;
    }
    // Each event replaces the waiting refresh: events at 0, 0.1 and 0.2 s give one refresh at
    // about 0.35 s, with the last event's path status.
    if (shared_->pendingRefresh) {
        shared_->pendingRefresh->cancel();
    }
    // The queue dies with the watcher, so its work may use the watcher directly.
    shared_->pendingRefresh = queue_.after(seconds(delay), [this, pathSatisfied] { refreshNow(pathSatisfied); });
}

NetworkSnapshot NetworkPathWatcher::refreshNow(bool pathSatisfied)
{
    std::optional<NetworkSnapshot> pinned;
    {
        std::lock_guard lock(shared_->mutex);
        pinned = shared_->debugOverride;
    }
    // Probing runs outside the lock, so readers of current() do not wait for the system queries.
    NetworkSnapshot snapshot = pinned ? *pinned : probe(pathSatisfied);

    std::lock_guard lock(shared_->mutex);
    // Comparing and storing under one lock means that, of two concurrent refreshes, the second is
    // compared with what the first stored.
    bool changed = snapshot != shared_->current;
    shared_->current = snapshot;
    if (changed) {
        // Queued under the lock, so notifications reach the main queue in the order of the stores.
        MainQueue::async([weak = std::weak_ptr<Shared>(shared_), snapshot] {
            auto shared = weak.lock();
            if (!shared) {
                return;
            }
            OnChange onChange;
            {
                // The callback is copied out and called unlocked, so it may itself call current()
                // or setOnChange().
                std::lock_guard lock(shared->mutex);
                onChange = shared->onChange;
            }
            if (onChange) {
                onChange(snapshot);
            }
        });
    }
    return snapshot;
}

NetworkSnapshot NetworkPathWatcher::probe(bool pathSatisfied)
{
    NetworkSnapshot snapshot;
    if (auto selection = LANAddress::selectPrimary()) {
        snapshot.ip = selection->ip;
        snapshot.interfaceName = selection->interfaceName;
        snapshot.isHotspot =
            selection->kind == LANInterfaceKind::personalHotspot || LANAddress::isPersonalHotspot(selection->ip);
    }
    if (!snapshot.interfaceName.empty()) {
        snapshot.ssid = WirelessInfo::networkName(snapshot.interfaceName);
    }
    snapshot.networkLabel = RemotePairingPayload::networkDisplayLabel(snapshot.ssid, snapshot.interfaceName,
                                                                      snapshot.ip, snapshot.isHotspot);
    snapshot.pathSatisfied = pathSatisfied;
    return snapshot;
}

NetworkSnapshot NetworkPathWatcher::setDebugOverride(const std::optional<std::string>& ip,
                                                     const std::optional<std::string>& interfaceName,
                                                     const std::optional<std::string>& ssid,
                                                     std::optional<bool> isHotspot)
{
    std::optional<NetworkSnapshot> pinned;
    // A missing or empty address leaves the pin unset, which clears an earlier one; the other
    // arguments then have no effect.
    if (ip && !ip->empty()) {
        NetworkSnapshot fake;
        fake.ip = *ip;
        fake.interfaceName = interfaceName && !interfaceName->empty() ? *interfaceName : "en0";
        fake.isHotspot = isHotspot.value_or(LANAddress::isPersonalHotspot(*ip));
        fake.ssid = ssid;
        fake.networkLabel =
            RemotePairingPayload::networkDisplayLabel(fake.ssid, fake.interfaceName, fake.ip, fake.isHotspot);
        fake.pathSatisfied = true;
        pinned = fake;
    }
    {
        std::lock_guard lock(shared_->mutex);
        shared_->debugOverride = pinned;
    }
    return refreshNow(true);
}

void NetworkPathWatcher::cancel()
{
    // Running on the serial queue puts this behind a refresh already in progress, so none is still
    // running there when cancel returns.
    queue_.sync([this] {
        {
            std::lock_guard lock(shared_->mutex);
            shared_->following = false;
            if (shared_->pendingRefresh) {
                shared_->pendingRefresh->cancel();
                shared_->pendingRefresh.reset();
            }
        }
        if (monitor_) {
            monitor_->cancel();
        }
    });
}

void NetworkPathWatcher::setOnChange(OnChange onChange)
{
    std::lock_guard lock(shared_->mutex);
    shared_->onChange = std::move(onChange);
}

NetworkSnapshot NetworkPathWatcher::current() const
{
    std::lock_guard lock(shared_->mutex);
    return shared_->current;
}

} // namespace tazu
