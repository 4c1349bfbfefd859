/*
 * Says which capabilities a remote's message needs and which ones each named preset grants. The
 * session table asks required() for every message that is not an admin request and looks for each
 * returned name in the sender's policy with contains(). The list and map getters hand out
 * function-local statics, built on first use and unchanged afterwards, so their references stay
 * valid.
 */
#include "tazu/kit/relay/RemoteCaps.hpp"

#include <algorithm>

namespace tazu::RemoteCaps {

const CapList& all()
{
    // The order counts: audienceList() returns its names in this order.
    static const CapList names = {"touch.draw",  "touch.warp", "touch.clear",  "look.select",  "crowd.nudge",
                                  "params.mode", "params.all", "media.stream", "remotes.admin"};
    return names;
}

const std::map<std::string, CapList, std::less<>>& presets()
{
    static const std::map<std::string, CapList, std::less<>> table = {
        {"Touch Only", {"touch.draw", "touch.warp", "touch.clear"}},
        {"Touch + Look", {"touch.draw", "touch.warp", "touch.clear", "look.select", "crowd.nudge"}},
        {"Co-VJ",
         {"touch.draw", "touch.warp", "touch.clear", "look.select", "crowd.nudge", "params.mode", "params.all",
          "media.stream"}},
        {"Crowd Safe", {"touch.draw", "touch.warp", "look.select", "crowd.nudge"}},
        {"Full", all()},
    };
    return table;
}

const CapList& presetOrder()
{
    // The map sorts by name, which would put "Co-VJ" first, so the order to show is kept here. A
    // new preset has to be added in both places.
    static const CapList order = {"Touch Only", "Touch + Look", "Co-VJ", "Crowd Safe", "Full"};
    return order;
}

const CapList& caps(std::string_view preset)
{
    const auto& table = presets();
    auto it = table.find(preset);
    // An unknown preset gets the caps of "Co-VJ". That entry has to stay in the table, since its
    // lookup is not checked.
    return it != table.end() ? it->second : table.find("Co-VJ")->second;
}

bool contains(const CapList& caps, std::string_view name)
{
    return std::find(caps.begin(), caps.end(), name) != caps.end();
}

namespace {

bool nonEmptyArray(const Json& data, std::string_view key)
{
    const Json* value = JSON::member(data, key);
    return value && value->is_array() && !value->empty();
}

CapList touchNeeds(const Json& data)
{
    // {"p":[1],"k":"clear"} needs both caps. {"g":[…]} alone needs none; the gate then only drops
    // "g" where touch.warp is missing. {"p":[]} matches nothing and falls back to touch.draw.
    CapList needs;
    if (nonEmptyArray(data, "p") || nonEmptyArray(data, "u") || JSON::member(data, "c")) {
        needs.push_back("touch.draw");
    }
    if (JSON::stringMember(data, "k") == "clear") {
        needs.push_back("touch.clear");
    }
    if (needs.empty() && !JSON::member(data, "g")) {
        needs.push_back("touch.draw");
    }
    return needs;
}

CapList paramNeeds(const Json& data)
{
    // {"mode":1} needs params.mode; a second key makes the size 2 and adds params.all; an empty
    // object needs params.all.
    bool mode = data.contains("mode");
    bool other = data.size() > (mode ? 1u : 0u);
    CapList needs;
    if (mode) {
        needs.push_back("params.mode");
    }
    if (other || !mode) {
        needs.push_back("params.all");
    }
    return needs;
}

} // namespace

std::string_view messageType(const Json& message)
{
    const Json* type = JSON::member(message, "type");
    // The view points into the message, so it is valid only while that string is neither changed
    // nor moved.
    return type && type->is_string() ? std::string_view(type->get_ref<const std::string&>()) : std::string_view();
}

// No value means the message passes even when the sender is blocked; an empty list means no cap is
// needed but the block still counts. A type not listed here needs params.all.
std::optional<CapList> required(const Json& message)
{
    std::string_view type = messageType(message);
    const Json* dataMember = JSON::member(message, "data");
    static const Json empty = Json::object();
    const Json& data = dataMember && dataMember->is_object() ? *dataMember : empty;
    if (type == "hello") {
        return std::nullopt;
    }
    if (type == "touch") {
        return touchNeeds(data);
    }
    if (type == "look") {
        return CapList{"look.select"};
    }
    if (type == "crowdNudge") {
        return CapList{"crowd.nudge"};
    }
    if (type == "param") {
        return paramNeeds(data);
    }
    if (type == "rtc") {
        return CapList{"media.stream"};
    }
    if (type == "remoteAdmin") {
        return CapList{"remotes.admin"};
    }
    return CapList{"params.all"};
}

CapList customList(const std::vector<std::string>& given)
{
    CapList out;
    for (const auto& name : given) {
        // Unknown names are dropped without an error, and remotes.admin cannot be given through a
        // custom list.
        if (name != "remotes.admin" && contains(all(), name)) {
            out.push_back(name);
        }
    }
    return out;
}

CapList audienceList(const std::vector<std::string>& names)
{
    // Only names that are also in "Crowd Safe" survive, so touch.clear, for one, cannot be given
    // to the crowd.
    const CapList& safe = caps("Crowd Safe");
    CapList out;
    for (const auto& name : all()) {
        if (contains(names, name) && contains(safe, name)) {
            out.push_back(name);
        }
    }
    return out;
}

const std::map<std::string, Limits, std::less<>>& crowdControlLimits()
{
    // Each crowd control key needs an entry: the policy change reads its range without checking
    // that it was found.
    static const std::map<std::string, Limits, std::less<>> limits = {
        {"glow", {0.0, 1.5}}, {"warp", {0.0, 1.5}}, {"width", {0.25, 2.0}}, {"fade", {0.2, 2.5}}};
    return limits;
}

const std::map<std::string, double, std::less<>>& crowdControlDefaults()
{
    static const std::map<std::string, double, std::less<>> defaults = {
        {"glow", 1.0}, {"warp", 1.0}, {"width", 1.0}, {"fade", 1.2}};
    return defaults;
}

} // namespace tazu::RemoteCaps
