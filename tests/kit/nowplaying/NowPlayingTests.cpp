/*
 * Replays player announcements on a fake clock and checks the status reported afterwards. Each
 * announcement is read into a common form and applied to one record, which keeps a single current
 * player; statusDict then works out the age from the time it is asked. The central rule is that a
 * different player which is not itself playing cannot displace one that is.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tazu/kit/nowplaying/NowPlaying.hpp"

using namespace tazu;
using NowPlaying::music;
using NowPlaying::spotify;

namespace {

// Offsets such as 0.25 and 1.5 added to this value are exact in a double, so the ages in
// milliseconds can be compared for equality.
constexpr double t0 = 1797000000.0; // the fake clock's start, seconds since 1970

struct Step {
    // Points at the object that spotify() or music() refers to, so that object has to outlive the
    // table.
    const NowPlaying::Player* player;
    Json info;
    double at;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
    Json expected; // statusDict asked at `askedAt`
    double askedAt;
};

// Applies the steps in order to a fresh record, as one player announcement after another.
Json after(const std::vector<Step>& steps, double askedAt)
{
    NowPlaying::Record record;
    for (const auto& step : steps) {
        NowPlaying::apply(record, NowPlaying::read(*step.player, step.info), step.at);
    }
    return NowPlaying::statusDict(record, askedAt);
}

// A position of -1.0 means that none is known. An age of -1 goes with a record that has had no
// announcement.
Json status(const char* player, const char* trackId, const char* state, double position, std::int64_t ageMs)
{
    return Json{{"player", player}, {"trackId", trackId}, {"state", state}, {"position", position}, {"ageMs", ageMs}};
}

TEST(NowPlaying, AnnouncementsOnAFakeClock)
{
    const Json spotifyPlaying{
        {"Player State", "Playing"}, {"Track ID", "spotify:track:1"}, {"Playback Position", 12.5}};
    // A dropped announcement leaves the old time in place: spotify at t0, then a paused music
    // player at t0 + 5, asked at t0 + 6, gives an age of 6000 ms. If the music player is playing
    // it takes over, and the age is 1000 ms. An accepted announcement without a position resets it
    // to -1.0, even from the same player. A missing track id keeps the old track for the same
    // player and clears it for another, so one player's track is not shown under the other's name.
    const Case cases[] = {
        {"nothing announced yet", {}, status("", "", "", -1.0, -1), t0},
        {"spotify playing, asked 250 ms later",
         {{&spotify(), spotifyPlaying, t0}},
         status("spotify", "spotify:track:1", "playing", 12.5, 250),
         t0 + 0.25},
        {"a paused music player does not replace a playing spotify",
         {{&spotify(), spotifyPlaying, t0}, {&music(), {{"Player State", "Paused"}, {"PersistentID", "m1"}}, t0 + 5}},
         status("spotify", "spotify:track:1", "playing", 12.5, 6000),
         t0 + 6},
        {"a playing music player takes over and brings its own track",
         {{&spotify(), spotifyPlaying, t0}, {&music(), {{"Player State", "Playing"}, {"PersistentID", "m1"}}, t0 + 5}},
         status("music", "m1", "playing", -1.0, 1000),
         t0 + 6},
        {"a stopped music player replaces a paused spotify",
         {{&spotify(), {{"Player State", "Paused"}, {"Track ID", "s1"}}, t0},
          {&music(), {{"Player State", "Stopped"}}, t0 + 1}},
         status("music", "", "stopped", -1.0, 0),
         t0 + 1},
        {"\"Persistent ID\" when \"PersistentID\" is missing",
         {{&music(), {{"Player State", "Playing"}, {"Persistent ID", "p2"}}, t0}},
         status("music", "p2", "playing", -1.0, 0),
         t0},
        {"\"PersistentID\" wins over \"Persistent ID\"",
         {{&music(), {{"Player State", "Playing"}, {"Persistent ID", "p2"}, {"PersistentID", "p1"}}, t0}},
         status("music", "p1", "playing", -1.0, 0),
         t0},
        {"a numeric id is written in decimal",
         {{&music(), {{"Player State", "Playing"}, {"PersistentID", 1234567890123}}, t0}},
         status("music", "1234567890123", "playing", -1.0, 0),
         t0},
        {"no state gives the empty state; a text position is passed over",
         {{&spotify(), {{"Track ID", "s1"}, {"Playback Position", "12"}}, t0}},
         status("spotify", "s1", "", -1.0, 0),
         t0},
        {"the same player without a track id keeps its track",
         {{&spotify(), spotifyPlaying, t0}, {&spotify(), {{"Player State", "Paused"}}, t0 + 2}},
         status("spotify", "spotify:track:1", "paused", -1.0, 0),
         t0 + 2},
        {"another player without a track id clears it",
         {{&spotify(), {{"Player State", "Paused"}, {"Track ID", "s1"}}, t0},
          {&music(), {{"Player State", "Playing"}}, t0 + 1}},
         status("music", "", "playing", -1.0, 0),
         t0 + 1},
        {"an empty announcement is still subject to the playing rule",
         {{&spotify(), spotifyPlaying, t0}, {&music(), Json(), t0 + 1}},
         status("spotify", "spotify:track:1", "playing", 12.5, 1000),
         t0 + 1},
        {"an empty announcement of the same player",
         {{&spotify(), spotifyPlaying, t0}, {&spotify(), Json(), t0 + 1}},
         status("spotify", "spotify:track:1", "", -1.0, 0),
         t0 + 1},
        {"a clock that went back gives a negative age",
         {{&spotify(), spotifyPlaying, t0}},
         status("spotify", "spotify:track:1", "playing", 12.5, -1500),
         t0 - 1.5},
    };
    for (const auto& c : cases) {
        // The steps run against a new record for each case, so no case depends on the one before
        // it.
        EXPECT_EQ(after(c.steps, c.askedAt), c.expected) << c.name;
    }
}

TEST(NowPlaying, ADroppedAnnouncementChangesNotEvenTheTime)
{
    NowPlaying::Record record;
    EXPECT_TRUE(NowPlaying::apply(record, NowPlaying::read(spotify(), {{"Player State", "Playing"}}), t0));
    // The result tells the caller whether the record changed. Spotify is still playing here, so
    // the paused music player is refused.
    EXPECT_FALSE(NowPlaying::apply(record, NowPlaying::read(music(), {{"Player State", "Paused"}}), t0 + 9));
    // If the refused announcement moved this time to t0 + 9, the age of spotify's position would
    // be counted from the wrong moment.
    EXPECT_EQ(record.at, t0);
}

} // namespace
