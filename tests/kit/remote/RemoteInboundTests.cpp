/*
 * Feeds JSON messages to RemoteInbound::parse and checks which kind of value comes back and how
 * its fields are filled. The helper as<T> parses a message and takes out the expected kind, and
 * welcome() does so for session data. Much of what is checked concerns imperfect input: missing
 * fields take defaults, wrong types are ignored or discard a list, and fractions are cut to whole
 * numbers.
 */
#include <gtest/gtest.h>

#include "tazu/kit/remote/RemoteInbound.hpp"

namespace tazu {
namespace {

template <typename T> T as(const std::string& text)
{
    auto inbound = RemoteInbound::parse(text);
    EXPECT_TRUE(inbound) << text;
    // A failed parse or another kind is recorded as a failure and answered with a default T, so
    // std::get below cannot throw and the caller's remaining checks still run.
    if (!inbound || !std::holds_alternative<T>(inbound->value)) {
        ADD_FAILURE() << "other case for " << text;
        return T{};
    }
    return std::get<T>(inbound->value);
}

// The argument is pasted in as raw JSON, so callers pass a complete value, braces included.
RemoteSessionInfo welcome(const std::string& data)
{
    return as<RemoteSessionInfo>(R"({"type":"sessionWelcome","data":)" + data + "}");
}

TEST(RemoteInbound, NotUnderstood)
{
    // Refusal gives an empty result for an unknown or non-text type, a top level that is not an
    // object, and broken JSON. A state also needs an object as its data, and a client count of
    // 1e300 does not fit an integer, so the message is refused rather than the number clamped.
    for (const char* text :
         {R"({"type":"hello"})", "[1]", "5", "{}", "{not json", R"({"type":3})", R"({"type":"state","data":[]})",
          R"({"type":"crowdStatus","data":{"clients":1e300}})", R"({"type":"Statex"})"}) {
        EXPECT_FALSE(RemoteInbound::parse(text)) << text;
    }
}

TEST(RemoteInbound, Cases)
{
    struct Case {
        std::string text;
        std::string_view name;
    };
    // Apart from state, these kinds are recognised even when data is missing, and clientList
    // accepts a number there, so a poor payload does not hide which message arrived.
    const Case cases[] = {
        {R"({"type":"state","data":{}})", "state"},       {R"({"type":"sessionWelcome"})", "welcome"},
        {R"({"type":"clientList","data":5})", "clients"}, {R"({"type":"remoteReset"})", "reset"},
        {R"({"type":"remoteAdminDenied"})", "denied"},    {R"({"type":"crowdStatus"})", "crowd"},
    };
    for (const auto& c : cases) {
        auto inbound = RemoteInbound::parse(c.text);
        ASSERT_TRUE(inbound) << c.text;
        EXPECT_EQ(inbound->caseName(), c.name);
    }
}

TEST(RemoteInbound, Welcome)
{
    EXPECT_EQ(welcome("{}"), RemoteSessionInfo{});
    auto lead = welcome(R"({"tier":"lead","caps":[]})");
    EXPECT_TRUE(lead.isLead());
    // The lead tier may do everything asked here although its capability list is empty; a
    // secondary has just what its list names.
    EXPECT_TRUE(lead.can("params.all"));
    // Explicit nulls read the same as absent fields.
    auto secondary = welcome(R"({"caps":["touch.draw"],"leadCid":null,"blocked":null})");
    EXPECT_TRUE(secondary.can("touch.draw"));
    EXPECT_FALSE(secondary.can("params.all"));
    EXPECT_FALSE(secondary.leadCid);
    EXPECT_FALSE(secondary.blockedText());

    struct FlagCase {
        std::string value;
        bool enabled;
    };
    // Numbers work as flags, with zero off and the rest, such as 2, on. Quoted text is not
    // interpreted, so the word false in quotes leaves enabled true.
    for (auto c : {FlagCase{"0", false}, FlagCase{"1", true}, FlagCase{"false", false}, FlagCase{"2", true},
                   FlagCase{R"("false")", true}}) {
        EXPECT_EQ(welcome(R"({"enabled":)" + c.value + "}").enabled, c.enabled) << c.value;
    }
    // The reverse holds for gain: the flag false counts as 0, while the quoted 2 is not read as a
    // number and gives 1.
    EXPECT_EQ(welcome(R"({"gain":false})").gain, 0.0);
    EXPECT_EQ(welcome(R"({"gain":"2"})").gain, 1.0);
    EXPECT_EQ(welcome(R"({"gain":0.25})").gain, 0.25);
    EXPECT_EQ(welcome(R"({"caps":["a",1]})").caps, std::vector<std::string>{});

    struct BlockedCase {
        const char* blocked;
        const char* text;
    };
    // Four reasons have fixed wording; an unknown one such as paused is shown as received.
    for (auto c : {BlockedCase{"locked", "Locked by Lead"}, BlockedCase{"muted", "Muted by Lead"},
                   BlockedCase{"disabled", "Turned off by Lead"},
                   BlockedCase{"remotes-off", "Secondary remotes are off"}, BlockedCase{"paused", "paused"}}) {
        EXPECT_EQ(welcome(std::string(R"({"blocked":")") + c.blocked + "\"}").blockedText(), c.text);
    }
    auto released = welcome(R"({"marketingVersion":"2.4.1","macBuild":812,"protocolVersion":2})");
    ASSERT_TRUE(released.release);
    EXPECT_EQ(released.release->marketingVersion, "2.4.1");
    EXPECT_EQ(released.release->macBuild, 812);
    EXPECT_EQ(released.protocolVersion, 2);
    // A build number without a marketing version does not make a release.
    EXPECT_FALSE(welcome(R"({"macBuild":812})").release);
}

TEST(RemoteInbound, ClientList)
{
    auto list = [](const std::string& data) {
        return as<RemoteClientList>(R"({"type":"clientList","data":)" + data + "}");
    };
    EXPECT_EQ(list("{}"), RemoteClientList{});
    // An empty preset list and one with a wrong element both fall back to the defaults, so the
    // list is replaced only by non-empty, all-text input.
    EXPECT_EQ(list(R"({"presets":[]})").presets, RemoteClientList{}.presets);
    EXPECT_EQ(list(R"({"presets":["A",1]})").presets, RemoteClientList{}.presets);
    EXPECT_EQ(list(R"({"presets":["A"]})").presets, std::vector<std::string>{"A"});

    // The row without a cid is dropped, and so is the one with 1e19 connections, which exceeds the
    // 64-bit maximum of about 9.2e18. That leaves a, c and d. Fractions are cut toward zero: 2.9
    // gives 2 and -1.5 gives -1.
    auto rows = list(R"({"clients":[{"cid":"a"},{"name":"no cid"},{"cid":"c","conns":2.9,"kind":"ios","gain":0.5},
        {"cid":"d","conns":-1.5},{"cid":"e","conns":1e19}]})")
                    .clients;
    ASSERT_EQ(rows.size(), 3u);
    // With nothing but a cid, the name is copied from it and the other fields take their defaults.
    EXPECT_EQ(rows[0], (RemoteClientRow{"a", "a", "web", "secondary", "", 1, true, false, 1.0, {}}));
    EXPECT_EQ(rows[1].cid, "c");
    EXPECT_EQ(rows[1].conns, 2);
    EXPECT_EQ(rows[1].kind, "ios");
    EXPECT_EQ(rows[1].gain, 0.5);
    EXPECT_EQ(rows[2].conns, -1);
    // A non-object in the list discards the good row as well, unlike a row that merely lacks its
    // cid.
    EXPECT_TRUE(list(R"({"clients":[{"cid":"a"},3]})").clients.empty());

    EXPECT_FALSE(list(R"({"crowd":{"glow":false}})").crowd.glow);
    // A switch may stand in the crowd object or in its controls; when both are present, controls
    // wins.
    EXPECT_FALSE(list(R"({"crowd":{"glow":true,"controls":{"glow":false}}})").crowd.glow);
    auto crowd = list(R"({"crowd":{"draw":0,"gain":0.2,"maxGain":true,"controls":{"fade":false}}})").crowd;
    // The draw value 0 turns drawing off, fade is taken from controls, and a maxGain of true
    // counts as 1.
    EXPECT_EQ(crowd, (CrowdPolicyInfo{false, true, true, true, true, true, true, false, 0.2, 1.0}));
    EXPECT_EQ(list(R"({"leadCid":"L","leadConnected":true})").leadCid, "L");
}

TEST(RemoteInbound, CrowdStatusAndQRCode)
{
    auto status = as<CrowdStatus>(R"({"type":"crowdStatus","data":{"clients":12.7,"enabled":true,"url":"u"}})");
    EXPECT_EQ(status.clients, 12);
    EXPECT_TRUE(status.enabled);
    EXPECT_EQ(status.url, "u");
    struct Case {
        std::string code;
        std::optional<std::string> png;
    };
    // The prefix must match in full, including the base64 marker. After it, the text must come in
    // groups of four with padding at the end, so a line break, three characters or an equals sign
    // in the middle give no image. An empty payload is valid and gives an empty string, which
    // differs from no result.
    const Case cases[] = {
        {"data:image/png;base64,iVBORw0KGgo=", std::string("\x89PNG\r\n\x1a\n", 8)},
        {"data:image/png;base64,QUJD", std::string("ABC")},
        {"data:image/png;base64,QUI=", std::string("AB")},
        {"data:image/png;base64,", std::string()},
        {"data:image/png,QUJD", std::nullopt},
        {"data:image/png;base64,QU\nJD", std::nullopt},
        {"data:image/png;base64,QUJ", std::nullopt},
        {"data:image/png;base64,Q=JD", std::nullopt},
    };
    for (const auto& c : cases) {
        CrowdStatus s;
        s.qrCode = c.code;
        EXPECT_EQ(s.qrPNG(), c.png) << c.code;
    }
}

TEST(RemoteInbound, ResetAndDenied)
{
    auto reset = as<RemoteResetInfo>(
        R"({"type":"remoteReset","data":{"cid":"r1","defaults":{"glow":1,"warp":1,"width":1,"fade":1.2}}})");
    // Missing glow, warp and inject default to 1, 1 and true, while width, fade and colour stay
    // empty, so a reader can tell that they were not sent.
    EXPECT_EQ(reset, (RemoteResetInfo{"r1", 1, 1, true, 1.0, 1.2, std::nullopt}));
    reset = as<RemoteResetInfo>(R"({"type":"remoteReset","data":{"defaults":{"inject":false,"color":"Fire"}}})");
    EXPECT_EQ(reset, (RemoteResetInfo{std::nullopt, 1, 1, false, std::nullopt, std::nullopt, "Fire"}));
    EXPECT_EQ(as<RemoteResetInfo>(R"({"type":"remoteReset","data":{}})"), (RemoteResetInfo{}));

    EXPECT_EQ(as<RemoteAdminDenied>(R"({"type":"remoteAdminDenied","op":"kick"})").op, "kick");
    EXPECT_EQ(as<RemoteAdminDenied>(R"({"type":"remoteAdminDenied","data":{"op":"mute"}})").op, "mute");
    // The op may stand at the top level or inside data, and the top level wins when both are
    // given.
    EXPECT_EQ(as<RemoteAdminDenied>(R"({"type":"remoteAdminDenied","op":"a","data":{"op":"b"}})").op, "a");
    EXPECT_EQ(as<RemoteAdminDenied>(R"({"type":"remoteAdminDenied"})").op, "");
}

TEST(RemoteInbound, StateIsTheStateParser)
{
    std::string text = R"({"type":"state","data":{"mode":"Geode","paused":true}})";
    // The whole message is given to RemoteState::parse, not just its data, and both routes must
    // yield equal states.
    EXPECT_EQ(as<RemoteState>(text), *RemoteState::parse(text));
}

} // namespace
} // namespace tazu
