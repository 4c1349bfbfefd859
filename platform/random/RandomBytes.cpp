/*
 * Fills a caller's buffer from getrandom() in a loop, since one call may return fewer bytes than
 * asked for, and aborts the process on any failure but an interrupted call.
 */
#include "platform/random/RandomBytes.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tazu {

void randomBytes(void* out, std::size_t size)
{
    auto* bytes = static_cast<unsigned char*>(out);
    std::size_t filled = 0;
    while (filled < size) {
        ssize_t got = ::getrandom(bytes + filled, size - filled, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            std::fputs("tazu: the kernel's random source failed; refusing to make a guessable token\n", stderr);
            std::abort();
        }
        filled += static_cast<std::size_t>(got);
    }
}

} // namespace tazu
