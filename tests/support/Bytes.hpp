#pragma once
#include <initializer_list>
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

} // namespace tazu::test
