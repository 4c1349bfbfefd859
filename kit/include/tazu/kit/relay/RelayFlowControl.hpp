#pragma once
// Flow control of the remote relay, per display: a display with more unsent than the high-water
// mark is behind until it is under the low-water mark again. While a display that is behind still
// reads, the remotes and crowd members that feed every display are not read. One that has read
// nothing for a while holds nobody back.
//
// No I/O and no clock: the relay server passes in what it saw (unsent bytes, acknowledged bytes, the
// time, the connections by role) and carries out the returned decisions in order.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tazu/kit/relay/RelayHub.hpp"

namespace tazu {

struct RelayFlowDecision {
    enum class Kind {
        pauseReading,
        resumeReading,
        log,
        // The periodic look at how far the displays that are behind have read.
        scheduleProgressCheck,
        cancelProgressCheck,
        // The quiet moment after which caught-up displays end an episode in the log.
        scheduleEpisodeEnd,
        cancelEpisodeEnd,
    };
    Kind kind = Kind::log;
    std::int64_t id = 0;
    std::string text;
    bool operator==(const RelayFlowDecision&) const = default;
};

using RelayFlowDecisions = std::vector<RelayFlowDecision>;

class RelayFlowControl {
public:
    using Clock = std::chrono::steady_clock;

    struct Marks {
        std::size_t highWater = 1024 * 1024;
        std::size_t lowWater = 256 * 1024;
        // A display behind whose peer reads nothing for this long no longer holds the feeders back
        // while another display could take their messages...
        std::chrono::milliseconds readingWindow{500};
        // ...and after this long not even when every display is behind.
        std::chrono::milliseconds stalledDisplay{10'000};
    };

    // The open connections by role, ascending.
    struct Roster {
        const std::set<std::int64_t>& displays;
        const std::set<std::int64_t>& remotes;
        const std::set<std::int64_t>& crowd;
    };

    explicit RelayFlowControl(Marks marks) : marks_(marks) {}

    // A message was queued to `id`, which now has `unsent` bytes not yet sent. `acknowledged` answers
    // the bytes its peer has acknowledged (asked only when it falls behind); `oscDropped` is the
    // running count of dropped datagrams, remembered for the episode's summary.
    RelayFlowDecisions sent(std::int64_t id, std::size_t unsent,
                            const std::function<std::optional<std::uint64_t>()>& acknowledged, std::int64_t oscDropped,
                            const Roster& roster, Clock::time_point now);
    // A write to `id` completed; `unsent` is what it still has queued (nothing when it is gone).
    RelayFlowDecisions written(std::int64_t id, std::optional<std::size_t> unsent, const Roster& roster,
                               Clock::time_point now);
    // `id` sent a message: a feeder is held back while holding.
    RelayFlowDecisions received(std::int64_t id, const Roster& roster);
    // The connection is gone; `rosterChanged` follows once it has left the roster.
    RelayFlowDecisions forgotten(std::int64_t id);
    // The roles changed (a display came or went).
    RelayFlowDecisions rosterChanged(const Roster& roster, Clock::time_point now);
    // The progress check ran: the acknowledged bytes of the displays that are behind and still open.
    RelayFlowDecisions progressChecked(const std::map<std::int64_t, std::optional<std::uint64_t>>& acknowledged,
                                       const Roster& roster, Clock::time_point now);
    // The quiet moment passed: the summary line of the episode.
    std::string episodeEnded(std::int64_t oscDropped);

    // OSC: no display could take a datagram, so it is not even decoded...
    bool dropsEveryDatagram(const std::set<std::int64_t>& displays) const;
    // ...or the copies for displays that are behind are dropped; answers how many displays lost one.
    std::int64_t dropCopiesToBehind(RelayDeliveries& deliveries) const;

    bool behind(std::int64_t display) const { return behind_.count(display) > 0; }
    std::vector<std::int64_t> behindDisplays() const;
    bool holding() const { return holding_; }
    // How often to look at the progress of the displays that are behind.
    Clock::duration progressPeriod() const;

private:
    struct Lag {
        Clock::time_point lastRead;
        std::optional<std::uint64_t> acknowledged;
        bool quietLogged = false;
    };

    bool everyDisplayBehind(const std::set<std::int64_t>& displays) const;
    void fallBehind(RelayFlowDecisions& out, std::int64_t display, std::size_t unsent,
                    std::optional<std::uint64_t> acknowledged, std::int64_t oscDropped, const Roster& roster,
                    Clock::time_point now);
    void catchUp(RelayFlowDecisions& out, std::int64_t display);
    bool shouldHold(RelayFlowDecisions& out, const Roster& roster, Clock::time_point now);
    void updateHold(RelayFlowDecisions& out, const Roster& roster, Clock::time_point now);
    void holdFeeders(RelayFlowDecisions& out, const Roster& roster, Clock::time_point now);
    void pauseIfFeeder(RelayFlowDecisions& out, std::int64_t id, const Roster& roster);
    void resumeFeeders(RelayFlowDecisions& out, Clock::time_point now);
    void scheduleProgressCheck(RelayFlowDecisions& out);

    Marks marks_;
    std::map<std::int64_t, Lag> behind_;
    std::set<std::int64_t> held_;
    bool holding_ = false;
    Clock::time_point heldSince_;
    bool progressCheckScheduled_ = false;
    bool episodeEndScheduled_ = false;
    Clock::duration episodeHeld_{};
    std::int64_t oscDroppedAtEpisode_ = 0;
};

} // namespace tazu
