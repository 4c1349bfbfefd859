#pragma once
// Making a text safe to write as one log line: text from the network or a page could otherwise
// forge lines (CR, LF) or leave a pairing token in the log.
#include <string>
#include <string_view>

namespace tazu::LogText {

// CR, LF, tab and other control characters written as \r, \n, \t and \xNN; invalid UTF-8 repaired.
std::string escapeControls(std::string_view text);

// Every "token=<value>" query item becomes "token=…" (the value ends at "&", "#", white space or a quote).
std::string redactTokens(std::string_view text);

// Both, as AppLog applies them to every line.
std::string sanitized(std::string_view text);

} // namespace tazu::LogText
