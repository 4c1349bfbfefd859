#pragma once
// The show state: what the engine page is running and where the output window is, kept in one
// small sorted-key JSON file so that a show comes back after a crash.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tazu/kit/text/JSON.hpp"

namespace tazu {

// One JSON value of any kind. Every number is a double: there is no integer case, and a Boolean
// never turns into a number or back.
class JSONValue {
public:
    enum class Kind { boolean, number, string, array, object, null };
    using Array = std::vector<JSONValue>;
    using Object = std::map<std::string, JSONValue>;

    JSONValue() = default; // null
    static JSONValue makeBool(bool b);
    static JSONValue makeNumber(double n);
    static JSONValue makeString(std::string s);
    static JSONValue makeArray(Array a);
    static JSONValue makeObject(Object o);

    Kind kind() const { return kind_; }
    bool boolValue() const { return bool_; }
    double numberValue() const { return number_; }
    const std::string& stringValue() const { return string_; }
    const Array& arrayValue() const { return array_; }
    const Object& objectValue() const { return object_; }

    // From a parsed (or hand-built) value; anything that is not one of the six kinds becomes null.
    static JSONValue fromAny(const Json& value);
    // Back to an untyped value; numbers as doubles.
    Json toAny() const;

    // Strict decoding: nothing for a value of an unsupported kind anywhere inside.
    static std::optional<JSONValue> decode(const Json& value);
    // The stored form: like toAny, but a number that is not finite is written as 0.
    Json encode() const;

    // Numbers compare as doubles (NaN never equals anything), objects as maps.
    friend bool operator==(const JSONValue& a, const JSONValue& b);

private:
    Kind kind_ = Kind::null;
    bool bool_ = false;
    double number_ = 0;
    std::string string_;
    Array array_;
    Object object_;
};

struct ShowStateSnapshot {
    std::int64_t version = 1;
    std::string mode;
    std::optional<std::int64_t> ftStyle;
    std::optional<std::string> modePreset;
    std::optional<std::string> look;
    std::map<std::string, JSONValue> dynamics;
    bool outputOpen = false;
    std::optional<std::int64_t> outputScreen;
    bool outputFullscreen = false;
    bool cleanExit = false;
    double updatedAt = 0;

    // The file's bytes: compact JSON, keys sorted at every level, absent optionals left out.
    // Nothing when updatedAt is not a finite number.
    std::optional<std::string> jsonData() const;

    // Nothing when the bytes are not one JSON object with every required key of the right type.
    static std::optional<ShowStateSnapshot> decode(std::string_view bytes);

    friend bool operator==(const ShowStateSnapshot&, const ShowStateSnapshot&) = default;
};

} // namespace tazu
