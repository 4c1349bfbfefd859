#pragma once
// Hands each "tazu-frame" task to the service that owns its host: one owner per named host (the
// recorder's "rec") and one owner of every other host (the video output). The task arrives with its
// URL already split, so no owner splits it again, and no owner knows another.
//
// An owner's `handle` returns false when the owner has gone; a named host's task then goes to the
// owner of every other host, and a task nobody takes is answered 404 (with the CORS header a page's
// fetch needs to see it). A stopped task (its page went away before its answer) is told to every
// owner: only the one that holds it acts on it. Runs on the scheme's thread; no I/O of its own.
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "tazu/kit/video/FrameSchemeTask.hpp"

namespace tazu {

class FrameSchemeRouter {
public:
    struct Owner {
        std::function<bool(const FrameSchemeTask& task)> handle; // false: the owner has gone
        std::function<void(std::uint64_t taskId)> taskStopped;   // may be empty
    };

    // `respond` answers the tasks nobody takes.
    explicit FrameSchemeRouter(FrameSchemeRespond respond);

    // The owner of one host (compared with the task's lower-cased host); replaces an earlier one.
    void route(const std::string& host, Owner owner);
    // The owner of every host without an owner of its own.
    void routeOtherHosts(Owner owner);

    void dispatch(const FrameSchemeTask& task) const;
    void taskStopped(std::uint64_t taskId) const;

private:
    FrameSchemeRespond respond_;
    std::map<std::string, Owner> owners_;
    Owner otherHosts_;
};

} // namespace tazu
