#pragma once
// Follows the links that leave one PipeWire node, on a connection and thread of its own: the
// registry's answers (every object of the daemon, at first) never hold up the node's own loop,
// which must answer the daemon promptly while buffers are agreed with a consumer.
#include <cstdint>
#include <functional>
#include <memory>

namespace tazu {

class PipeWireLinkWatcher {
public:
    // Called on the watcher's thread, one at a time: a link from the node was made, or one went.
    struct Events {
        std::function<void()> linkMade;
        std::function<void()> linkGone;
    };

    // Nothing when no daemon answers.
    static std::unique_ptr<PipeWireLinkWatcher> start(std::uint32_t nodeId, Events events);
    // No event is called once this returns.
    ~PipeWireLinkWatcher();
    PipeWireLinkWatcher(const PipeWireLinkWatcher&) = delete;
    PipeWireLinkWatcher& operator=(const PipeWireLinkWatcher&) = delete;

    struct State;

private:
    explicit PipeWireLinkWatcher(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace tazu
