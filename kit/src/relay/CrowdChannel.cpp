/*
 * Takes messages from crowd members, limits their rate and turns them into texts to send on. A
 * message comes in through receiveText, which reads common shapes straight from the text, or
 * through receive for parsed JSON; both fill the shared input_, ask rateOk and end in answer.
 * There hello, look and crowdNudge give a text at once, while touch is merged by batchTouch into a
 * batch that flushTouches later writes and empties. applyAdmin changes the enabled state and the
 * token, and tells its caller whether to close the members.
 */
#include "tazu/kit/relay/CrowdChannel.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <span>

#include "relay/TypedMessage.hpp"
#include "tazu/kit/text/Characters.hpp"
#include "tazu/kit/text/Whitespace.hpp"

namespace tazu {
namespace {

using relaymessage::typed;

// Rounds to steps of 1/scale: 0.123456 with scale 10000 becomes 1235 / 10000 = 0.1235.
double roundTo(double value, double scale)
{
    return std::round(value * scale) / scale;
}

// Member 7 becomes "c7", and its stroke "a" later becomes "c7-a", so equal stroke ids from two
// members stay apart in one batch.
std::string memberKey(std::int64_t id)
{
    return "c" + std::to_string(id);
}

// A number written as text, read completely ("0.25", "+1", "1e3"); "nan" and "inf" read but are
// refused by the caller as not finite.
std::optional<double> numberFromText(std::string_view text)
{
    // std::from_chars accepts no leading plus, so one is taken off. "+-1" and "++1" keep theirs
    // and are therefore refused.
    if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') {
        text.remove_prefix(1);
    }
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end must be reached as well, or "12px" would pass as 12.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

} // namespace

// Reads leniently: booleans count as 1 and 0, and texts go through numberFromText. A null pointer,
// another JSON type, unreadable text or a non-finite result gives no number, so callers need no
// finite test of their own.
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

// A stroke's own id: 1 to 32 letters, digits, '_', '.' or '-'.
bool CrowdChannel::validStrokeId(std::string_view id)
{
    // The length is in bytes. The empty id matters because strokeText returns it for elements that
    // cannot name a stroke.
    if (id.empty() || id.size() > 32) {
        return false;
    }
    for (char c : id) {
        bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '.' || c == '-';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

// input_ is reused for each message, so a field left standing here would be taken as part of the
// next member's message.
void CrowdChannel::MemberInput::clear()
{
    name.reset();
    color.reset();
    energy.reset();
    gesture.reset();
    points.clear();
    ends.clear();
    controls.fill(std::nullopt);
    seq.reset();
}

// --- Token buckets ---------------------------------------------------------------------------------

// A bucket is full the first time it is asked.
bool CrowdChannel::take(Bucket& bucket, double rate, double now)
{
    // burst is a time in the same unit as now: the bucket holds as many tokens as rate adds in
    // that time.
    double capacity = burst * rate;
    if (!bucket.used) {
        bucket = {now, capacity, true};
    }
    // A clock that steps back adds nothing instead of taking tokens away. With rate 10, a level of
    // 0.5 grows to 2.5 after 0.2 time units, if the capacity allows it.
    double level = std::min(capacity, bucket.tokens + std::max(0.0, now - bucket.t) * rate);
    if (!(level >= 1)) {
        // A refusal still stores the refilled level and the time, so fractions of a token add up
        // over refused calls.
        bucket = {now, level, true};
        return false;
    }
    bucket = {now, level - 1, true};
    return true;
}

// A message must pass the member's general bucket first and then the one for its kind. One refused
// by the second has already used up a general token, so a flood of touches also eats into the
// allowance for other messages. A hello has no bucket of its own.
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

namespace {

// Both entry points depend on this check: answer treats whatever is not hello, look or crowdNudge
// as a touch, so a type added here needs its own branch there.
bool isMemberType(std::string_view type)
{
    return type == "hello" || type == "touch" || type == "look" || type == "crowdNudge";
}

// Reads the shapes audience phones send ({"type": ..., "data": {...}} with plain ASCII texts and
// numbers where numbers go) straight from the text. Anything else, valid or not, is refused as a
// whole and left to the general reader, so that both read every text they share the same way:
// texts with escapes or non-ASCII bytes, booleans or texts in number places, unknown or repeated
// keys, integers past 64 bits and numbers the conversion refuses.
class LightReader {
public:
    using MemberInput = CrowdChannel::MemberInput;

    // The reader keeps a view, so the text must outlive it and also the type that read gives back.
    explicit LightReader(std::string_view text) : text_(text) {}

    // Succeeds only when the whole text is used up, with no more than blanks after the object. On
    // failure type and input may be partly filled and must not be used. "data" may come before
    // "type", because its keys are read without regard to the type.
    bool read(std::string_view& type, MemberInput& input)
    {
        bool hasType = false, hasData = false;
        bool ok = object([&](std::string_view key) {
            if (key == "type" && !hasType) {
                hasType = true;
                auto value = string();
                type = value.value_or(std::string_view());
                return value.has_value();
            }
            if (key == "data" && !hasData) {
                hasData = true;
                return data(input);
            }
            return false;
        });
        skipSpace();
        // A missing "data" is accepted for hello alone. For the other types receive looks for the
        // fields in the message itself, which this reader does not do.
        return ok && at_ == text_.size() && hasType && isMemberType(type) && (hasData || type == "hello");
    }

private:
    // Each key has its own bit, so one unsigned value can record which keys have been met.
    enum DataKey : unsigned { s = 1, p = 2, g = 4, u = 8, c = 16, name = 32, color = 64, energy = 128 };

    bool data(MemberInput& input)
    {
        unsigned seen = 0;
        // Gives false the second time a key turns up; the key then matches no branch below and the
        // whole text is refused.
        auto once = [&seen](DataKey key) {
            bool first = (seen & key) == 0;
            seen |= key;
            return first;
        };
        return object([&](std::string_view key) {
            if (key == "s" && once(s)) {
                return number(input.seq);
            }
            if (key == "p" && once(p)) {
                return array([&] { return point(input); });
            }
            if (key == "g" && once(g)) {
                return gesture(input);
            }
            if (key == "u" && once(u)) {
                return array([&] {
                    auto end = string();
                    if (end) {
                        input.ends.emplace_back(*end);
                    }
                    return end.has_value();
                });
            }
            if (key == "c" && once(c)) {
                return controls(input);
            }
            if (key == "name" && once(name)) {
                input.name = string();
                return input.name.has_value();
            }
            if (key == "color" && once(color)) {
                return number(input.color);
            }
            if (key == "energy" && once(energy)) {
                return number(input.energy);
            }
            return false;
        });
    }

    // [stroke, x, y] or [stroke, x, y, width]
    bool point(MemberInput& input)
    {
        if (!take('[')) {
            return false;
        }
        auto stroke = string();
        // The point is added before it is checked, so a refused text can leave a half-filled one
        // behind. That does no harm, as receiveText returns without using the input.
        auto& added = input.points.emplace_back();
        if (!stroke || !take(',') || !number(added.x) || !take(',') || !number(added.y)) {
            return false;
        }
        added.stroke.assign(*stroke);
        // A comma here must be followed by a width, and a fifth element fails at the closing
        // bracket. readMember is more lenient and ignores further elements.
        if (take(',') && !number(added.width)) {
            return false;
        }
        return take(']');
    }

    // Wants exactly four numbers and sets the gesture once all are read. A longer list goes to
    // readMember, which takes the first four.
    bool gesture(MemberInput& input)
    {
        std::array<std::optional<double>, 4> values;
        bool ok = take('[') && number(values[0]) && take(',') && number(values[1]) && take(',') && number(values[2]) &&
                  take(',') && number(values[3]) && take(']');
        if (ok) {
            input.gesture = std::array<double, 4>{*values[0], *values[1], *values[2], *values[3]};
        }
        return ok;
    }

    // An unknown key is passed over, though its value must still be a number. A known key given
    // twice refuses the text.
    bool controls(MemberInput& input)
    {
        unsigned seen = 0;
        return object([&](std::string_view key) {
            std::optional<double> value;
            if (!number(value)) {
                return false;
            }
            const auto& keys = RemoteCaps::crowdControlKeys;
            auto known = std::find(keys.begin(), keys.end(), key);
            if (known == keys.end()) {
                return true;
            }
            // The key's position picks the bit, so the third key has bit 4. The key list must not
            // outgrow the bits of an unsigned.
            auto bit = 1u << (known - keys.begin());
            if (seen & bit) {
                return false;
            }
            seen |= bit;
            input.controls[static_cast<std::size_t>(known - keys.begin())] = value;
            return true;
        });
    }

    // '{' then key ':' value pairs; `member` reads each value after its key.
    template <typename Member> bool object(Member&& member)
    {
        if (!take('{')) {
            return false;
        }
        // The empty object needs its own exit, because the loop below demands at least one member.
        // A trailing comma fails there, as a key must follow it.
        if (take('}')) {
            return true;
        }
        do {
            auto key = string();
            if (!key || !take(':') || !member(*key)) {
                return false;
            }
        } while (take(','));
        return take('}');
    }

    template <typename Element> bool array(Element&& element)
    {
        if (!take('[')) {
            return false;
        }
        if (take(']')) {
            return true;
        }
        do {
            if (!element()) {
                return false;
            }
        } while (take(','));
        return take(']');
    }

    void skipSpace()
    {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t')) {
            ++at_;
        }
    }

    // On a mismatch only blanks have been passed, so the caller can try another character at the
    // same place, as object does with ',' and then '}'.
    bool take(char c)
    {
        skipSpace();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    // A text of printable ASCII without escapes.
    std::optional<std::string_view> string()
    {
        if (!take('"')) {
            return std::nullopt;
        }
        std::size_t begin = at_;
        for (; at_ < text_.size(); ++at_) {
            auto c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') {
                // The length is taken before at_ steps over the closing quote. In "ab" with its
                // quotes, begin is 1 and the quote is at 3, so the length is 2 and at_ becomes 4.
                return text_.substr(begin, at_++ - begin);
            }
            if (c < 0x20 || c >= 0x80 || c == '\\') {
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    // A number as the general reader takes it: an integer (no fraction, no exponent) as a 64-bit
    // integer turned into a double, anything else converted as a double.
    bool number(std::optional<double>& out)
    {
        skipSpace();
        std::size_t begin = at_;
        auto digits = [&] {
            std::size_t first = at_;
            while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
                ++at_;
            }
            return at_ > first;
        };
        auto next = [&](char c) { return at_ < text_.size() && text_[at_] == c; };
        if (next('-')) {
            ++at_;
        }
        // Nothing is read after a leading zero, so "01" stops at the 1 and the caller fails to
        // find its comma or bracket.
        if (next('0')) {
            ++at_;
        } else if (!digits()) {
            return false;
        }
        bool integer = true;
        // Digits are required after the point and in the exponent because JSON demands them;
        // std::from_chars alone would accept "1.".
        if (next('.')) {
            ++at_;
            integer = false;
            if (!digits()) {
                return false;
            }
        }
        if (next('e') || next('E')) {
            ++at_;
            integer = false;
            if (next('+') || next('-')) {
                ++at_;
            }
            if (!digits()) {
                return false;
            }
        }
        const char* first = text_.data() + begin;
        const char* last = text_.data() + at_;
        // The two paths differ for "-0", which is plain 0 as an integer but negative zero as a
        // double. 9223372036854775808, one past the largest signed value, is refused here and left
        // to the general reader.
        if (integer) {
            std::int64_t value = 0;
            auto [end, error] = std::from_chars(first, last, value);
            if (error != std::errc() || end != last) {
                return false;
            }
            out = static_cast<double>(value);
            return true;
        }
        double value = 0;
        auto [end, error] = std::from_chars(first, last, value);
        if (error != std::errc() || end != last || !std::isfinite(value)) {
            return false;
        }
        out = value;
        return true;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

// The id an element gives for a stroke: a text as it is, a number as written, anything else none.
std::string strokeText(const Json& value)
{
    if (value.is_string()) {
        return value.get<std::string>();
    }
    // Number ids come only through readMember, since LightReader insists on a quoted id.
    if (value.is_number_integer() || value.is_number_unsigned() || value.is_number_float()) {
        return JSON::write(value);
    }
    return {}; // never a valid id
}

} // namespace

// An empty outcome means the text was not read here. No token has been spent by then, so the same
// message can still go through receive without being counted twice.
CrowdChannel::TextOutcome CrowdChannel::receiveText(std::int64_t from, std::string_view text, double now,
                                                    RemoteSessions& sessions)
{
    input_.clear();
    std::string_view type;
    if (!LightReader(text).read(type, input_)) {
        return {};
    }
    // From here on the text counts as read, even if the rate limit refuses it or there is nothing
    // to forward.
    TextOutcome outcome{true, std::nullopt};
    if (rateOk(from, type, now)) {
        outcome.forward = answer(from, type, input_, sessions);
    }
    return outcome;
}

std::optional<std::string> CrowdChannel::receive(std::int64_t from, const Json& message, double now,
                                                 RemoteSessions& sessions)
{
    std::string_view type = RemoteCaps::messageType(message);
    // The type is checked first, so messages of other types neither create buckets for the sender
    // nor use up its tokens.
    if (!isMemberType(type) || !rateOk(from, type, now)) {
        return std::nullopt;
    }
    const Json* dataMember = JSON::member(message, "data");
    // Without an object under "data", the fields are looked for at the top level of the message.
    const Json& data = dataMember && dataMember->is_object() ? *dataMember : message;
    input_.clear();
    readMember(type, data, input_);
    return answer(from, type, input_, sessions);
}

// Fills just the fields that the type uses; a hello leaves the input empty. Where LightReader
// refuses a whole text, this skips the unusable parts and keeps the rest.
void CrowdChannel::readMember(std::string_view type, const Json& data, MemberInput& input)
{
    if (type == "look") {
        const Json* raw = JSON::member(data, "name");
        if (raw && raw->is_string()) {
            input.name = raw->get_ref<const std::string&>();
        }
        return;
    }
    if (type == "crowdNudge") {
        input.color = num(JSON::member(data, "color"));
        input.energy = num(JSON::member(data, "energy"));
        return;
    }
    if (type != "touch") {
        return;
    }
    if (const Json* g = JSON::member(data, "g"); g && g->is_array() && g->size() >= 4) {
        std::array<double, 4> numbers{};
        bool numeric = true;
        // One element that is neither number nor boolean discards the whole gesture. Texts are not
        // converted here, unlike in num.
        for (std::size_t i = 0; i < 4 && numeric; ++i) {
            const Json& element = (*g)[i];
            numeric = element.is_boolean() || element.is_number();
            numbers[i] =
                element.is_boolean() ? (element.get<bool>() ? 1.0 : 0.0) : (numeric ? element.get<double>() : 0.0);
        }
        if (numeric) {
            input.gesture = numbers;
        }
    }
    if (const Json* p = JSON::member(data, "p"); p && p->is_array()) {
        for (const auto& element : *p) {
            if (!element.is_array() || element.size() < 3) {
                continue;
            }
            // Coordinates that num cannot read stay empty, and batchTouch then drops the point.
            input.points.push_back({strokeText(element[0]), num(&element[1]), num(&element[2]),
                                    element.size() > 3 ? num(&element[3]) : std::nullopt});
        }
    }
    if (const Json* u = JSON::member(data, "u"); u && u->is_array()) {
        for (const auto& element : *u) {
            input.ends.push_back(strokeText(element));
        }
    }
    if (const Json* c = JSON::member(data, "c"); c && c->is_object()) {
        for (std::size_t i = 0; i < RemoteCaps::crowdControlKeys.size(); ++i) {
            const Json* value = JSON::member(*c, RemoteCaps::crowdControlKeys[i]);
            // Only real numbers count as control values; booleans and number texts are ignored
            // here.
            if (value && value->is_number()) {
                input.controls[i] = value->get<double>();
            }
        }
    }
    input.seq = num(JSON::member(data, "s"));
}

// Expects a message that has passed isMemberType and rateOk, and checks the member's rights
// itself. No text means that nothing is to be sent now; for a touch that is always so, as its
// content waits in the batch.
std::optional<std::string> CrowdChannel::answer(std::int64_t from, std::string_view type, const MemberInput& input,
                                                RemoteSessions& sessions)
{
    if (type == "hello") {
        static const std::string hello = JSON::sortedEscaped(Json{{"type", "crowdHello"}});
        return hello;
    }
    if (type == "look") {
        if (!sessions.crowdAllows(from, "look.select")) {
            return std::nullopt;
        }
        // Trimming comes before counting, so blanks at the ends do not use up the limit. A missing
        // name counts as length 0 and is refused below.
        std::string_view name = input.name ? Whitespace::trimmed(*input.name) : std::string_view();
        std::size_t length = Characters::count(name);
        if (length < 1 || length > maxLook) {
            return std::nullopt;
        }
        std::string text = R"({"data":{"name":)";
        JSON::appendQuoted(text, name);
        text += R"(},"type":"look"})";
        return text;
    }
    if (type == "crowdNudge") {
        if (!sessions.crowdAllows(from, "crowd.nudge")) {
            return std::nullopt;
        }
        // One of the two values is enough, and the text below then carries that one alone.
        if (!input.color && !input.energy) {
            return std::nullopt;
        }
        // Keys in sorted order, as the writer puts them.
        std::string text = R"({"data":{)";
        if (input.color) {
            text += R"("color":)";
            // Both readers let through only finite numbers here, so the clamp has no NaN to deal
            // with; a 3 is sent as 1.
            JSON::appendNumber(text, std::clamp(*input.color, -1.0, 1.0));
        }
        if (input.energy) {
            text += input.color ? R"(,"energy":)" : R"("energy":)";
            JSON::appendNumber(text, std::clamp(*input.energy, -1.0, 1.0));
        }
        text += R"(},"type":"crowdNudge"})";
        return text;
    }
    batchTouch(from, input, sessions);
    return std::nullopt;
}

// Merges one touch message into the batch. The gesture comes first because it depends on the warp
// right, while points, ends and controls need the draw right. A member with warp alone thus still
// gets its gesture in.
void CrowdChannel::batchTouch(std::int64_t from, const MemberInput& input, RemoteSessions& sessions)
{
    std::string member = memberKey(from);

    // A twist gesture: at most one per member and 32 per batch; a member's second one combines.
    // One look at the member's policy serves the whole message.
    const auto rights = sessions.crowdMemberRights(from);
    if (input.gesture && rights.warp) {
        if (auto gesture = RemoteSessions::crowdGesture(*input.gesture)) {
            auto same = std::find_if(touchGs_.begin(), touchGs_.end(),
                                     [&](const Gesture& old) { return old.member == member; });
            if (same != touchGs_.end()) {
                CrowdGesture& old = same->values;
                // Rotations add up and scales multiply, each within its limits: 0.4 and 0.4 give
                // 0.6, and 1.2 times 1.3 gives 1.4. The position is that of the newest gesture.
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
    if (!rights.draw) {
        return;
    }

    const std::string prefix = member + "-";
    auto withPrefix = [&prefix](std::string_view id) {
        std::string stroke;
        stroke.reserve(prefix.size() + id.size());
        stroke.append(prefix).append(id);
        return stroke;
    };
    // points_ and ends_ hold what is accepted from this one message; touchP_ and touchU_ hold the
    // batch.
    points_.clear();
    for (const auto& point : input.points) {
        // Accepted points are counted, so unusable ones take no place. Within one message the
        // first maxPoints win, whereas the batch keeps the newest.
        if (points_.size() >= maxPoints) {
            break;
        }
        if (!validStrokeId(point.stroke) || !point.x || !point.y) {
            continue;
        }
        std::int64_t width = 16;
        if (point.width) {
            // Clamping before the cast keeps a huge width from overflowing the integer. A width of
            // 0.3 rounds to 0 and becomes 1, and 999 becomes 250.
            width = static_cast<std::int64_t>(std::clamp(std::round(*point.width), 1.0, 250.0));
        }
        points_.push_back({withPrefix(point.stroke), roundTo(std::clamp(*point.x, 0.0, 1.0), 10000.0),
                           roundTo(std::clamp(*point.y, 0.0, 1.0), 10000.0), width});
    }

    // Repeated ends count once; a linear search, as a message holds few.
    ends_.clear();
    for (const auto& end : input.ends) {
        if (ends_.size() >= maxEnds) {
            break;
        }
        if (!validStrokeId(end)) {
            continue;
        }
        auto stroke = withPrefix(end);
        if (std::find(ends_.begin(), ends_.end(), stroke) == ends_.end()) {
            ends_.push_back(std::move(stroke));
        }
    }

    std::array<std::optional<double>, RemoteCaps::crowdControlKeys.size()> controls;
    bool anyControl = false;
    for (std::size_t i = 0; i < controls.size(); ++i) {
        // The finite test is made here because readMember stores control values without passing
        // them through num.
        if (!input.controls[i] || !std::isfinite(*input.controls[i])) {
            continue;
        }
        auto key = RemoteCaps::crowdControlKeys[i];
        auto enabled = sessions.crowdControls().find(key); // drawing is allowed here
        if (enabled == sessions.crowdControls().end() || !enabled->second) {
            continue;
        }
        // The result of find is used unchecked, so each key in crowdControlKeys needs an entry in
        // the limits.
        const auto& limits = RemoteCaps::crowdControlLimits().find(key)->second;
        controls[i] = roundTo(std::clamp(*input.controls[i], limits.lower, limits.upper), 100.0);
        anyControl = true;
    }

    // A message that leaves nothing usable returns before it can change the sequence number or
    // mark the batch as pending.
    if (points_.empty() && ends_.empty() && !anyControl) {
        return;
    }
    // The batch carries the number of the last message that added something, whichever member sent
    // it. 12.9 becomes 12; a missing number or one outside 64 bits becomes 0.
    touchSeq_ = input.seq ? JSON::toInt64(std::trunc(*input.seq)).value_or(0) : 0;

    touchP_.insert(touchP_.end(), std::make_move_iterator(points_.begin()), std::make_move_iterator(points_.end()));
    // Only the newest points are sent; the older ones are dropped now and then, not shifted out
    // with every message once the batch is full.
    if (touchP_.size() > 2 * maxPoints) {
        // touchP_ may therefore hold up to twice maxPoints between calls, and flushTouches must
        // pick out the last maxPoints itself.
        touchP_.erase(touchP_.begin(), touchP_.end() - static_cast<std::ptrdiff_t>(maxPoints));
    }
    for (auto& end : ends_) {
        // touchUSeen_ holds the same ids as touchU_ for a quick test, and the two must change
        // together. A repeated end keeps its earlier place.
        if (touchUSeen_.insert(end).second) {
            touchU_.push_back(std::move(end));
        }
    }
    if (touchU_.size() > maxEnds) {
        auto drop = touchU_.size() - maxEnds;
        for (std::size_t i = 0; i < drop; ++i) {
            // Dropped ends must leave the set too, or the same end could not enter this batch
            // again. The ids are read before the erase below removes them.
            touchUSeen_.erase(touchU_[i]);
        }
        touchU_.erase(touchU_.begin(), touchU_.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    if (anyControl) {
        auto& merged = touchCs_[member];
        for (std::size_t i = 0; i < controls.size(); ++i) {
            if (controls[i]) {
                // The newest value wins for each control, and the member's other controls stay as
                // they were.
                merged[std::string(RemoteCaps::crowdControlKeys[i])] = *controls[i];
            }
        }
    }
    touchesPending_ = true;
}

// Written by hand, byte for byte what the general writer makes of the batch: keys sorted, the
// writer's own texts and numbers.
std::optional<std::string> CrowdChannel::flushTouches()
{
    bool empty = touchP_.empty() && touchU_.empty() && touchGs_.empty() && touchCs_.empty();
    if (!touchesPending_ || empty) {
        touchesPending_ = false;
        return std::nullopt;
    }
    std::span<const TouchPoint> points(touchP_);
    // Takes the newest points, since touchP_ may hold more than one batch may carry.
    points = points.last(std::min(points.size(), maxPoints));
    std::string text;
    // A rough guess that saves regrowing; the text may still become longer.
    text.reserve(64 + 40 * points.size() + 24 * touchU_.size() + 64 * touchGs_.size());
    text += R"({"data":{)";
    if (!touchCs_.empty()) {
        text += R"("cs":{)";
        bool firstMember = true;
        // Members and controls are written in the maps' own order, so that order must be sorted
        // for the text to match the general writer's.
        for (const auto& [member, values] : touchCs_) {
            text += firstMember ? "" : ",";
            firstMember = false;
            JSON::appendQuoted(text, member);
            text += ":{";
            bool firstValue = true;
            for (const auto& [key, value] : values) {
                text += firstValue ? "" : ",";
                firstValue = false;
                JSON::appendQuoted(text, key);
                text += ':';
                JSON::appendNumber(text, value);
            }
            text += '}';
        }
        // The comma can be written without a test because "p" follows in any case; "p", "s" and
        // "u" appear even when their lists are empty.
        text += "},";
    }
    if (!touchGs_.empty()) {
        text += R"("gs":[)";
        for (std::size_t i = 0; i < touchGs_.size(); ++i) {
            const CrowdGesture& v = touchGs_[i].values;
            text += i == 0 ? "[" : ",[";
            JSON::appendQuoted(text, touchGs_[i].member);
            for (double value : {v.rotation, v.scale, v.x, v.y}) {
                text += ',';
                JSON::appendNumber(text, value);
            }
            text += ']';
        }
        text += "],";
    }
    text += R"("p":[)";
    for (std::size_t i = 0; i < points.size(); ++i) {
        const TouchPoint& point = points[i];
        text += i == 0 ? "[" : ",[";
        JSON::appendQuoted(text, point.stroke);
        text += ',';
        JSON::appendNumber(text, point.x);
        text += ',';
        JSON::appendNumber(text, point.y);
        text += ',';
        JSON::appendInteger(text, point.width);
        text += ']';
    }
    text += R"(],"s":)";
    JSON::appendInteger(text, touchSeq_);
    if (!touchGs_.empty() || !touchCs_.empty()) {
        text += R"(,"src":"crowd")";
    }
    text += R"(,"u":[)";
    for (std::size_t i = 0; i < touchU_.size(); ++i) {
        text += i == 0 ? "" : ",";
        JSON::appendQuoted(text, touchU_[i]);
    }
    text += R"(]},"type":"touch"})";

    // The batch is emptied only now, because points is a view into touchP_. If touchUSeen_ kept
    // its ids, the same ends would be missing from the next batch.
    touchP_.clear();
    touchU_.clear();
    touchUSeen_.clear();
    touchGs_.clear();
    touchCs_.clear();
    touchesPending_ = false;
    return text;
}

// --- Crowd administration ------------------------------------------------------------------------

bool CrowdChannel::applyAdmin(const Json& message)
{
    const Json* dataMember = JSON::member(message, "data");
    bool hasData = dataMember && dataMember->is_object();
    const Json& data = hasData ? *dataMember : message;
    // The operation is looked for in the message, then in its data, and falls back to "config".
    std::string op = JSON::stringMember(message, "op")
                         .value_or(hasData ? JSON::stringMember(data, "op").value_or("config") : "config");

    auto token = JSON::stringMember(data, "token");
    // A new token shuts out everyone who joined with the old one.
    bool closeMembers = op == "kick" || op == "rotate" ||
                        (op == "config" && !data.empty() && token && !token_.empty() && *token != token_);
    if (op == "config" || op == "rotate" || op == "enable" || op == "disable") {
        const Json* enabled = JSON::member(data, "enabled");
        // An explicit boolean outranks the operation, so "enable" with enabled set to false
        // disables the crowd.
        if (enabled && enabled->is_boolean()) {
            enabled_ = enabled->get<bool>();
        } else if (op == "enable" || op == "disable") {
            enabled_ = op == "enable";
        }
        if (token && Characters::count(*token) >= 16) {
            // closeMembers has compared the new token with the old one above, so the replacement
            // must not move ahead of it.
            token_ = *token;
        }
        // With the crowd disabled, each of these operations asks for the members to be closed,
        // even if it changed nothing.
        closeMembers = closeMembers || !enabled_;
    }
    return closeMembers;
}

// The member count comes from the caller, and the token is left out of the text.
std::string CrowdChannel::infoJSON(std::int64_t members) const
{
    Json data = Json::object();
    data["enabled"] = enabled_;
    data["clients"] = members;
    return JSON::sortedEscaped(typed("crowdInfo", std::move(data)));
}

} // namespace tazu
