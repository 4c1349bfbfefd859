#pragma once
// UTF-8 repair: text from the network and from files is decoded with invalid sequences replaced by
// U+FFFD, the way the platform decodes bytes into text.
#include <string>
#include <string_view>

namespace tazu::UTF8 {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool isValid(std::string_view bytes);

// The bytes with every maximal invalid subsequence replaced by U+FFFD (EF BF BD).
std::string repaired(std::string_view bytes);

// The longest prefix of at most maxBytes bytes that does not split a UTF-8 sequence.
std::string_view prefixOnBoundary(std::string_view text, std::size_t maxBytes);

// The first count characters (code points) of the text, invalid sequences repaired first.
std::string firstCharacters(std::string_view text, std::size_t count);

} // namespace tazu::UTF8
