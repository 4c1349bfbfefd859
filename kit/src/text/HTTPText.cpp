/*
 * Small helpers for picking HTTP text apart, with ASCII rules that do not depend on the locale.
 * `trimmed` and `splitDroppingEmpty` return views into the caller's text, so that text must
 * outlive the results.
 */
#include "text/HTTPText.hpp"

#include <charconv>

namespace tazu::httptext {

std::string_view trimmed(std::string_view text)
{
    // Only space and tab are stripped; CR and LF stay. Blank text gives an empty view.
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::string lowered(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        // Bytes outside A to Z stay as they are, so UTF-8 sequences come through intact.
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator, std::size_t maxSplits)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != separator) {
            continue;
        }
        // An empty piece between adjacent separators is not stored and does not count towards
        // `maxSplits`.
        const bool cut = i > start;
        if (cut) {
            pieces.push_back(text.substr(start, i - start));
        }
        start = i + 1;
        // After the last permitted cut the rest stays whole, separators included: "a  b c" split
        // at spaces with maxSplits 1 gives "a" and " b c".
        if (cut && pieces.size() == maxSplits) {
            break;
        }
    }
    if (start < text.size()) {
        pieces.push_back(text.substr(start));
    }
    return pieces;
}

std::optional<std::int64_t> decimalInt64(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    // Turns down blanks, letters and a second sign, which leaves a value outside the int64 range
    // as the case for the from_chars check to catch.
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    // Parse with the sign so that the most negative value fits.
    std::string signedDigits = negative ? "-" : "";
    signedDigits += text;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
    if (error != std::errc() || end != signedDigits.data() + signedDigits.size()) {
        return std::nullopt;
    }
    return value;
}

} // namespace tazu::httptext
