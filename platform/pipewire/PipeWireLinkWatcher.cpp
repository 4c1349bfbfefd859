/*
 * Watches the PipeWire registry and reports when a link leaving one given node appears or
 * disappears. start() opens a connection with its own thread loop and hangs two callbacks on the
 * registry; these keep the ids of matching links in State, which the loop's thread alone changes.
 * Destroying the watcher detaches the listener and then stops the thread.
 */
#include "platform/pipewire/PipeWireLinkWatcher.hpp"

#include <cstring>
#include <set>
#include <string>

#include "platform/pipewire/PipeWireConnection.hpp"

namespace tazu {

struct PipeWireLinkWatcher::State {
    PipeWireConnection connection;
    // Kept as text because registry properties are strings.
    std::string nodeId;
    Events events;
    pw_registry* registry = nullptr;
    spa_hook registryListener{};
    std::set<std::uint32_t> links; // on the watcher's thread

    // Detaches under the loop's lock so that no callback is running meanwhile, then closes the
    // connection, which waits for the thread to end. A watcher must therefore not be destroyed
    // from one of its own events.
    ~State()
    {
        if (registry != nullptr) {
            pw_thread_loop_lock(connection.loop);
            spa_hook_remove(&registryListener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
            pw_thread_loop_unlock(connection.loop);
        }
        connection.close();
    }
};

namespace {

using WatcherState = PipeWireLinkWatcher::State;

void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t, const spa_dict* props)
{
    auto& state = *static_cast<WatcherState*>(data);
    if (props == nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Link) != 0) {
        return;
    }
    const char* output = spa_dict_lookup(props, PW_KEY_LINK_OUTPUT_NODE);
    // An id already in the set raises no second event.
    if (output != nullptr && state.nodeId == output && state.links.insert(id).second) {
        state.events.linkMade();
    }
}

// Removals name just an id, of any kind of object, so only ids recorded by onGlobal count as links
// gone.
void onGlobalRemove(void* data, std::uint32_t id)
{
    auto& state = *static_cast<WatcherState*>(data);
    if (state.links.erase(id) > 0) {
        state.events.linkGone();
    }
}

const pw_registry_events& registryEvents()
{
    static const pw_registry_events events = [] {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = onGlobal;
        e.global_remove = onGlobalRemove;
        return e;
    }();
    return events;
}

} // namespace

std::unique_ptr<PipeWireLinkWatcher> PipeWireLinkWatcher::start(std::uint32_t nodeId, Events events)
{
    auto state = std::make_unique<State>();
    state->nodeId = std::to_string(nodeId);
    state->events = std::move(events);
    if (!state->connection.open("tazu-pw-links")) {
        return nullptr;
    }
    // Holding the lock keeps the loop from handling registry answers before the listener is
    // attached, so the links that already exist are reported too.
    pw_thread_loop_lock(state->connection.loop);
    state->registry = pw_core_get_registry(state->connection.core, PW_VERSION_REGISTRY, 0);
    if (state->registry != nullptr) {
        pw_registry_add_listener(state->registry, &state->registryListener, &registryEvents(), state.get());
    }
    pw_thread_loop_unlock(state->connection.loop);
    if (state->registry == nullptr) {
        return nullptr;
    }
    return std::unique_ptr<PipeWireLinkWatcher>(new PipeWireLinkWatcher(std::move(state)));
}

PipeWireLinkWatcher::PipeWireLinkWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

PipeWireLinkWatcher::~PipeWireLinkWatcher() = default;

} // namespace tazu
