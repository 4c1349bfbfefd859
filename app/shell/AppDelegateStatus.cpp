// The shell's status: the relay's and the network's state copied into ServiceStatus, the pairing
// wait, and the update controller's view of whether a show is live.
#include <algorithm>
#include <cmath>

#include "app/AppLog.hpp"
#include "app/shell/AppDelegate.hpp"
#include "tazu/kit/pairing/HotspotGuidePolicy.hpp"
#include "tazu/kit/pairing/RemotePairingPayload.hpp"
#include "tazu/kit/reports/SentryScrubber.hpp"

namespace tazu {
namespace {

// The pairing URL without its "token" query item: the token never reaches the log.
std::string withoutToken(const std::string& url)
{
    auto query = url.find('?');
    if (query == std::string::npos) {
        return url;
    }
    std::string kept;
    std::size_t start = query + 1;
    while (start <= url.size()) {
        auto end = std::min(url.find('&', start), url.size());
        auto item = url.substr(start, end - start);
        if (!item.starts_with("token=") && item != "token" && !item.empty()) {
            kept += (kept.empty() ? "" : "&") + item;
        }
        start = end + 1;
    }
    return url.substr(0, query) + (kept.empty() ? "" : "?" + kept);
}

} // namespace

void AppDelegate::resetRemotePairing()
{
    // The vault owns the token: the router, the status and the native information all read it there.
    services->relay->resetPairing();
    refreshRelayStatus();
    if (windows[WindowName::settings].view) {
        pushNativeInfo();
    }
}

void AppDelegate::refreshRelayStatus()
{
    if (!services || !services->relay) {
        return;
    }
    auto snapshot =
        services->networkWatcher ? services->networkWatcher->refreshNow(true) : NetworkPathWatcher::probe(true);
    auto counts = services->relay->counts();
    status.relay = services->relay->wsState();
    status.osc = services->relay->oscState();
    status.bonjour = services->relay->bonjourState();
    status.displays = counts.displays;
    status.remotes = counts.remotes;
    status.crowd = counts.crowd;
    status.lanIP = snapshot.ip;
    status.interfaceName = snapshot.interfaceName;
    status.ssid = snapshot.ssid;
    status.isHotspot = snapshot.isHotspot;
    status.networkLabel = snapshot.networkLabel;
    // Until the vault has read the keyring there is no token and so no pairing address to show.
    if (services->vault->loaded()) {
        auto token = services->vault->token();
        status.pairingToken = token;
        SentryScrubber::setSecretValues({token}); // a pairing URL inside a report never carries the token
        status.remoteURL = RemotePairingPayload::pairingURL(snapshot.ip, config->httpPort, config->relayPort, token,
                                                            config->relayTLSPort, services->vault->macId());
    }

    auto now = Clock::now();
    auto key = snapshot.ip + "|" + snapshot.interfaceName + "|" + snapshot.ssid.value_or("");
    if (lastObservedNetworkKey.empty()) {
        lastObservedNetworkKey = key;
    } else if (key != lastObservedNetworkKey) {
        lastObservedNetworkKey = key;
        if (!debugPairingElapsedOverride) {
            pairingWaitStartedAt = now;
        }
        AppLog::log("network changed: " + snapshot.networkLabel + " -> " + withoutToken(status.remoteURL));
    }

    auto remotes = counts.remotes;
    if (remotes >= 1) {
        pairingWaitStartedAt = now;
        if (debugPairingElapsedOverride && lastObservedRemoteCount == 0) {
            debugPairingElapsedOverride.reset();
        }
    } else if (lastObservedRemoteCount > 0) {
        pairingWaitStartedAt = now;
    }
    lastObservedRemoteCount = remotes;

    double elapsed = debugPairingElapsedOverride
                         ? *debugPairingElapsedOverride
                         : std::max(0.0, std::chrono::duration<double>(now - pairingWaitStartedAt).count());
    status.pairingElapsedSeconds =
        std::isfinite(elapsed) ? static_cast<std::int64_t>(std::floor(std::clamp(elapsed, -9e15, 9e15))) : 0;
    status.showHotspotGuide = HotspotGuidePolicy::shouldShowGuide(remotes, elapsed);
    status.publish();
}

void AppDelegate::syncUpdaterActivity()
{
    bool fullscreen = forcedOutputFullscreen;
    for (const auto& candidate : windows.windows()) {
        if (candidate->isVisible() && candidate->isFullscreen()) {
            fullscreen = true;
        }
    }
    if (services->updater) {
        services->updater->updateActivity({fullscreen, liveAudioActive, liveShowActive});
    }
}

} // namespace tazu
