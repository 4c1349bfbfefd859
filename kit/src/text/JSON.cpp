/*
 * Reads JSON text into nlohmann values without throwing on malformed input, writes values with its
 * own serializer, and converts numbers under range checks. parse() first limits the nesting, then
 * repairs invalid UTF-8, and only then calls the library parser. Both write() overloads go through
 * appendValue(), which calls itself for array items and appendObject() for objects, everything
 * being appended to one output string. Strings and doubles have one writer each, shared with the
 * public append functions.
 */
#include "tazu/kit/text/JSON.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <type_traits>
#include <vector>

#include "tazu/kit/text/UTF8.hpp"

namespace tazu::JSON {
namespace {

// Deepest nesting of arrays and objects in the text, counted outside strings. Stops early once
// the limit is passed; the parser itself never sees such input.
bool nestingWithinLimit(std::string_view text)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        // Brackets inside a string are text and must not count towards the depth.
        if (inString) {
            // The character after a backslash is skipped, so the inner quote in "a\"[" does not
            // end the string.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // A depth equal to maxDepth still passes; one more level fails.
            if (++depth > maxDepth) {
                return false;
            }
        } else if (c == ']' || c == '}') {
            // Stray closing brackets can take the depth below zero. Syntax is not judged here; the
            // parser stops at such a bracket.
            --depth;
        }
    }
    return true;
}

void appendEscaped(std::string& out, std::string_view text, bool escapeSlashes)
{
    // Declared outside the branch because text may view it until the function ends.
    std::string repairedText;
    if (!UTF8::isValid(text)) {
        repairedText = UTF8::repaired(text);
        text = repairedText;
    }
    out.push_back('"');
    // Runs of characters that need no escape are copied at once.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Bytes from 0x80 up are plain, so UTF-8 sequences are copied unchanged. The unsigned cast
        // matters: where char is signed, those bytes would be negative and pass for control
        // characters.
        bool plain = static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\' && (c != '/' || !escapeSlashes);
        if (plain) {
            continue;
        }
        // Flushes the run before this character and starts the next one after it. For a"b, the
        // quote at index 1 flushes "a" and sets run to 2; the append after the loop then writes
        // "b".
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '/': out += "\\/"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            static constexpr char hex[] = "0123456789abcdef";
            out += "\\u00";
            out.push_back(hex[(c >> 4) & 0xF]);
            out.push_back(hex[c & 0xF]);
        }
        }
    }
    out.append(text.data() + run, text.size() - run);
    out.push_back('"');
}

void appendDouble(std::string& out, double d)
{
    // JSON has no form for NaN or infinity.
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    if (d == 0) {
        d = 0; // the platform writes 0, never -0
    }
    // Shortest round-trip form: 1.0 is written 1, 0.1 is written 0.1, locale never applies.
    std::array<char, 32> buf{};
    // The shortest form of a double needs at most 24 characters, as in -2.2250738585072014e-308,
    // so the buffer cannot be too small and the error code is not checked.
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), d);
    out.append(buf.data(), r.ptr);
}

template <typename J> void appendValue(std::string& out, const J& v, const JSONWriteOptions& o);

template <typename J> void appendObject(std::string& out, const J& v, const JSONWriteOptions& o)
{
    if constexpr (std::is_same_v<J, Json>) {
        // Its map keeps the keys in the sorted order already: written as they come.
        out.push_back('{');
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            appendEscaped(out, it.key(), o.escapeSlashes);
            out.push_back(':');
            appendValue(out, it.value(), o);
        }
        out.push_back('}');
        return;
    }
    // Holds views of the keys and pointers to the values inside v, so sorting copies no JSON. They
    // stay valid because v is not changed while it is written.
    std::vector<std::pair<std::string_view, const J*>> members;
    members.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) {
        members.emplace_back(it.key(), &it.value());
    }
    // Without sortedKeys, members are written in the order the object iterates them.
    if (o.sortedKeys) {
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : members) {
        if (!first) {
            out.push_back(',');
        }
        first = false;
        appendEscaped(out, key, o.escapeSlashes);
        out.push_back(':');
        appendValue(out, *value, o);
    }
    out.push_back('}');
}

template <typename J> void appendValue(std::string& out, const J& v, const JSONWriteOptions& o)
{
    switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: out += "null"; break;
    case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
    case nlohmann::json::value_t::number_integer: appendInteger(out, v.template get<std::int64_t>()); break;
    // Kept apart from signed integers because values above INT64_MAX do not fit appendInteger().
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<std::uint64_t>()); break;
    case nlohmann::json::value_t::number_float: appendDouble(out, v.template get<double>()); break;
    case nlohmann::json::value_t::string:
        appendEscaped(out, v.template get_ref<const std::string&>(), o.escapeSlashes);
        break;
    // Binary values have no JSON text form.
    case nlohmann::json::value_t::binary: out += "null"; break;
    case nlohmann::json::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& item : v) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            appendValue(out, item, o);
        }
        out.push_back(']');
        break;
    }
    case nlohmann::json::value_t::object: appendObject(out, v, o); break;
    }
}

// 2^63 as a double: the first value past the 64-bit signed range.
constexpr double twoTo63 = 9223372036854775808.0;

} // namespace

std::optional<Json> parse(std::string_view text)
{
    // Must come before the library call, so that over-deep input never becomes a deeply nested
    // value.
    if (!nestingWithinLimit(text)) {
        return std::nullopt;
    }
    std::string repairedText;
    // Invalid bytes inside a JSON string therefore do not fail the parse; they arrive as U+FFFD.
    if (!UTF8::isValid(text)) {
        repairedText = UTF8::repaired(text);
        text = repairedText;
    }
    // With exceptions off, a syntax error or empty text gives a discarded value, which becomes
    // nullopt. The valid text "null" is different: it returns a Json that holds null.
    Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) {
        return std::nullopt;
    }
    return value;
}

std::optional<Json> parseObject(std::string_view text)
{
    auto value = parse(text);
    if (!value || !value->is_object()) {
        return std::nullopt;
    }
    return value;
}

std::string write(const Json& value, JSONWriteOptions options)
{
    std::string out;
    appendValue(out, value, options);
    return out;
}

std::string write(const OrderedJson& value, JSONWriteOptions options)
{
    std::string out;
    appendValue(out, value, options);
    return out;
}

std::string quoted(std::string_view text, bool escapeSlashes)
{
    std::string out;
    appendEscaped(out, text, escapeSlashes);
    return out;
}

void appendQuoted(std::string& out, std::string_view text, bool escapeSlashes)
{
    appendEscaped(out, text, escapeSlashes);
}

void appendNumber(std::string& out, double value)
{
    appendDouble(out, value);
}

void appendInteger(std::string& out, std::int64_t value)
{
    // The longest value, -9223372036854775808, takes 20 characters.
    std::array<char, 24> buf{};
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value);
    out.append(buf.data(), r.ptr);
}

// Drops the fraction towards zero: 2.9 gives 2 and -2.9 gives -2.
std::optional<std::int64_t> toInt64(double value)
{
    // The bounds are uneven because -2^63 is a valid int64 and 2^63 is not. Casting a double
    // outside the range is undefined behaviour, so the test has to come before the cast.
    if (!std::isfinite(value) || value >= twoTo63 || value < -twoTo63) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
}

// Refuses a fraction instead of dropping it: 3.0 gives 3, 3.5 gives nullopt.
std::optional<std::int64_t> exactInt64(double value)
{
    if (!std::isfinite(value) || value != std::trunc(value)) {
        return std::nullopt;
    }
    return toInt64(value);
}

std::optional<std::int64_t> toInt64(const Json& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::number_integer: return value.get<std::int64_t>();
    // The library parser stores non-negative integers as unsigned, so a parsed 5 takes this
    // branch.
    case nlohmann::json::value_t::number_unsigned: {
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(u);
    }
    case nlohmann::json::value_t::number_float: return toInt64(value.get<double>());
    default: return std::nullopt;
    }
}

std::optional<std::int64_t> exactInt64(const Json& value)
{
    // Only floats can carry a fraction; the integer kinds need just the range check in toInt64().
    if (value.is_number_float()) {
        return exactInt64(value.get<double>());
    }
    return toInt64(value);
}

std::optional<double> toDouble(const Json& value)
{
    if (!value.is_number()) {
        return std::nullopt;
    }
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    return value.get<double>();
}

// The pointer leads into object, so it is valid only while that member exists. A member whose
// value is JSON null still gives a non-null pointer.
const Json* member(const Json& object, std::string_view key)
{
    if (!object.is_object()) {
        return nullptr;
    }
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A missing key, a value of another type and a non-object all give nullopt alike.
std::optional<std::string> stringMember(const Json& object, std::string_view key)
{
    const Json* m = member(object, key);
    if (!m || !m->is_string()) {
        return std::nullopt;
    }
    return m->get<std::string>();
}

} // namespace tazu::JSON
