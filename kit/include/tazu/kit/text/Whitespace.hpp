#pragma once
// Trimming of white space and line breaks the way the platform's text trimming does it: ASCII
// space, tab and line breaks plus the Unicode space and line-separator characters.
#include <string>
#include <string_view>

namespace tazu::Whitespace {

// True for a white-space or line-break code point.
bool isSpace(char32_t c);

// The text without white space and line breaks at either end. Invalid UTF-8 is left as it is.
std::string_view trimmed(std::string_view text);

// True for the line breaks among them (LF, VT, FF, CR, NEL, line and paragraph separators).
bool isLineBreak(char32_t c);

// The text without white space at either end, line breaks kept (tab and the space separators only).
std::string_view trimmedSpaces(std::string_view text);

} // namespace tazu::Whitespace
