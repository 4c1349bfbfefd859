#pragma once
// Bytes from the kernel's random generator, for tokens, names and WebSocket masks.
#include <cstddef>
#include <cstdint>
#include <span>

namespace tazu {

// Fills `size` bytes. Ends the process when the kernel cannot give them: a guessable token or mask
// is worse than stopping.
void randomBytes(void* out, std::size_t size);

// The same for a span: the kit's RandomSource for tokens.
inline void fillRandom(std::span<std::uint8_t> bytes)
{
    randomBytes(bytes.data(), bytes.size());
}

} // namespace tazu
