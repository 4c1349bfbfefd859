#pragma once
// Bytes from the kernel's random generator, for tokens, names and WebSocket masks.
#include <cstddef>

namespace tazu {

// Fills `size` bytes. Ends the process when the kernel cannot give them: a guessable token or mask
// is worse than stopping.
void randomBytes(void* out, std::size_t size);

} // namespace tazu
