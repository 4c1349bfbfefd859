#include "app/shell/AppDelegate.hpp"

#include <gtest/gtest.h>

using namespace tazu;

TEST(AppDelegate, SettingsTabIsTheFirstTabQueryItemWithAValue)
{
    struct Case {
        const char* url;
        std::optional<std::string> tab;
    };
    const Case cases[] = {
        {"http://localhost:5300/settings.html?tab=ai", "ai"},
        {"http://localhost:5300/settings.html?x=1&tab=ports&tab=ai", "ports"},
        {"http://localhost:5300/settings.html?tab=a%20b#tab=c", "a b"},
        {"http://localhost:5300/settings.html?tab=", ""},
        {"http://localhost:5300/settings.html?tab", std::nullopt},
        {"http://localhost:5300/settings.html?tabs=ai", std::nullopt},
        {"http://localhost:5300/settings.html", std::nullopt},
        {"http://localhost:5300/settings.html#tab=ai", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppDelegate::settingsTab(c.url), c.tab) << c.url;
    }
}
