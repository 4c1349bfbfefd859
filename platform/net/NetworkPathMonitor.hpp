#pragma once
// Reports when the machine's network changes: links going up or down, IPv4 addresses coming or going.
#include <functional>
#include <memory>

#include <asio/io_context.hpp>

namespace tazu {

class NetworkPathMonitor {
public:
    // Called on the context's thread with whether the path is usable: some interface other than
    // loopback is up, running and holds an IPv4 address.
    using Handler = std::function<void(bool satisfied)>;

    virtual ~NetworkPathMonitor() = default;

    // Reports the current path once, then again after every change. Call on the context's thread.
    // False when change events are unavailable (the one report still comes).
    virtual bool start(asio::io_context& context, Handler handler) = 0;

    // No report follows. Call on the context's thread.
    virtual void cancel() = 0;

    // The rtnetlink monitor (link and IPv4 address groups).
    static std::unique_ptr<NetworkPathMonitor> makeNetlink();

    // Whether the path is usable right now (see Handler).
    static bool currentPathSatisfied();
};

} // namespace tazu
