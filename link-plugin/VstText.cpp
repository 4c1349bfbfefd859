/*
 * Copies text into fixed-size fields with a closing zero, cutting long input short. copyToAscii
 * and copyToField need a capacity of at least 1.
 */
#include "link-plugin/VstText.hpp"

#include <cstring>

namespace tazu {

void copyToUtf16(vst3::TChar* out, std::size_t capacity, const char* text)
{
    std::size_t n = 0;
    // One unit is held back for the terminator: capacity 4 turns "abcdef" into "abc" and a zero. A
    // null text gives an all-zero field.
    for (; text != nullptr && text[n] != '\0' && n + 1 < capacity; ++n) {
        out[n] = static_cast<unsigned char>(text[n]);
    }
    for (; n < capacity; ++n) {
        out[n] = 0;
    }
}

void copyToAscii(char* out, std::size_t capacity, const vst3::TChar* text, std::size_t textCapacity)
{
    std::size_t n = 0;
    for (; n < textCapacity && text[n] != 0 && n + 1 < capacity; ++n) {
        out[n] = text[n] < 128 ? static_cast<char>(text[n]) : '?';
    }
    out[n] = '\0';
}

void copyToField(char* out, std::size_t capacity, const char* text)
{
    std::memset(out, 0, capacity);
    // Unlike copyToUtf16, this needs a non-null text.
    const std::size_t length = std::strlen(text);
    std::memcpy(out, text, length < capacity ? length : capacity - 1);
}

} // namespace tazu
