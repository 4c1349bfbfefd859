/*
 * Tests the rules for what a remote may do, without a hub around them. The first part checks the
 * capability lists: presets, custom and audience lists, and what a message requires according to
 * its type and data. The second part registers displays and remotes in a session table, changes
 * their policies through administration requests, and reads the gate's verdict. A verdict can hold
 * a reason for refusal, a stamped message to forward and messages for others.
 */
#include <gtest/gtest.h>

#include "RemoteSessionsSupport.hpp"

namespace tazu {
namespace {

using test::lines;
using Lines = std::vector<std::string>;
using Caps = RemoteCaps::CapList;
using Sessions = test::TickingSessions;

// --- Names and presets -------------------------------------------------------------------------------

TEST(RemoteCaps, PresetsAndTheirOrder)
{
    // The order is fixed as well as the content, since lists are compared element by element and
    // the Co-VJ check below relies on remotes.admin being last.
    EXPECT_EQ(RemoteCaps::all(), (Caps{"touch.draw", "touch.warp", "touch.clear", "look.select", "crowd.nudge",
                                       "params.mode", "params.all", "media.stream", "remotes.admin"}));
    EXPECT_EQ(RemoteCaps::caps("Full"), RemoteCaps::all());
    EXPECT_EQ(RemoteCaps::caps("Touch Only"), (Caps{"touch.draw", "touch.warp", "touch.clear"}));
    EXPECT_EQ(RemoteCaps::caps("Touch + Look"),
              (Caps{"touch.draw", "touch.warp", "touch.clear", "look.select", "crowd.nudge"}));
    EXPECT_EQ(RemoteCaps::caps("Crowd Safe"), (Caps{"touch.draw", "touch.warp", "look.select", "crowd.nudge"}));
    // Everything except the last capability, so Co-VJ may do what Full does apart from
    // administration.
    Caps coVJ(RemoteCaps::all().begin(), RemoteCaps::all().end() - 1);
    EXPECT_EQ(RemoteCaps::caps("Co-VJ"), coVJ);
    // Names are matched exactly, so "full" is not "Full". A name that does not match gives the
    // Co-VJ list rather than an empty one.
    for (const char* unknown : {"full", "", "Co-vj"}) {
        EXPECT_EQ(RemoteCaps::caps(unknown), coVJ) << unknown;
    }
    EXPECT_EQ(RemoteCaps::presetOrder(), (Caps{"Touch Only", "Touch + Look", "Co-VJ", "Crowd Safe", "Full"}));
}

TEST(RemoteCaps, AudienceNumbers)
{
    // Exact comparison of doubles is fine here because both sides are plain constants, not results
    // of arithmetic.
    EXPECT_EQ(RemoteCaps::crowdMaxRot, 0.3);
    EXPECT_EQ(RemoteCaps::crowdMinScale, 0.85);
    EXPECT_EQ(RemoteCaps::crowdMaxScale, 1.18);
    EXPECT_EQ(RemoteCaps::crowdGain, 0.35);
    EXPECT_EQ(RemoteCaps::crowdMaxGain, 0.5);
    EXPECT_EQ(RemoteCaps::crowdControlDefaults().at("fade"), 1.2);
    EXPECT_EQ(RemoteCaps::crowdControlLimits().at("width").lower, 0.25);
    EXPECT_EQ(RemoteCaps::crowdControlLimits().at("fade").upper, 2.5);
}

TEST(RemoteCaps, CustomAndAudienceLists)
{
    // Filters without sorting: remotes.admin cannot be handed out through a custom list, unknown
    // names vanish, and the repeated look.select stays twice in its place.
    EXPECT_EQ(RemoteCaps::customList({"look.select", "remotes.admin", "no.such", "look.select", "touch.draw"}),
              (Caps{"look.select", "look.select", "touch.draw"}));
    // Works differently from customList: the result follows a fixed order, not the input, and the
    // repeated touch.draw appears once. The two names an audience may not have are left out.
    EXPECT_EQ(RemoteCaps::audienceList({"crowd.nudge", "params.all", "touch.clear", "touch.draw", "touch.draw"}),
              (Caps{"touch.draw", "crowd.nudge"}));
}

// --- What a message needs --------------------------------------------------------------------------------

struct RequiredCase {
    const char* name;
    Json message;
    // No value means that the message is free of the capability check and of blocks, as with
    // hello. An empty list means that no capability is needed, but a block such as muting can
    // still apply.
    std::optional<Caps> required;
};

// Unclear messages fall to the stricter side: an unknown, missing or differently spelt type needs
// params.all. A param needs params.mode for the key mode and params.all for any other key, even
// when its value is null, so mode plus speed needs both. A touch needs touch.draw unless it is
// purely a clear or a twist; points together with a clear need both capabilities, and a twist adds
// none.
TEST(RemoteCaps, RequiredByTypeAndData)
{
    auto touch = [](Json data) { return Json{{"type", "touch"}, {"data", std::move(data)}}; };
    auto param = [](Json data) { return Json{{"type", "param"}, {"data", std::move(data)}}; };
    // clang-format off
    const std::vector<RequiredCase> cases = {
        {"hello", {{"type", "hello"}}, std::nullopt},
        {"look", {{"type", "look"}}, Caps{"look.select"}},
        {"crowdNudge", {{"type", "crowdNudge"}}, Caps{"crowd.nudge"}},
        {"rtc", {{"type", "rtc"}}, Caps{"media.stream"}},
        {"remoteAdmin", {{"type", "remoteAdmin"}}, Caps{"remotes.admin"}},
        {"preset: a type the table does not name", {{"type", "preset"}}, Caps{"params.all"}},
        {"no type", {{"data", {{"mode", 1}}}}, Caps{"params.all"}},
        {"type not a text", {{"type", 3}}, Caps{"params.all"}},
        {"type compared exactly", {{"type", "Look"}}, Caps{"params.all"}},
        {"param with mode only", param({{"mode", "x"}}), Caps{"params.mode"}},
        {"param with mode null", param({{"mode", nullptr}}), Caps{"params.mode"}},
        {"param with mode and a null key", param({{"mode", 1}, {"speed", nullptr}}), Caps{"params.mode", "params.all"}},
        {"param without mode", param({{"speed", 1}}), Caps{"params.all"}},
        {"param with empty data", param(Json::object()), Caps{"params.all"}},
        {"param without data", {{"type", "param"}}, Caps{"params.all"}},
        {"param with data not an object", param(Json::array({1})), Caps{"params.all"}},
        {"touch with empty data", touch(Json::object()), Caps{"touch.draw"}},
        {"touch without data", {{"type", "touch"}}, Caps{"touch.draw"}},
        {"touch with points", touch({{"p", {1}}}), Caps{"touch.draw"}},
        {"touch with stroke ends", touch({{"u", {"a"}}}), Caps{"touch.draw"}},
        {"touch with a null look object", touch({{"c", nullptr}}), Caps{"touch.draw"}},
        {"touch with empty points", touch({{"p", Json::array()}}), Caps{"touch.draw"}},
        {"touch with points not an array", touch({{"p", 5}, {"g", 1}}), Caps{}},
        {"touch clear", touch({{"k", "clear"}}), Caps{"touch.clear"}},
        {"touch points and clear", touch({{"p", {1}}, {"k", "clear"}}), Caps{"touch.draw", "touch.clear"}},
        {"touch k other than clear", touch({{"k", "x"}}), Caps{"touch.draw"}},
        {"pure twist", touch({{"g", {0.1, 1, 0.5, 0.5}}}), Caps{}},
        {"twist with points", touch({{"g", 1}, {"p", {1}}}), Caps{"touch.draw"}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RemoteCaps::required(c.message), c.required);
    }
}

// --- The gate ------------------------------------------------------------------------------------------------

struct GateCase {
    const char* name;
    Json policy;  // setClient arguments for the sender "guest" (a secondary web remote)
    Json message; // what "guest" sends
    // Without a value the message is expected to pass.
    std::optional<std::string> reason;
};

TEST(RemoteGate, EveryReasonAndCapability)
{
    // The key speed makes this need params.all, whereas the message below, with mode alone, needs
    // only params.mode.
    const Json param = {{"type", "param"}, {"data", {{"speed", 2}}}};
    const Json mode = {{"type", "param"}, {"data", {{"mode", "tunnel"}}}};
    const Json clear = {{"type", "touch"}, {"data", {{"k", "clear"}}}};
    // Gives the guest an explicit list of capabilities in place of a named preset.
    auto custom = [](Caps caps) { return Json{{"caps", caps}}; };
    // clang-format off
    const std::vector<GateCase> cases = {
        {"Co-VJ param", Json::object(), param, std::nullopt},
        {"disabled is refused before capabilities", {{"enabled", false}, {"preset", "Touch Only"}}, param, "disabled"},
        {"muted", {{"muted", true}}, param, "muted"},
        {"Touch + Look sends a param", {{"preset", "Touch + Look"}}, param, "cap"},
        {"Touch + Look sends a preset", {{"preset", "Touch + Look"}}, {{"type", "preset"}}, "cap"},
        {"Touch + Look sends a look", {{"preset", "Touch + Look"}}, {{"type", "look"}}, std::nullopt},
        {"Touch + Look nudges", {{"preset", "Touch + Look"}}, {{"type", "crowdNudge"}}, std::nullopt},
        {"Touch Only looks", {{"preset", "Touch Only"}}, {{"type", "look"}}, "cap"},
        {"Touch Only nudges", {{"preset", "Touch Only"}}, {{"type", "crowdNudge"}}, "cap"},
        {"Touch Only clears", {{"preset", "Touch Only"}}, clear, std::nullopt},
        {"Crowd Safe clears", {{"preset", "Crowd Safe"}}, clear, "cap"},
        {"mode-only caps set the mode", custom({"params.mode"}), mode, std::nullopt},
        {"mode-only caps set more", custom({"params.mode"}), {{"type", "param"}, {"data", {{"mode", 1}, {"x", nullptr}}}}, "cap"},
        {"Touch + Look sets the mode", {{"preset", "Touch + Look"}}, mode, "cap"},
        {"rtc without media", {{"preset", "Touch + Look"}}, {{"type", "rtc"}}, "cap"},
        {"rtc with media", custom({"media.stream"}), {{"type", "rtc"}}, std::nullopt},
        {"empty caps and a pure twist", custom({}), {{"type", "touch"}, {"data", {{"g", 1}}}}, std::nullopt},
        {"empty caps and a draw", custom({}), {{"type", "touch"}, {"data", {{"p", {1}}}}}, "cap"},
        {"hello from a disabled remote", {{"enabled", false}}, {{"type", "hello"}}, std::nullopt},
        {"hello from a muted remote", {{"muted", true}}, {{"type", "hello"}}, std::nullopt},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new table for each row, so a policy set for the guest in one row cannot reach the
        // next.
        Sessions s;
        // Display 9 is the administrator that sends the setClient request further down, so it must
        // exist first.
        s.table.addDisplay(9);
        // The phone takes the lead, which keeps the guest secondary. The lead would not do as the
        // subject, since it cannot be disabled.
        s.phone(1, "lead");
        s.web(2, "guest");
        // A copy, because the table of cases is const. An empty policy still sends the request but
        // changes nothing, so the guest keeps its default Co-VJ rights.
        Json args = c.policy;
        args["op"] = "setClient";
        args["cid"] = "guest";
        s.admin(9, args);
        auto verdict = s.table.gateRemote(2, c.message);
        EXPECT_EQ(verdict.reason, c.reason);
        // For these messages a verdict either forwards or gives a reason, never both and never
        // neither.
        EXPECT_EQ(verdict.forward.has_value(), !c.reason.has_value());
        // Neither a refusal nor an ordinary forward produces messages for others.
        EXPECT_TRUE(verdict.out.empty());
    }
}

TEST(RemoteGate, LockAndRemotesOffBlockSecondariesButNeverTheLead)
{
    Sessions s;
    s.table.addDisplay(9);
    s.phone(1, "lead");
    s.web(2, "guest");
    const Json param = {{"type", "param"}, {"data", {{"speed", 2}}}};
    s.admin(9, {{"op", "remotesEnabled"}, {"on", false}});
    EXPECT_EQ(s.table.gateRemote(2, param).reason, "remotes-off");
    // Remotes are still switched off here, so the changed reason shows that the lock is checked
    // first.
    s.admin(9, {{"op", "lockLeadOnly"}, {"on", true}});
    EXPECT_EQ(s.table.gateRemote(2, param).reason, "locked");
    // Both blocks are in force at this point and the lead still gets through.
    EXPECT_EQ(s.table.gateRemote(1, param).reason, std::nullopt);
    // A connection without a session is reported as unknown, ahead of the lock and the switch.
    EXPECT_EQ(s.table.gateRemote(7, param).reason, "unknown");
}

TEST(RemoteGate, TheStampReplacesWhatTheRemoteSent)
{
    Sessions s;
    s.table.addDisplay(9);
    s.web(2, "guest");
    s.admin(9, {{"op", "setClient"}, {"cid", "guest"}, {"gain", 0.75}});
    // The remote claims the lead's cid, its tier and a gain of 2. All three are replaced from the
    // table, while data and the extra key x pass unchanged.
    auto verdict = s.table.gateRemote(
        2, {{"type", "param"}, {"data", {{"speed", 2}}}, {"cid", "lead"}, {"tier", "lead"}, {"gain", 2}, {"x", 1}});
    EXPECT_EQ(verdict.forward, (Json{{"type", "param"},
                                     {"data", {{"speed", 2}}},
                                     {"cid", "guest"},
                                     {"tier", "secondary"},
                                     {"gain", 0.75},
                                     {"x", 1}}));
    // A hello is stamped in the same way although it sent none of these keys.
    auto hello = s.table.gateRemote(2, {{"type", "hello"}});
    EXPECT_EQ(hello.forward, (Json{{"type", "hello"}, {"cid", "guest"}, {"tier", "secondary"}, {"gain", 0.75}}));
}

TEST(RemoteGate, TwistGestureNeedsTouchWarp)
{
    const Json twistAndDraw = {{"type", "touch"}, {"data", {{"p", {1, 2}}, {"g", {0.1, 1, 0.5, 0.5}}}}};
    const Json twistOnly = {{"type", "touch"}, {"data", {{"g", {0.1, 1, 0.5, 0.5}}}}};
    Sessions s;
    s.table.addDisplay(9);
    s.web(2, "draw-only");
    s.web(3, "touch-only");
    // This list has touch.draw but not touch.warp, so drawing is allowed and twisting is not.
    s.admin(9, {{"op", "setClient"}, {"cid", "draw-only"}, {"caps", {"touch.draw"}}});
    s.admin(9, {{"op", "setClient"}, {"cid", "touch-only"}, {"preset", "Touch Only"}});
    // The twist g is taken out and the points go on; the message as a whole is not refused.
    EXPECT_EQ(s.table.gateRemote(2, twistAndDraw).forward->at("data"), (Json{{"p", {1, 2}}}));
    EXPECT_EQ(s.table.gateRemote(3, twistAndDraw).forward->at("data"), twistAndDraw["data"]);
    // A pure twist requires no capability, so the gate lets it through. With g removed the data is
    // empty, and the message is still forwarded.
    EXPECT_EQ(s.table.gateRemote(2, twistOnly).forward->at("data"), Json::object());
    EXPECT_EQ(s.table.gateRemote(3, twistOnly).forward->at("data"), twistOnly["data"]);
}

TEST(RemoteGate, HelloWithANewReleaseTellsTheAdministrators)
{
    Sessions s;
    s.table.addDisplay(9);
    s.phone(2, "p", {{"marketingVersion", "2.0"}});
    s.admin(9, {{"op", "setClient"}, {"cid", "p"}, {"enabled", false}}); // denied for the lead; stays enabled
    // The second phone finds the lead taken, so it can be disabled. It registers without a
    // release.
    s.phone(3, "q");
    s.admin(9, {{"op", "setClient"}, {"cid", "q"}, {"enabled", false}});
    const Json same = {{"type", "hello"}, {"data", {{"marketingVersion", "2.0"}}}};
    // The release equals the one given at registration, so the administrators have nothing new to
    // learn.
    EXPECT_TRUE(s.table.gateRemote(2, same).out.empty());
    auto changed = s.table.gateRemote(3, {{"type", "hello"}, {"data", {{"marketingVersion", "2.1"}}}});
    EXPECT_EQ(lines(changed.out), (Lines{"admins clientList"}));
    EXPECT_TRUE(changed.forward.has_value()) << "a disabled remote's hello is still forwarded";
    // Index 1 is "q", the second client registered. Its list entry already shows the new release,
    // so the table is updated before the list is built.
    EXPECT_EQ(changed.out[0].message()["data"]["clients"][1]["marketingVersion"], "2.1");
}

TEST(RemoteGate, AdministrationRequestsBypassBlocksAndAreNeverForwarded)
{
    Sessions s;
    s.table.addDisplay(9);
    s.phone(1, "lead");
    s.web(2, "guest");
    // Disabled on purpose: the guest's request below must still be answered, not refused as
    // "disabled".
    s.admin(9, {{"op", "setClient"}, {"cid", "guest"}, {"enabled", false}});
    const Json list = {{"type", "remoteAdmin"}, {"data", {{"op", "list"}}}};
    auto fromGuest = s.table.gateRemote(2, list);
    // No reason and nothing to forward: the request was dealt with in the table, and the answer is
    // in out.
    EXPECT_EQ(fromGuest.reason, std::nullopt);
    EXPECT_FALSE(fromGuest.forward.has_value());
    // The denial goes back to the guest's own connection, whereas the lead's request below is
    // answered to the administrators.
    EXPECT_EQ(lines(fromGuest.out), (Lines{"conn 2 remoteAdminDenied"}));
    EXPECT_EQ(lines(s.table.gateRemote(1, list).out), (Lines{"admins clientList"}));
    // Having no session is the one obstacle that administration requests do not get past.
    EXPECT_EQ(s.table.gateRemote(5, list).reason, "unknown");
}

struct BinaryCase {
    const char* name;
    Json policy; // setClient arguments for "guest", or null for no session at all
    // Registers connection 2 as an audience member instead of a remote; the policy of such a row
    // is not applied.
    bool crowd;
    bool allowed;
};

TEST(RemoteGate, BinaryFrames)
{
    // clang-format off
    const std::vector<BinaryCase> cases = {
        {"Co-VJ", Json::object(), false, true},
        {"no session", nullptr, false, false},
        {"audience member", Json::object(), true, false},
        {"disabled", {{"enabled", false}}, false, false},
        {"muted", {{"muted", true}}, false, false},
        {"Touch + Look", {{"preset", "Touch + Look"}}, false, false},
        {"custom media only", {{"caps", {"media.stream"}}}, false, true},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sessions s;
        s.table.addDisplay(9);
        if (c.crowd) {
            // Audience members get no media rights, so this must be refused although nothing
            // blocks the member.
            s.table.registerCrowd(2);
        } else if (!c.policy.is_null()) {
            s.web(2, "guest");
            Json args = c.policy;
            args["op"] = "setClient";
            args["cid"] = "guest";
            s.admin(9, args);
        }
        // The answer is a plain yes or no: a binary frame has no place for a stamp, and no reason
        // is reported.
        EXPECT_EQ(s.table.gateBinary(2), c.allowed);
    }
}

} // namespace
} // namespace tazu
