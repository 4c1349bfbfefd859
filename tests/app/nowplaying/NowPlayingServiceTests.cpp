// The now-playing service on a private session bus, fed by fake MPRIS players of our own.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "app/http/EngineServerFixture.hpp"
#include "app/nowplaying/NowPlayingService.hpp"
#include "support/PrivateSessionBus.hpp"
#include "support/RelayTestSupport.hpp"

using namespace tazu;
using namespace std::chrono_literals;

namespace {

// One fake player: "org.mpris.MediaPlayer2.<name>" on the bus until it quits or is destroyed.
class FakePlayer {
public:
    // Blocks until the child prints its ready line, for at most 10 s, and keeps what follows the
    // six characters of "ready ": from "ready :1.7" the name is ":1.7". On a timeout the name
    // stays empty and nothing is thrown, so a test can assert on it before going on.
    FakePlayer(const std::string& address, const std::string& name) : process_({TAZU_FAKE_MPRIS_PLAYER, address, name})
    {
        auto ready = process_.waitForLine("ready ", 10s);
        uniqueName = ready ? ready->substr(6) : "";
    }
    // Sends one command and waits until the player has put its signal on the bus.
    bool tell(const std::string& command)
    {
        return process_.write(command + "\n") && process_.waitForLine("ok", 10s).has_value();
    }
    // True only when the process ends with exit code 0 within 10 s. uniqueName is left as it was,
    // so it can still be compared with that of a later player.
    bool quit()
    {
        process_.write("quit\n");
        return process_.wait(10s) == 0;
    }
    std::string uniqueName; // empty when the player did not get its name

private:
    test::Subprocess process_;
};

class NowPlayingServiceTest : public tazu::test::EngineServerFixture {
protected:
    // The bus member is built before SetUp runs, so its address can be checked here. The fatal
    // assertion keeps the test body from running without a bus.
    void SetUp() override
    {
        EngineServerFixture::SetUp();
        ASSERT_FALSE(bus.address.empty()) << "dbus-daemon did not start (scripts/setup installs dbus)";
    }

    // Returns only after the service reports that it is watching, or after 10 s with a recorded
    // failure, so that signals a test sends next are not lost to a service still connecting.
    // EXPECT is used because gtest's ASSERT macros cannot stand in a function that returns a
    // value.
    std::unique_ptr<NowPlayingService> watching()
    {
        auto service = std::make_unique<NowPlayingService>(bus.address);
        EXPECT_TRUE(test::waitUntil([&] { return service->isWatching(); }, 10s));
        return service;
    }

    // Waits until the service has heard `count` announcements, then answers without the age.
    static Json statusAfter(NowPlayingService& service, std::uint64_t count)
    {
        // The "ok" from a player only says that its signal is on the bus; the service hears it
        // some time later. Polling the counter closes that gap. The count is a lower bound, so it
        // passes at once when that many were heard already.
        EXPECT_TRUE(test::waitUntil([&] { return service.announcementsHeard() >= count; }, 10s)) << count;
        auto status = service.statusDict(0);
        // The age depends on the clock and would make whole-object comparison fail from run to
        // run.
        status.erase("ageMs");
        return status;
    }

    static Json status(const char* player, const char* trackId, const char* state, double position)
    {
        return Json{{"player", player}, {"trackId", trackId}, {"state", state}, {"position", position}};
    }

    // gtest builds a new fixture for each test, so no player or name leaks from one test into the
    // next. Services and players are locals of the test body and are gone before the bus is.
    test::PrivateSessionBus bus;
};

// One service goes through all rows in order, and each row builds on the record the row before it
// left, so rows cannot be reordered or removed alone. The players join after the service is
// watching, so it has to notice names that appear later.
TEST_F(NowPlayingServiceTest, PlayersOnTheBusDriveTheRecordAsTheirAnnouncementsSay)
{
    auto service = watching();
    FakePlayer spotify(bus.address, "spotify");
    FakePlayer vlc(bus.address, "vlc.instance4242");
    ASSERT_FALSE(spotify.uniqueName.empty());
    ASSERT_FALSE(vlc.uniqueName.empty());

    struct Step {
        const char* name;
        FakePlayer* player;
        const char* command;
        // Cumulative, and it also counts announcements that leave the record unchanged, such as
        // the pauses in rows two and nine-before-last's sequel.
        std::uint64_t heard; // announcements heard once the step has arrived
        Json expected;
    };
    // MPRIS gives positions in microseconds: 30500000 becomes 30.5. A position of -1.0 means none
    // is known. When the second player takes over, the track id is empty although that player
    // announced /org/vlc/track/9 while paused, and the position falls from 1.0 back to -1.0:
    // nothing of either player's past is reused.
    const Step steps[] = {
        {"spotify plays", &spotify, "both Playing /com/spotify/track/1", 1,
         status("spotify", "/com/spotify/track/1", "playing", -1.0)},
        {"another player pausing changes nothing", &vlc, "both Paused /org/vlc/track/9", 2,
         status("spotify", "/com/spotify/track/1", "playing", -1.0)},
        {"metadata alone keeps the state", &spotify, "metadata /com/spotify/track/2", 3,
         status("spotify", "/com/spotify/track/2", "playing", -1.0)},
        {"seeked gives the position in seconds", &spotify, "seeked 30500000", 4,
         status("spotify", "/com/spotify/track/2", "playing", 30.5)},
        {"a volume change is no announcement", &spotify, "volume 0.5", 4,
         status("spotify", "/com/spotify/track/2", "playing", 30.5)},
        {"the next seek still arrives after it", &spotify, "seeked 1000000", 5,
         status("spotify", "/com/spotify/track/2", "playing", 1.0)},
        {"another player that plays takes over as music", &vlc, "status Playing", 6,
         status("music", "", "playing", -1.0)},
        {"its track id then", &vlc, "metadata /org/vlc/track/10", 7,
         status("music", "/org/vlc/track/10", "playing", -1.0)},
        {"spotify pausing does not replace it", &spotify, "status Paused", 8,
         status("music", "/org/vlc/track/10", "playing", -1.0)},
        {"a plain text track id", &vlc, "metadata track-11", 9, status("music", "track-11", "playing", -1.0)},
    };
    for (const auto& step : steps) {
        ASSERT_TRUE(step.player->tell(step.command)) << step.name;
        EXPECT_EQ(statusAfter(*service, step.heard), step.expected) << step.name;
    }
    // The volume row waits for a count that was reached already, so a wrongly counted volume
    // change could slip past it. The exact total at the end would show it as a tenth.
    EXPECT_EQ(service->announcementsHeard(), 9u);
}

TEST_F(NowPlayingServiceTest, APlayerAlreadyOnTheBusIsFollowedAndOneThatReturnsStartsAfresh)
{
    auto first = std::make_unique<FakePlayer>(bus.address, "spotify");
    ASSERT_FALSE(first->uniqueName.empty());
    auto service = watching(); // learns the player from the names on the bus
    ASSERT_TRUE(first->tell("both Playing /com/spotify/track/1"));
    EXPECT_EQ(statusAfter(*service, 1), status("spotify", "/com/spotify/track/1", "playing", -1.0));
    // Waiting for the process to end frees the bus name before the second player asks for the same
    // one.
    ASSERT_TRUE(first->quit());

    FakePlayer second(bus.address, "spotify");
    ASSERT_FALSE(second.uniqueName.empty());
    // A bus does not give out a unique name twice, so a service that still matched the first
    // player's unique name would miss all that follows.
    EXPECT_NE(second.uniqueName, first->uniqueName);
    // Under its new unique name it is heard; the state of its earlier run is not carried over.
    ASSERT_TRUE(second.tell("metadata /com/spotify/track/3"));
    // The empty state is the point: "playing" from the first run must not reappear. The counter
    // belongs to the service and goes on across players, hence 2 and not 1.
    EXPECT_EQ(statusAfter(*service, 2), status("spotify", "/com/spotify/track/3", "", -1.0));
    ASSERT_TRUE(second.tell("status Playing"));
    EXPECT_EQ(statusAfter(*service, 3), status("spotify", "/com/spotify/track/3", "playing", -1.0));
}

TEST_F(NowPlayingServiceTest, NowPlayingRouteAnswersTheRecord)
{
    // The router and the test share one service, so the counter polled below belongs to the same
    // record the route answers from.
    auto service = std::shared_ptr<NowPlayingService>(watching());
    start([&](EngineRouter& router) { router.nowPlaying = service; });
    auto reply = exchange(get("/api/nowplaying"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    // Comparing the raw text also fixes the order of the keys and the number format: the position
    // goes out as -1, not -1.0.
    EXPECT_EQ(reply->body, R"({"ageMs":-1,"player":"","position":-1,"state":"","trackId":""})");

    FakePlayer spotify(bus.address, "spotify");
    ASSERT_TRUE(spotify.tell("both Playing spotify:track:1"));
    // Without this wait the request could overtake the signal and get the initial record. State
    // and track id sent by one "both" count as a single announcement.
    ASSERT_TRUE(test::waitUntil([&] { return service->announcementsHeard() == 1; }, 10s));
    reply = exchange(get("/api/nowplaying"));
    ASSERT_TRUE(reply);
    // A body that does not parse becomes an empty Json, so the checks below fail in the ordinary
    // way.
    auto body = JSON::parseObject(reply->body).value_or(Json());
    EXPECT_EQ(body["player"], "spotify");
    EXPECT_EQ(body["trackId"], "spotify:track:1");
    EXPECT_EQ(body["state"], "playing");
    EXPECT_EQ(body["position"], -1);
    // The type is checked first because get would throw on a missing or non-numeric value. Once
    // something was heard the age is 0 or more; the -1 of the first reply stands for nothing heard
    // yet.
    ASSERT_TRUE(body["ageMs"].is_number_integer());
    EXPECT_GE(body["ageMs"].get<std::int64_t>(), 0);
}

TEST_F(NowPlayingServiceTest, WithoutABusTheInitialAnswerStaysAndTheLogSaysWhy)
{
    const Json initial{{"player", ""}, {"trackId", ""}, {"state", ""}, {"position", -1.0}, {"ageMs", -1}};
    {
        NowPlayingService none(std::nullopt);
        EXPECT_FALSE(none.isWatching());
        // Whatever time is passed in, the age stays -1 as long as nothing was heard.
        EXPECT_EQ(none.statusDict(1797000000.0), initial);
    }
    {
        // A well-formed address whose socket does not exist, as opposed to no address at all
        // above.
        NowPlayingService unreachable("unix:path=" + (base / "no-bus").string());
        // isWatching is false both before and after the failed attempt, so only the log line shows
        // that the attempt is over.
        EXPECT_TRUE(test::waitUntil(
            [&] {
                for (const auto& line : logLines()) {
                    if (line.starts_with("nowPlaying: session bus not reachable (")) {
                        return true;
                    }
                }
                return false;
            },
            10s));
        EXPECT_FALSE(unreachable.isWatching());
        EXPECT_EQ(unreachable.statusDict(1797000000.0), initial);
    }
    // This line must match in full and comes from the service that was given no address; the other
    // one logs its own text with a reason in brackets.
    auto lines = logLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "nowPlaying: no session bus; music players are not followed"),
              lines.end());
}

} // namespace
