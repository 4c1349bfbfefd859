#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/nowplaying/MPRISWatcher.hpp"

using namespace tazu;

namespace {

TEST(MPRISWatcher, PlayersAreTheSpotifyEntryOnlyForSpotify)
{
    const std::pair<const char*, const char*> cases[] = {
        {"org.mpris.MediaPlayer2.spotify", "spotify"}, {"org.mpris.MediaPlayer2.spotify.instance1234", "spotify"},
        {"org.mpris.MediaPlayer2.vlc", "music"},       {"org.mpris.MediaPlayer2.firefox.instance_1_42", "music"},
        {"org.mpris.MediaPlayer2.spotifyd", "music"},  {"org.mpris.MediaPlayer2.Spotify", "music"},
    };
    for (const auto& [busName, entry] : cases) {
        EXPECT_EQ(MPRISWatcher::playerFor(busName).name, entry) << busName;
    }
}

// The environment of one case, restored afterwards.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name)
    {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    }
    ~ScopedVariable() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(MPRISWatcher, SessionBusAddressNeverAutolaunches)
{
    struct Case {
        std::optional<std::string> address;
        std::optional<std::string> runtimeDir;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"unix:path=/run/user/1000/bus", std::nullopt, "unix:path=/run/user/1000/bus"},
        {"autolaunch:", std::nullopt, std::nullopt},
        {"unix:path=/tmp/b;autolaunch:", std::nullopt, "unix:path=/tmp/b"},
        {std::nullopt, std::nullopt, std::nullopt},
        {"", "/nonexistent-runtime-dir", std::nullopt},
        {std::nullopt, "/", std::nullopt}, // no socket "/bus"
    };
    for (const auto& c : cases) {
        ScopedVariable address("DBUS_SESSION_BUS_ADDRESS", c.address);
        ScopedVariable runtime("XDG_RUNTIME_DIR", c.runtimeDir);
        EXPECT_EQ(MPRISWatcher::sessionBusAddress(), c.expected) << c.address.value_or("(unset)");
    }
}

} // namespace
