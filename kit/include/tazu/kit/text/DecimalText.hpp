#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace tazu::DecimalText {

// An optional "+" or "-" and one or more ASCII digits, nothing else, within the signed 64-bit range.
std::optional<std::int64_t> integer(std::string_view text);

} // namespace tazu::DecimalText
