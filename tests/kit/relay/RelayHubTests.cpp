/*
 * Drives a single hub through the calls a server would make (open, text, binary, oscPacket, close)
 * and compares the deliveries each call returns with short lines. The order of calls matters: a
 * connection is opened, then registered, and only then can it send. Connection 1 is usually the
 * engine page, a loopback display whose requests switch crowd mode on, set policies and kick.
 * Because deliveries come back as return values, the tests need no sockets; roles, running totals
 * and the session table stay in the hub between calls and are read directly.
 */
#include <gtest/gtest.h>

#include <set>

#include "RelayHubSupport.hpp"
#include "tazu/kit/osc/OSC.hpp"

namespace tazu {
namespace {

using test::lines;
using test::types;
using Lines = std::vector<std::string>;
using Relay = RelayDeliveries;

// The fixture sets this token but does not require one, so a LAN remote may register without a
// token, while a wrong one is still refused.
const std::string pairing = "pair-token-0123456789";
const std::string crowdToken = "crowd-token-0123456"; // 19 characters

// GoogleTest builds a new fixture for each test, so connection numbers can be reused from test to
// test without roles or counters carrying over.
struct HubFixture : ::testing::Test {
    // 100 is the high-water mark for binary frames: a display with 100 queued still gets the
    // frame, one with 101 is skipped.
    RelayHub hub{100};

    HubFixture()
    {
        hub.pairingToken = pairing;
        // A clock that stands still keeps results independent of how long a test runs.
        hub.sessions().now = [] { return 1000.0; };
    }

    // The message is written anew from the Json value, so spacing and key order are lost. Tests
    // about the exact bytes call hub.text with their own string instead.
    RelayDeliveries send(std::int64_t id, const Json& message) { return hub.text(id, JSON::write(message), 0); }

    // The connection must have been opened first; otherwise the hub returns no deliveries and the
    // role stays unknown.
    RelayDeliveries registerAs(std::int64_t id, const std::string& role, Json extra = Json::object())
    {
        // Type and role are written last, so nothing in extra can override them.
        extra["type"] = "register";
        extra["role"] = role;
        return send(id, extra);
    }

    // The flags of open are loopback, then encrypted. A plain loopback display needs no token,
    // which is why this works under every setting the registration table tries.
    void engineDisplay(std::int64_t id)
    {
        hub.open(id, true, false);
        registerAs(id, "display");
    }

    // Without a token this succeeds only while neither a token nor encryption is required, as in
    // the plain fixture. Pass a cid in extra when a later request has to name the remote.
    void lanRemote(std::int64_t id, Json extra = Json::object())
    {
        hub.open(id, false, false);
        registerAs(id, "remote", std::move(extra));
    }

    // The request is sent from connection 1, so engineDisplay(1) must come first. Crowd members
    // are refused with crowd-off until this has run.
    void crowdOn() { send(1, {{"type", "crowdAdmin"}, {"op", "config"}, {"enabled", true}, {"token", crowdToken}}); }
};

// --- Registration ----------------------------------------------------------------------------------

struct RegistrationCase {
    const char* name;
    std::string role;
    // Searched for the words "loopback" and "paired", so "paired loopback" sets both flags and
    // "lan" sets neither.
    std::string peer;     // "lan", "loopback", "paired" or "paired loopback"
    // "-" leaves the key out of the message, whereas an empty string sends a token that is empty.
    // The two are separate cases for a display.
    std::string token;    // "-" for none
    std::string settings; // R: token required, E: encryption required, P: pairing token set, C: crowd mode on,
                          // W: the pairing token is still being read
    Lines expected;       // connection 2 registers; the engine page is display 1
};

// The rows with two faults fix the order of the checks for a remote: encryption, then a wrong
// token, then a missing one. With "REP" a wrong token on a plain LAN connection gives
// encryption-required; with "RP" the same token gives bad-token, not token-required. Loopback
// excuses a missing token but not a wrong one. An unknown role gets no answer at all, not even a
// close.
TEST_F(HubFixture, RegistrationChecksEveryRoleInOrder)
{
    // As long as the pairing token, 21 characters, so a comparison of lengths alone could not tell
    // them apart.
    const std::string wrong = "wrong-token-000000000";
    // The newcomer hears its welcome before the display hears the new client list.
    const Lines welcomed = {"2 sessionWelcome", "1 clientList"};
    // Only the new display is told; display 1 gets nothing when another display joins.
    const Lines display = {"2 relayInfo", "2 clientList"};
    // clang-format off
    const std::vector<RegistrationCase> cases = {
        {"loopback remote, no token, token required", "remote", "loopback", "-", "RP", welcomed},
        {"LAN remote, no token, token required", "remote", "lan", "-", "RP", {"2 close token-required"}},
        {"LAN remote, no token, no pairing token set", "remote", "lan", "-", "R", welcomed},
        {"LAN remote, no token, token not required", "remote", "lan", "-", "P", welcomed},
        {"LAN remote, right token, encryption required", "remote", "lan", pairing, "EP", {"2 close encryption-required"}},
        {"encrypted remote, right token, encryption required", "remote", "paired", pairing, "REP", welcomed},
        {"encrypted loopback remote, encryption required", "remote", "paired loopback", "-", "REP", welcomed},
        {"loopback remote, wrong token", "remote", "loopback", wrong, "P", {"2 close bad-token"}},
        {"encrypted remote, wrong token", "remote", "paired", wrong, "P", {"2 close bad-token"}},
        {"wrong token is checked after encryption", "remote", "lan", wrong, "REP", {"2 close encryption-required"}},
        {"wrong token is checked before token-required", "remote", "lan", wrong, "RP", {"2 close bad-token"}},
        {"LAN remote, right token", "remote", "lan", pairing, "RP", welcomed},
        {"LAN display, no token", "display", "lan", "-", "P", {"2 close display-not-local"}},
        {"LAN display, pairing token", "display", "lan", pairing, "P", display},
        {"LAN display, empty token, no pairing token", "display", "lan", "", "", {"2 close display-not-local"}},
        {"encrypted display, no token", "display", "paired", "-", "P", display},
        {"loopback display, crowd mode on", "display", "loopback", "-", "PC", {"2 relayInfo", "2 clientList", "2 crowdInfo"}},
        {"crowd member, crowd mode off", "crowd", "lan", crowdToken, "P", {"2 close crowd-off"}},
        {"crowd member, token cut to 15 characters", "crowd", "lan", crowdToken.substr(0, 15), "PC", {"2 close bad-token"}},
        {"crowd member, wrong token", "crowd", "lan", wrong, "PC", {"2 close bad-token"}},
        {"crowd member, crowd token", "crowd", "lan", crowdToken, "PC", {"2 crowdPolicy", "1 clientList", "1 crowdInfo"}},
        {"token being read: LAN remote, no token", "remote", "lan", "-", "W", {"2 close token-required"}},
        {"token being read: LAN remote, a token", "remote", "lan", pairing, "W", {"2 close bad-token"}},
        {"token being read: loopback remote, no token", "remote", "loopback", "-", "W", welcomed},
        {"token being read: loopback remote, a token", "remote", "loopback", pairing, "W", {"2 close bad-token"}},
        {"token being read: LAN display, a token", "display", "lan", pairing, "W", {"2 close display-not-local"}},
        {"token being read: loopback display", "display", "loopback", "-", "W", display},
        {"role foo", "foo", "loopback", "-", "P", {}},
        {"role unknown", "unknown", "loopback", "-", "P", {}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto has = [&](char flag) { return c.settings.find(flag) != std::string::npos; };
        // A new hub per row, so a role or crowd setting from the previous row cannot decide this
        // one. It also discards what the fixture's constructor set, so the clock and the token are
        // set again below.
        hub = RelayHub(100);
        hub.sessions().now = [] { return 1000.0; };
        // Without P the token is empty, which stands for no pairing token: a LAN remote then gets
        // in even with R, yet an empty token sent by a LAN display does not match it.
        hub.pairingToken = has('P') ? pairing : "";
        hub.requirePairingToken = has('R');
        hub.requireEncryption = has('E');
        // While the token is still being read, a missing token on the LAN is refused although R is
        // not set, and any token sent counts as wrong.
        hub.pairingTokenPending = has('W');
        engineDisplay(1);
        // Must follow engineDisplay(1), since the request that enables crowd mode comes from that
        // display.
        if (has('C')) {
            crowdOn();
        }
        hub.open(2, c.peer.find("loopback") != std::string::npos, c.peer.find("paired") != std::string::npos);
        Json extra = Json::object();
        if (c.token != "-") {
            extra["token"] = c.token;
        }
        EXPECT_EQ(types(registerAs(2, c.role, extra)), c.expected);
        // A refusal has its close as the first delivery. The unknown roles expect no deliveries,
        // so they do not count as refused and get RelayRole::unknown from the mapping below.
        bool refused = !c.expected.empty() && c.expected[0].find("close") != std::string::npos;
        RelayRole expectedRole = c.role == "remote"    ? RelayRole::remote
                                 : c.role == "display" ? RelayRole::display
                                 : c.role == "crowd"   ? RelayRole::crowd
                                                       : RelayRole::unknown;
        // A close delivery alone must not leave a role behind: a refused connection stays unknown
        // even before the server closes it.
        EXPECT_EQ(hub.role(2), refused ? RelayRole::unknown : expectedRole);
    }
}

// The whole text is compared, so a renamed key, a changed default or a different key order shows
// up here. The display itself is not in the clients list, which is empty.
TEST_F(HubFixture, NewDisplayReceivesRelayInfoThenClientListExactly)
{
    hub.open(1, true, false);
    EXPECT_EQ(lines(registerAs(1, "display")),
              (Lines{"1 text "
                     R"({"data":{"binary":{"bytes":0,"dropped":0,"frames":0},"host":"TAZU.app","osc":{"errors":0,)"
                     R"("lastAddress":"","lastFrom":"","messages":0,"mode":"lan","packets":0,"port":0,"rejected":0}},)"
                     R"("type":"relayInfo"})",
                     "1 text "
                     R"({"data":{"clients":[],"crowd":{"controls":{"fade":true,"glow":true,"warp":true,"width":true},)"
                     R"("defaults":{"fade":1.2,"glow":1,"warp":1,"width":1},"draw":true,"gain":0.35,)"
                     R"("limits":{"fade":[0.2,2.5],"glow":[0,1.5],"warp":[0,1.5],"width":[0.25,2]},"looks":true,)"
                     R"("maxGain":0.5,"nudge":true,"twirl":true},"leadCid":null,"leadConnected":false,)"
                     R"("lockLeadOnly":false,"presets":["Touch Only","Touch + Look","Co-VJ","Crowd Safe","Full"],)"
                     R"("remotesEnabled":true},"type":"clientList"})"}));
    EXPECT_EQ(hub.displayCount(), 1);
}

TEST_F(HubFixture, RelayInfoCarriesTheOSCErrorOnlyWhenSet)
{
    hub.oscPort = 9000;
    hub.oscMode = "local";
    hub.oscRejected = 3;
    // The closing quote matters: the key "errors" is present in every relay info, and a search
    // without the quote would find it.
    EXPECT_EQ(hub.relayInfoJSON().find("\"error\""), std::string::npos);
    hub.oscError = "Address in use";
    // Keys are written sorted, which puts "error" directly before "errors" and lets one substring
    // check both.
    EXPECT_NE(hub.relayInfoJSON().find(R"("error":"Address in use","errors":0)"), std::string::npos);
    EXPECT_NE(hub.relayInfoJSON().find(R"("mode":"local","packets":0,"port":9000,"rejected":3)"), std::string::npos);
    // Crowd info can be read with no connection open and crowd mode never enabled.
    EXPECT_EQ(hub.crowdInfoJSON(), R"({"data":{"clients":0,"enabled":false},"type":"crowdInfo"})");
}

TEST_F(HubFixture, RegisteringAgainReplacesTheRole)
{
    engineDisplay(1);
    lanRemote(2);
    EXPECT_EQ(hub.role(2), RelayRole::remote);
    // A role the hub does not know is not ignored: it takes the place of the remote role.
    registerAs(2, "foo");
    EXPECT_EQ(hub.role(2), RelayRole::unknown);
    // Display 1 is still there to receive the param, so the empty result comes from the sender's
    // lost role.
    EXPECT_TRUE(send(2, {{"type", "param"}, {"data", {{"x", 1}}}}).empty());
}

TEST_F(HubFixture, ADisplayThatTookAnotherRoleLosesAdministration)
{
    engineDisplay(1);
    engineDisplay(3);
    // Both displays administer, listed in ascending order of their numbers.
    EXPECT_EQ(hub.sessions().adminConns(), (std::vector<std::int64_t>{1, 3}));
    // Connection 3 is on loopback, so it may become a remote without being closed first. It has to
    // leave the administrators in the same step.
    registerAs(3, "remote");
    EXPECT_EQ(hub.sessions().adminConns(), (std::vector<std::int64_t>{1}));
    // Its administration requests are now judged as a secondary remote's.
    EXPECT_EQ(lines(send(3, {{"type", "remoteAdmin"}, {"op", "list"}})),
              (Lines{R"(3 text {"op":"list","type":"remoteAdminDenied"})"}));
}

// The running totals and role lists against the roles themselves, through every way a role changes.
TEST_F(HubFixture, CountsFollowOpenRegisterKickAndClose)
{
    // Asks for the role of each number from 1 to 8 and builds the sets by hand, then compares them
    // with the lists and totals the hub keeps up to date itself. The test opens nothing above 7,
    // so 8 also covers a number that was never opened.
    auto check = [&](const char* step) {
        SCOPED_TRACE(step);
        for (auto role : {RelayRole::display, RelayRole::remote, RelayRole::crowd}) {
            std::set<std::int64_t> walked;
            for (std::int64_t id = 1; id <= 8; ++id) {
                if (hub.role(id) == role) {
                    walked.insert(id);
                }
            }
            EXPECT_EQ(hub.idsOf(role), walked) << relayRoleText(role);
        }
        // The totals are signed and size() is not; the cast avoids comparing mixed signs.
        EXPECT_EQ(hub.displayCount(), static_cast<std::int64_t>(hub.idsOf(RelayRole::display).size()));
        EXPECT_EQ(hub.remoteCount(), static_cast<std::int64_t>(hub.idsOf(RelayRole::remote).size()));
        EXPECT_EQ(hub.crowdCount(), static_cast<std::int64_t>(hub.idsOf(RelayRole::crowd).size()));
    };
    engineDisplay(1);
    crowdOn();
    // The cids are given so that the kick further down can name "three".
    lanRemote(2, {{"cid", "two"}});
    lanRemote(3, {{"cid", "three"}});
    hub.open(4, false, false);
    registerAs(4, "crowd", {{"token", crowdToken}});
    hub.open(5, false, false);
    registerAs(5, "crowd", {{"token", crowdToken}});
    // Opened but not registered, so it must not appear in any list or total yet.
    hub.open(6, true, false);
    check("opened and registered");
    // Fixed numbers as well, because check only proves that the totals agree with the roles, not
    // that the registrations succeeded.
    EXPECT_EQ(hub.displayCount(), 1);
    EXPECT_EQ(hub.remoteCount(), 2);
    EXPECT_EQ(hub.crowdCount(), 2);

    registerAs(3, "display");  // refused: a LAN remote stays a remote until the server closes it
    registerAs(6, "display");  // the unknown one becomes a display
    registerAs(2, "nonsense"); // an unknown role leaves every list
    check("registered again");
    // The arguments sit inside data here; other tests put op and cid at the top level, and the hub
    // takes both forms.
    send(1, {{"type", "remoteAdmin"}, {"data", {{"op", "kick"}, {"cid", "three"}}}});
    check("kicked");
    // Removes both audience members, 4 and 5, with one request and no cid.
    send(1, {{"type", "crowdAdmin"}, {"op", "kick"}});
    check("crowd kicked");
    EXPECT_EQ(hub.crowdCount(), 0);
    // Includes numbers without a role and number 8, which was never opened; closing those must not
    // push a total below zero.
    for (std::int64_t id = 1; id <= 8; ++id) {
        hub.close(id);
    }
    hub.close(3); // twice
    check("closed");
    EXPECT_EQ(hub.displayCount() + hub.remoteCount() + hub.crowdCount(), 0);
    hub.open(7, true, false);
    registerAs(7, "display");
    // No close comes in between, so open itself has to take the earlier display out of the list
    // and the total.
    hub.open(7, true, false); // the same number opened again starts without a role
    check("reopened");
    EXPECT_EQ(hub.displayCount(), 0);
}

TEST_F(HubFixture, ClosedOrUnopenedConnectionsCannotRegister)
{
    engineDisplay(1);
    lanRemote(2);
    hub.close(2);
    // Closing forgets the connection, not just its role, so the same number must be opened again
    // before it can register.
    EXPECT_TRUE(registerAs(2, "remote").empty());
    EXPECT_TRUE(registerAs(7, "display").empty());
    EXPECT_EQ(hub.role(2), RelayRole::unknown);
    EXPECT_EQ(hub.remoteCount(), 0);
}

// --- Routing ----------------------------------------------------------------------------------------

TEST_F(HubFixture, MessagesBeforeRegistrationOrThatAreNoObjectAreDropped)
{
    engineDisplay(1);
    hub.open(2, true, false);
    // A loopback connection gets no special treatment here: without a role its messages are
    // dropped.
    EXPECT_TRUE(send(2, {{"type", "param"}}).empty());
    lanRemote(3);
    // "[1,2]", "\"text\"" and "null" are valid JSON but not objects, so they are dropped just like
    // the broken texts.
    for (const char* text : {"", "not json", "[1,2]", "\"text\"", "{\"type\":", "null"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(hub.text(3, text, 0).empty());
        EXPECT_TRUE(hub.text(1, text, 0).empty());
    }
}

TEST_F(HubFixture, DisplayTextsReachRemotesUnchangedAndCrowdStateOnlyTheCrowd)
{
    engineDisplay(1);
    crowdOn();
    // Opened as 5 then 3, while the expected deliveries go to 3 then 5: recipients follow their
    // numbers, not the order of arrival.
    lanRemote(5);
    lanRemote(3);
    hub.open(4, false, false);
    registerAs(4, "crowd", {{"token", crowdToken}});
    // The odd spaces and the plain slash would both change if the hub parsed and rewrote the text,
    // so equality shows that the original string is passed on.
    const std::string state = R"({ "type": "state", "data": {"mode": "a/b"} })";
    EXPECT_EQ(lines(hub.text(1, state, 0)), (Lines{"3 text " + state, "5 text " + state}));
    // The type alone redirects this text: the crowd member gets it and the remotes do not.
    const std::string crowdState = R"({"type":"crowdState","x":1})";
    EXPECT_EQ(lines(hub.text(1, crowdState, 0)), (Lines{"4 text " + crowdState}));
    // A display's object without a type is still forwarded, to the remotes.
    const std::string untyped = R"({"x":1})";
    EXPECT_EQ(lines(hub.text(1, untyped, 0)), (Lines{"3 text " + untyped, "5 text " + untyped}));
}

TEST_F(HubFixture, RemoteControlGoesToEveryDisplayStampedWithSortedKeys)
{
    engineDisplay(4);
    engineDisplay(1);
    lanRemote(2, {{"cid", "phone-1"}, {"kind", "ios"}});
    // The remote claims a cid and a gain that are not its own. The hub overwrites them with
    // "phone-1" and 1 from its table, so a display can rely on the stamp.
    auto out = hub.text(2, R"({"type":"param","data":{"url":"a/b","x":0.5},"cid":"fake","tier":"lead","gain":9})", 0);
    // Unlike a display's text, this one is rewritten: keys are sorted and the slash in "a/b" comes
    // out escaped.
    const std::string forwarded =
        R"({"cid":"phone-1","data":{"url":"a\/b","x":0.5},"gain":1,"tier":"lead","type":"param"})";
    EXPECT_EQ(lines(out), (Lines{"1 text " + forwarded, "4 text " + forwarded}));
}

TEST_F(HubFixture, RefusedRemoteMessagesGetNoAnswer)
{
    engineDisplay(1);
    lanRemote(2, {{"cid", "web-1"}});
    send(1, {{"type", "remoteAdmin"}, {"op", "setClient"}, {"cid", "web-1"}, {"preset", "Touch + Look"}});
    // The preset lacks the capability for params. The sender is not told, and the display sees
    // nothing.
    EXPECT_TRUE(send(2, {{"type", "param"}, {"data", {{"x", 1}}}}).empty());
    EXPECT_EQ(types(send(2, {{"type", "look"}, {"data", {{"name", "Neon"}}}})), (Lines{"1 look"}));
    // Muting goes beyond capabilities: the look that passed a moment ago is now blocked too.
    send(1, {{"type", "remoteAdmin"}, {"op", "setClient"}, {"cid", "web-1"}, {"muted", true}});
    EXPECT_TRUE(send(2, {{"type", "look"}, {"data", {{"name", "Neon"}}}}).empty());
}

TEST_F(HubFixture, RemoteAdministrationResolvesTargetsAtDelivery)
{
    engineDisplay(1);
    lanRemote(2, {{"cid", "lead"}, {"kind", "ios"}});
    lanRemote(3, {{"cid", "web"}});
    // The list goes to every administrator, here the display and the lead, not just to the one who
    // asked. Remote 3 is secondary and gets nothing.
    EXPECT_EQ(types(send(2, {{"type", "remoteAdmin"}, {"data", {{"op", "list"}}}})),
              (Lines{"1 clientList", "2 clientList"}));
    // A display's crowdStatus is addressed to the lead, which the hub turns into connection 2 when
    // it delivers.
    EXPECT_EQ(types(send(1, {{"type", "crowdStatus"}})), (Lines{"2 crowdStatus"}));
    // Data that is not an object is replaced by an empty one, so the lead can read data as an
    // object.
    EXPECT_EQ(test::object(send(1, {{"type", "crowdStatus"}, {"data", 5}})[0]),
              (Json{{"type", "crowdStatus"}, {"data", Json::object()}}));
}

TEST_F(HubFixture, AKickedRemoteTurnsUnknownAtOnceAndTheListFollowsTheKick)
{
    engineDisplay(1);
    lanRemote(2, {{"cid", "lead"}, {"kind", "ios"}});
    // Two connections share one cid, so a single kick has to close both.
    lanRemote(3, {{"cid", "guest"}});
    lanRemote(4, {{"cid", "guest"}});
    auto out = send(1, {{"type", "remoteAdmin"}, {"op", "kick"}, {"cid", "guest"}});
    // The order is part of the rule: closes first, then remoteReset for the display, then the new
    // list for each administrator.
    EXPECT_EQ(types(out), (Lines{"3 close kicked", "4 close kicked", "1 remoteReset", "1 clientList", "2 clientList"}));
    // Index 3 is the display's clientList, after the two closes and the remoteReset.
    auto list = test::object(out[3]);
    EXPECT_EQ(list["data"]["clients"].size(), 1u) << "the client list after a kick no longer names the kicked";
    EXPECT_EQ(hub.role(3), RelayRole::unknown);
    // The transport is still open at this point, but its messages already count for nothing.
    EXPECT_TRUE(send(3, {{"type", "param"}, {"data", {{"x", 1}}}}).empty());
    EXPECT_TRUE(hub.close(3).empty()) << "no stale client list after the transport closes";
    EXPECT_TRUE(hub.close(4).empty());
}

// --- Binary frames ------------------------------------------------------------------------------------

TEST_F(HubFixture, BinaryFramesFollowTheHighWaterRulePerDisplay)
{
    engineDisplay(1);
    engineDisplay(3);
    engineDisplay(4);
    lanRemote(2);
    // One value exactly at the mark, one just above and one empty: 100 and 0 pass, 101 is dropped.
    std::map<std::int64_t, std::int64_t> queue = {{1, 100}, {3, 101}, {4, 0}};
    // Captures the map by reference, so assigning new values to queue further down changes what
    // the hub is told.
    auto queued = [&](std::int64_t id) { return queue[id]; };
    auto bytes = RelayPayload::share("frame");
    auto out = hub.binary(2, bytes, queued);
    EXPECT_EQ(lines(out), (Lines{"1 binary 5", "4 binary 5"}));
    EXPECT_EQ(out[0].payload.shared().get(), bytes.get()) << "frames are shared, not copied";
    // Frames and bytes count what came in, once per frame: two displays got 5 bytes, yet the total
    // is 5. Dropped counts per display.
    EXPECT_EQ(hub.bin().frames, 1);
    EXPECT_EQ(hub.bin().bytes, 5);
    EXPECT_EQ(hub.bin().dropped, 1);
    queue = {{1, 101}, {3, 101}, {4, 101}};
    EXPECT_TRUE(hub.binary(2, bytes, queued).empty());
    // A frame that no display could take still counts as a frame. The three skipped displays bring
    // dropped from 1 to 4.
    EXPECT_EQ(hub.bin().frames, 2);
    EXPECT_EQ(hub.bin().dropped, 4);
}

TEST_F(HubFixture, BinaryFramesOnlyFromRemotesWithMediaRights)
{
    engineDisplay(1);
    crowdOn();
    lanRemote(2, {{"cid", "touch-look"}});
    send(1, {{"type", "remoteAdmin"}, {"op", "setClient"}, {"cid", "touch-look"}, {"preset", "Touch + Look"}});
    hub.open(3, false, false);
    registerAs(3, "crowd", {{"token", crowdToken}});
    // Opened but not registered; together with 9, which was never opened, it covers senders
    // without a role.
    hub.open(5, false, false);
    // Reports empty queues, so a refusal below cannot come from the high-water mark.
    auto none = [](std::int64_t) { return std::int64_t{0}; };
    for (std::int64_t from : {1, 2, 3, 5, 9}) {
        SCOPED_TRACE(from);
        EXPECT_TRUE(hub.binary(from, RelayPayload::share("x"), none).empty());
    }
    // Refused frames leave the counters alone, unlike frames that were accepted and then dropped
    // for full queues.
    EXPECT_EQ(hub.bin().frames, 0);
    // A remote with the default rights gets through the same hub, which shows the display was able
    // to receive during the refusals above.
    lanRemote(6);
    EXPECT_EQ(lines(hub.binary(6, RelayPayload::share("xy"), none)), (Lines{"1 binary 2"}));
}

// --- OSC packets ------------------------------------------------------------------------------------------

std::vector<std::uint8_t> oscMessage(const std::string& address, std::vector<OSCArg> args = {})
{
    return OSC::encode(OSCMessage{address, std::move(args)});
}

// "#bundle", NUL, a time tag, then each element with its size.
std::vector<std::uint8_t> oscBundle(const std::vector<std::vector<std::uint8_t>>& elements)
{
    std::vector<std::uint8_t> packet = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 1};
    for (const auto& element : elements) {
        auto size = static_cast<std::uint32_t>(element.size());
        // Writes the 32-bit size with the highest byte first, as OSC requires: a size of 20
        // becomes 0, 0, 0, 20.
        for (int shift = 24; shift >= 0; shift -= 8) {
            packet.push_back(static_cast<std::uint8_t>(size >> shift));
        }
        packet.insert(packet.end(), element.begin(), element.end());
    }
    return packet;
}

TEST_F(HubFixture, OSCMessagesGoToEveryDisplayAsJSONInPacketOrder)
{
    engineDisplay(3);
    engineDisplay(1);
    lanRemote(2);
    // The second element is itself a bundle, so the hub has to unpack nested bundles and keep
    // their messages in order.
    auto packet = oscBundle({oscMessage("/tazu/bpm", {OSCArg{std::int32_t{120}}}),
                             oscBundle({oscMessage("/a/b", {OSCArg{std::string("x")}, OSCArg{true}})})});
    auto out = hub.oscPacket(packet, "192.168.1.9:9000");
    // This text has type before data and plain slashes, unlike the sorted and escaped JSON of the
    // other messages.
    const std::string bpm = R"({"type":"osc","data":{"address":"/tazu/bpm","args":[120]}})";
    const std::string ab = R"({"type":"osc","data":{"address":"/a/b","args":["x",true]}})";
    // Two messages for two displays make four deliveries, and one relayInfo for each display makes
    // six. It is an assertion because the slices and out[4] below would run past the end of a
    // shorter list.
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(lines(Relay(out.begin(), out.begin() + 4)),
              (Lines{"1 text " + bpm, "3 text " + bpm, "1 text " + ab, "3 text " + ab}));
    EXPECT_EQ(types(Relay(out.begin() + 4, out.end())), (Lines{"1 relayInfo", "3 relayInfo"}));
    auto info = test::object(out[4])["data"]["osc"];
    // A bundle is one packet however many messages it holds; here it holds two.
    EXPECT_EQ(info["packets"], 1);
    EXPECT_EQ(info["messages"], 2);
    EXPECT_EQ(info["lastAddress"], "/a/b");
    EXPECT_EQ(info["lastFrom"], "192.168.1.9:9000");
    EXPECT_EQ(hub.osc().errors, 0);
}

TEST_F(HubFixture, RelayInfoFollowsThe1stAnd51stPacketButNotAFailedOne)
{
    engineDisplay(1);
    auto good = oscMessage("/x");
    const std::vector<std::uint8_t> bad = {'/', 'x', 0, 0, ',', 'i', 0, 0}; // an int with no bytes
    std::vector<std::string> afterPacket;
    // Packet n is stored at index n - 1, so the bad 51st packet is afterPacket[50]. The loop runs
    // past 101 to reach the next packet that is due a relayInfo.
    for (int n = 1; n <= 102; ++n) {
        auto out = hub.oscPacket(n == 51 ? bad : good, "127.0.0.1:1");
        std::string seen;
        for (const auto& t : types(out)) {
            seen += (seen.empty() ? "" : ",") + t;
        }
        afterPacket.push_back(seen);
    }
    EXPECT_EQ(afterPacket[0], "1 osc,1 relayInfo");
    EXPECT_EQ(afterPacket[1], "1 osc");
    EXPECT_EQ(afterPacket[49], "1 osc");
    EXPECT_EQ(afterPacket[50], "") << "an undecodable 51st packet sends nothing";
    // The relayInfo missed at packet 51 is not made up for by packet 52.
    EXPECT_EQ(afterPacket[51], "1 osc");
    // The failed packet still moved the count on, so the next relayInfo comes with the 101st
    // packet, not one later.
    EXPECT_EQ(afterPacket[100], "1 osc,1 relayInfo");
    EXPECT_EQ(hub.osc().packets, 102);
    EXPECT_EQ(hub.osc().messages, 101);
    EXPECT_EQ(hub.osc().errors, 1);
}

TEST_F(HubFixture, OSCPacketsWithoutDisplaysAreStillCounted)
{
    EXPECT_TRUE(hub.oscPacket(oscMessage("/x"), "10.0.0.2:5").empty());
    // An empty packet cannot be decoded: it adds to packets and errors but not to messages.
    EXPECT_TRUE(hub.oscPacket(std::vector<std::uint8_t>{}, "10.0.0.2:5").empty());
    EXPECT_EQ(hub.osc().packets, 2);
    EXPECT_EQ(hub.osc().messages, 1);
    EXPECT_EQ(hub.osc().errors, 1);
    EXPECT_EQ(hub.osc().lastFrom, "10.0.0.2:5");
}

// --- Token rotation and closing -------------------------------------------------------------------------

TEST_F(HubFixture, RotatingThePairingTokenKeepsOnlyPlainLoopbackConnections)
{
    engineDisplay(1);
    lanRemote(2);
    // Loopback but encrypted, so it is closed with the LAN connections although it is local.
    hub.open(3, true, true);
    registerAs(3, "remote");
    // Connections 4 and 5 have no role yet. The rotation judges them by how they are connected, so
    // 4 is closed and 5 stays.
    hub.open(4, false, false);
    hub.open(5, true, false);
    EXPECT_EQ(lines(hub.rotatePairingToken("new-token-000000000")),
              (Lines{"2 close pairing-reset", "3 close pairing-reset", "4 close pairing-reset"}));
    EXPECT_EQ(hub.pairingToken, "new-token-000000000");
    EXPECT_EQ(hub.remoteCount(), 2) << "roles change only when the server closes them";
}

TEST_F(HubFixture, ClosingACrowdMemberUpdatesTheDisplaysOnce)
{
    engineDisplay(1);
    crowdOn();
    hub.open(2, false, false);
    registerAs(2, "crowd", {{"token", crowdToken}});
    hub.open(3, false, false);
    registerAs(3, "crowd", {{"token", crowdToken}});
    auto out = hub.close(2);
    // The expected list is read from the table after the close, so it already lacks the member
    // that left.
    EXPECT_EQ(lines(out), (Lines{"1 text " + JSON::write(hub.sessions().clientList()),
                                 R"(1 text {"data":{"clients":1,"enabled":true},"type":"crowdInfo"})"}));
    // A second close finds no connection and must not send the lists again or lower the total
    // twice.
    EXPECT_TRUE(hub.close(2).empty());
    EXPECT_EQ(hub.crowdCount(), 1);
}

// A member already heard is judged by the table as it is now: every change that blocks it or takes
// its capability away holds from its next message, and so does the change undone.
TEST_F(HubFixture, AnAudienceMemberAlreadyHeardIsJudgedByTheTableAsItIsNow)
{
    struct Change {
        const char* name;
        Json apply;
        Json undo;
    };
    // Takes its argument by value and adds the type, which lets the table below list just the
    // operation and its values.
    auto admin = [](Json args) {
        args["type"] = "remoteAdmin";
        return args;
    };
    // The member registers without a cid and the table files it under "c2", which is how these
    // requests address it. Two rows change the member itself, the other two change settings that
    // apply to more than one client.
    const std::vector<Change> changes = {
        {"member muted", admin({{"op", "setClient"}, {"cid", "c2"}, {"muted", true}}),
         admin({{"op", "setClient"}, {"cid", "c2"}, {"muted", false}})},
        {"member disabled", admin({{"op", "setClient"}, {"cid", "c2"}, {"enabled", false}}),
         admin({{"op", "setClient"}, {"cid", "c2"}, {"enabled", true}})},
        {"lead-only lock", admin({{"op", "lockLeadOnly"}, {"on", true}}),
         admin({{"op", "lockLeadOnly"}, {"on", false}})},
        {"audience nudges off", admin({{"op", "crowdPolicy"}, {"nudge", false}}),
         admin({{"op", "crowdPolicy"}, {"nudge", true}})},
    };
    engineDisplay(1);
    crowdOn();
    hub.open(2, false, false);
    registerAs(2, "crowd", {{"token", crowdToken}});
    const Json nudge = {{"type", "crowdNudge"}, {"data", {{"color", 0.5}}}};
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        // Sent before the change so that the member has been judged once already; a verdict
        // remembered from here would make the next check fail.
        EXPECT_EQ(types(send(2, nudge)), (Lines{"1 crowdNudge"}));
        send(1, change.apply);
        EXPECT_TRUE(send(2, nudge).empty());
        send(1, change.undo);
        // The same connection goes through all rows, so each undo must restore it fully or the
        // next row starts blocked.
        EXPECT_EQ(types(send(2, nudge)), (Lines{"1 crowdNudge"}));
    }
}

TEST_F(HubFixture, ClosingARemoteKeepsItsPolicyAndTellsTheAdministrators)
{
    engineDisplay(1);
    lanRemote(2, {{"cid", "p"}});
    EXPECT_EQ(types(hub.close(2)), (Lines{"1 clientList"}));
    // Policies belong to the cid, not to the connection, so they outlast the close.
    EXPECT_TRUE(hub.sessions().policies().count("p"));
    // With the last display gone there is no administrator left to tell.
    EXPECT_TRUE(hub.close(1).empty());
    EXPECT_TRUE(hub.sessions().displays().empty());
}

} // namespace
} // namespace tazu
