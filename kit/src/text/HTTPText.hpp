#pragma once
// Small text helpers shared inside the kit (HTTP messages, origins, OSC, pairing, updates); not part
// of the kit's public interface.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tazu::httptext {

// Without leading and trailing spaces and tabs.
std::string_view trimmed(std::string_view text);

// ASCII letters lower-cased; other bytes unchanged.
std::string lowered(std::string_view text);

// Pieces between separators, empty pieces dropped. With maxSplits, splitting stops once that many
// pieces were cut off and the rest (if not empty) is the last piece.
std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator,
                                                 std::size_t maxSplits = SIZE_MAX);

// A decimal integer with an optional leading "+" or "-" and nothing else, within 64 bits.
std::optional<std::int64_t> decimalInt64(std::string_view text);

} // namespace tazu::httptext
