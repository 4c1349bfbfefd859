#pragma once
// The one reader of query text ("a=1&b=2", the part of a URL after "?"). It splits the text into
// items at every "&" and each item at its first "=", and percent-decodes names and values with the
// URL reader's escapes. How a caller's query is written decides the few rules that differ: whether
// "+" stands for a blank (HTML form encoding), whether empty pieces count, what an item without "="
// and a broken escape ("%zz", a lone "%", bytes that decode to no UTF-8) become. Which of two items
// with one name counts is the choice of the function a caller uses: the map keeps the later, the
// single look-up takes the first. Pure functions; any thread.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tazu::QueryText {

struct Rules {
    // Whether "+" is read as a blank before decoding (form encoding) or stays a plus sign.
    enum class Plus { literal, blank };
    // Whether an empty item ("a&&b") is an item with an empty name, and "=" splits the item as
    // written, or empty pieces are dropped at both splits, so "=v" names the key "v".
    enum class EmptyPieces { kept, dropped };
    // What an item without "=" has for a value: none, or the empty text.
    enum class Valueless { absent, emptyText };
    // What a name or value with a broken escape becomes: unreadable (nothing), or its text exactly
    // as written (a "+" in it stays a "+" whatever Plus says).
    enum class BrokenEscape { unreadable, asWritten };

    Plus plus = Plus::literal;
    EmptyPieces emptyPieces = EmptyPieces::kept;
    Valueless valueless = Valueless::absent;
    BrokenEscape brokenEscape = BrokenEscape::unreadable;
};

// As a URL's query items are read (RFC 3986 with percent-decoding): "+" is a plus sign, every piece
// between "&" is an item, an item without "=" has no value, a broken escape makes its part unreadable.
inline constexpr Rules urlRules{};

// As an HTTP request's target is read: "+" is a blank, empty pieces are dropped, an item without "="
// has the empty value, and a part whose escapes do not decode is taken as written.
inline constexpr Rules formRules{Rules::Plus::blank, Rules::EmptyPieces::dropped, Rules::Valueless::emptyText,
                                 Rules::BrokenEscape::asWritten};

struct Item {
    std::string_view written;         // the item as it stands between its "&"s
    std::optional<std::string> name;  // decoded; nothing when unreadable
    std::optional<std::string> value; // decoded; nothing without "=" (under Valueless::absent) or unreadable

    bool operator==(const Item&) const = default;
};

// Every item in order (the empty query has none).
std::vector<Item> items(std::string_view query, const Rules& rules = urlRules);

// The items with a readable name and value by name; of two with one name the later counts.
std::map<std::string, std::string> values(std::string_view query, const Rules& rules = urlRules);

// The value of the first item with exactly that name: nothing when there is none, or when that first
// item has no value or an unreadable one (a later item of the name does not stand in for it).
std::optional<std::string> firstValue(std::string_view query, std::string_view name, const Rules& rules = urlRules);

} // namespace tazu::QueryText
