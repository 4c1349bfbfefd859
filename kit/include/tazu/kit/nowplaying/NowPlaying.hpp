#pragma once
// What the music players are playing: the players the service understands, the one current record
// and the rule that applies a player's announcement to it. Times are seconds since 1970.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tazu/kit/text/JSON.hpp"

namespace tazu::NowPlaying {

struct Player {
    std::string name;                      // as reported in "player"
    std::vector<std::string> idKeys;       // keys that may hold the track id, tried in order
    std::vector<std::string> positionKeys; // keys that may hold the position, tried in order
};

// "spotify" then "music".
const std::vector<Player>& players();
const Player& spotify();
const Player& music();

// The key of an announcement that holds the play state, for every player.
inline constexpr std::string_view stateKey = "Player State";

struct Record {
    std::string player;
    std::string trackId;
    std::string state;
    double position = -1.0;
    std::optional<double> at;
};

// What one announcement says, read from its information dictionary (an object; anything else
// counts as empty): the track id ("" when none), the state in lower case, the position (-1 when none).
struct Announcement {
    std::string player;
    std::string trackId;
    std::string state;
    double position = -1.0;
};
Announcement read(const Player& player, const Json& info);

// Applies an announcement received at `now`. False when it was dropped: a player that is not
// playing never replaces another one that is.
bool apply(Record& record, const Announcement& announcement, double now);

// {"player", "trackId", "state", "position", "ageMs"}; ageMs is -1 before any announcement.
Json statusDict(const Record& record, double now);

} // namespace tazu::NowPlaying
