/*
 * Drives the relay's flow control with hand-timed events and compares the decisions it returns, in
 * order, as short text lines. A display with too many unsent bytes makes remotes and crowd members
 * pause, and they resume once it catches up, leaves or is judged stalled. A small harness keeps
 * the roster and the clock, turns each event into the matching call and renders the result. The
 * table test covers single events after a prepared history; the last two tests cover the episode
 * summary and the dropping of OSC copies.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tazu/kit/relay/RelayFlowControl.hpp"

namespace tazu {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using Kind = RelayFlowDecision::Kind;

// Two displays (1, 2), a remote (10) and a crowd member (20); high water 100, low water 10,
// reading window 500 ms, stalled display 10 s.
constexpr std::int64_t display1 = 1, display2 = 2, remote = 10, crowd = 20;

// "pause 10", "resume 20", "log <text>", "check", "cancel check", "episode end", "cancel episode end".
std::string line(const RelayFlowDecision& d)
{
    // There is no default branch, so a compiler that warns about unhandled enumerators can point
    // here when a kind is added.
    switch (d.kind) {
    case Kind::pauseReading: return "pause " + std::to_string(d.id);
    case Kind::resumeReading: return "resume " + std::to_string(d.id);
    case Kind::log: return "log " + d.text;
    case Kind::scheduleProgressCheck: return "check";
    case Kind::cancelProgressCheck: return "cancel check";
    case Kind::scheduleEpisodeEnd: return "episode end";
    case Kind::cancelEpisodeEnd: return "cancel episode end";
    }
    // Reached only by a value outside the listed kinds; it matches no expected line, so such a
    // decision fails the comparison.
    return "?";
}

// One event at `ms` on the relay's clock. `bytes` is the unsent count for sent/written (none: the
// connection is gone) and the acknowledged count for a progress check.
struct Event {
    // The last two types and the received and forgotten ones leave the byte count unread. A sent
    // event must carry one, because it is dereferenced without a check.
    enum class Type { sent, written, received, forgotten, progress, displayLeaves, remoteJoins } type;
    std::int64_t id = 0;
    std::optional<std::uint64_t> bytes;
    int ms = 0;
};

using Type = Event::Type;

// Stands in for the relay around the flow control: it owns the sets of connected ids, and a new
// instance starts with nobody behind.
struct Flow {
    RelayFlowControl flow{RelayFlowControl::Marks{100, 10, 500ms, 10'000ms}};
    std::set<std::int64_t> displays{display1, display2}, remotes{remote}, crowdMembers{crowd};
    // Running total of dropped datagrams, handed over with each sent event so that an episode can
    // note where it began.
    std::int64_t oscDropped = 0;

    RelayFlowControl::Roster roster() const { return {displays, remotes, crowdMembers}; }
    static RelayFlowControl::Clock::time_point at(int ms)
    {
        // The added hour keeps millisecond 0 apart from a default-constructed time point.
        return RelayFlowControl::Clock::time_point{} + 1h + ms * 1ms;
    }

    // Changes the roster first where the event calls for it, then makes the call, so the flow
    // control is given the sets as they stand after the event.
    Lines apply(const Event& e)
    {
        auto now = at(e.ms);
        RelayFlowDecisions out;
        switch (e.type) {
        case Type::sent:
            // The callback answers 0 bytes acknowledged. A later progress event of 0 therefore
            // shows no movement, while one of 1 counts as reading.
            out = flow.sent(
                e.id, *e.bytes, [] { return std::optional<std::uint64_t>(0); }, oscDropped, roster(), now);
            break;
        case Type::written: out = flow.written(e.id, e.bytes, roster(), now); break;
        case Type::received: out = flow.received(e.id, roster()); break;
        // The id may belong to any of the three sets, and erasing an absent one does nothing.
        // Decisions from forgetting the connection come first, those from the changed roster after
        // them, and the expected lines rely on that order.
        case Type::forgotten:
            displays.erase(e.id);
            remotes.erase(e.id);
            crowdMembers.erase(e.id);
            out = flow.forgotten(e.id);
            for (auto& d : flow.rosterChanged(roster(), now)) {
                out.push_back(d);
            }
            break;
        // Reports a count for one display only. Another display that is behind can still be judged
        // by the time passed, as in the case where both are stalled.
        case Type::progress: out = flow.progressChecked({{e.id, e.bytes}}, roster(), now); break;
        // Only the roster changes here; unlike a forgotten connection, the flow control is not
        // told that this id is gone.
        case Type::displayLeaves:
            displays.erase(e.id);
            out = flow.rosterChanged(roster(), now);
            break;
        case Type::remoteJoins:
            remotes.insert(e.id);
            out = flow.rosterChanged(roster(), now);
            break;
        }
        Lines lines;
        for (const auto& d : out) {
            lines.push_back(line(d));
        }
        return lines;
    }
};

const std::string behind1 = "log relay: display 1 is behind (101 bytes unsent): its OSC datagrams are dropped, remotes "
                            "and crowd wait while it reads";
// The time in the text is the limit that was applied, not the time that passed: a check at 600 ms
// is expected to log 500 ms.
std::string quiet(std::int64_t id, int ms)
{
    return "log relay: display " + std::to_string(id) + " has read nothing for " + std::to_string(ms) +
           " ms: remotes and crowd no longer wait for it";
}

// The decisions of the preparing events are discarded; only those of the final event are compared.
struct Case {
    const char* name;
    std::vector<Event> before;
    Event event;
    Lines decisions;
    bool holdingAfter;
};

// One byte over the high-water mark of 100, the smallest count that puts a display behind.
const Event behind1At0{Type::sent, display1, 101, 0};

// Holding depends on more than being behind. With display 2 free, display 1 stops holding the
// feeders after 500 ms without reading; with both behind, a check at 600 ms changes nothing and
// the feeders wait until 10 seconds. Progress checks go on after such a release, because the
// display is still behind and holds again once it reads. Catching up only schedules the episode's
// end, so falling behind at 200 ms cancels that and logs no second line.
TEST(RelayFlowControl, DecisionsForEachStateAndEvent)
{
    const std::vector<Case> cases = {
        // Falling behind.
        {"display over the high-water mark holds the feeders",
         {},
         behind1At0,
         {"check", "pause 10", "pause 20", behind1},
         true},
        {"display at the high-water mark is not behind", {}, {Type::sent, display1, 100, 0}, {}, false},
        {"a remote's unsent bytes are not flow-controlled", {}, {Type::sent, remote, 500, 0}, {}, false},
        {"second display behind adds nothing", {behind1At0}, {Type::sent, display2, 101, 10}, {}, true},
        {"behind again before the episode ended is the same episode",
         {behind1At0, {Type::written, display1, 0, 100}},
         {Type::sent, display1, 101, 200},
         {"check", "pause 10", "pause 20", "cancel episode end"},
         true},
        // Writes completing.
        {"a write above the low-water mark keeps holding", {behind1At0}, {Type::written, display1, 50, 100}, {}, true},
        {"under the low-water mark the display caught up",
         {behind1At0},
         {Type::written, display1, 9, 100},
         {"cancel check", "episode end", "resume 10", "resume 20"},
         false},
        {"a display gone while writing caught up",
         {behind1At0},
         {Type::written, display1, std::nullopt, 100},
         {"cancel check", "episode end", "resume 10", "resume 20"},
         false},
        {"a write to a display that is not behind decides nothing", {}, {Type::written, display1, 0, 100}, {}, false},
        {"a display that reads again holds the feeders again",
         {behind1At0, {Type::progress, display1, 0, 600}},
         {Type::written, display1, 50, 700},
         {"pause 10", "pause 20"},
         true},
        // Stalled displays.
        {"a display that reads nothing stops holding while another display is free",
         {behind1At0},
         {Type::progress, display1, 0, 600},
         {quiet(1, 500), "resume 10", "resume 20", "check"},
         false},
        {"the stall is logged once",
         {behind1At0, {Type::progress, display1, 0, 600}},
         {Type::progress, display1, 0, 700},
         {"check"},
         false},
        {"acknowledged bytes moving count as reading",
         {behind1At0, {Type::progress, display1, 1, 400}},
         {Type::progress, display1, 1, 800},
         {"check"},
         true},
        {"when every display is behind a display is given the stalled time",
         {behind1At0, {Type::sent, display2, 101, 0}},
         {Type::progress, display1, 0, 600},
         {"check"},
         true},
        {"every display behind and stalled lets the feeders go",
         {behind1At0, {Type::sent, display2, 101, 0}},
         {Type::progress, display1, 0, 10'000},
         {quiet(1, 10'000), quiet(2, 10'000), "resume 10", "resume 20", "check"},
         false},
        {"the free display leaving leaves only displays behind",
         {behind1At0},
         {Type::displayLeaves, display2, std::nullopt, 600},
         {},
         true},
        // Feeders.
        {"a feeder joining while holding is held when it sends",
         {behind1At0, {Type::remoteJoins, 11, std::nullopt, 10}},
         {Type::received, 11, std::nullopt, 20},
         {"pause 11"},
         true},
        {"a held feeder is not paused twice", {behind1At0}, {Type::received, remote, std::nullopt, 10}, {}, true},
        {"a display sending is never held", {behind1At0}, {Type::received, display2, std::nullopt, 10}, {}, true},
        {"nothing is held while no display is behind", {}, {Type::received, remote, std::nullopt, 10}, {}, false},
        {"a held feeder that is gone is not resumed",
         {behind1At0, {Type::forgotten, remote, std::nullopt, 10}},
         {Type::written, display1, 0, 100},
         {"cancel check", "episode end", "resume 20"},
         false},
        {"the display behind going away lets the feeders go",
         {behind1At0},
         {Type::forgotten, display1, std::nullopt, 100},
         {"cancel check", "episode end", "resume 10", "resume 20"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new flow for each case, so no display stays behind and no feeder stays paused from the
        // one before.
        Flow flow;
        for (const auto& e : c.before) {
            flow.apply(e);
        }
        EXPECT_EQ(flow.apply(c.event), c.decisions);
        // Checked besides the decisions, since an empty list can mean either that the feeders
        // still wait or that nothing was ever held.
        EXPECT_EQ(flow.flow.holding(), c.holdingAfter);
    }
}

TEST(RelayFlowControl, EpisodeSummaryCountsHeldTimeAndDatagramsSinceItStarted)
{
    Flow flow;
    // Must be set before the display falls behind, because the total at that moment is the
    // episode's starting point.
    flow.oscDropped = 3;
    flow.apply(behind1At0);
    // With 9 unsent bytes, under the mark of 10, the hold that began at 0 ms ends at 250 ms. The
    // summary is then given a total of 7 and reports 7 - 3 = 4 dropped.
    flow.apply({Type::written, display1, 9, 250});
    EXPECT_EQ(flow.flow.episodeEnded(7),
              "relay: displays caught up (held back 250 ms in all), 4 OSC datagram(s) dropped");
}

TEST(RelayFlowControl, OSCCopiesToDisplaysBehindAreDropped)
{
    Flow flow;
    // Builds a new list on each call, since dropping copies removes entries from the list it is
    // given.
    auto packet = [] {
        return RelayDeliveries{{display1, RelayPayload::text("a")},
                               {display2, RelayPayload::text("a")},
                               {display1, RelayPayload::text("b")}};
    };
    auto none = packet();
    EXPECT_EQ(flow.flow.dropCopiesToBehind(none), 0);
    EXPECT_EQ(none.size(), 3u);
    // With no display behind, a datagram still has someone to go to.
    EXPECT_FALSE(flow.flow.dropsEveryDatagram(flow.displays));

    flow.apply(behind1At0);
    auto some = packet();
    // Both copies for display 1 go, leaving one of three entries, yet the returned count is 1 and
    // not 2.
    EXPECT_EQ(flow.flow.dropCopiesToBehind(some), 1);
    ASSERT_EQ(some.size(), 1u);
    EXPECT_EQ(some[0].to, display2);
    EXPECT_FALSE(flow.flow.dropsEveryDatagram(flow.displays));

    // Now neither display can take a datagram, so the answer turns true; with only display 1
    // behind it was still false.
    flow.apply({Type::sent, display2, 101, 0});
    EXPECT_TRUE(flow.flow.dropsEveryDatagram(flow.displays));
}

} // namespace
} // namespace tazu
