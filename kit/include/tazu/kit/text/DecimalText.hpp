#pragma once
// Decimal integers in the text that queries, links and feeds carry, read strictly: no spaces, no
// other bases, nothing past the 64-bit range. Pure functions; any thread.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tazu::DecimalText {

// An optional "+" or "-" and one or more ASCII digits, nothing else, within the signed 64-bit range.
std::optional<std::int64_t> integer(std::string_view text);

} // namespace tazu::DecimalText

namespace tazu::DecimalText {

// The whole text read as a double the way the platform's text-to-double conversion reads it, in the
// C locale whatever the user's: fractions, exponents and hexadecimal floats ("0x1.8p3") are taken;
// blanks before or after, infinities and NaN are not. A value too large is refused, one too small
// reads as zero.
std::optional<double> finiteNumber(std::string_view text);

} // namespace tazu::DecimalText
