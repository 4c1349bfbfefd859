/*
 * Exercises a probe that logs interface events and tracks which dialogs and menus are open, so
 * that a driver can read and close them. Presenting something returns an id and stores a closing
 * callback; the matching ended call takes it off the open list. Draining returns both lists and,
 * when asked, clears the events only. Nothing is kept until the probe is enabled, so each test
 * that expects records enables it first.
 */
#include "app/shell/UIProbe.hpp"

#include <gtest/gtest.h>

using namespace tazu;

TEST(UIProbe, ADisabledProbeRecordsNothingButStillHandsOutIds)
{
    UIProbe probe;
    auto first = probe.presented("alert", Json{{"message", "hi"}}, [](bool) {});
    auto second = probe.presented("confirm", Json::object(), [](bool) {});
    // Ids advance even while disabled, so callers can pass them back without checking whether the
    // probe is on.
    EXPECT_EQ(second, first + 1);
    probe.record("mediaPermission", Json{{"granted", true}});
    EXPECT_EQ(probe.drain(false), (Json{{"events", Json::array()}, {"open", Json::array()}}));
    EXPECT_TRUE(probe.dismissAll(true).empty());
}

TEST(UIProbe, EventsCarryKindAndTimeAndDrainClearsOnlyEvents)
{
    UIProbe probe;
    probe.enable();
    // The details try to set kind and t themselves. The probe's own values must win, or an event
    // could pass for another kind.
    probe.record("blockedNavigation", Json{{"url", "secret.txt"}, {"kind", "forged"}, {"t", -1}});
    probe.presented("openPanel", Json{{"multiple", false}}, [](bool) {});
    auto drained = probe.drain(true);
    ASSERT_EQ(drained["events"].size(), 2u);
    EXPECT_EQ(drained["events"][0]["kind"], "blockedNavigation");
    EXPECT_EQ(drained["events"][0]["url"], "secret.txt");
    EXPECT_GT(drained["events"][0]["t"].get<double>(), 0.0);
    EXPECT_EQ(drained["events"][1]["kind"], "openPanel");
    EXPECT_EQ(drained["open"], Json::array({"openPanel"}));
    auto again = probe.drain(false);
    EXPECT_TRUE(again["events"].empty());
    // The panel is still open, so clearing the events must not remove it from this list.
    EXPECT_EQ(again["open"], Json::array({"openPanel"}));
}

TEST(UIProbe, DismissAllClosesMenusThenItemsNewestFirstAndRecordsIt)
{
    UIProbe probe;
    probe.enable();
    std::vector<std::string> calls;
    auto alert = probe.presented("alert", Json::object(), [&](bool ok) { calls.push_back(ok ? "alert ok" : "alert"); });
    probe.presented("confirm", Json::object(), [&](bool ok) { calls.push_back(ok ? "confirm ok" : "confirm"); });
    auto ended = probe.presented("prompt", Json::object(), [&](bool) { calls.push_back("prompt"); });
    probe.ended(ended); // a dialog the user answered leaves the list
    auto menu = probe.menuShown(4, [&](bool) { calls.push_back("menu"); });
    EXPECT_EQ(probe.drain(false)["open"], Json::array({"alert", "confirm", "menu"}));

    auto closed = probe.dismissAll(true);
    // The menu goes first although it came last, and then the dialogs from newest to oldest. The
    // answered prompt is absent, so its callback is not called.
    EXPECT_EQ(closed, (std::vector<std::string>{"menu", "confirm", "alert"}));
    EXPECT_EQ(calls, (std::vector<std::string>{"menu", "confirm ok", "alert ok"}));
    auto events = probe.drain(false)["events"];
    EXPECT_EQ(events.back()["kind"], "dismissed");
    EXPECT_EQ(events.back()["what"], Json::array({"menu", "confirm", "alert"}));
    EXPECT_EQ(events.back()["ok"], true);
    probe.ended(alert); // ends as its reporter sees it: already gone, nothing changes

    // A menu leaves when it reports its end; then nothing is open, closed or recorded.
    probe.menuEnded(menu);
    auto before = probe.drain(false)["events"].size();
    EXPECT_TRUE(probe.dismissAll(false).empty());
    // A dismissal that finds nothing open adds no event.
    EXPECT_EQ(probe.drain(false)["events"].size(), before);
    EXPECT_TRUE(probe.drain(false)["open"].empty());
}
