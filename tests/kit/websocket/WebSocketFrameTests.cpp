/*
 * Checks the WebSocket frame reader, the frame writer and the handshake functions against literal
 * wire bytes. A table pairs byte streams with the events they must give, and each stream goes
 * through a new reader once per chunk size, so the events cannot depend on how the bytes arrive.
 * The writer is checked by its header and close bytes, and by feeding masked client output back
 * into the reader. The handshake rows each alter one valid request head, which then goes through
 * length, parsing and validation in that order.
 */
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "support/Bytes.hpp"
#include "support/MaskedFrames.hpp"
#include "tazu/kit/websocket/WebSocketFrame.hpp"
#include "tazu/kit/websocket/WebSocketHandshake.hpp"

using namespace tazu;
using Kind = WebSocketEvent::Kind;
using Op = WebSocketOpcode;

namespace {

using test::masked;
using test::raw;

// One event the reader must give. The code is compared for data events too, so a text or binary
// event that carries a code other than 0 fails.
struct Expect {
    Kind kind;
    std::string payload;
    std::uint16_t code = 0;
};

// Feeds the whole stream before asking for the first event, so the reader has to keep every
// finished event until it is read. The chunk must not be 0, or the loop would not advance.
std::vector<WebSocketEvent> readAll(const std::string& bytes, std::size_t chunk, std::size_t maxMessage)
{
    WebSocketFrameReader reader({maxMessage, true});
    for (std::size_t i = 0; i < bytes.size(); i += chunk) {
        // substr clamps the last piece: 8 bytes in chunks of 3 are fed as 3, 3 and 2.
        reader.feed(std::string_view(bytes).substr(i, chunk));
    }
    std::vector<WebSocketEvent> out;
    while (auto e = reader.next()) {
        out.push_back(std::move(*e));
    }
    return out;
}

struct Case {
    const char* name;
    std::string bytes;
    std::vector<Expect> expect; // for errors only kind and code are compared
    // 16 MiB, far above the largest payload in the table (70000 bytes), so only the rows that set
    // 100 can meet the limit.
    std::size_t maxMessage = 16 * 1024 * 1024;
};

std::vector<Case> cases()
{
    // Over 65535, so the length no longer fits the 16-bit form. The 300-byte payload is over 125
    // and takes that 16-bit form.
    std::string big(70000, 'x');
    std::string closeBody = WebSocketFrame::closePayload(1000, "bye");
    // The raw rows spell out a header. In 0xC1 the bits are final frame, first reserved bit and
    // opcode 1, and 0xB1 sets the other two reserved bits. The 0x80 after them is the mask bit
    // with length 0, followed by four key bytes. Errors carry the close code to answer with: 1002
    // for a protocol error, 1007 for bad text, 1009 for a message too big. Code 1005 reports a
    // close that had no code, so the same number on the wire is an error. The limit counts the
    // joined message: 60 + 41 = 101 passes 100, though neither fragment does.
    return {
        {"text", masked(Op::text, "hello"), {{Kind::text, "hello"}}},
        {"empty text", masked(Op::text, ""), {{Kind::text, ""}}},
        {"binary 16-bit length", masked(Op::binary, std::string(300, '\1')), {{Kind::binary, std::string(300, '\1')}}},
        {"binary 64-bit length", masked(Op::binary, big), {{Kind::binary, big}}},
        {"invalid UTF-8 text is passed through as bytes", masked(Op::text, "a\xff"), {{Kind::text, "a\xff"}}},
        {"fragmented text",
         masked(Op::text, "fra", false) + masked(Op::continuation, "gm", false) + masked(Op::continuation, "ent"),
         {{Kind::text, "fragment"}}},
        {"ping inside a fragmented message",
         masked(Op::binary, "ab", false) + masked(Op::ping, "p") + masked(Op::continuation, "cd"),
         {{Kind::ping, "p"}, {Kind::binary, "abcd"}}},
        {"pong", masked(Op::pong, "x"), {{Kind::pong, "x"}}},
        {"close with code and reason", masked(Op::close, closeBody), {{Kind::close, "bye", 1000}}},
        {"close without code", masked(Op::close, ""), {{Kind::close, "", 1005}}},
        {"nothing after close is read", masked(Op::close, "") + masked(Op::text, "late"), {{Kind::close, "", 1005}}},
        {"unmasked client frame", WebSocketFrame::frame(Op::text, "x"), {{Kind::error, "", 1002}}},
        {"reserved bit 1", raw({0xC1, 0x80, 0, 0, 0, 0}), {{Kind::error, "", 1002}}},
        {"reserved bits 2 and 3", raw({0xB1, 0x80, 0, 0, 0, 0}), {{Kind::error, "", 1002}}},
        {"opcode 3", raw({0x83, 0x80, 0, 0, 0, 0}), {{Kind::error, "", 1002}}},
        {"opcode 11", raw({0x8B, 0x80, 0, 0, 0, 0}), {{Kind::error, "", 1002}}},
        {"fragmented ping", masked(Op::ping, "x", false), {{Kind::error, "", 1002}}},
        {"ping of 126 bytes", masked(Op::ping, std::string(126, 'p')), {{Kind::error, "", 1002}}},
        {"ping of 125 bytes", masked(Op::ping, std::string(125, 'p')), {{Kind::ping, std::string(125, 'p')}}},
        {"continuation first", masked(Op::continuation, "x"), {{Kind::error, "", 1002}}},
        {"text inside a fragmented text",
         masked(Op::text, "a", false) + masked(Op::text, "b"),
         {{Kind::error, "", 1002}}},
        {"close of one byte", masked(Op::close, "\x03"), {{Kind::error, "", 1002}}},
        {"close code 1005 on the wire",
         masked(Op::close, WebSocketFrame::closePayload(1005, "")),
         {{Kind::error, "", 1002}}},
        {"close code 999", masked(Op::close, WebSocketFrame::closePayload(999, "")), {{Kind::error, "", 1002}}},
        {"close code 5000", masked(Op::close, WebSocketFrame::closePayload(5000, "")), {{Kind::error, "", 1002}}},
        {"close code 4000", masked(Op::close, WebSocketFrame::closePayload(4000, "r")), {{Kind::close, "r", 4000}}},
        {"close reason not UTF-8", masked(Op::close, std::string("\x03\xe8\xff", 3)), {{Kind::error, "", 1007}}},
        {"64-bit length with the top bit set",
         raw({0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}),
         {{Kind::error, "", 1002}}},
        {"message at the limit",
         masked(Op::binary, std::string(100, 'b')),
         {{Kind::binary, std::string(100, 'b')}},
         100},
        {"frame over the limit", masked(Op::binary, std::string(101, 'b')), {{Kind::error, "", 1009}}, 100},
        {"fragments over the limit",
         masked(Op::text, std::string(60, 't'), false) + masked(Op::continuation, std::string(41, 't')),
         {{Kind::error, "", 1009}},
         100},
        {"two messages",
         masked(Op::text, "one") + masked(Op::binary, "two"),
         {{Kind::text, "one"}, {Kind::binary, "two"}}},
    };
}

TEST(WebSocketFrameReader, CasesReadTheSameInAnyChunking)
{
    // The last chunk size is the stream's own length, which gives one feed with everything in it;
    // chunk 1 splits every header, key and payload.
    for (const auto& c : cases()) {
        // 13: payload pieces long enough for the wide unmasking, starting at every key offset.
        for (std::size_t chunk : {std::size_t(1), std::size_t(3), std::size_t(7), std::size_t(13), c.bytes.size()}) {
            SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
            auto events = readAll(c.bytes, chunk, c.maxMessage);
            // Stops here on a different count, since the loop below indexes both lists with the
            // same i.
            ASSERT_EQ(events.size(), c.expect.size());
            for (std::size_t i = 0; i < events.size(); ++i) {
                EXPECT_EQ(events[i].kind, c.expect[i].kind);
                EXPECT_EQ(events[i].code, c.expect[i].code);
                if (c.expect[i].kind != Kind::error) {
                    EXPECT_EQ(events[i].payload, c.expect[i].payload);
                }
            }
        }
    }
}

TEST(WebSocketFrame, ServerHeadersUseTheShortestLength)
{
    // 125 is the largest length the second byte holds itself. From 126 on that byte is a marker:
    // 126 for two length bytes, 127 for eight, high byte first. 65536 is the first length past two
    // bytes, so its 1 stands third from the end. No header sets the mask bit, and the final
    // argument false clears the top bit: 0x81 becomes 0x01.
    EXPECT_EQ(WebSocketFrame::header(Op::text, 125).view(), raw({0x81, 125}));
    EXPECT_EQ(WebSocketFrame::header(Op::binary, 126).view(), raw({0x82, 126, 0, 126}));
    EXPECT_EQ(WebSocketFrame::header(Op::binary, 65536).view(), raw({0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}));
    EXPECT_EQ(WebSocketFrame::header(Op::text, 1, false).view(), raw({0x01, 1}));
}

// A client's message in frames of at most the given size: the reader puts it back together from as
// few frames as hold it, each masked with a key drawn for it alone.
TEST(WebSocketFrame, ClientMessagesGoOutInFramesOfTheGivenSize)
{
    struct Case {
        std::size_t size;
        std::uint64_t frames;
    };
    // The frame count is the size divided by 4, rounded up: 9 goes out as 4 + 4 + 1. An empty
    // message still needs one frame.
    const Case cases[] = {{0, 1}, {1, 1}, {4, 1}, {5, 2}, {8, 2}, {9, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::string payload;
        // Each byte is a different letter, so a lost, repeated or swapped piece changes the text.
        for (std::size_t i = 0; i < c.size; ++i) {
            payload.push_back(static_cast<char>('a' + i));
        }
        std::uint64_t draws = 0;
        // The first key is four bytes of 0x40, the next four of 0x41. As the keys differ, a frame
        // masked with another frame's key would not read back correctly.
        auto bytes = WebSocketFrame::maskedMessage(Op::text, payload, 4, [&](std::span<std::uint8_t> key) {
            for (auto& b : key) {
                b = static_cast<std::uint8_t>(0x40 + draws);
            }
            ++draws;
        });
        WebSocketFrameReader reader;
        reader.feed(bytes);
        auto event = reader.next();
        ASSERT_TRUE(event);
        EXPECT_EQ(event->kind, Kind::text);
        EXPECT_EQ(event->payload, payload);
        // The fragments must come out as one message, with no second event behind it. The two
        // counts below then tell how many frames carried it and that each took one key.
        EXPECT_FALSE(reader.next());
        EXPECT_EQ(reader.framesRead(), c.frames);
        EXPECT_EQ(draws, c.frames);
    }
}

TEST(WebSocketFrame, CloseReasonIsCutOnACharacterBoundary)
{
    std::string reason;
    for (int i = 0; i < 70; ++i) {
        reason += "\xC3\xA9"; // two bytes each: 140 bytes
    }
    // A control frame holds at most 125 bytes and the code takes two, which leaves 123 for the
    // reason. That is odd, so a plain cut by bytes would split a two-byte character.
    auto payload = WebSocketFrame::closePayload(4000, reason);
    // 4000 is 0x0FA0, written high byte first.
    EXPECT_EQ(payload.substr(0, 2), raw({0x0F, 0xA0}));
    EXPECT_EQ(payload.size(), 2u + 122u); // 61 whole characters; the 62nd would pass 123 bytes
    EXPECT_EQ(WebSocketFrame::closePayload(4000, "kicked"), raw({0x0F, 0xA0}) + "kicked");
}

TEST(WebSocketHandshake, AcceptKeyOfTheProtocolExample)
{
    // The key text is hashed as it was sent, without decoding it: the answer is the base64 form of
    // a SHA-1 digest over that text and the protocol's fixed suffix.
    EXPECT_EQ(WebSocketHandshake::acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketHandshake, RequestChecks)
{
    // The mixed-case "WebSocket" and the list "keep-alive, Upgrade" are deliberate parts of the
    // accepted head: the check has to ignore case and find one token among several.
    const std::string good = "GET /chat HTTP/1.1\r\nHost: 127.0.0.1:5301\r\nUpgrade: WebSocket\r\n"
                             "Connection: keep-alive, Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                             "Sec-WebSocket-Version: 13\r\nOrigin: http://localhost:5300\r\n\r\n";
    struct Row {
        const char* name;
        std::string head;
        int status; // 0 = accepted; -1 = not a request head at all
    };
    // Changes the first match in a copy of the good head. The text must occur in it, because
    // replace throws when find returns npos.
    auto replace = [&](std::string_view from, std::string_view to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // Two layers refuse here. HTTP/1.0 is parsed and then refused with 400, while HTTP/2.0, a
    // folded line or a line without a colon is not parsed at all. The short key is well-formed
    // base64 of too few bytes; the other bad key keeps the right length but holds a "*".
    std::vector<Row> rows = {
        {"good", good, 0},
        {"POST", replace("GET", "POST"), 405},
        {"HTTP/1.0", replace("HTTP/1.1", "HTTP/1.0"), 400},
        {"no upgrade", replace("Upgrade: WebSocket\r\n", ""), 426},
        {"no connection upgrade", replace("keep-alive, Upgrade", "keep-alive"), 400},
        {"version 8", replace("Version: 13", "Version: 8"), 426},
        {"short key", replace("dGhlIHNhbXBsZSBub25jZQ==", "c2hvcnQ="), 400},
        {"key not base64", replace("dGhlIHNhbXBsZSBub25jZQ==", "dGhlIHNhbXBsZSBub25j*Q=="), 400},
        {"folded header line", replace("Origin:", " Origin:"), -1},
        {"no colon", replace("Origin: http://localhost:5300", "Origin"), -1},
        {"HTTP/2 in the request line", replace("HTTP/1.1", "HTTP/2.0"), -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The length only finds the end of the head, so it must be right even for rows that
        // parsing refuses.
        ASSERT_EQ(WebSocketHandshake::headLength(row.head), row.head.size());
        auto request = WebSocketHandshake::parse(row.head);
        if (row.status < 0) {
            EXPECT_FALSE(request);
            continue;
        }
        ASSERT_TRUE(request);
        auto refusal = WebSocketHandshake::validate(*request);
        // No refusal means accepted, which the rows write as 0.
        EXPECT_EQ(refusal ? refusal->status : 0, row.status);
    }
    auto request = WebSocketHandshake::parse(good);
    EXPECT_EQ(request->target, "/chat");
    // The request wrote "Origin", so the lookup must not depend on case. In the next check the
    // blank line is absent, and a length of 0 says that the head is not complete yet.
    EXPECT_EQ(request->header("origin").value_or(""), "http://localhost:5300");
    EXPECT_EQ(WebSocketHandshake::headLength("GET / HTTP/1.1\r\nHost: x\r\n"), 0u);
    // A 426 answer has to name the version the server does speak.
    EXPECT_NE(WebSocketHandshake::refusalResponse({426, "x"}).find("Sec-WebSocket-Version: 13\r\n"), std::string::npos);
}

} // namespace
