/*
 * Checks the form of tokens and Mac ids: a length in bytes, both limits included, and ASCII
 * letters, digits, "-" and "_" only. These characters stand in a URL without percent escapes.
 */
#include "tazu/kit/pairing/PairingToken.hpp"

#include <algorithm>

namespace tazu::PairingToken {
namespace {

bool wellFormed(std::string_view text, std::size_t minimum, std::size_t maximum)
{
    return text.size() >= minimum && text.size() <= maximum &&
           std::all_of(text.begin(), text.end(), isAllowedCharacter);
}

} // namespace

bool isAllowedCharacter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool isWellFormed(std::string_view token)
{
    return wellFormed(token, minLength, 128);
}

bool isWellFormedMacId(std::string_view macId)
{
    return wellFormed(macId, 8, 64);
}

} // namespace tazu::PairingToken
