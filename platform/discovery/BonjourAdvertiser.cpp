/*
 * Publishes one service through an Avahi client whose callbacks drive the work. Once the daemon
 * runs, onClient calls publish, which creates the entry group if needed, fills it and commits it;
 * onGroup later reports the result. A name collision leads through rename back to publish under
 * another name. State is passed to Avahi as a raw pointer, so it stays at one heap address until
 * the client is freed.
 */
#include "platform/discovery/BonjourAdvertiser.hpp"

#include <unistd.h>

#include <fstream>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

namespace tazu {

struct BonjourAdvertiser::State {
    Service service;
    Handler handler;
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;

    void report(Event event, const std::string& text)
    {
        if (handler) {
            handler(event, text);
        }
    }

    std::string fullName() const { return service.name + "." + service.type + ".local."; }

    // Takes the client as a parameter because onClient can run inside avahi_client_new, before the
    // client member is assigned.
    void publish(AvahiClient* c)
    {
        if (!group) {
            group = avahi_entry_group_new(c, &State::onGroup, this);
            if (!group) {
                report(Event::failed, avahi_strerror(avahi_client_errno(c)));
                return;
            }
        }
        AvahiStringList* txt = nullptr;
        // Each call puts its pair at the head of the list, so walking backwards leaves the pairs
        // in the caller's order.
        for (auto it = service.txt.rbegin(); it != service.txt.rend(); ++it) {
            txt = avahi_string_list_add_pair(txt, it->first.c_str(), it->second.c_str());
        }
        int rc = avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                      service.name.c_str(), service.type.c_str(), nullptr, nullptr,
                                                      service.port, txt);
        avahi_string_list_free(txt);
        if (rc == AVAHI_ERR_COLLISION) {
            rename();
            return;
        }
        // Nothing is announced before the commit, and a successful commit is not yet a published
        // service; onGroup reports added once it is established.
        if (rc < 0 || (rc = avahi_entry_group_commit(group)) < 0) {
            report(Event::failed, avahi_strerror(rc));
        }
    }

    // Another machine holds the name: take the next one, as "TAZU on studio #2".
    void rename()
    {
        char* next = avahi_alternative_service_name(service.name.c_str());
        service.name = next;
        avahi_free(next);
        if (group) {
            avahi_entry_group_reset(group);
        }
        // The client member may still be null when the collision came up during creation; publish
        // does not use it then, because the group already exists.
        publish(client);
    }

    static void onGroup(AvahiEntryGroup* g, AvahiEntryGroupState s, void* self)
    {
        auto* state = static_cast<State*>(self);
        switch (s) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED: state->report(Event::added, state->fullName()); break;
        case AVAHI_ENTRY_GROUP_COLLISION: state->rename(); break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            state->report(Event::failed, avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))));
            break;
        default: break;
        }
    }

    static void onClient(AvahiClient* c, AvahiClientState s, void* self)
    {
        auto* state = static_cast<State*>(self);
        switch (s) {
        case AVAHI_CLIENT_S_RUNNING: state->publish(c); break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The host name changes; the service is published again once the daemon runs.
            if (state->group) {
                avahi_entry_group_reset(state->group);
            }
            break;
        case AVAHI_CLIENT_FAILURE: state->report(Event::removed, avahi_strerror(avahi_client_errno(c))); break;
        default: break;
        }
    }
};

BonjourAdvertiser::BonjourAdvertiser(Service service, Handler handler) : state_(std::make_unique<State>())
{
    state_->service = std::move(service);
    state_->handler = std::move(handler);
    state_->poll = avahi_threaded_poll_new();
    if (!state_->poll) {
        state_->report(Event::failed, "cannot create the Avahi event loop");
        return;
    }
    int error = 0;
    // Callbacks during creation run on this thread; after start, on Avahi's.
    state_->client = avahi_client_new(avahi_threaded_poll_get(state_->poll), AvahiClientFlags(0), &State::onClient,
                                      state_.get(), &error);
    // With no flags set, creation fails when the daemon is not running. The loop is then never
    // started and is freed by the destructor.
    if (!state_->client) {
        state_->report(Event::failed, avahi_strerror(error));
        return;
    }
    avahi_threaded_poll_start(state_->poll);
}

BonjourAdvertiser::~BonjourAdvertiser()
{
    if (!state_->poll) {
        return;
    }
    // Stopping waits for Avahi's thread to finish, so no callback runs there during the teardown
    // below. It must be called from another thread, so the handler must not destroy the
    // advertiser.
    avahi_threaded_poll_stop(state_->poll);
    // Cleared only now that no other thread can be reading it; a callback raised while the client
    // is freed then reports nothing to the caller.
    state_->handler = nullptr;
    if (state_->client) {
        avahi_client_free(state_->client); // frees the entry group and withdraws the service
    }
    avahi_threaded_poll_free(state_->poll);
}

std::optional<std::string> BonjourAdvertiser::computerName()
{
    std::ifstream info("/etc/machine-info");
    std::string line;
    while (std::getline(info, line)) {
        if (line.rfind("PRETTY_HOSTNAME=", 0) == 0) {
            std::string value = line.substr(16);
            // The minimum length of 2 keeps a lone quote from counting as both the opening and the
            // closing one.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
                value = value.substr(1, value.size() - 2);
            }
            if (!value.empty()) {
                return value;
            }
        }
    }
    // One byte is held back from gethostname, so a truncated name still ends in NUL.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
        return std::string(host);
    }
    return std::nullopt;
}

} // namespace tazu
