/*
 * Codes text byte by byte, so a character of several UTF-8 bytes becomes several sequences;
 * decoded restores what encoded made, except for text holding a NUL byte.
 */
#include "app/shell/PercentCoding.hpp"

#include <optional>

namespace tazu::PercentCoding {
namespace {

bool isUnreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

std::optional<int> hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return std::nullopt;
}

} // namespace

std::string encoded(const std::string& text)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (isUnreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            // The high four bits pick the first digit and the low four the second: a space, 0x20,
            // becomes "%20".
            out += {'%', digits[c >> 4], digits[c & 0x0F]};
        }
    }
    return out;
}

std::string decoded(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            // A plus sign is copied too; it does not stand for a space here.
            out.push_back(text[i]);
            continue;
        }
        auto high = i + 2 < text.size() ? hexValue(text[i + 1]) : std::nullopt;
        auto low = i + 2 < text.size() ? hexValue(text[i + 2]) : std::nullopt;
        // One bad sequence gives up the whole result, including what was decoded before it:
        // "a%20b%" comes back with its "%20" intact.
        if (!high || !low || (*high == 0 && *low == 0)) {
            return text;
        }
        out.push_back(static_cast<char>(*high * 16 + *low));
        i += 2;
    }
    return out;
}

} // namespace tazu::PercentCoding
