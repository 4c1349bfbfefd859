#pragma once
// Base64 in the standard alphabet with padding (RFC 4648), as pages, keys and signatures write it.
#include <optional>
#include <string>
#include <string_view>

namespace tazu::Base64 {

std::string encoded(std::string_view bytes);
// Strict: padding required, nothing but the alphabet inside; nothing when the text is not that.
std::optional<std::string> decoded(std::string_view text);

} // namespace tazu::Base64
