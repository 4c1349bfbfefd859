/*
 * Decides when remotes and crowd members must wait for displays that read too slowly. sent marks a
 * display as behind once too much is unsent; written and forgotten take it off again, and
 * progressChecked notes whether it still reads. updateHold turns this state into pausing or
 * resuming the feeders. Nothing is paused, timed or logged here: the methods return decisions, in
 * order, for the caller to carry out, and timers come back through progressChecked and
 * episodeEnded.
 */
#include "tazu/kit/relay/RelayFlowControl.hpp"

#include <algorithm>

namespace tazu {
namespace {

using Kind = RelayFlowDecision::Kind;

void add(RelayFlowDecisions& out, Kind kind, std::int64_t id = 0, std::string text = {})
{
    out.push_back(RelayFlowDecision{kind, id, std::move(text)});
}

bool isFeeder(std::int64_t id, const RelayFlowControl::Roster& roster)
{
    return roster.remotes.count(id) > 0 || roster.crowd.count(id) > 0;
}

} // namespace

// acknowledged is a function so that it is asked only when a display newly falls behind, not on
// each send.
RelayFlowDecisions RelayFlowControl::sent(std::int64_t id, std::size_t unsent,
                                          const std::function<std::optional<std::uint64_t>()>& acknowledged,
                                          std::int64_t oscDropped, const Roster& roster, Clock::time_point now)
{
    RelayFlowDecisions out;
    if (unsent > marks_.highWater && !behind(id) && roster.displays.count(id) > 0) {
        fallBehind(out, id, unsent, acknowledged(), oscDropped, roster, now);
    }
    return out;
}

RelayFlowDecisions RelayFlowControl::written(std::int64_t id, std::optional<std::size_t> unsent, const Roster& roster,
                                             Clock::time_point now)
{
    RelayFlowDecisions out;
    auto lag = behind_.find(id);
    if (lag == behind_.end()) {
        return out;
    }
    // A finished write counts as reading. The entry must be updated before catchUp, which may
    // erase it.
    lag->second.lastRead = now;
    lag->second.quietLogged = false;
    // The two marks keep a display from flipping back and forth: with marks of 100 and 20 it falls
    // behind at 101 and catches up at 19. An absent count also ends the lag.
    if (!unsent || *unsent < marks_.lowWater) {
        catchUp(out, id);
    }
    updateHold(out, roster, now);
    return out;
}

// Catches a feeder that joined during a hold and so was not paused when the hold began.
RelayFlowDecisions RelayFlowControl::received(std::int64_t id, const Roster& roster)
{
    RelayFlowDecisions out;
    pauseIfFeeder(out, id, roster);
    return out;
}

RelayFlowDecisions RelayFlowControl::forgotten(std::int64_t id)
{
    RelayFlowDecisions out;
    // Removing the id first keeps a later resume from naming a peer that is gone. The hold itself
    // is not decided anew here; that happens in a later call that brings a roster, such as
    // rosterChanged.
    held_.erase(id);
    catchUp(out, id);
    return out;
}

RelayFlowDecisions RelayFlowControl::rosterChanged(const Roster& roster, Clock::time_point now)
{
    RelayFlowDecisions out;
    updateHold(out, roster, now);
    return out;
}

// A peer that reads moves its acknowledged count between our write completions, which for a large
// write can be far apart.
RelayFlowDecisions
RelayFlowControl::progressChecked(const std::map<std::int64_t, std::optional<std::uint64_t>>& acknowledged,
                                  const Roster& roster, Clock::time_point now)
{
    RelayFlowDecisions out;
    // This check has now run, so the flag must be cleared for scheduleProgressCheck to ask for the
    // next one below.
    progressCheckScheduled_ = false;
    for (auto& [id, lag] : behind_) {
        auto it = acknowledged.find(id);
        if (it == acknowledged.end()) {
            continue;
        }
        if (it->second != lag.acknowledged) {
            lag.acknowledged = it->second;
            lag.lastRead = now;
            lag.quietLogged = false;
        }
    }
    updateHold(out, roster, now);
    scheduleProgressCheck(out);
    return out;
}

std::string RelayFlowControl::episodeEnded(std::int64_t oscDropped)
{
    episodeEndScheduled_ = false;
    auto held = std::chrono::duration_cast<std::chrono::milliseconds>(episodeHeld_);
    // The caller's count is a running total: 100 at the start and 120 now are reported as 20.
    return "relay: displays caught up (held back " + std::to_string(held.count()) + " ms in all), " +
           std::to_string(oscDropped - oscDroppedAtEpisode_) + " OSC datagram(s) dropped";
}

bool RelayFlowControl::dropsEveryDatagram(const std::set<std::int64_t>& displays) const
{
    // The first test is needed because a check over an empty set of displays would also come out
    // true.
    return !behind_.empty() && everyDisplayBehind(displays);
}

std::int64_t RelayFlowControl::dropCopiesToBehind(RelayDeliveries& deliveries) const
{
    if (behind_.empty()) {
        return 0;
    }
    // A set, because displays are counted and not copies: three deliveries dropped for one display
    // count as 1.
    std::set<std::int64_t> dropped;
    std::erase_if(deliveries, [&](const RelayDelivery& d) {
        if (!behind(d.to)) {
            return false;
        }
        dropped.insert(d.to);
        return true;
    });
    return static_cast<std::int64_t>(dropped.size());
}

std::vector<std::int64_t> RelayFlowControl::behindDisplays() const
{
    std::vector<std::int64_t> ids;
    ids.reserve(behind_.size());
    for (const auto& entry : behind_) {
        ids.push_back(entry.first);
    }
    return ids;
}

RelayFlowControl::Clock::duration RelayFlowControl::progressPeriod() const
{
    // A reading window of 2 s is checked every 400 ms, and one of 20 s every second instead of
    // every 4 s.
    return std::clamp<Clock::duration>(marks_.readingWindow / 5, std::chrono::milliseconds(10),
                                       std::chrono::seconds(1));
}

bool RelayFlowControl::everyDisplayBehind(const std::set<std::int64_t>& displays) const
{
    return std::all_of(displays.begin(), displays.end(), [&](std::int64_t id) { return behind(id); });
}

void RelayFlowControl::fallBehind(RelayFlowDecisions& out, std::int64_t display, std::size_t unsent,
                                  std::optional<std::uint64_t> acknowledged, std::int64_t oscDropped,
                                  const Roster& roster, Clock::time_point now)
{
    // Must be read before the new entry goes in, as only the first display to fall behind can open
    // an episode.
    bool first = behind_.empty();
    // The last read is set to now, which gives the display a full window before it counts as
    // quiet.
    behind_[display] = Lag{now, acknowledged, false};
    scheduleProgressCheck(out);
    updateHold(out, roster, now);
    if (!first) {
        return;
    }
    // Displays that fall behind again soon after are one episode in the log.
    if (episodeEndScheduled_) {
        // The held time and the starting drop count are kept, so the final log line covers the
        // whole episode.
        episodeEndScheduled_ = false;
        add(out, Kind::cancelEpisodeEnd);
        return;
    }
    episodeHeld_ = {};
    oscDroppedAtEpisode_ = oscDropped;
    add(out, Kind::log, display,
        "relay: display " + std::to_string(display) + " is behind (" + std::to_string(unsent) +
            " bytes unsent): its OSC datagrams are dropped, remotes and crowd wait while it reads");
}

// The display is under the low-water mark again (or gone).
void RelayFlowControl::catchUp(RelayFlowDecisions& out, std::int64_t display)
{
    // Goes on only when the last display that was behind has caught up. The episode is not closed
    // at once, so that fallBehind can still continue it.
    if (behind_.erase(display) == 0 || !behind_.empty()) {
        return;
    }
    if (progressCheckScheduled_) {
        progressCheckScheduled_ = false;
        add(out, Kind::cancelProgressCheck);
    }
    episodeEndScheduled_ = true;
    add(out, Kind::scheduleEpisodeEnd);
}

// Every remote and crowd message goes to every display, so one display that reads holds them all
// back. One that has read nothing for a while is not waited for as long as another display could
// take the messages; when none could, it is given the longer time of a page that is busy.
bool RelayFlowControl::shouldHold(RelayFlowDecisions& out, const Roster& roster, Clock::time_point now)
{
    if (behind_.empty()) {
        return false;
    }
    bool noneFree = everyDisplayBehind(roster.displays);
    bool hold = false;
    for (auto& [id, lag] : behind_) {
        auto window = noneFree ? marks_.stalledDisplay : marks_.readingWindow;
        if (now - lag.lastRead < window) {
            // The loop goes on after finding a reading display, so that the other displays' quiet
            // spells are still logged, once per spell.
            hold = true;
        } else if (!lag.quietLogged) {
            lag.quietLogged = true;
            add(out, Kind::log, id,
                "relay: display " + std::to_string(id) + " has read nothing for " + std::to_string(window.count()) +
                    " ms: remotes and crowd no longer wait for it");
        }
    }
    return hold;
}

void RelayFlowControl::updateHold(RelayFlowDecisions& out, const Roster& roster, Clock::time_point now)
{
    // Feeders are touched only when the answer changes, so repeated calls do not pause or resume
    // them again.
    bool hold = shouldHold(out, roster, now);
    if (hold && !holding_) {
        holdFeeders(out, roster, now);
    } else if (!hold && holding_) {
        resumeFeeders(out, now);
    }
}

void RelayFlowControl::holdFeeders(RelayFlowDecisions& out, const Roster& roster, Clock::time_point now)
{
    // Must be set before the loop, because pauseIfFeeder does nothing while no hold is on.
    holding_ = true;
    heldSince_ = now;
    for (const auto* ids : {&roster.remotes, &roster.crowd}) {
        for (auto id : *ids) {
            pauseIfFeeder(out, id, roster);
        }
    }
}

void RelayFlowControl::pauseIfFeeder(RelayFlowDecisions& out, std::int64_t id, const Roster& roster)
{
    // held_ keeps an id listed under both remotes and crowd from being paused twice.
    if (!holding_ || held_.count(id) || !isFeeder(id, roster)) {
        return;
    }
    held_.insert(id);
    add(out, Kind::pauseReading, id);
}

void RelayFlowControl::resumeFeeders(RelayFlowDecisions& out, Clock::time_point now)
{
    holding_ = false;
    for (auto id : held_) {
        add(out, Kind::resumeReading, id);
    }
    held_.clear();
    episodeHeld_ += now - heldSince_;
}

void RelayFlowControl::scheduleProgressCheck(RelayFlowDecisions& out)
{
    // At most one check is outstanding, and none is asked for while no display is behind.
    if (progressCheckScheduled_ || behind_.empty()) {
        return;
    }
    progressCheckScheduled_ = true;
    add(out, Kind::scheduleProgressCheck);
}

} // namespace tazu
