#pragma once
// Well-formedness of pairing tokens and machine ids: only the 64 characters A-Z, a-z, 0-9, "-", "_".
#include <cstddef>
#include <string_view>

namespace tazu::PairingToken {

inline constexpr std::size_t minLength = 22;

bool isAllowedCharacter(char c);

// 22 to 128 allowed characters.
bool isWellFormed(std::string_view token);

// 8 to 64 allowed characters.
bool isWellFormedMacId(std::string_view macId);

} // namespace tazu::PairingToken
