/*
 * Draws 16 random bytes and prints them as hex, 36 characters plus the terminator.
 */
#include "platform/random/RandomUUID.hpp"

#include <array>
#include <cstdio>

#include "platform/random/RandomBytes.hpp"

namespace tazu {

std::string randomUUIDText()
{
    std::array<unsigned char, 16> b{};
    randomBytes(b.data(), b.size());
    // Version and variant bits are fixed: 0xAB in byte 6 becomes 0x4B, 0xFF in byte 8 becomes
    // 0xBF.
    b[6] = (b[6] & 0x0F) | 0x40;
    b[8] = (b[8] & 0x3F) | 0x80;
    char out[37];
    std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

} // namespace tazu
