/*
 * Splits a query into names and values and decodes them under the caller's rules. One of two
 * splitters, chosen by the rule on empty pieces, cuts the query into undecoded views; items()
 * decodes these, and values() and firstValue() pick from its result.
 */
#include "tazu/kit/text/QueryText.hpp"

#include <algorithm>

#include "tazu/kit/text/URL.hpp"
#include "text/HTTPText.hpp"

namespace tazu::QueryText {
namespace {

std::optional<std::string> decoded(std::string_view part, const Rules& rules)
{
    std::string text(part);
    // Must happen before percent-decoding, so that an escaped plus survives: "a+b%2Bc" becomes "a
    // b+c".
    if (rules.plus == Rules::Plus::blank) {
        std::replace(text.begin(), text.end(), '+', ' ');
    }
    if (auto value = URL::percentDecoded(text)) {
        return value;
    }
    if (rules.brokenEscape == Rules::BrokenEscape::asWritten) {
        // Returns the original part, not the copy, so its plus signs stay too. This also covers
        // escapes that decode to invalid UTF-8.
        return std::string(part);
    }
    return std::nullopt;
}

// The pieces between "&", each with its name and value text before decoding.
struct Piece {
    std::string_view written;
    std::string_view name;
    // Empty optional when there is no value, as in "a"; an empty view is a value that is present
    // but blank.
    std::optional<std::string_view> value;
};

std::vector<Piece> piecesKeepingEmpty(std::string_view query)
{
    std::vector<Piece> pieces;
    // An empty query has no pieces, while "&" has two empty ones.
    if (query.empty()) {
        return pieces;
    }
    while (true) {
        const std::size_t amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        // Only the first "=" separates: "a=b=c" has the value "b=c".
        const std::size_t equals = item.find('=');
        if (equals == std::string_view::npos) {
            pieces.push_back({item, item, std::nullopt});
        } else {
            pieces.push_back({item, item.substr(0, equals), item.substr(equals + 1)});
        }
        if (amp == std::string_view::npos) {
            return pieces;
        }
        query.remove_prefix(amp + 1);
    }
}

std::vector<Piece> piecesDroppingEmpty(std::string_view query)
{
    std::vector<Piece> pieces;
    for (const std::string_view item : httptext::splitDroppingEmpty(query, '&')) {
        // Empty parts are dropped here too, so "a=" has no value, just like "a".
        const auto parts = httptext::splitDroppingEmpty(item, '=', 1);
        if (parts.empty()) {
            continue; // only "=" characters: neither name nor value
        }
        pieces.push_back({item, parts[0], parts.size() > 1 ? std::optional(parts[1]) : std::nullopt});
    }
    return pieces;
}

} // namespace

std::vector<Item> items(std::string_view query, const Rules& rules)
{
    const auto pieces =
        rules.emptyPieces == Rules::EmptyPieces::kept ? piecesKeepingEmpty(query) : piecesDroppingEmpty(query);
    std::vector<Item> out;
    out.reserve(pieces.size());
    for (const Piece& piece : pieces) {
        Item item{piece.written, decoded(piece.name, rules), std::nullopt};
        if (piece.value) {
            // A value that cannot be decoded ends up as nullopt.
            item.value = decoded(*piece.value, rules);
        } else if (rules.valueless == Rules::Valueless::emptyText) {
            item.value = std::string();
        }
        out.push_back(std::move(item));
    }
    return out;
}

std::map<std::string, std::string> values(std::string_view query, const Rules& rules)
{
    std::map<std::string, std::string> out;
    for (Item& item : items(query, rules)) {
        if (item.name && item.value) {
            // The last of several equal names wins: "a=1&a=2" gives 2, whereas firstValue() gives
            // 1.
            out[std::move(*item.name)] = std::move(*item.value);
        }
    }
    return out;
}

std::optional<std::string> firstValue(std::string_view query, std::string_view name, const Rules& rules)
{
    for (Item& item : items(query, rules)) {
        // A name that failed to decode matches nothing. The first match is final, even when its
        // value is nullopt.
        if (item.name == name) {
            return std::move(item.value);
        }
    }
    return std::nullopt;
}

} // namespace tazu::QueryText
