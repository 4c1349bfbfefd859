/*
 * Converts bytes to standard Base64 text through OpenSSL, and back with a strict table-driven
 * decoder. Decoding wants whole groups of four with the padding in place, and turns down line
 * breaks, blanks and the URL-safe '-' and '_'.
 */
#include "tazu/kit/text/Base64.hpp"

#include <array>
#include <cstdint>

#include <openssl/evp.h>

namespace tazu::Base64 {

std::string encoded(std::string_view bytes)
{
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes: 5 bytes need 4 * 2 + 1 = 9. The returned length, 8 here, leaves the
    // NUL out, hence the resize.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::string> decoded(std::string_view text)
{
    static const std::array<std::int8_t, 256> table = [] {
        std::array<std::int8_t, 256> t{};
        t.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) {
            t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
        }
        return t;
    }();
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int padding = 0;
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            char c = text[i + j];
            // '=' is padding only in the last two places of the final group; elsewhere its table
            // entry of -1 rejects it. The empty shift keeps the earlier digits at their bit
            // positions.
            if (c == '=' && last && j >= 2) {
                ++padding;
                group <<= 6;
                continue;
            }
            auto v = table[static_cast<unsigned char>(c)];
            // The padding test rejects a digit that follows '='.
            if (v < 0 || padding > 0) {
                return std::nullopt;
            }
            group = (group << 6) | static_cast<std::uint32_t>(v);
        }
        out.push_back(static_cast<char>((group >> 16) & 0xFF));
        // One '=' leaves three digits, 18 bits, enough for two bytes; two leave 12 bits, enough
        // for one.
        if (padding < 2) {
            out.push_back(static_cast<char>((group >> 8) & 0xFF));
        }
        if (padding < 1) {
            out.push_back(static_cast<char>(group & 0xFF));
        }
    }
    return out;
}

} // namespace tazu::Base64
