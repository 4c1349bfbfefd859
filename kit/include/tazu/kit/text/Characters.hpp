#pragma once
// Counting user-perceived characters of UTF-8 text, close to the platform's grapheme clusters:
// combining marks, variation selectors, skin-tone modifiers, tags, joiner sequences and flag pairs
// stay with the character they belong to.
#include <cstddef>
#include <string_view>

namespace tazu::Characters {

// One Unicode scalar of UTF-8 text (a stray byte comes back as itself, one byte long).
struct Scalar {
    char32_t value;
    std::size_t length;
};
Scalar scalarAt(std::string_view text, std::size_t at);

std::size_t count(std::string_view text);
// The first `count` characters of the text.
std::string_view prefix(std::string_view text, std::size_t count);

} // namespace tazu::Characters
