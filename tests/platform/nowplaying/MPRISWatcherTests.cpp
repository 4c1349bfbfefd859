/*
 * Checks two static lookups against tables of inputs and expected results: which entry a player's
 * bus name maps to, and which session bus address the environment yields.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/nowplaying/MPRISWatcher.hpp"
#include "support/ScopedEnv.hpp"

using namespace tazu;

namespace {

TEST(MPRISWatcher, PlayersAreTheSpotifyEntryOnlyForSpotify)
{
    // The match is exact up to a dot: "spotify.instance1234" still counts, while "spotifyd" shares
    // the prefix and "Spotify" differs in case, so both fall to "music".
    const std::pair<const char*, const char*> cases[] = {
        {"org.mpris.MediaPlayer2.spotify", "spotify"}, {"org.mpris.MediaPlayer2.spotify.instance1234", "spotify"},
        {"org.mpris.MediaPlayer2.vlc", "music"},       {"org.mpris.MediaPlayer2.firefox.instance_1_42", "music"},
        {"org.mpris.MediaPlayer2.spotifyd", "music"},  {"org.mpris.MediaPlayer2.Spotify", "music"},
    };
    for (const auto& [busName, entry] : cases) {
        EXPECT_EQ(MPRISWatcher::playerFor(busName).name, entry) << busName;
    }
}

TEST(MPRISWatcher, SessionBusAddressNeverAutolaunches)
{
    struct Case {
        std::optional<std::string> address;
        std::optional<std::string> runtimeDir;
        std::optional<std::string> expected;
    };
    // An autolaunch entry would have the D-Bus library start a bus of its own, so it is dropped
    // from the list and the other entries stay.
    const Case cases[] = {
        {"unix:path=/run/user/1000/bus", std::nullopt, "unix:path=/run/user/1000/bus"},
        {"autolaunch:", std::nullopt, std::nullopt},
        {"unix:path=/tmp/b;autolaunch:", std::nullopt, "unix:path=/tmp/b"},
        {std::nullopt, std::nullopt, std::nullopt},
        {"", "/nonexistent-runtime-dir", std::nullopt},
        {std::nullopt, "/", std::nullopt}, // no socket "/bus"
    };
    for (const auto& c : cases) {
        // Both variables are overridden for each row, so the desktop session running the test
        // cannot decide the result.
        test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", c.address);
        test::ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtimeDir);
        EXPECT_EQ(MPRISWatcher::sessionBusAddress(), c.expected) << c.address.value_or("(unset)");
    }
}

} // namespace
