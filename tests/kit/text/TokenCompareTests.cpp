#include <gtest/gtest.h>

#include <string>

#include "tazu/kit/text/TokenCompare.hpp"

using namespace tazu;

namespace {

TEST(TokenCompare, TokensEqual)
{
    struct Case {
        std::string a;
        std::string b;
        bool equal;
    };
    const Case cases[] = {
        {"abc", "abc", true},
        {"abc", "abcd", false},
        {"abcd", "abc", false},
        {"", "", true},
        {"", "a", false},
        {"abc", "abd", false},
        {"Abc", "abc", false},
        {"abc", std::string("abc\0", 4), false}, // a missing byte counts as 0, the lengths still differ
        {"t\xC3\xA9", "t\xC3\xA9", true},
        {std::string(64, 'x'), std::string(63, 'x') + "y", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tokensEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    }
}

} // namespace
