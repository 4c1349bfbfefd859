#include "tazu/kit/relay/CrowdChannel.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "tazu/kit/text/Characters.hpp"
#include "tazu/kit/text/Whitespace.hpp"
#include "relay/TypedMessage.hpp"

namespace tazu {
namespace {

using relaymessage::typed;

double roundTo(double value, double scale)
{
    return std::round(value * scale) / scale;
}

std::string memberKey(std::int64_t id)
{
    return "c" + std::to_string(id);
}

// A number written as text, read completely ("0.25", "+1", "1e3"); "nan" and "inf" read but are
// refused by the caller as not finite.
std::optional<double> numberFromText(std::string_view text)
{
    if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') {
        text.remove_prefix(1);
    }
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

} // namespace

std::optional<double> CrowdChannel::num(const Json* value)
{
    std::optional<double> number;
    if (!value) {
        return std::nullopt;
    }
    if (value->is_boolean()) {
        number = value->get<bool>() ? 1.0 : 0.0;
    } else if (value->is_number()) {
        number = value->get<double>();
    } else if (value->is_string()) {
        number = numberFromText(value->get_ref<const std::string&>());
    }
    return number && std::isfinite(*number) ? number : std::nullopt;
}

// `memberPrefix` is the member's key and a dash ("c12-").
std::optional<std::string> CrowdChannel::strokeId(std::string_view memberPrefix, const Json& value)
{
    std::string written;
    std::string_view part;
    if (value.is_string()) {
        part = value.get_ref<const std::string&>();
    } else if (value.is_number_integer() || value.is_number_unsigned() || value.is_number_float()) {
        written = JSON::write(value);
        part = written;
    } else {
        return std::nullopt;
    }
    if (part.empty() || part.size() > 32) {
        return std::nullopt;
    }
    for (char c : part) {
        bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '.' || c == '-';
        if (!allowed) {
            return std::nullopt;
        }
    }
    std::string id;
    id.reserve(memberPrefix.size() + part.size());
    id.append(memberPrefix).append(part);
    return id;
}

// --- Token buckets ---------------------------------------------------------------------------------

// A bucket is full the first time it is asked.
bool CrowdChannel::take(Bucket& bucket, double rate, double now)
{
    double capacity = burst * rate;
    if (!bucket.used) {
        bucket = {now, capacity, true};
    }
    double level = std::min(capacity, bucket.tokens + std::max(0.0, now - bucket.t) * rate);
    if (!(level >= 1)) {
        bucket = {now, level, true};
        return false;
    }
    bucket = {now, level - 1, true};
    return true;
}

bool CrowdChannel::rateOk(std::int64_t id, std::string_view kind, double now)
{
    Buckets& buckets = rate_[id];
    if (!take(buckets.msg, msgRate, now)) {
        return false;
    }
    if (kind == "touch") {
        return take(buckets.touch, touchRate, now);
    }
    if (kind == "look") {
        return take(buckets.look, lookRate, now);
    }
    if (kind == "crowdNudge") {
        return take(buckets.nudge, nudgeRate, now);
    }
    return true;
}

// --- Crowd messages --------------------------------------------------------------------------------

std::optional<std::string> CrowdChannel::receive(std::int64_t from, const Json& message, double now,
                                                 RemoteSessions& sessions)
{
    std::string_view type = RemoteCaps::messageType(message);
    if (type != "hello" && type != "touch" && type != "look" && type != "crowdNudge") {
        return std::nullopt;
    }
    if (!rateOk(from, type, now)) {
        return std::nullopt;
    }
    if (type == "hello") {
        static const std::string hello = JSON::sortedEscaped(Json{{"type", "crowdHello"}});
        return hello;
    }
    const Json* dataMember = JSON::member(message, "data");
    const Json& data = dataMember && dataMember->is_object() ? *dataMember : message;

    if (type == "look") {
        if (!sessions.crowdAllows(from, "look.select")) {
            return std::nullopt;
        }
        const Json* raw = JSON::member(data, "name");
        std::string_view name =
            raw && raw->is_string() ? Whitespace::trimmed(raw->get_ref<const std::string&>()) : std::string_view();
        std::size_t length = Characters::count(name);
        if (length < 1 || length > maxLook) {
            return std::nullopt;
        }
        return JSON::sortedEscaped(Json{{"type", "look"}, {"data", {{"name", std::string(name)}}}});
    }
    if (type == "crowdNudge") {
        if (!sessions.crowdAllows(from, "crowd.nudge")) {
            return std::nullopt;
        }
        Json nudge = Json::object();
        for (const char* key : {"color", "energy"}) {
            if (auto v = num(JSON::member(data, key))) {
                nudge[key] = std::clamp(*v, -1.0, 1.0);
            }
        }
        if (nudge.empty()) {
            return std::nullopt;
        }
        return JSON::sortedEscaped(Json{{"type", "crowdNudge"}, {"data", std::move(nudge)}});
    }
    batchTouch(from, data, sessions);
    return std::nullopt;
}

void CrowdChannel::batchTouch(std::int64_t from, const Json& data, RemoteSessions& sessions)
{
    std::string member = memberKey(from);

    // A twist gesture: at most one per member and 32 per batch; a member's second one combines.
    // One look at the member's policy serves the whole message.
    const RemoteCaps::CapList* caps = sessions.crowdMemberCaps(from);
    const Json* g = JSON::member(data, "g");
    if (g && caps && RemoteCaps::contains(*caps, "touch.warp")) {
        if (auto gesture = RemoteSessions::crowdGesture(g)) {
            auto same = std::find_if(touchGs_.begin(), touchGs_.end(),
                                     [&](const Gesture& old) { return old.member == member; });
            if (same != touchGs_.end()) {
                CrowdGesture& old = same->values;
                old.rotation = std::clamp(old.rotation + gesture->rotation, -0.6, 0.6);
                old.scale = std::clamp(old.scale * gesture->scale, 0.7, 1.4);
                old.x = gesture->x;
                old.y = gesture->y;
            } else if (touchGs_.size() < maxGestures) {
                touchGs_.push_back({member, *gesture});
            }
            touchesPending_ = true;
        }
    }
    if (!caps || !RemoteCaps::contains(*caps, "touch.draw")) {
        return;
    }

    const std::string prefix = member + "-";
    std::vector<TouchPoint> points;
    const Json* p = JSON::member(data, "p");
    if (p && p->is_array()) {
        points.reserve(std::min(p->size(), maxPoints));
        for (const auto& element : *p) {
            if (points.size() >= maxPoints) {
                break;
            }
            if (!element.is_array() || element.size() < 3) {
                continue;
            }
            auto stroke = strokeId(prefix, element[0]);
            auto x = num(&element[1]);
            auto y = num(&element[2]);
            if (!stroke || !x || !y) {
                continue;
            }
            std::int64_t width = 16;
            if (element.size() > 3) {
                if (auto w = num(&element[3])) {
                    width = static_cast<std::int64_t>(std::clamp(std::round(*w), 1.0, 250.0));
                }
            }
            points.push_back({std::move(*stroke), roundTo(std::clamp(*x, 0.0, 1.0), 10000.0),
                              roundTo(std::clamp(*y, 0.0, 1.0), 10000.0), width});
        }
    }

    std::vector<std::string> ends;
    std::unordered_set<std::string> endsSeen;
    const Json* u = JSON::member(data, "u");
    if (u && u->is_array()) {
        for (const auto& element : *u) {
            if (ends.size() >= maxEnds) {
                break;
            }
            auto stroke = strokeId(prefix, element);
            if (stroke && endsSeen.insert(*stroke).second) {
                ends.push_back(std::move(*stroke));
            }
        }
    }

    std::map<std::string, double> controls;
    const Json* c = JSON::member(data, "c");
    if (c && c->is_object()) {
        for (auto key : RemoteCaps::crowdControlKeys) {
            const Json* value = JSON::member(*c, key);
            auto enabled = sessions.crowdControls().find(key); // drawing is allowed here
            if (!value || !value->is_number() || enabled == sessions.crowdControls().end() || !enabled->second) {
                continue;
            }
            double v = value->get<double>();
            if (!std::isfinite(v)) {
                continue;
            }
            const auto& limits = RemoteCaps::crowdControlLimits().find(key)->second;
            controls[std::string(key)] = roundTo(std::clamp(v, limits.lower, limits.upper), 100.0);
        }
    }

    if (points.empty() && ends.empty() && controls.empty()) {
        return;
    }
    auto seq = num(JSON::member(data, "s"));
    touchSeq_ = seq ? JSON::toInt64(std::trunc(*seq)).value_or(0) : 0;

    touchP_.insert(touchP_.end(), std::make_move_iterator(points.begin()), std::make_move_iterator(points.end()));
    if (touchP_.size() > maxPoints) {
        touchP_.erase(touchP_.begin(), touchP_.end() - static_cast<std::ptrdiff_t>(maxPoints));
    }
    for (auto& end : ends) {
        if (touchUSeen_.insert(end).second) {
            touchU_.push_back(std::move(end));
        }
    }
    if (touchU_.size() > maxEnds) {
        auto drop = touchU_.size() - maxEnds;
        for (std::size_t i = 0; i < drop; ++i) {
            touchUSeen_.erase(touchU_[i]);
        }
        touchU_.erase(touchU_.begin(), touchU_.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    if (!controls.empty()) {
        auto& merged = touchCs_[member];
        for (const auto& [key, value] : controls) {
            merged[key] = value;
        }
    }
    touchesPending_ = true;
}

std::optional<std::string> CrowdChannel::flushTouches()
{
    bool empty = touchP_.empty() && touchU_.empty() && touchGs_.empty() && touchCs_.empty();
    if (!touchesPending_ || empty) {
        touchesPending_ = false;
        return std::nullopt;
    }
    Json batch = Json::object();
    batch["s"] = touchSeq_;
    Json points = Json::array();
    for (const auto& point : touchP_) {
        points.push_back(Json::array({point.stroke, point.x, point.y, point.width}));
    }
    batch["p"] = std::move(points);
    batch["u"] = touchU_;
    if (!touchGs_.empty()) {
        Json gestures = Json::array();
        for (const auto& gesture : touchGs_) {
            const CrowdGesture& v = gesture.values;
            gestures.push_back(Json::array({gesture.member, v.rotation, v.scale, v.x, v.y}));
        }
        batch["gs"] = std::move(gestures);
        batch["src"] = "crowd";
    }
    if (!touchCs_.empty()) {
        batch["cs"] = touchCs_;
        batch["src"] = "crowd";
    }
    touchP_.clear();
    touchU_.clear();
    touchUSeen_.clear();
    touchGs_.clear();
    touchCs_.clear();
    touchesPending_ = false;
    return JSON::sortedEscaped(Json{{"type", "touch"}, {"data", std::move(batch)}});
}

// --- Crowd administration ------------------------------------------------------------------------

bool CrowdChannel::applyAdmin(const Json& message)
{
    const Json* dataMember = JSON::member(message, "data");
    bool hasData = dataMember && dataMember->is_object();
    const Json& data = hasData ? *dataMember : message;
    std::string op = JSON::stringMember(message, "op")
                         .value_or(hasData ? JSON::stringMember(data, "op").value_or("config") : "config");

    auto token = JSON::stringMember(data, "token");
    // A new token shuts out everyone who joined with the old one.
    bool closeMembers = op == "kick" || op == "rotate" ||
                        (op == "config" && !data.empty() && token && !token_.empty() && *token != token_);
    if (op == "config" || op == "rotate" || op == "enable" || op == "disable") {
        const Json* enabled = JSON::member(data, "enabled");
        if (enabled && enabled->is_boolean()) {
            enabled_ = enabled->get<bool>();
        } else if (op == "enable" || op == "disable") {
            enabled_ = op == "enable";
        }
        if (token && Characters::count(*token) >= 16) {
            token_ = *token;
        }
        closeMembers = closeMembers || !enabled_;
    }
    return closeMembers;
}

std::string CrowdChannel::infoJSON(std::int64_t members) const
{
    Json data = Json::object();
    data["enabled"] = enabled_;
    data["clients"] = members;
    return JSON::sortedEscaped(typed("crowdInfo", std::move(data)));
}

} // namespace tazu
