/*
 * Asks the sound server one question at a time and waits for the answer on the calling thread.
 * ask() opens a connection, lets the caller queue its request, then turns the private loop until
 * the caller's test holds. Replies are dispatched inside turn(), so nothing arrives between turns.
 * Loop and context are released when the query goes out of scope.
 */
#include "platform/audio/PulseQuery.hpp"

#include "platform/audio/Pulse.hpp"

namespace tazu {

void PulseQuery::LoopFree::operator()(pa_mainloop* loop) const
{
    pulse().pa_mainloop_free(loop);
}

void PulseQuery::ContextClose::operator()(pa_context* context) const
{
    pulse().pa_context_disconnect(context);
    pulse().pa_context_unref(context);
}

pa_context* PulseQuery::newContext(pa_mainloop_api* api)
{
    return pulse().pa_context_new(api, "TAZU");
}

int PulseQuery::connect(pa_context* context)
{
    // A zero result only means that connecting has begun; readiness shows up later in the context
    // state, while the loop is being turned.
    return pulse().pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0
               ? pulse().pa_context_errno(context)
               : 0;
}

bool PulseQuery::settled(pa_context_state_t state)
{
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
}

std::optional<PulseQuery> PulseQuery::open(std::chrono::milliseconds limit)
{
    PulseQuery query;
    query.loop_.reset(pulse().pa_mainloop_new());
    if (!query.loop_) {
        return std::nullopt;
    }
    query.context_.reset(newContext(pulse().pa_mainloop_get_api(query.loop_.get())));
    if (!query.context_ || connect(query.context_.get()) != 0) {
        return std::nullopt;
    }
    // Set once and reused by runUntil(), so connecting and answering share one limit: with 500 ms,
    // a connection that takes 200 ms leaves about 300 ms for the answer.
    query.deadline_ = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < query.deadline_) {
        auto state = pulse().pa_context_get_state(query.context_.get());
        if (settled(state)) {
            return state == PA_CONTEXT_READY ? std::optional<PulseQuery>(std::move(query)) : std::nullopt;
        }
        query.turn();
    }
    return std::nullopt;
}

bool PulseQuery::ask(std::chrono::milliseconds limit, const std::function<bool(pa_context*)>& send,
                     const std::function<bool()>& answered)
{
    if (loadPulse()) {
        return false; // as without a server: the lists are empty
    }
    auto query = open(limit);
    return query && send(query->context_.get()) && query->runUntil(answered);
}

bool PulseQuery::runUntil(const std::function<bool()>& done)
{
    // The test comes before the deadline and state checks, so an answer delivered by the last turn
    // still counts.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline_ ||
            !PA_CONTEXT_IS_GOOD(pulse().pa_context_get_state(context_.get()))) {
            return false;
        }
        turn();
    }
    return true;
}

void PulseQuery::turn()
{
    // At most 20 ms per turn so the deadline holds while the server stays silent.
    pulse().pa_mainloop_prepare(loop_.get(), 20000);
    pulse().pa_mainloop_poll(loop_.get());
    pulse().pa_mainloop_dispatch(loop_.get());
}

} // namespace tazu
