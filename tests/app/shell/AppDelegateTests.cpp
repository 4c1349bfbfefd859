/*
 * Checks two static lookups of AppDelegate that need no window: the tab a settings address asks
 * for, and the table of menus. Both tests go through tables of plain values, so a new address or
 * shortcut is covered by adding a line.
 */
#include "app/shell/AppDelegate.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace tazu;

// An absent tab and an empty one differ: "?tab=" gives an empty string, while "?tab" without the
// equals sign gives nullopt. The value is percent-decoded, and a tab after the # does not count.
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

TEST(AppDelegate, MenuBarHasTheDebugMenuOnlyWithMockMidiAndEveryItemHasAShortcutOrNone)
{
    auto titles = [](bool midiMock) {
        std::vector<std::string> out;
        for (const auto& menu : AppDelegate::menuTable(midiMock)) {
            out.push_back(menu.title);
        }
        return out;
    };
    EXPECT_EQ(titles(false), (std::vector<std::string>{"TAZU", "File", "Edit", "View", "Window"}));
    EXPECT_EQ(titles(true), (std::vector<std::string>{"TAZU", "File", "Edit", "View", "Debug", "Window"}));

    // The shortcuts a performer reaches for: Ctrl stands for the command key, F11 for full screen.
    std::map<std::string, std::vector<std::string>> accels;
    // insert().second is false when the action is already in the set, so two titled items with one
    // action fail and the message names it.
    std::set<std::string> actions;
    for (const auto& menu : AppDelegate::menuTable(true)) {
        for (const auto& item : menu.items) {
            // Items without a title are left out of both checks, so they may share an action.
            if (item.title.empty()) {
                continue;
            }
            EXPECT_TRUE(actions.insert(item.action).second) << "two items share " << item.action;
            accels[item.title] = item.accels;
        }
    }
    EXPECT_EQ(accels["Quit TAZU"], std::vector<std::string>{"<Control>q"});
    EXPECT_EQ(accels["Copy"], std::vector<std::string>{"<Control>c"});
    EXPECT_EQ(accels["Show Remote (QR)"], std::vector<std::string>{"<Control><Shift>r"});
    EXPECT_EQ(accels["Reload Engine"], std::vector<std::string>{"<Control>r"});
    EXPECT_EQ(accels["Enter Full Screen"], std::vector<std::string>{"F11"});
    // The title ends in the single ellipsis character, spelled here as its UTF-8 bytes. Three dots
    // would look up another key.
    EXPECT_EQ(accels["Settings\xE2\x80\xA6"], std::vector<std::string>{"<Control>comma"});
    EXPECT_TRUE(accels["Reset Remote Pairing\xE2\x80\xA6"].empty());
}
