/*
 * Turns remote-control commands into JSON text. Most functions build a small data object and pass
 * it to message(), which wraps it under a type and serializes it through written(). Registration
 * differs: its fields sit at the top level and slashes are escaped. Failure has one form
 * throughout, an empty string, given when a number is not finite or when a caller's values are not
 * an object, so callers need to check for it before sending.
 */
#include "tazu/kit/remote/RemoteMessage.hpp"

#include <algorithm>
#include <cmath>

#include "tazu/kit/text/Characters.hpp"
#include "tazu/kit/text/Whitespace.hpp"

namespace tazu::RemoteMessage {
namespace {

// Shared by registration() and presetSave(), so both kinds of name are cut at the same length.
constexpr std::size_t maxNameCharacters = 40;

// True when every number is finite and every value is one JSON can carry.
bool writable(const Json& value)
{
    switch (value.type()) {
    // JSON has no spelling for NaN or infinity, so a single such number makes the whole message
    // unwritable.
    case nlohmann::json::value_t::number_float: return std::isfinite(value.get<double>());
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded: return false;
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
        // Recurses to any depth; an empty array or object passes, because all_of is true for an
        // empty range.
        return std::all_of(value.begin(), value.end(), [](const Json& item) { return writable(item); });
    default: return true;
    }
}

// Checks the whole tree before writing, so a bad value deep inside gives an empty string rather
// than partial text.
std::string written(const Json& object, bool escapeSlashes)
{
    if (!writable(object)) {
        return {};
    }
    return JSON::write(object, {true, escapeSlashes});
}

// {"type": type, "data": data}, slashes unescaped.
std::string message(std::string_view type, std::optional<Json> data)
{
    Json object = Json::object();
    object["type"] = type;
    // Without data the key is left out altogether instead of being written as null: the plain
    // hello is just {"type":"hello"}.
    if (data) {
        object["data"] = std::move(*data);
    }
    return written(object, false);
}

// Copies the release's members into the object. A key already present is overwritten, so whatever
// is merged last wins.
void merge(Json& into, const std::optional<AppReleaseVersion>& release)
{
    if (!release) {
        return;
    }
    Json payload = release->payload();
    for (auto it = payload.begin(); it != payload.end(); ++it) {
        into[it.key()] = it.value();
    }
}

// Only settings that are present get a key, and numbers are clamped before they are rounded: a
// warp of 3.7 becomes 3, and one of 1.234 becomes 1.23. With nothing set the result is an empty
// object, which touch() tests for.
Json touchLookObject(const TouchLook& look)
{
    Json c = Json::object();
    if (look.warp) {
        c["warp"] = rounded(clamped(*look.warp, 0, 3), 2);
    }
    if (look.glow) {
        c["glow"] = rounded(clamped(*look.glow, 0, 3), 2);
    }
    if (look.inject) {
        c["inject"] = *look.inject;
    }
    if (look.width) {
        c["width"] = rounded(clamped(*look.width, 0.25, 3), 2);
    }
    if (look.fade) {
        c["fade"] = rounded(clamped(*look.fade, 0.2, 6), 2);
    }
    if (look.color) {
        const auto& names = touchColors();
        // The comparison is exact, case included; a colour outside touchColors() is dropped
        // silently while the other settings still go out.
        if (std::find(names.begin(), names.end(), *look.color) != names.end()) {
            c["color"] = *look.color;
        }
    }
    return c;
}

} // namespace

// Halves go away from zero: 0.125 at two decimals becomes 12.5, then 13, then 0.13. NaN and
// infinity stay non-finite, which lets written() refuse them later.
double rounded(double v, int decimals)
{
    double scale = std::pow(10.0, decimals);
    return std::round(v * scale) / scale;
}

// Expects lower <= upper. NaN fails the first comparison and comes out as upper, so a NaN warp is
// sent as 3 and does not reach the check in written().
double clamped(double v, double lower, double upper)
{
    if (v < upper) {
        return v < lower ? lower : v;
    }
    return upper;
}

const std::string& registerText()
{
    // Built on the first call, with thread-safe initialization; the returned reference stays valid
    // for the rest of the program.
    static const std::string text = written(Json{{"role", "remote"}, {"type", "register"}}, true);
    return text;
}

const std::string& helloText()
{
    static const std::string text = message("hello", std::nullopt);
    return text;
}

const std::vector<std::string>& touchColors()
{
    static const std::vector<std::string> names = {"Rainbow", "Neon", "Fire", "Ice", "White"};
    return names;
}

std::string registration(std::string_view cid, std::string_view name, std::string_view kind,
                         const std::optional<AppReleaseVersion>& release, const std::optional<std::string>& token)
{
    Json object = Json::object();
    object["type"] = "register";
    object["role"] = "remote";
    object["cid"] = cid;
    // A long name is shortened, not rejected.
    object["name"] = Characters::prefix(name, maxNameCharacters);
    object["kind"] = kind;
    // An empty token counts as no token, so the key is absent in both cases.
    if (token && !token->empty()) {
        object["token"] = *token;
    }
    // Merged last, so a release member that shares a name with a field set above replaces it.
    merge(object, release);
    return written(object, true);
}

std::string hello(std::int64_t protocolVersion, const std::optional<AppReleaseVersion>& release)
{
    Json data = {{"protocolVersion", protocolVersion}};
    merge(data, release);
    return message("hello", std::move(data));
}

std::string preset(std::string_view name)
{
    return message("preset", Json{{"name", name}});
}

std::string preset(std::string_view name, std::string_view mode)
{
    return message("preset", Json{{"name", name}, {"mode", mode}});
}

std::string presetStep(std::int64_t direction)
{
    return message("presetAdmin", Json{{"op", "step"}, {"dir", direction}});
}

std::string presetSave(std::string_view name)
{
    // Trimming comes before cutting, so leading blanks do not use up any of the 40 characters.
    auto cleaned = Characters::prefix(Whitespace::trimmed(name), maxNameCharacters);
    return message("presetAdmin", Json{{"op", "save"}, {"to", cleaned}});
}

std::string demoShow(bool on)
{
    return action(on ? "demo:on" : "demo:off");
}

std::string action(std::string_view action)
{
    return message("action", Json{{"action", action}});
}

std::string look(std::string_view name)
{
    return message("look", Json{{"name", name}});
}

std::string lookStep(std::int64_t step)
{
    return message("look", Json{{"step", step}});
}

// Passes the caller's object through unchanged as the data; an array, a plain value or null gives
// an empty string.
std::string param(const Json& values)
{
    if (!values.is_object()) {
        return {};
    }
    return message("param", values);
}

std::string mode(std::string_view mode)
{
    // A mode change travels as an ordinary "param" message with one member, not as a type of its
    // own.
    return message("param", Json{{"mode", mode}});
}

std::string cameraBye()
{
    return message("rtc", Json{{"kind", "bye"}, {"sid", "jpeg"}});
}

// Sends look settings under the same "touch" type as real touches, with the point and lift lists
// empty. "c" is present in every such message, because warp, glow and inject have values.
std::string touchConfig(std::int64_t seq, double warp, double glow, bool inject, std::optional<double> width,
                        std::optional<double> fade, std::optional<std::string> color)
{
    Json data = {{"s", seq}, {"p", Json::array()}, {"u", Json::array()}};
    // The braces fill TouchLook by position. Swapping two doubles such as warp and glow would
    // still compile and send the wrong setting.
    data["c"] = touchLookObject({warp, glow, inject, width, fade, std::move(color)});
    return message("touch", std::move(data));
}

// Optional parts add a key only when they apply: "g" for a gesture, "k" for a clear, "c" for a
// look with at least one usable setting. "p" and "u" are present even when empty. One non-finite
// coordinate makes the whole message empty.
std::string touch(std::int64_t seq, const std::vector<TouchPoint>& points, const std::vector<std::int64_t>& ups,
                  const std::optional<Gesture>& gesture, bool clear, const TouchLook& look)
{
    Json p = Json::array();
    for (const auto& point : points) {
        // A point is a positional array of id, x, y and width, so the order is part of the format.
        // Coordinates keep four decimals (0.123456 becomes 0.1235), while width goes out as given.
        p.push_back(Json::array({point.id, rounded(point.x, 4), rounded(point.y, 4), point.width}));
    }
    Json data = {{"s", seq}, {"p", std::move(p)}, {"u", ups}};
    if (gesture) {
        Json g = Json::array();
        for (double v : *gesture) {
            g.push_back(rounded(v, 4));
        }
        data["g"] = std::move(g);
    }
    if (clear) {
        data["k"] = "clear";
    }
    Json c = touchLookObject(look);
    if (!c.empty()) {
        data["c"] = std::move(c);
    }
    return message("touch", std::move(data));
}

std::string remoteAdmin(std::string_view op, const Json& values)
{
    if (!values.is_object()) {
        return {};
    }
    Json data = values;
    // Set after the copy, so an "op" inside the caller's values cannot replace the requested
    // operation.
    data["op"] = op;
    return message("remoteAdmin", std::move(data));
}

} // namespace tazu::RemoteMessage
