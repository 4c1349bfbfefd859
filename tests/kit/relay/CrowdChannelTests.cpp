/*
 * Checks two ways of reading an audience member's text against each other, then checks the touch
 * batch the hub sends to displays. The comparison feeds the same text to two separate channels and
 * expects equal forwards and equal flushed touches after it. The batch tests drive a whole hub: a
 * display registers and enables the crowd, members register with that token and send touches, and
 * a flush gives the text to inspect. Time is passed in by hand throughout, so rate limits act only
 * where a test lets them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RelayHubSupport.hpp"
#include "tazu/kit/relay/CrowdChannel.hpp"

namespace tazu {
namespace {

using Lines = std::vector<std::string>;

// Two channels with the same members: one reads texts with its light reader where it takes them,
// the other always with the general one. Whatever the light reader takes must come out alike.
struct Twins {
    // Each side owns its sessions and its channel, so nothing one reader stores can reach the
    // other. Members 5 and 6 are registered on both.
    struct Side {
        RemoteSessions sessions;
        CrowdChannel channel;
        Side()
        {
            // A fixed session clock keeps the two sides from differing by the moment they were
            // called. It is separate from the time handed to the channel.
            sessions.now = [] { return 1000.0; };
            sessions.registerCrowd(5);
            sessions.registerCrowd(6);
        }
    };
    Side light;
    Side general;
    double now = 100;

    // Whether the light reader took the text.
    bool send(std::int64_t from, const std::string& text)
    {
        now += 1; // buckets full again: the rate limits stay out of the comparison
        // The light reader sees the raw text first. When it does not take it, the same channel
        // gets the parsed message below, so the light side handles a text by one path or the
        // other, not both.
        auto read = light.channel.receiveText(from, text, now, light.sessions);
        auto message = JSON::parseObject(text);
        if (read.taken) {
            EXPECT_TRUE(message) << "the light reader took a text the general one refuses";
        }
        // A text that does not parse reaches neither channel's general reader. The expected
        // forward is then empty, and the light side must have produced none either.
        auto general_ = message ? general.channel.receive(from, *message, now, general.sessions) : std::nullopt;
        if (!read.taken && message) {
            read.forward = light.channel.receive(from, *message, now, light.sessions);
        }
        EXPECT_EQ(read.forward, general_);
        // Equal forwards would not reveal a difference in the touches a channel has stored, so the
        // pending touches of both sides are compared after each text too.
        EXPECT_EQ(light.channel.flushTouches(), general.channel.flushTouches());
        return read.taken;
    }
};

struct ReaderCase {
    const char* name;
    std::string text;
    // False covers two outcomes: the general reader handles the text instead, as with a numeric
    // stroke id, or the text does not parse at all, as with the one cut short.
    bool light; // the light reader takes it
};

TEST(CrowdLightReader, ReadsEveryAudienceShapeAsTheGeneralReaderDoes)
{
    const ReaderCase cases[] = {
        // What phones send.
        {"hello", R"({"type":"hello"})", true},
        {"touch point", R"({"type":"touch","data":{"s":3,"p":[["p1n3",0.25,0.5,12.3]],"g":[-0.5,1.5,0.25,1.75]}})",
         true},
        {"touch end and controls",
         R"({"type":"touch","data":{"s":9,"p":[["a",1.2,-0.15,600]],"u":["a"],"c":{"glow":2,"width":0.1234,"fade":1.005}}})",
         true},
        {"point without width", R"({"type":"touch","data":{"p":[["a",0.1,0.2]]}})", true},
        {"several points and ends",
         R"({"data":{"u":["a","b","a"],"p":[["a",0,1,1],["b",0.5,0.5,251],["a",1e-1,2E-1,0.4]]},"type":"touch"})",
         true},
        {"look", R"({"type":"look","data":{"name":"  Neon  "}})", true},
        {"look, blank name", R"({"type":"look","data":{"name":"   "}})", true},
        {"look, name past 80", R"({"type":"look","data":{"name":")" + std::string(81, 'x') + R"("}})", true},
        {"look with a slash", R"({"type":"look","data":{"name":"a/b"}})", true},
        {"nudge", R"({"type":"crowdNudge","data":{"color":0.5,"energy":-3}})", true},
        {"nudge, energy only", R"({"type":"crowdNudge","data":{"energy":0.25}})", true},
        {"nudge, nothing", R"({"type":"crowdNudge","data":{}})", true},
        {"whitespace everywhere", " { \"type\" : \"touch\" ,\n\"data\":{ \"p\" : [ [ \"a\" , 0.5 , 0.5 ] ] } }\t",
         true},
        {"negative zero and big integers", R"({"type":"touch","data":{"s":-0,"p":[["a",-0,-0.0,9007199254740993]]}})",
         true},
        {"sequence with a fraction", R"({"type":"touch","data":{"s":-7.9,"p":[["a",0.5,0.5]]}})", true},
        {"invalid stroke ids",
         R"({"type":"touch","data":{"p":[["",0.5,0.5],["a b",0.5,0.5],[")" + std::string(33, 'a') +
             R"(",0.5,0.5]],"u":["x!"]}})",
         true},
        {"unknown control keys", R"({"type":"touch","data":{"c":{"speed":3,"glow":0.5}}})", true},
        {"gesture, zero scale", R"({"type":"touch","data":{"g":[0.1,0,0.5,0.5]}})", true},
        // Left to the general reader, with the same outcome.
        {"type not of the audience", R"({"type":"param","data":{"p":[["a",0.5,0.5]]}})", false},
        {"register", R"({"type":"register","role":"crowd","token":"x"})", false},
        {"escaped text", R"({"type":"look","data":{"name":"N\u00e9on"}})", false},
        {"non-ASCII text", "{\"type\":\"look\",\"data\":{\"name\":\"N\xc3\xa9on\"}}", false},
        {"invalid UTF-8", "{\"type\":\"look\",\"data\":{\"name\":\"N\xff\"}}", false},
        {"number as text", R"({"type":"crowdNudge","data":{"color":"0.5"}})", false},
        {"boolean in a gesture", R"({"type":"touch","data":{"g":[true,1,0.5,0.5]}})", false},
        {"numeric stroke id", R"({"type":"touch","data":{"p":[[12,0.5,0.5]],"u":[12.5]}})", false},
        {"point of five values", R"({"type":"touch","data":{"p":[["a",0.5,0.5,3,4]]}})", false},
        {"point too short", R"({"type":"touch","data":{"p":[["a",0.5]]}})", false},
        {"repeated key", R"({"type":"touch","data":{"p":[["a",0.1,0.1]],"p":[["b",0.9,0.9]]}})", false},
        {"repeated control", R"({"type":"touch","data":{"c":{"glow":0.1,"glow":1}}})", false},
        {"unknown data key", R"({"type":"touch","data":{"x":1,"p":[["a",0.5,0.5]]}})", false},
        {"extra top-level key", R"({"type":"touch","cid":"x","data":{"p":[["a",0.5,0.5]]}})", false},
        {"fields beside the type", R"({"type":"touch","p":[["a",0.5,0.5]]})", false},
        {"data not an object", R"({"type":"touch","data":[1]})", false},
        {"integer past 64 bits", R"({"type":"touch","data":{"s":18446744073709551616,"p":[["a",0.5,0.5]]}})", false},
        {"number out of range", R"({"type":"touch","data":{"p":[["a",1e400,0.5]]}})", false},
        {"leading zero", R"({"type":"touch","data":{"p":[["a",01,0.5]]}})", false},
        {"bare minus", R"({"type":"touch","data":{"p":[["a",-,0.5]]}})", false},
        {"trailing comma", R"({"type":"touch","data":{"p":[["a",0.5,0.5],]}})", false},
        {"text after the object", R"({"type":"hello"} x)", false},
        {"cut short", R"({"type":"touch","data":{"p":[["a",0.5,0.5])", false},
        {"not an object", R"(["touch"])", false},
        {"empty", "", false},
    };
    // One pair serves the whole table, so what an earlier case leaves in the channels is still
    // there for later ones, on both sides alike.
    Twins twins;
    for (const auto& c : cases) {
        // The comparisons fail inside the helper, where the line number is the same for each case;
        // the trace tells which one it was.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(twins.send(5, c.text), c.light);
    }
}

TEST(CrowdLightReader, RefusedTextsLeaveTheBucketsAlone)
{
    // A member at its limit: a refused text must not spend a token the general reader then misses.
    Twins twins;
    const std::string touch = R"({"type":"touch","data":{"p":[["a",0.5,0.5]]}})";
    // Differs from the plain touch only in a boolean where the first coordinate stands, yet it is
    // still valid JSON.
    const std::string withBoolean = R"({"type":"touch","data":{"p":[["a",true,0.5]]}})";
    // The time stays the same for all 70 messages, so no bucket refills between them. That is why
    // the helper that advances the clock is not used here. Even turns send the boolean, odd turns
    // the plain touch, 35 of each.
    for (int i = 0; i < 70; ++i) {
        const std::string& text = i % 2 ? touch : withBoolean;
        auto read = twins.light.channel.receiveText(5, text, twins.now, twins.light.sessions);
        // Both texts are well-formed objects, so the result is dereferenced below without a check.
        auto message = JSON::parseObject(text);
        if (!read.taken) {
            read.forward = twins.light.channel.receive(5, *message, twins.now, twins.light.sessions);
        }
        EXPECT_EQ(read.forward, twins.general.channel.receive(5, *message, twins.now, twins.general.sessions));
        // Flushing after each message shows a difference at the very turn where the buckets part,
        // and the index names that turn.
        EXPECT_EQ(twins.light.channel.flushTouches(), twins.general.channel.flushTouches()) << i;
    }
}

// The batch is written by hand: it must read back and write again to the very same bytes, and say
// what the members sent, clamped and rounded.
TEST(CrowdBatchWriter, WritesWhatTheGeneralWriterWrites)
{
    RelayHub hub{100};
    hub.sessions().now = [] { return 1000.0; };
    hub.open(1, true, false);
    // The order matters: the display registers and enables the crowd with a token before the
    // members present the same token.
    hub.text(1, R"({"type":"register","role":"display"})", 0);
    hub.text(1, R"({"type":"crowdAdmin","op":"config","enabled":true,"token":"crowd-token-0123456"})", 0);
    for (std::int64_t id : {5, 6}) {
        hub.open(id, false, false);
        hub.text(id, R"({"type":"register","role":"crowd","token":"crowd-token-0123456"})", 0);
    }
    // Traced to the expected batch: 1.5 is clamped to 1, 0.123456 is rounded to 0.1235 and the
    // width 600 is limited to 250. The stroke whose id holds a slash is left out, and the end sent
    // twice is listed once.
    hub.text(5, R"({"type":"touch","data":{"s":4,"p":[["a",1.5,0.123456,600],["b\/",0.5,0.5]],"u":["a","a"]}})", 1);
    // Here the coordinate -1 becomes 0, and the point without a width gets 16. Of the controls,
    // glow 9 comes out as 1.5 and width 0.1234 as 0.25.
    hub.text(
        6, R"({"type":"touch","data":{"s":7.9,"p":[["z",0.25,-1]],"g":[0.9,2,0.5,0.5],"c":{"glow":9,"width":0.1234}}})",
        1);
    // A second message from the same member before the flush joins the first: its fade lands in
    // the same control object, and both gestures leave as one entry that ends with this message's
    // last two values.
    hub.text(6, R"({"type":"touch","data":{"g":[0.2,0.5,0.1,0.2],"c":{"fade":1.005}}})", 1);
    auto flushed = hub.flushCrowdTouches();
    // One display is registered, so one delivery is expected. The check must stop the test, since
    // the first element is read next.
    ASSERT_EQ(flushed.size(), 1u);
    const std::string& text = flushed[0].payload.data();
    EXPECT_EQ(text,
              R"({"data":{"cs":{"c6":{"fade":1,"glow":1.5,"width":0.25}},"gs":[["c6",0.5,1.003,0.1,0.2]],)"
              R"("p":[["c5-a",1,0.1235,250],["c6-z",0.25,0,16]],"s":0,"src":"crowd","u":["c5-a"]},"type":"touch"})");
    auto reread = JSON::parse(text);
    ASSERT_TRUE(reread);
    // Writing the parsed value again must give the same bytes, which pins key order and number
    // format as well as content.
    EXPECT_EQ(JSON::sortedEscaped(*reread), text);
    // A flush hands the touches over once; with nothing new sent, the next one has nothing to
    // deliver.
    EXPECT_TRUE(hub.flushCrowdTouches().empty());
}

// A batch holds the newest 240 points, in the order they came, however many came since the last one.
TEST(CrowdBatchWriter, KeepsTheNewestPointsInOrder)
{
    // One and two messages stay under the limit with 100 and 200 points; three, five and seven
    // exceed it with 300, 500 and 700.
    for (int messages : {1, 2, 3, 5, 7}) {
        SCOPED_TRACE(std::to_string(messages) + " messages of 100 points");
        RelayHub hub{100};
        hub.sessions().now = [] { return 1000.0; };
        hub.open(1, true, false);
        hub.text(1, R"({"type":"register","role":"display"})", 0);
        hub.text(1, R"({"type":"crowdAdmin","op":"config","enabled":true,"token":"crowd-token-0123456"})", 0);
        hub.open(5, false, false);
        hub.text(5, R"({"type":"register","role":"crowd","token":"crowd-token-0123456"})", 0);
        // Runs on across messages, so each point's id is unique and tells its place in the whole
        // sequence.
        int sent = 0;
        for (int m = 0; m < messages; ++m) {
            std::string points;
            for (int i = 0; i < 100; ++i, ++sent) {
                points += (i ? "," : "") + std::string(R"([")") + "p" + std::to_string(sent) + R"(",0.5,0.5])";
            }
            // No flush comes between the messages, so their points pile up into one batch.
            hub.text(5, R"({"type":"touch","data":{"p":[)" + points + "]}}", 1);
        }
        auto flushed = hub.flushCrowdTouches();
        ASSERT_EQ(flushed.size(), 1u);
        auto batch = JSON::parse(flushed[0].payload.data());
        ASSERT_TRUE(batch);
        const Json& got = (*batch)["data"]["p"];
        int kept = std::min(sent, static_cast<int>(RelayHub::maxPoints));
        ASSERT_EQ(got.size(), static_cast<std::size_t>(kept));
        for (int i = 0; i < kept; ++i) {
            // With three messages, 300 points are sent and 240 kept: index 0 must be c5-p60 and
            // index 239 c5-p299. The c5 prefix comes from the member's id.
            EXPECT_EQ(got[static_cast<std::size_t>(i)][0], "c5-p" + std::to_string(sent - kept + i));
        }
    }
}

} // namespace
} // namespace tazu
