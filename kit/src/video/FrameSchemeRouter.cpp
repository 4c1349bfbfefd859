/*
 * Hands each frame task to the owner registered for its host, then to the fallback owner, and
 * answers 404 if neither accepts it.
 */
#include "tazu/kit/video/FrameSchemeRouter.hpp"

#include <utility>

namespace tazu {

FrameSchemeRouter::FrameSchemeRouter(FrameSchemeRespond respond) : respond_(std::move(respond)) {}

void FrameSchemeRouter::route(const std::string& host, Owner owner)
{
    owners_[host] = std::move(owner);
}

void FrameSchemeRouter::routeOtherHosts(Owner owner)
{
    otherHosts_ = std::move(owner);
}

void FrameSchemeRouter::dispatch(const FrameSchemeTask& task) const
{
    auto named = owners_.find(task.host);
    // A handler returning false declines the task, so even a named host can fall through to the
    // fallback.
    if (named != owners_.end() && named->second.handle && named->second.handle(task)) {
        return;
    }
    if (otherHosts_.handle && otherHosts_.handle(task)) {
        return;
    }
    if (respond_) {
        respond_(task.id, {404, {{"Access-Control-Allow-Origin", "*"}}, ""});
    }
}

void FrameSchemeRouter::taskStopped(std::uint64_t taskId) const
{
    // The router doesn't record who took a task, so each owner with a stop callback is told.
    for (const auto& [host, owner] : owners_) {
        if (owner.taskStopped) {
            owner.taskStopped(taskId);
        }
    }
    if (otherHosts_.taskStopped) {
        otherHosts_.taskStopped(taskId);
    }
}

} // namespace tazu
