#pragma once
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>

namespace tazu::test {

// A byte string from byte values, for frames written out by hand.
inline std::string raw(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes) {
        s.push_back(static_cast<char>(b));
    }
    return s;
}

// Lower-case hex digits, two a byte.
inline std::string hex(const unsigned char* bytes, std::size_t size)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

inline std::string hex(std::span<const unsigned char> bytes)
{
    return hex(bytes.data(), bytes.size());
}

} // namespace tazu::test
