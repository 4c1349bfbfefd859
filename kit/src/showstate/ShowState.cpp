/*
 * Turns a show state snapshot into JSON text and back, with JSONValue as the typed tree for the
 * free-form `dynamics`. Writing goes from jsonData through encode and toJson to
 * JSON::sortedEscaped; reading goes from JSON::parseObject through the typed readers and
 * JSONValue::decode. Reading is all or nothing: one bad value under a known key rejects the whole
 * snapshot. fromAny and toAny use the same two tree walks in a lenient form.
 */
#include "tazu/kit/showstate/ShowState.hpp"

#include <cmath>

namespace tazu {

// Each factory sets the kind together with the one member that belongs to it. Readers such as
// operator== look only at the member the kind names, so the two must be set together.
JSONValue JSONValue::makeBool(bool b)
{
    JSONValue v;
    v.kind_ = Kind::boolean;
    v.bool_ = b;
    return v;
}

JSONValue JSONValue::makeNumber(double n)
{
    JSONValue v;
    v.kind_ = Kind::number;
    v.number_ = n;
    return v;
}

JSONValue JSONValue::makeString(std::string s)
{
    JSONValue v;
    v.kind_ = Kind::string;
    v.string_ = std::move(s);
    return v;
}

JSONValue JSONValue::makeArray(Array a)
{
    JSONValue v;
    v.kind_ = Kind::array;
    v.array_ = std::move(a);
    return v;
}

JSONValue JSONValue::makeObject(Object o)
{
    JSONValue v;
    v.kind_ = Kind::object;
    v.object_ = std::move(o);
    return v;
}

namespace {

// Shared walk of fromAny and decode: `strict` makes an unsupported kind fail instead of becoming null.
std::optional<JSONValue> convert(const Json& value, bool strict)
{
    switch (value.type()) {
    case Json::value_t::null: return JSONValue();
    case Json::value_t::boolean: return JSONValue::makeBool(value.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    // Integers become double as well, so above 2^53 neighbouring values can merge:
    // 9007199254740993 turns into 9007199254740992.
    case Json::value_t::number_float: return JSONValue::makeNumber(value.get<double>());
    case Json::value_t::string: return JSONValue::makeString(value.get<std::string>());
    case Json::value_t::array: {
        JSONValue::Array items;
        items.reserve(value.size());
        for (const auto& item : value) {
            auto converted = convert(item, strict);
            // One failed child fails the whole array, and through the recursion everything around
            // it. This happens only in strict mode.
            if (!converted) {
                return std::nullopt;
            }
            items.push_back(std::move(*converted));
        }
        return JSONValue::makeArray(std::move(items));
    }
    case Json::value_t::object: {
        JSONValue::Object members;
        for (const auto& [key, item] : value.items()) {
            auto converted = convert(item, strict);
            if (!converted) {
                return std::nullopt;
            }
            members.emplace(key, std::move(*converted));
        }
        return JSONValue::makeObject(std::move(members));
    }
    default: break; // binary, discarded
    }
    // Lenient mode keeps the surrounding tree and puts null where the unsupported value stood.
    if (strict) {
        return std::nullopt;
    }
    return JSONValue();
}

// Builds the JSON tree by recursion. With `finiteNumbers` set, NaN and the infinities become 0.0,
// because JSON has no spelling for them; otherwise they pass through unchanged.
Json toJson(const JSONValue& v, bool finiteNumbers)
{
    switch (v.kind()) {
    case JSONValue::Kind::boolean: return v.boolValue();
    case JSONValue::Kind::number: return finiteNumbers && !std::isfinite(v.numberValue()) ? 0.0 : v.numberValue();
    case JSONValue::Kind::string: return v.stringValue();
    case JSONValue::Kind::array: {
        Json out = Json::array();
        for (const auto& item : v.arrayValue()) {
            out.push_back(toJson(item, finiteNumbers));
        }
        return out;
    }
    case JSONValue::Kind::object: {
        Json out = Json::object();
        for (const auto& [key, item] : v.objectValue()) {
            out[key] = toJson(item, finiteNumbers);
        }
        return out;
    }
    case JSONValue::Kind::null: break;
    }
    return nullptr;
}

} // namespace

JSONValue JSONValue::fromAny(const Json& value)
{
    // The dereference holds because convert returns nullopt only when strict, and its recursion
    // hands the flag down unchanged.
    return *convert(value, false);
}

Json JSONValue::toAny() const
{
    return toJson(*this, false);
}

std::optional<JSONValue> JSONValue::decode(const Json& value)
{
    return convert(value, true);
}

Json JSONValue::encode() const
{
    return toJson(*this, true);
}

// Values of different kinds are never equal. Numbers compare as doubles, so a value holding NaN
// differs even from itself.
bool operator==(const JSONValue& a, const JSONValue& b)
{
    if (a.kind_ != b.kind_) {
        return false;
    }
    switch (a.kind_) {
    case JSONValue::Kind::boolean: return a.bool_ == b.bool_;
    case JSONValue::Kind::number: return a.number_ == b.number_;
    case JSONValue::Kind::string: return a.string_ == b.string_;
    case JSONValue::Kind::array: return a.array_ == b.array_;
    case JSONValue::Kind::object: return a.object_ == b.object_;
    case JSONValue::Kind::null: return true;
    }
    return false;
}

std::optional<std::string> ShowStateSnapshot::jsonData() const
{
    // A NaN or infinite timestamp gives no text at all, whereas such a number inside `dynamics` is
    // written as 0.0 by encode.
    if (!std::isfinite(updatedAt)) {
        return std::nullopt;
    }
    Json out = Json::object(); // keys sorted by the container, at every level
    out["version"] = version;
    out["mode"] = mode;
    // Unset optionals are left out rather than written as null; decode reads both forms as unset.
    if (ftStyle) {
        out["ftStyle"] = *ftStyle;
    }
    if (modePreset) {
        out["modePreset"] = *modePreset;
    }
    if (look) {
        out["look"] = *look;
    }
    Json dyn = Json::object();
    for (const auto& [key, value] : dynamics) {
        dyn[key] = value.encode();
    }
    out["dynamics"] = std::move(dyn);
    out["outputOpen"] = outputOpen;
    if (outputScreen) {
        out["outputScreen"] = *outputScreen;
    }
    out["outputFullscreen"] = outputFullscreen;
    out["cleanExit"] = cleanExit;
    out["updatedAt"] = updatedAt;
    return JSON::sortedEscaped(out);
}

namespace {

// Typed member reads for decoding: a missing key and a wrong type are told apart so that an optional
// key may be absent (or null) while a wrong type still fails the whole snapshot.
enum class Read { ok, absent, wrongType };

Read readInt(const Json& obj, const char* key, std::optional<std::int64_t>& out)
{
    const Json* v = JSON::member(obj, key);
    if (!v || v->is_null()) {
        return Read::absent;
    }
    if (!v->is_number()) {
        return Read::wrongType;
    }
    // A number that exactInt64 turns down counts as a wrong type. An optional key holding one
    // therefore fails the snapshot instead of quietly reading as unset.
    out = JSON::exactInt64(*v);
    return out ? Read::ok : Read::wrongType;
}

Read readString(const Json& obj, const char* key, std::optional<std::string>& out)
{
    const Json* v = JSON::member(obj, key);
    if (!v || v->is_null()) {
        return Read::absent;
    }
    if (!v->is_string()) {
        return Read::wrongType;
    }
    out = v->get<std::string>();
    return Read::ok;
}

// Absent, null and wrong type all give false, since the flags read this way are required. `out`
// keeps its old value on failure.
bool readBool(const Json& obj, const char* key, bool& out)
{
    const Json* v = JSON::member(obj, key);
    if (!v || !v->is_boolean()) {
        return false;
    }
    out = v->get<bool>();
    return true;
}

} // namespace

// Version, mode, dynamics, the three flags and updatedAt are required; the other four fields may
// be absent or null. Keys that are not read here are ignored. The snapshot is filled step by step,
// and on failure the partial one is dropped.
std::optional<ShowStateSnapshot> ShowStateSnapshot::decode(std::string_view bytes)
{
    auto parsed = JSON::parseObject(bytes);
    if (!parsed) {
        return std::nullopt;
    }
    const Json& obj = *parsed;
    ShowStateSnapshot s;

    // The readers write into optionals, so these two required fields go through locals. They are
    // dereferenced only after both reads returned ok, which means both hold a value.
    std::optional<std::int64_t> version;
    std::optional<std::string> mode;
    if (readInt(obj, "version", version) != Read::ok || readString(obj, "mode", mode) != Read::ok) {
        return std::nullopt;
    }
    s.version = *version;
    s.mode = std::move(*mode);

    const Json* dyn = JSON::member(obj, "dynamics");
    // An empty object passes; a missing or null one does not.
    if (!dyn || !dyn->is_object()) {
        return std::nullopt;
    }
    for (const auto& [key, item] : dyn->items()) {
        auto value = JSONValue::decode(item);
        if (!value) {
            return std::nullopt;
        }
        s.dynamics.emplace(key, std::move(*value));
    }

    if (!readBool(obj, "outputOpen", s.outputOpen) || !readBool(obj, "outputFullscreen", s.outputFullscreen) ||
        !readBool(obj, "cleanExit", s.cleanExit)) {
        return std::nullopt;
    }
    const Json* updated = JSON::member(obj, "updatedAt");
    if (!updated || !updated->is_number()) {
        return std::nullopt;
    }
    s.updatedAt = updated->get<double>();

    // Tested against wrongType rather than ok, because absent is allowed here and leaves the field
    // unset.
    if (readInt(obj, "ftStyle", s.ftStyle) == Read::wrongType ||
        readInt(obj, "outputScreen", s.outputScreen) == Read::wrongType ||
        readString(obj, "modePreset", s.modePreset) == Read::wrongType ||
        readString(obj, "look", s.look) == Read::wrongType) {
        return std::nullopt;
    }
    return s;
}

} // namespace tazu
