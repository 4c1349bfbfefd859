#pragma once
// JSON in and out.
//
// Reading: nlohmann/json, guarded so that nothing from outside can hurt us: nesting deeper than
// JSON::maxDepth is refused as "not valid JSON", invalid UTF-8 is replaced by U+FFFD before parsing,
// and parse errors come back as an empty optional, never as an exception.
//
// Writing: one writer of our own, so that the bytes other programs (pages, phones, stored files)
// read are a fixed contract: compact, keys sorted when asked (objects of `Json` are always sorted),
// "/" written as "\/" unless asked not to, whole doubles without a fraction (1.0 is written 1),
// non-finite numbers as null, non-ASCII text as raw UTF-8, control characters escaped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tazu {

using Json = nlohmann::json;                // objects keep their keys sorted
using OrderedJson = nlohmann::ordered_json; // objects keep insertion order

struct JSONWriteOptions {
    bool sortedKeys = false;   // Json objects are sorted whatever this says; OrderedJson ones only on request
    bool escapeSlashes = true; // the platform writer's default is "\/"
};

namespace JSON {

inline constexpr int maxDepth = 512;

// The value, or nothing when the text is not valid JSON (including nesting deeper than maxDepth).
// Any top-level value is accepted; callers check the type they need.
std::optional<Json> parse(std::string_view text);

// Like parse, but only a JSON object is a result.
std::optional<Json> parseObject(std::string_view text);

std::string write(const Json& value, JSONWriteOptions options = {});
std::string write(const OrderedJson& value, JSONWriteOptions options = {});

// Shorthands for the two forms the system writes most.
inline std::string sortedEscaped(const Json& value)
{
    return write(value, {true, true});
}
inline std::string unescapedSlashes(const Json& value)
{
    return write(value, {false, false});
}

// A JSON string literal for one text, as written inside a document (quotes included).
std::string quoted(std::string_view text, bool escapeSlashes = true);
// The writer's pieces, for texts put together by hand that must read as if written above: a string
// literal, a double (whole values without a fraction, non-finite as null) and an integer.
void appendQuoted(std::string& out, std::string_view text, bool escapeSlashes = true);
void appendNumber(std::string& out, double value);
void appendInteger(std::string& out, std::int64_t value);

// Checked number-to-integer conversions. Non-numbers, NaN, infinities and values outside the
// 64-bit range give nothing.
//  - toInt64: a fractional value is truncated toward zero (the platform's intValue).
//  - exactInt64: only whole values (the platform's exact "as Int" bridging).
std::optional<std::int64_t> toInt64(const Json& value);
std::optional<std::int64_t> exactInt64(const Json& value);
std::optional<std::int64_t> toInt64(double value);
std::optional<std::int64_t> exactInt64(double value);

// The number as a double, or nothing when the value is not a number.
std::optional<double> toDouble(const Json& value);

// Member access that never throws: the member when the value is an object that has it.
const Json* member(const Json& object, std::string_view key);
std::optional<std::string> stringMember(const Json& object, std::string_view key);

} // namespace JSON
} // namespace tazu
