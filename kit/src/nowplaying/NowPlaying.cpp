/*
 * Keeps track of what a music player last announced. The player table names the keys under which
 * each player reports its track and position; read uses them to turn raw JSON into an
 * Announcement. Then apply merges that into the single Record, and statusDict reports the record
 * with its age.
 */
#include "tazu/kit/nowplaying/NowPlaying.hpp"

#include <charconv>
#include <cmath>

#include "tazu/kit/text/UTF8.hpp"

namespace tazu::NowPlaying {
namespace {

// A text unchanged, a number in decimal (written without the user's locale), anything else nothing.
std::optional<std::string> textForm(const Json& value)
{
    if (value.is_string()) {
        return UTF8::repaired(value.get_ref<const std::string&>());
    }
    if (value.is_number_integer()) {
        // Unsigned values take their own path so that those above the signed 64-bit maximum do not
        // turn negative.
        return value.is_number_unsigned() ? std::to_string(value.get<std::uint64_t>())
                                          : std::to_string(value.get<std::int64_t>());
    }
    if (value.is_number_float()) {
        char buffer[64];
        auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value.get<double>());
        return error == std::errc() ? std::string(buffer, end) : std::string();
    }
    return std::nullopt;
}

std::string asciiLower(std::string text)
{
    for (auto& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

std::string trackIdOf(const Player& player, const Json& info)
{
    for (const auto& key : player.idKeys) {
        // The first key present decides, even if its value has no text form and gives an empty ID.
        // In positionOf a value that is not a number is passed over instead.
        if (const Json* value = JSON::member(info, key)) {
            return textForm(*value).value_or("");
        }
    }
    return {};
}

double positionOf(const Player& player, const Json& info)
{
    for (const auto& key : player.positionKeys) {
        if (const Json* value = JSON::member(info, key); value && value->is_number()) {
            return value->get<double>();
        }
    }
    return -1.0;
}

} // namespace

const std::vector<Player>& players()
{
    // The order matters: spotify() and music() pick their rows by index.
    static const std::vector<Player> table{
        {"spotify", {"Track ID"}, {"Playback Position"}},
        {"music", {"PersistentID", "Persistent ID"}, {"Player Position"}},
    };
    return table;
}

const Player& spotify()
{
    return players()[0];
}

const Player& music()
{
    return players()[1];
}

Announcement read(const Player& player, const Json& info)
{
    const Json* stateValue = JSON::member(info, stateKey);
    return {player.name, trackIdOf(player, info), asciiLower(stateValue ? textForm(*stateValue).value_or("") : ""),
            positionOf(player, info)};
}

bool apply(Record& record, const Announcement& a, double now)
{
    // A player that pauses or stops must not displace another one that is playing. If music is
    // playing and spotify announces "paused", the record stays untouched; "playing" from spotify
    // would take over.
    if (a.state != "playing" && !record.player.empty() && record.player != a.player && record.state == "playing") {
        return false;
    }
    // An announcement without a track ID keeps the known one, but not across a change of player,
    // where it would belong to the other player's track.
    if (record.player != a.player) {
        record.trackId.clear();
    }
    record.player = a.player;
    if (!a.trackId.empty()) {
        record.trackId = a.trackId;
    }
    record.state = a.state;
    record.position = a.position;
    record.at = now;
    return true;
}

Json statusDict(const Record& record, double now)
{
    // An age of -1 means nothing has been announced yet. Times are in seconds: 12.5 now and 10.0
    // then give 2500.
    std::int64_t ageMs = -1;
    if (record.at) {
        ageMs = JSON::toInt64((now - *record.at) * 1000.0).value_or(0);
    }
    return Json{{"player", record.player},
                {"trackId", record.trackId},
                {"state", record.state},
                {"position", record.position},
                {"ageMs", ageMs}};
}

} // namespace tazu::NowPlaying
