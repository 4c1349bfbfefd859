#include "tazu/kit/shell/OutputScreenChoice.hpp"

#include <gtest/gtest.h>

using namespace tazu;

TEST(OutputScreenChoice, TheRequestedIndexWinsOverTheStoredDefaultOverTheConfiguration)
{
    EXPECT_EQ(OutputScreenChoice::preferredIndex(2, 1, 0), 2);
    EXPECT_EQ(OutputScreenChoice::preferredIndex(std::nullopt, 1, 0), 1);
    EXPECT_EQ(OutputScreenChoice::preferredIndex(std::nullopt, std::nullopt, 0), 0);
    EXPECT_EQ(OutputScreenChoice::preferredIndex(std::nullopt, std::nullopt, std::nullopt), std::nullopt);
    // A stored -1 is still the stored value; choose() falls back from it.
    EXPECT_EQ(OutputScreenChoice::preferredIndex(std::nullopt, -1, 3), -1);
}

TEST(OutputScreenChoice, IndexesOutsideTheListFallBackToTheFirstScreenThatIsNotMain)
{
    struct Case {
        std::optional<std::int64_t> index;
        std::size_t count;
        std::optional<std::size_t> main;
        std::optional<std::size_t> expected;
    };
    const Case cases[] = {
        {1, 3, 0, 1},                                  // in range
        {0, 3, 0, 0},                                  // the main screen when asked for
        {-1, 3, 0, 1},                                 // negative
        {3, 3, 0, 1},                                  // one past the end
        {std::nullopt, 3, 0, 1},                       // no index
        {std::nullopt, 3, 1, 0},                       // the main screen need not be the first
        {std::nullopt, 1, 0, 0},                       // only the main screen
        {7, 1, 0, 0},                                  // out of range with one screen
        {std::nullopt, 2, std::nullopt, 0},            // no main screen: the first
        {std::nullopt, 0, std::nullopt, std::nullopt}, // no screen at all
        {INT64_MAX, 2, 0, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OutputScreenChoice::choose(c.index, c.count, c.main), c.expected)
            << "index " << c.index.value_or(-99) << " of " << c.count;
    }
}

TEST(OutputScreenChoice, TheMainScreenGetsAWindowAnotherScreenItsWholeSize)
{
    auto main = OutputScreenChoice::place(0, 0, 1920, 1080);
    EXPECT_TRUE(main.onMainDisplay);
    EXPECT_EQ(main.width, 1280);
    EXPECT_EQ(main.height, 720);
    EXPECT_EQ(main.screen, 0u);

    auto second = OutputScreenChoice::place(1, 0, 3840, 2160);
    EXPECT_FALSE(second.onMainDisplay);
    EXPECT_EQ(second.width, 3840);
    EXPECT_EQ(second.height, 2160);

    auto noMain = OutputScreenChoice::place(0, std::nullopt, 1024, 768);
    EXPECT_FALSE(noMain.onMainDisplay);
    EXPECT_EQ(noMain.width, 1024);

    auto none = OutputScreenChoice::place(std::nullopt, std::nullopt, 0, 0);
    EXPECT_TRUE(none.onMainDisplay);
    EXPECT_EQ(none.screen, std::nullopt);
    EXPECT_EQ(none.width, 1280);
}
