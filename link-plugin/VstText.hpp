#pragma once
// Text conversions at the VST 3 boundary: ASCII into UTF-16 fields and back.
#include <cstddef>

#include "link-plugin/vst3/Base.hpp"

namespace tazu {

// Copies ASCII `text` into a zero-terminated UTF-16 field of `capacity` units, cutting it short.
void copyToUtf16(vst3::TChar* out, std::size_t capacity, const char* text);

// Copies a zero-terminated UTF-16 text as ASCII into `capacity` bytes: at most capacity - 1 units,
// every unit of 128 or more becomes "?".
void copyToAscii(char* out, std::size_t capacity, const vst3::TChar* text, std::size_t textCapacity);

// Copies ASCII `text` into a zero-terminated byte field of `capacity` bytes, zero-filling the rest.
void copyToField(char* out, std::size_t capacity, const char* text);

} // namespace tazu
