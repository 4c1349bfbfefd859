#pragma once
// Percent coding of the URL pieces the shell builds and reads (a mode or a settings tab in a query).
#include <string>

namespace tazu::PercentCoding {

// Every byte but the unreserved ones (letters, digits, "-", ".", "_", "~") as %XX.
std::string encoded(const std::string& text);
// %XX sequences decoded; the text unchanged when a sequence is malformed or decodes to NUL.
std::string decoded(const std::string& text);

} // namespace tazu::PercentCoding
