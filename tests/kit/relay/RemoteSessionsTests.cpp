/*
 * A session table is driven through registration, administration and closing, and is checked by
 * the messages it returns and the state it then holds. Connections carry numbers, while policies
 * and the lead belong to a cid, so several tests close one connection and return on another to see
 * what survived. Returned messages are compared as short lines of target and type, with exact JSON
 * where the wire form matters. Each scenario builds its own table, whose clock starts at 1000 and
 * ticks per reading, so registration order determines the connection times.
 */
#include <functional>

#include <gtest/gtest.h>

#include "RemoteSessionsSupport.hpp"

namespace tazu {
namespace {

using test::lines;
using Lines = std::vector<std::string>;
using Sessions = test::TickingSessions;

// --- Registration fields ---------------------------------------------------------------------------

struct RegisterCase {
    const char* name;
    // The connection number also supplies the fallbacks: connection 7 without a cid or name
    // becomes "anon-7" and "Web 7".
    std::int64_t conn;
    Json message;
    // What the stored session must hold after registration, with fallbacks and cleaning already
    // applied.
    std::string cid, displayName, kind, tier;
};

TEST(RemoteSessionsRegistration, CidNameKindAndTierFromTheRegisterMessage)
{
    const std::string cid64(64, 'a');
    // 52 characters, so the cut to 40 in the table below really removes something.
    const std::string name50 = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWX";
    // clang-format off
    const std::vector<RegisterCase> cases = {
        {"no cid, no kind", 7, Json::object(), "anon-7", "Web 7", "web", "secondary"},
        {"phone without name or cid", 3, {{"kind", "ios"}}, "anon-3", "iPhone", "ios", "lead"},
        {"kind compared exactly", 4, {{"kind", "IOS"}}, "anon-4", "Web 4", "web", "secondary"},
        {"kind not a text", 4, {{"kind", 1}}, "anon-4", "Web 4", "web", "secondary"},
        {"cid of 64 allowed characters", 2, {{"cid", cid64}}, cid64, "Web 2", "web", "secondary"},
        {"every allowed character", 2, {{"cid", "Az09_.:-"}}, "Az09_.:-", "Web 2", "web", "secondary"},
        {"cid of 65 characters", 2, {{"cid", cid64 + "a"}}, "anon-2", "Web 2", "web", "secondary"},
        {"cid with a space", 2, {{"cid", "a b"}}, "anon-2", "Web 2", "web", "secondary"},
        {"cid with a slash", 2, {{"cid", "a/b"}}, "anon-2", "Web 2", "web", "secondary"},
        {"cid not a text", 2, {{"cid", 12}}, "anon-2", "Web 2", "web", "secondary"},
        {"empty cid", 2, {{"cid", ""}}, "anon-2", "Web 2", "web", "secondary"},
        {"cid of the audience form", 2, {{"cid", "c17"}}, "anon-2", "Web 2", "web", "secondary"},
        {"cid that only starts like the audience form", 2, {{"cid", "c17x"}}, "c17x", "Web 2", "web", "secondary"},
        {"cid c alone", 2, {{"cid", "c"}}, "c", "Web 2", "web", "secondary"},
        {"name cleaned", 2, {{"name", "  <b>DJ\nAnna</b> "}}, "anon-2", "bDJAnna/b", "web", "secondary"},
        {"name of spaces and brackets", 2, {{"name", " <> \t "}}, "anon-2", "Web 2", "web", "secondary"},
        {"phone name of spaces", 2, {{"name", "   "}, {"kind", "ios"}}, "anon-2", "iPhone", "ios", "lead"},
        {"name not a text", 2, {{"name", 5}}, "anon-2", "Web 2", "web", "secondary"},
        {"name cut to 40 characters", 2, {{"name", name50}}, "anon-2", name50.substr(0, 40), "web", "secondary"},
        {"name cut by characters, not bytes", 2, {{"name", std::string(39, 'x') + "\xC3\xA9" "yy"}}, "anon-2",
         std::string(39, 'x') + "\xC3\xA9", "web", "secondary"},
        {"accented name kept", 2, {{"name", "Ren\xC3\xA9" "e"}}, "anon-2", "Ren\xC3\xA9" "e", "web", "secondary"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh table per case matters: the first phone to register takes the lead, so with a
        // shared table the later phone rows would come out as secondary.
        Sessions s;
        s.remote(c.conn, c.message);
        const auto& session = s.session(c.conn);
        EXPECT_EQ(session.cid, c.cid);
        EXPECT_EQ(session.name, c.displayName);
        EXPECT_EQ(session.kind, c.kind);
        EXPECT_EQ(session.tier, c.tier);
        // Registration has to take the first reading of this table's clock, which is 1000.
        EXPECT_EQ(session.connectedAt, 1000);
    }
}

TEST(RemoteSessionsRegistration, WelcomeExactly)
{
    Sessions s;
    // Both versions are set before the phone registers because the welcome is built during that
    // call.
    s.table.protocolVersion = 3;
    s.table.releaseVersion = AppReleaseVersion("2.4.1", 812, std::nullopt);
    auto out = s.phone(1, "lead-phone");
    // Guards the access to out[0] below and fixes the order: the newcomer is welcomed before the
    // administrators get the new list.
    ASSERT_EQ(lines(out), (Lines{"conn 1 sessionWelcome", "admins clientList"}));
    // Keys are written in sorted order, so the whole welcome can be compared as one text. An
    // added, lost or renamed field fails here.
    EXPECT_EQ(JSON::sortedEscaped(out[0].object),
              R"({"data":{"blocked":null,"caps":["touch.draw","touch.warp","touch.clear","look.select",)"
              R"("crowd.nudge","params.mode","params.all","media.stream","remotes.admin"],"cid":"lead-phone",)"
              R"("enabled":true,"gain":1,"kind":"ios","leadCid":"lead-phone","lockLeadOnly":false,"macBuild":812,)"
              R"("marketingVersion":"2.4.1","muted":false,"preset":"Full","protocolVersion":3,)"
              R"("remotesEnabled":true,"tier":"lead"},"type":"sessionWelcome"})");

    // Without configured versions the keys are missing altogether, whereas leadCid is present as
    // null. A web page does not take the lead, so this table still has none.
    Sessions bare;
    auto welcome = bare.web(2, "w")[0].object["data"];
    EXPECT_FALSE(welcome.contains("protocolVersion"));
    EXPECT_FALSE(welcome.contains("marketingVersion"));
    EXPECT_FALSE(welcome.contains("macBuild"));
    EXPECT_EQ(welcome["leadCid"], nullptr);
    EXPECT_EQ(welcome["preset"], "Co-VJ");
    EXPECT_EQ(welcome["tier"], "secondary");
}

// One advertised version and what the session may keep of it; an empty optional means it is
// treated as if it had not been sent.
struct VersionCase {
    const char* name;
    Json version;
    std::optional<std::string> kept;
};

// A version the table repeats to every administrator is kept only up to 64 characters.
TEST(RemoteSessionsRegistration, LongMarketingVersionCountsAsAbsent)
{
    // Two characters plus 62 make exactly 64, the longest version that is kept. Adding one more
    // gives the first length that is refused.
    const std::string v64 = "1." + std::string(62, '9');
    const std::string accented64 = std::string(62, 'x') + "\xC3\xA9\xC3\xA9"; // 66 bytes, 64 characters
    const std::vector<VersionCase> cases = {
        {"64 characters kept", v64, v64},
        {"64 characters of 66 bytes kept", accented64, accented64},
        {"65 characters absent", v64 + "1", std::nullopt},
        {"4 MiB absent", std::string(4 * 1024 * 1024, '7'), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sessions s;
        s.table.addDisplay(9);
        auto out = s.phone(2, "p", {{"marketingVersion", c.version}, {"macBuild", 7}});
        EXPECT_EQ(s.session(2).marketingVersion, c.kept);
        // Without a kept version the builds that came with it are not kept either.
        EXPECT_EQ(s.session(2).macBuild, c.kept ? std::optional<std::int64_t>(7) : std::nullopt);
        // The client list is the last message because no crowd status is stored, and its first row
        // is the phone, the only client.
        const Json row = out.back().message()["data"]["clients"][0];
        EXPECT_EQ(row.contains("marketingVersion"), c.kept.has_value());
        // A later hello with a long version changes nothing and tells no one.
        auto hello = s.table.gateRemote(2, {{"type", "hello"}, {"data", {{"marketingVersion", v64 + "12"}}}});
        // The hello carries 66 characters, so it counts as having no version. It must neither
        // replace nor erase what registration stored, which is why the same expectation holds for
        // the kept and the absent cases.
        EXPECT_TRUE(hello.out.empty());
        EXPECT_EQ(s.session(2).marketingVersion, c.kept);
    }
}

// --- Lead election, tiers and reconnects ---------------------------------------------------------------

TEST(RemoteSessionsLead, FirstPhoneAppBecomesLeadAndOthersSecondary)
{
    Sessions s;
    s.web(1, "web-first");
    EXPECT_EQ(s.table.leadCid(), std::nullopt) << "a web remote never becomes lead by registering";
    s.phone(2, "phone-a");
    s.phone(3, "phone-b");
    EXPECT_EQ(s.table.leadCid(), "phone-a");
    EXPECT_EQ(s.session(2).tier, "lead");
    EXPECT_EQ(s.table.policies().at("phone-a").preset, "Full");
    EXPECT_EQ(s.session(3).tier, "secondary");
    // The policy's values are, in order, enabled, muted, gain, caps and preset. A second phone
    // starts unblocked at normal gain with the Co-VJ capabilities.
    EXPECT_EQ(s.table.policies().at("phone-b"),
              (RemoteSessions::Policy{true, false, 1.0, RemoteCaps::caps("Co-VJ"), "Co-VJ"}));
    EXPECT_EQ(s.session(1).tier, "secondary");
    // A web page under the lead's cid is lead-tier too.
    s.web(4, "phone-a");
    // The tier follows the cid and not the kind: the same kind of page under its own cid was
    // secondary above.
    EXPECT_EQ(s.session(4).tier, "lead");
}

TEST(RemoteSessionsLead, AnonymousLeadThatReconnectsWithoutCidIsANewSecondary)
{
    Sessions s;
    // Without a cid the identity comes from the connection number, so connection 3 is "anon-3" and
    // the return on connection 5 is "anon-5". The two do not match, and the lead stays reserved
    // for a cid that is away.
    s.remote(3, {{"kind", "ios"}});
    EXPECT_EQ(s.table.leadCid(), "anon-3");
    s.table.close(3);
    s.remote(5, {{"kind", "ios"}});
    EXPECT_EQ(s.session(5).cid, "anon-5");
    EXPECT_EQ(s.session(5).tier, "secondary");
    EXPECT_EQ(s.table.leadCid(), "anon-3");
}

TEST(RemoteSessionsLead, LeadAwayKeepsItsCidAndReturnsFullyCapableWithItsGain)
{
    Sessions s;
    // The cid is set up by a display before its phone ever connects.
    s.table.addDisplay(9);
    // A policy can be stored for a cid that has no session. Each value here differs from the
    // lead's defaults, so the check after registration shows which ones are overridden.
    s.admin(9, {{"op", "setClient"},
                {"cid", "dj"},
                {"enabled", false},
                {"muted", true},
                {"gain", 1.5},
                {"preset", "Touch Only"}});
    s.phone(1, "dj");
    // Becoming lead clears the block and mute and restores the full preset and capabilities, but
    // the stored gain of 1.5 is kept.
    EXPECT_EQ(s.table.policies().at("dj"), (RemoteSessions::Policy{true, false, 1.5, RemoteCaps::all(), "Full"}));

    s.table.close(1);
    // Closing the connection does not release the lead. The cid stays reserved, and leadConnected
    // is what tells clients whether its holder is present.
    EXPECT_EQ(s.table.leadCid(), "dj");
    auto list = s.table.clientList()["data"];
    EXPECT_EQ(list["leadCid"], "dj");
    EXPECT_EQ(list["leadConnected"], false);
    s.web(2, "visitor");
    EXPECT_EQ(s.session(2).tier, "secondary");
    EXPECT_TRUE(s.table.leadConns().empty()) << "no one is lead-tier while the lead is away";

    s.admin(9, {{"op", "setClient"}, {"cid", "dj"}}); // denied: the lead's cid
    // The return is on connection 3 instead of 1, so the tier and gain can only have come from the
    // stored cid.
    auto out = s.phone(3, "dj");
    EXPECT_EQ(s.session(3).tier, "lead");
    auto welcome = out[0].object["data"];
    EXPECT_EQ(welcome["tier"], "lead");
    EXPECT_EQ(welcome["enabled"], true);
    EXPECT_EQ(welcome["muted"], false);
    EXPECT_EQ(welcome["gain"], 1.5);
    EXPECT_EQ(welcome["preset"], "Full");
    EXPECT_EQ(s.table.clientList()["data"]["leadConnected"], true);
}

TEST(RemoteSessionsLead, PoliciesSurviveReconnectsUnderTheSameCid)
{
    Sessions s;
    s.table.addDisplay(9);
    s.phone(1, "lead");
    s.web(2, "guest");
    s.admin(9, {{"op", "setClient"}, {"cid", "guest"}, {"enabled", false}, {"gain", 0.5}});
    s.table.close(2);
    // The guest comes back on connection 4 and must find its old restrictions, otherwise
    // reconnecting would be enough to lift a block.
    auto welcome = s.web(4, "guest")[0].object["data"];
    EXPECT_EQ(welcome["enabled"], false);
    EXPECT_EQ(welcome["blocked"], "disabled");
    EXPECT_EQ(welcome["gain"], 0.5);
}

// One combination of restrictions and the block reason expected for each of the two remotes, where
// null means not blocked.
struct BlockCase {
    const char* name;
    Json guestPolicy; // setClient arguments for "guest", or null
    bool lockLeadOnly;
    bool remotesEnabled;
    Json leadBlocked, guestBlocked;
};

// Only one reason is reported, the first that applies: disabled, muted, locked, remotes-off. Each
// row also switches on reasons further down the order, so the "muted" row has the lead lock on and
// remotes off and must still say "muted". The lead is exempt in every row.
TEST(RemoteSessionsLead, BlockReasonsInTheirOrder)
{
    // clang-format off
    const std::vector<BlockCase> cases = {
        {"nothing set", nullptr, false, true, nullptr, nullptr},
        {"disabled", {{"enabled", false}, {"muted", true}}, true, false, nullptr, "disabled"},
        {"muted", {{"muted", true}}, true, false, nullptr, "muted"},
        {"lead only", nullptr, true, false, nullptr, "locked"},
        {"remotes off", nullptr, false, false, nullptr, "remotes-off"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sessions s;
        s.table.addDisplay(9);
        s.phone(1, "lead");
        s.web(2, "guest");
        // A null policy means the guest keeps what registration gave it, so no setClient is sent.
        if (!c.guestPolicy.is_null()) {
            Json args = c.guestPolicy;
            args["op"] = "setClient";
            args["cid"] = "guest";
            s.admin(9, args);
        }
        s.admin(9, {{"op", "lockLeadOnly"}, {"on", c.lockLeadOnly}});
        s.admin(9, {{"op", "remotesEnabled"}, {"on", c.remotesEnabled}});
        // The welcome is built anew here, since the one returned at registration predates these
        // settings.
        EXPECT_EQ(s.table.welcome(s.session(1))["data"]["blocked"], c.leadBlocked);
        EXPECT_EQ(s.table.welcome(s.session(2))["data"]["blocked"], c.guestBlocked);
    }
}

TEST(RemoteSessionsLead, ALeadRegisteringSeesTheStoredCrowdStatus)
{
    Sessions s;
    s.table.addDisplay(9);
    // The status is stored even though no lead is connected yet; the message to the leads is
    // returned all the same.
    EXPECT_EQ(lines(s.table.setCrowdStatus({{"members", 4}})), (Lines{"leads crowdStatus"}));
    auto lead = s.phone(1, "lead");
    // The stored status goes to the new lead's connection alone, after its welcome and the list.
    EXPECT_EQ(lines(lead), (Lines{"conn 1 sessionWelcome", "admins clientList", "conn 1 crowdStatus"}));
    EXPECT_EQ(lead[2].object, (Json{{"type", "crowdStatus"}, {"data", {{"members", 4}}}}));
    EXPECT_EQ(s.table.adminConns(), (std::vector<std::int64_t>{1, 9}));
    // A second phone is not the lead, so it gets no crowd status although one is stored.
    EXPECT_EQ(lines(s.phone(2, "second")), (Lines{"conn 2 sessionWelcome", "admins clientList"}));
}

TEST(RemoteSessionsLead, ABlockedRemoteCannotClaimTheLead)
{
    for (const char* block : {"enabled", "muted"}) {
        SCOPED_TRACE(block);
        Sessions s;
        s.table.addDisplay(9);
        s.phone(1, "lead");
        s.phone(2, "guest");
        // The comparison yields the blocking value for either key: false for "enabled" and true
        // for "muted".
        s.admin(9, {{"op", "setClient"}, {"cid", "guest"}, {block, std::string(block) == "muted"}});
        // The lead leaves first, so its presence cannot be the reason for the denial that follows.
        s.table.close(1);
        EXPECT_EQ(lines(s.admin(2, {{"op", "claimLead"}})), (Lines{"conn 2 remoteAdminDenied"}));
        EXPECT_EQ(s.table.leadCid(), "lead");
    }
    // The same steps without a block must succeed, which shows that the block alone caused the
    // denials above.
    Sessions s;
    s.phone(1, "lead");
    s.phone(2, "guest");
    s.table.close(1);
    EXPECT_EQ(lines(s.admin(2, {{"op", "claimLead"}})), (Lines{"conn 2 sessionWelcome", "admins clientList"}));
    EXPECT_EQ(s.table.leadCid(), "guest");
    // The former lead loses its full preset even while disconnected, so it would not return with
    // lead capabilities.
    EXPECT_EQ(s.table.policies().at("lead").preset, "Co-VJ");
}

// --- Leaving -----------------------------------------------------------------------------------------

TEST(RemoteSessionsLeaving, WhatEachRoleLeavesBehind)
{
    Sessions s;
    s.table.addDisplay(1);
    s.web(2, "guest");
    s.table.registerCrowd(3);
    // Closing an unknown connection is harmless and returns no messages.
    EXPECT_TRUE(s.table.close(7).empty()) << "never registered";
    EXPECT_EQ(lines(s.table.close(2)), (Lines{"admins clientList"}));
    EXPECT_TRUE(s.table.policies().count("guest")) << "a remote's policy stays";
    EXPECT_EQ(lines(s.table.close(3)), (Lines{"admins clientList"}));
    // An audience cid is built from the connection number, here "c3", so a stored policy would
    // have no returning owner to wait for.
    EXPECT_FALSE(s.table.policies().count("c3")) << "an audience member's policy goes";
    // A display has no row in the client list, so its departure gives the administrators nothing
    // new to see.
    EXPECT_TRUE(s.table.close(1).empty());
    EXPECT_TRUE(s.table.displays().empty());
    EXPECT_TRUE(s.table.close(2).empty()) << "a second close changes nothing";
}

TEST(RemoteSessionsLeaving, OfflinePoliciesAreBoundedOldestFirstButTheLeadStays)
{
    Sessions s;
    s.phone(1, "lead");
    s.table.close(1);
    const auto bound = static_cast<std::int64_t>(RemoteSessions::maxOfflinePolicies);
    for (std::int64_t i = 0; i < bound + 5; ++i) {
        // Each guest leaves before the next arrives, so the guests go offline in number order and
        // the lowest number is the oldest.
        s.web(100 + i, "guest-" + std::to_string(i));
        s.table.close(100 + i);
    }
    const auto& policies = s.table.policies();
    EXPECT_TRUE(policies.count("lead"));
    // The lead and bound + 5 guests make bound + 6 offline policies, six too many. The lead is
    // spared, so guest-0 to guest-5 are dropped and guest-6 is the oldest guest left.
    for (int i = 0; i < 6; ++i) {
        EXPECT_FALSE(policies.count("guest-" + std::to_string(i))) << i;
    }
    EXPECT_TRUE(policies.count("guest-6"));
    EXPECT_TRUE(policies.count("guest-" + std::to_string(bound + 4)));
    // The lead's policy counts towards the bound even though it cannot be dropped.
    EXPECT_EQ(policies.size(), RemoteSessions::maxOfflinePolicies);
    // A connected cid's policy is never dropped, however many leave after it.
    s.web(5000, "online");
    // One more departure than the bound would push out any offline guest stored before it, so
    // "online" survives only because its connection is open. The policies reference taken earlier
    // must show these later changes.
    for (std::int64_t i = 0; i < bound + 1; ++i) {
        s.web(6000 + i, "later-" + std::to_string(i));
        s.table.close(6000 + i);
    }
    EXPECT_TRUE(policies.count("online"));
}

// --- Client list -------------------------------------------------------------------------------------------

TEST(RemoteSessionsClientList, EmptyTable)
{
    Sessions s;
    auto data = s.table.clientList()["data"];
    EXPECT_EQ(data["clients"], Json::array());
    EXPECT_EQ(data["leadCid"], nullptr);
    EXPECT_EQ(data["leadConnected"], false);
    // The order is part of the expectation, as the list is compared as an array.
    EXPECT_EQ(data["presets"], (Json{"Touch Only", "Touch + Look", "Co-VJ", "Crowd Safe", "Full"}));
    EXPECT_EQ(data["lockLeadOnly"], false);
    EXPECT_EQ(data["remotesEnabled"], true);
    EXPECT_EQ(data["crowd"], s.table.crowdPolicyInfo());
}

TEST(RemoteSessionsClientList, RowsGroupByCidWithThePhoneAsRepresentative)
{
    Sessions s;
    s.web(4, "shared");                       // connectedAt 1000
    s.web(3, "pages");                        // 1001
    s.web(8, "pages");                        // 1002
    s.phone(9, "shared", {{"name", "Anna"}}); // 1003, becomes lead (first phone)
    s.table.registerCrowd(10);                // 1004
    auto clients = s.table.clientList()["data"]["clients"];
    // Five connections fold into three rows, because "shared" and "pages" have two connections
    // each.
    ASSERT_EQ(clients.size(), 3u);
    // Kind, name and time come from the phone, although the web page under the same cid connected
    // earlier, at 1000. The row still counts both connections.
    EXPECT_EQ(JSON::sortedEscaped(clients[0]),
              R"({"caps":["touch.draw","touch.warp","touch.clear","look.select","crowd.nudge","params.mode",)"
              R"("params.all","media.stream","remotes.admin"],"cid":"shared","connectedAt":1003,"conns":2,)"
              R"("enabled":true,"gain":1,"kind":"ios","muted":false,"name":"Anna","preset":"Full","tier":"lead"})");
    EXPECT_EQ(clients[1]["cid"], "pages");
    // With no phone in the group the earliest connection represents it: connection 3 at 1001, not
    // connection 8 at 1002.
    EXPECT_EQ(clients[1]["name"], "Web 3");
    EXPECT_EQ(clients[1]["conns"], 2);
    EXPECT_EQ(clients[1]["connectedAt"], 1001);
    // An audience member starts with its own preset and a gain of 0.35, and its cid and name both
    // come from connection 10.
    EXPECT_EQ(JSON::sortedEscaped(clients[2]),
              R"({"caps":["touch.draw","touch.warp","look.select","crowd.nudge"],"cid":"c10","connectedAt":1004,)"
              R"("conns":1,"enabled":true,"gain":0.35,"kind":"crowd","muted":false,"name":"Crowd 10",)"
              R"("preset":"Crowd Safe","tier":"crowd"})");
}

// The rows of unchanged sessions are not written again from list to list: a row written before a
// change must still show it.
struct RowChangeCase {
    const char* name;
    // Runs after the first list has been written and acts on the same table.
    std::function<void(Sessions&)> change;
    std::string cid;
    std::string key;
    Json shown;
};

TEST(RemoteSessionsClientList, ARowListedBeforeAChangeShowsIt)
{
    // clang-format off
    const std::vector<RowChangeCase> cases = {
        {"muted", [](Sessions& s) { s.admin(9, {{"op", "setClient"}, {"cid", "guest"}, {"muted", true}}); },
         "guest", "muted", true},
        {"gain", [](Sessions& s) { s.admin(9, {{"op", "setClient"}, {"cid", "guest"}, {"gain", 0.5}}); },
         "guest", "gain", 0.5},
        {"preset", [](Sessions& s) { s.admin(9, {{"op", "setClient"}, {"cid", "guest"}, {"preset", "Touch Only"}}); },
         "guest", "preset", "Touch Only"},
        {"audience member disabled", [](Sessions& s) {
             s.admin(9, {{"op", "setClient"}, {"cid", "c5"}, {"enabled", false}}); },
         "c5", "enabled", false},
        {"second connection of the cid", [](Sessions& s) { s.web(6, "guest"); }, "guest", "conns", 2},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sessions s;
        s.table.addDisplay(9);
        s.web(2, "guest");
        s.table.registerCrowd(5);
        // Writes the rows once before the change. Without this call there would be no earlier row
        // to go stale, and the test would prove nothing.
        s.table.clientListText();
        c.change(s);
        Json row;
        // The list is held in a variable so that the loop does not walk through part of a
        // temporary that has already been destroyed.
        const Json list = s.table.clientList();
        for (const auto& client : list["data"]["clients"]) {
            // Keeps the row found so far unless this one has the wanted cid. If none matches, the
            // row stays null and the comparison below fails.
            row = client["cid"] == c.cid ? client : row;
        }
        EXPECT_EQ(row[c.key], c.shown);
    }
}

TEST(RemoteSessionsClientList, LeadFirstThenByConnectionTime)
{
    Sessions s;
    s.web(5, "b");
    s.web(2, "a");
    s.phone(7, "lead");
    // Asks the table for a new list on each call, so the same helper serves before and after the
    // lead leaves.
    auto cids = [&] {
        std::vector<std::string> out;
        Json list = s.table.clientList();
        for (const auto& row : list["data"]["clients"]) {
            out.push_back(row["cid"]);
        }
        return out;
    };
    // "b" comes before "a" although its connection number is higher, since it registered first.
    // The lead is placed first despite arriving last.
    EXPECT_EQ(cids(), (std::vector<std::string>{"lead", "b", "a"}));
    s.table.close(7);
    auto data = s.table.clientList()["data"];
    EXPECT_EQ(data["leadCid"], "lead");
    EXPECT_EQ(data["leadConnected"], false);
    // An absent lead has no row, even though the list still names its cid.
    EXPECT_EQ(cids(), (std::vector<std::string>{"b", "a"}));
}

struct ReleaseRowCase {
    const char* name;
    Json registration; // the register message's extra keys
    // Whether the row must carry an update notice; its wording is not checked here.
    bool notice;
};

TEST(RemoteSessionsClientList, ReleaseFieldsAndUpdateNotice)
{
    // clang-format off
    const std::vector<ReleaseRowCase> cases = {
        {"phone without a release", {{"kind", "ios"}}, false},
        {"phone on this release", {{"kind", "ios"}, {"marketingVersion", "2.4.1"}, {"macBuild", 812}}, false},
        {"phone with a newer release", {{"kind", "ios"}, {"marketingVersion", "2.5.0"}, {"iosBuild", 99}}, true},
        {"web page with a newer release", {{"marketingVersion", "2.5.0"}}, false},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sessions s;
        s.table.releaseVersion = AppReleaseVersion("2.4.1", 812, std::nullopt);
        s.remote(1, c.registration);
        auto row = s.table.clientList()["data"]["clients"][0];
        // A notice needs a phone, a release it has reported and a different local release. The web
        // page reports the same newer version as the phone and still gets none.
        EXPECT_EQ(row.contains("updateNotice"), c.notice);
        for (const char* key : {"marketingVersion", "macBuild", "iosBuild"}) {
            // Release fields appear exactly when the registration sent them, so absent ones are
            // left out and not written as null.
            EXPECT_EQ(row.contains(key), c.registration.contains(key)) << key;
        }
    }
    Sessions unset;
    unset.remote(1, {{"kind", "ios"}, {"marketingVersion", "9.0"}});
    EXPECT_FALSE(unset.table.clientList()["data"]["clients"][0].contains("updateNotice"))
        << "no notice without this build's release";
}

TEST(RemoteSessionsClientList, ApplyReleaseReportsOnlyChanges)
{
    Sessions s;
    // The result tells whether the stored release changed, and without a session there is nothing
    // to change.
    EXPECT_FALSE(s.table.applyRelease(1, {{"marketingVersion", "2.0"}})) << "no session";
    s.phone(1, "p");
    const Json hello = {{"type", "hello"}, {"data", {{"marketingVersion", "2.0"}, {"iosBuild", "41"}}}};
    EXPECT_TRUE(s.table.applyRelease(1, hello));
    EXPECT_EQ(s.session(1).iosBuild, 41);
    // Repeating the same release reports no change, so a caller can use the result to decide
    // whether others need to be told.
    EXPECT_FALSE(s.table.applyRelease(1, hello));
    EXPECT_FALSE(s.table.applyRelease(1, {{"type", "hello"}})) << "a hello without a release keeps the stored one";
    EXPECT_EQ(s.session(1).marketingVersion, "2.0");
    // A release replaces the stored one as a whole. The version is the same, but iosBuild goes
    // from 41 to absent, which counts as a change. This message also has its key at the top level,
    // where the hello has it inside data.
    EXPECT_TRUE(s.table.applyRelease(1, {{"marketingVersion", "2.0"}})) << "a build went away";
    EXPECT_EQ(s.session(1).iosBuild, std::nullopt);
}

TEST(RemoteSessionsClientList, AddressListsHoldEachConnectionOnceInOrder)
{
    Sessions s;
    EXPECT_TRUE(s.table.adminConns().empty());
    s.table.addDisplay(5);
    s.table.addDisplay(2);
    s.phone(3, "lead");
    s.table.registerCrowd(4);
    s.table.registerCrowd(1);
    // Displays and the lead are merged in ascending order, although display 5 was added before 2.
    // Audience connections are not administrators.
    EXPECT_EQ(s.table.adminConns(), (std::vector<std::int64_t>{2, 3, 5}));
    EXPECT_EQ(s.table.leadConns(), (std::vector<std::int64_t>{3}));
    EXPECT_EQ(s.table.crowdConns(), (std::vector<std::int64_t>{1, 4}));
    // A lead connection that is also a display appears once.
    s.table.addDisplay(3);
    // Connection 3 now qualifies twice, and a duplicate entry would mean sending it each
    // administrator message twice.
    EXPECT_EQ(s.table.adminConns(), (std::vector<std::int64_t>{2, 3, 5}));
}

// --- Administration rules the relay relies on -----------------------------------------------------------

TEST(RemoteSessionsAdmin, AResetWithAMalformedTargetResetsNobody)
{
    // A forbidden character, a wrong type and one character over the limit of 64. A target that is
    // present but invalid must not be taken for a missing one, because a reset without a cid
    // applies to everyone.
    for (const Json& target : {Json("a b"), Json(12), Json(std::string(65, 'a'))}) {
        SCOPED_TRACE(target.dump());
        Sessions s;
        s.table.addDisplay(9);
        s.web(2, "guest");
        // The mute makes a reset visible: it survives the refused request here and is gone after
        // the valid one below.
        s.admin(9, {{"op", "setClient"}, {"cid", "guest"}, {"muted", true}});
        EXPECT_EQ(lines(s.admin(9, {{"op", "reset"}, {"cid", target}})), (Lines{"conn 9 remoteAdminDenied"}));
        EXPECT_TRUE(s.table.policies().at("guest").muted);
    }
    Sessions s;
    s.table.addDisplay(9);
    s.web(2, "guest");
    s.admin(9, {{"op", "setClient"}, {"cid", "guest"}, {"muted", true}});
    // With no cid the reset reaches the displays and the guest's own connection, and the list
    // comes last so that it shows the restored policies.
    EXPECT_EQ(lines(s.admin(9, {{"op", "reset"}})),
              (Lines{"displays remoteReset", "conn 2 remoteReset", "admins clientList"}));
    EXPECT_FALSE(s.table.policies().at("guest").muted);
}

} // namespace
} // namespace tazu
