/*
 * Parses a whole string as one number and gives nullopt for leftover characters or values out of
 * range. `integer` relies on from_chars, `finiteNumber` on strtod_l with a fixed C locale.
 */
#include "tazu/kit/text/DecimalText.hpp"

#include <locale.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace tazu::DecimalText {

std::optional<std::int64_t> integer(std::string_view text)
{
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    // from_chars takes '-' but not '+', so only a minus is put back. Parsing with it lets
    // -9223372036854775808 through, whose digits alone would overflow.
    std::string signedDigits = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
    if (error != std::errc() || end != signedDigits.data() + signedDigits.size()) {
        return std::nullopt;
    }
    return value;
}

namespace {

// One C locale for the life of the process: the user's locale must not turn "0.5" into 0.
locale_t cLocale()
{
    // Created on first use and never freed, since later calls keep using it.
    static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

} // namespace

std::optional<double> finiteNumber(std::string_view text)
{
    if (text.empty() || text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    const unsigned char first = static_cast<unsigned char>(text.front());
    if (!(std::isdigit(first) || first == '+' || first == '-' || first == '.')) {
        return std::nullopt; // strtod would skip blanks and read "inf" and "nan"
    }
    // strtod_l needs a NUL-terminated string, which a string_view does not promise.
    const std::string whole(text);
    char* end = nullptr;
    const double value = ::strtod_l(whole.c_str(), &end, cLocale());
    // "1.5x" stops before the end and fails. "1e400" overflows to infinity and fails too, as does
    // "+inf", which gets past the first-character test.
    if (end != whole.c_str() + whole.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

} // namespace tazu::DecimalText
