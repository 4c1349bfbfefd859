/*
 * Checks keysymFor against a table: a known key code decides alone, an unknown one falls back to a
 * single printable character, and otherwise there is no keysym.
 */
#include "platform/ui/SyntheticInput.hpp"

#include <X11/keysym.h>
#include <gtest/gtest.h>

using namespace tazu;

TEST(SyntheticInput, KeyCodesMapToTheKeysTheyName)
{
    struct Case {
        int code;
        const char* chars;
        // Empty when nothing fits: "xy" is two characters, and a newline isn't printable.
        std::optional<unsigned long> keysym;
    };
    const Case cases[] = {
        {53, "", XK_Escape},     {36, "", XK_Return},       {0, "", XK_a},
        {49, " ", XK_space},     {123, "", XK_Left},        {126, "", XK_Up},
        {48, "", XK_Tab},        {51, "", XK_BackSpace},    {0, "q", XK_a}, // the key code wins over the characters
        {200, "x", XK_x}, // an unknown code takes its one printable character
        {200, "", std::nullopt}, {200, "xy", std::nullopt}, {70000 % 65536, "\n", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SyntheticInput::keysymFor(c.code, c.chars), c.keysym) << c.code << " " << c.chars;
    }
}
