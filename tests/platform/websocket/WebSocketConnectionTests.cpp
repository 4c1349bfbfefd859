// The WebSocket layer against a raw-socket client on loopback, case by case in the groups of the
// usual conformance suites: framing, ping/pong, reserved bits, opcodes, fragmentation, UTF-8,
// close handling, limits, the handshake and the bounded write queue.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/dispatch/SerialQueue.hpp"
#include "platform/net/StreamListener.hpp"
#include "platform/websocket/WebSocketConnection.hpp"
#include "support/Bytes.hpp"
#include "support/MaskedFrames.hpp"
#include "support/RawWebSocketClient.hpp"

using namespace tazu;
using namespace std::chrono_literals;
using test::RawWebSocketClient;
using Op = WebSocketOpcode;

namespace {

// Reads binary frames, counting them, and returns the first frame of another kind (none at the end).
std::optional<test::RawFrame> firstFrameAfterBinaries(RawWebSocketClient& client, int& binaries)
{
    std::optional<test::RawFrame> frame;
    while ((frame = client.readFrame()) && frame->opcode == 2) {
        ++binaries;
    }
    return frame;
}

// The text "pieces <count> <size>" asks for: piece i is `size` letters 'a' + i % 26.
std::string piecesText(int count, std::size_t size)
{
    std::string text;
    for (int i = 0; i < count; ++i) {
        text.append(size, static_cast<char>('a' + i % 26));
    }
    return text;
}

// Echoes every message; "flood <n>" answers with n binary messages of 64 KiB, "flood-close <n>"
// with the same and then a close frame with 4000; "pause" is echoed and reading then stops for
// 300 ms; "hold" is echoed and reading stops until resume(); "pace" is echoed after 50 ms (the
// client's next messages wait in the socket meanwhile) and the connection is then paced; "pieces
// <count> <size>" answers "before", a text of that many pieces (26 strings shared between them,
// each but the first read after a leading comma) and "after".
class EchoServer {
public:
    explicit EchoServer(WebSocketConnection::Options options = {}) : options_(std::move(options))
    {
        q_.sync([this] {
            listener_ = std::make_shared<StreamListener>(q_.context(), StreamListener::Options{});
            listener_->start([this](asio::ip::tcp::socket s) { accept(std::move(s)); }, [](const asio::error_code&) {});
        });
        q_.drain();
        port = listener_->port();
    }
    ~EchoServer()
    {
        q_.sync([this] {
            listener_->cancel();
            for (auto& c : conns_) {
                c->cancel();
            }
        });
        q_.drain();
    }

    std::vector<std::string> errors()
    {
        std::lock_guard lock(m_);
        return errors_;
    }
    std::vector<WebSocketConnection::SendOutcome> outcomes()
    {
        std::lock_guard lock(m_);
        return outcomes_;
    }
    int ended() const { return ended_.load(); }

    // Runs the client's writes while the server is busy: it hears them all in one read.
    void whileBusy(const std::function<void()>& write) { q_.sync(write); }

    // Reading goes on for the connections that were sent "hold".
    void resume()
    {
        q_.sync([this] {
            for (auto& c : conns_) {
                c->resumeReading();
            }
        });
    }

    // Waits until the server has finished with what it has sent: a write's completion is posted
    // after its bytes are out, and the client may have read them (and answered) before it runs.
    void settle()
    {
        q_.drain(); // whatever was running when the bytes went out has ended, its completions posted
        q_.drain(); // and those have run
    }

    std::uint16_t port = 0;

private:
    void accept(asio::ip::tcp::socket socket)
    {
        auto c = std::make_shared<WebSocketConnection>(makeTcpByteStream(std::move(socket)), options_);
        conns_.push_back(c);
        std::weak_ptr<WebSocketConnection> weak = c;
        WebSocketConnection::Handlers h;
        h.message = [this, weak](Op op, std::string&& data) {
            auto conn = weak.lock();
            if (!conn) {
                return;
            }
            if (op == Op::text && data.rfind("flood-close ", 0) == 0) {
                auto block = std::make_shared<const std::string>(64 * 1024, 'f');
                for (int i = 0, n = std::stoi(data.substr(12)); i < n; ++i) {
                    conn->send(Op::binary, block);
                }
                conn->close(4000, "bye");
                return;
            }
            if (op == Op::text && data.rfind("flood ", 0) == 0) {
                auto block = std::make_shared<const std::string>(64 * 1024, 'f');
                for (int i = 0, n = std::stoi(data.substr(6)); i < n; ++i) {
                    auto outcome = conn->send(Op::binary, block);
                    std::lock_guard lock(m_);
                    outcomes_.push_back(outcome);
                }
                return;
            }
            if (op == Op::text && data.rfind("pieces ", 0) == 0) {
                int count = 0;
                std::size_t size = 0;
                std::istringstream(data.substr(7)) >> count >> size;
                std::vector<std::shared_ptr<const std::string>> letters;
                for (char letter = 'a'; letter <= 'z'; ++letter) {
                    letters.push_back(std::make_shared<const std::string>("," + std::string(size, letter)));
                }
                PieceText text;
                for (int i = 0; i < count; ++i) {
                    text.append(letters[static_cast<std::size_t>(i % 26)], 1);
                }
                conn->sendText("before");
                conn->send(Op::text, std::make_shared<const PieceText>(std::move(text)));
                conn->sendText("after");
                return;
            }
            if (op == Op::text && data == "pace") {
                std::this_thread::sleep_for(50ms);
                conn->paceReads();
                conn->sendText(std::move(data));
                return;
            }
            if (op == Op::text && data == "hold") {
                conn->sendText(std::move(data));
                conn->pauseReading();
                return;
            }
            if (op == Op::text && data == "pause") {
                conn->sendText(std::move(data));
                conn->pauseReading();
                q_.after(300ms, [weak] {
                    if (auto c = weak.lock()) {
                        c->resumeReading();
                    }
                });
                return;
            }
            if (op == Op::text) {
                conn->sendText(std::move(data));
            } else {
                conn->send(Op::binary, std::make_shared<const std::string>(std::move(data)));
            }
        };
        h.peerClosed = [weak](std::uint16_t, const std::string&) {
            if (auto conn = weak.lock()) {
                conn->cancel();
            }
        };
        h.receiveError = [this, weak](const std::string& error) {
            {
                std::lock_guard lock(m_);
                errors_.push_back(error);
            }
            if (auto conn = weak.lock()) {
                conn->cancel();
            }
        };
        h.ended = [this] { ++ended_; };
        c->start(std::move(h));
    }

    WebSocketConnection::Options options_;
    SerialQueue q_{"tazu.test.ws"};
    std::shared_ptr<StreamListener> listener_;
    std::vector<std::shared_ptr<WebSocketConnection>> conns_;
    std::mutex m_;
    std::vector<std::string> errors_;
    std::vector<WebSocketConnection::SendOutcome> outcomes_;
    std::atomic<int> ended_{0};
};

using test::masked;
using test::raw;

struct Reply {
    std::uint8_t opcode;
    std::string payload;    // compared for data and ping/pong frames
    std::uint16_t code = 0; // compared for close frames
};

struct Case {
    const char* group;
    const char* name;
    std::string bytes;
    std::vector<Reply> replies;
    bool ends = false; // the server closes the connection after the replies
};

std::vector<Case> cases()
{
    const std::string s125(125, 'a'), s126(126, 'b'), s65535(65535, 'c'), s65536(65536, 'd');
    return {
        {"framing", "text 0 bytes", masked(Op::text, ""), {{1, ""}}},
        {"framing", "text 125 bytes", masked(Op::text, s125), {{1, s125}}},
        {"framing", "text 126 bytes", masked(Op::text, s126), {{1, s126}}},
        {"framing", "binary 65535 bytes", masked(Op::binary, s65535), {{2, s65535}}},
        {"framing", "binary 65536 bytes", masked(Op::binary, s65536), {{2, s65536}}},
        {"framing", "unmasked frame", WebSocketFrame::frame(Op::text, "x"), {{8, "", 1002}}, true},
        {"ping/pong", "ping answered with its payload", masked(Op::ping, "hi"), {{10, "hi"}}},
        {"ping/pong", "ping of 125 bytes", masked(Op::ping, s125), {{10, s125}}},
        {"ping/pong", "ping of 126 bytes", masked(Op::ping, s126), {{8, "", 1002}}, true},
        {"ping/pong", "unsolicited pong is ignored", masked(Op::pong, "x") + masked(Op::text, "after"), {{1, "after"}}},
        {"reserved bits", "RSV1 on a text frame", raw({0xC1, 0x80, 0, 0, 0, 0}), {{8, "", 1002}}, true},
        {"reserved bits", "RSV3 on a ping", raw({0x99, 0x80, 0, 0, 0, 0}), {{8, "", 1002}}, true},
        {"opcodes", "opcode 3", raw({0x83, 0x80, 0, 0, 0, 0}), {{8, "", 1002}}, true},
        {"opcodes",
         "opcode 15 after a good message",
         masked(Op::text, "ok") + raw({0x8F, 0x80, 0, 0, 0, 0}),
         {{1, "ok"}, {8, "", 1002}},
         true},
        {"fragmentation",
         "text in three fragments",
         masked(Op::text, "one ", false) + masked(Op::continuation, "two ", false) + masked(Op::continuation, "three"),
         {{1, "one two three"}}},
        {"fragmentation",
         "ping between fragments",
         masked(Op::binary, "ab", false) + masked(Op::ping, "p") + masked(Op::continuation, "cd"),
         {{10, "p"}, {2, "abcd"}}},
        {"fragmentation", "continuation without a start", masked(Op::continuation, "x"), {{8, "", 1002}}, true},
        {"fragmentation", "fragmented ping", masked(Op::ping, "x", false), {{8, "", 1002}}, true},
        {"fragmentation",
         "new text inside a fragmented one",
         masked(Op::text, "a", false) + masked(Op::text, "b"),
         {{8, "", 1002}},
         true},
        {"UTF-8",
         "valid multi-byte text",
         masked(Op::text, "\xCE\xBA\xE1\xBD\xB9\xF0\x9F\x8E\xB5"),
         {{1, "\xCE\xBA\xE1\xBD\xB9\xF0\x9F\x8E\xB5"}}},
        {"UTF-8",
         "invalid bytes become U+FFFD",
         masked(Op::text, "a\xFF"
                          "b\xC0\xAF"),
         {{1, "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\xEF\xBF\xBD"}}},
        {"UTF-8",
         "a character split over fragments",
         masked(Op::text, "\xE2\x82", false) + masked(Op::continuation, "\xAC"),
         {{1, "\xE2\x82\xAC"}}},
        {"close handling",
         "close 1000 is answered with 1000",
         masked(Op::close, WebSocketFrame::closePayload(1000, "bye")),
         {{8, "", 1000}},
         true},
        {"close handling",
         "close 4000 is answered with 4000",
         masked(Op::close, WebSocketFrame::closePayload(4000, "")),
         {{8, "", 4000}},
         true},
        {"close handling", "close without a payload", masked(Op::close, ""), {{8, "", 1005}}, true},
        {"close handling", "close of one byte", masked(Op::close, "x"), {{8, "", 1002}}, true},
        {"close handling",
         "close code 1006 on the wire",
         masked(Op::close, WebSocketFrame::closePayload(1006, "")),
         {{8, "", 1002}},
         true},
        {"close handling", "close reason not UTF-8", masked(Op::close, raw({0x03, 0xE8, 0xFF})), {{8, "", 1007}}, true},
        {"close handling",
         "nothing after close is answered",
         masked(Op::close, WebSocketFrame::closePayload(1000, "")) + masked(Op::text, "late"),
         {{8, "", 1000}},
         true},
    };
}

TEST(WebSocketConnection, ConformanceCases)
{
    EchoServer server;
    for (const auto& c : cases()) {
        SCOPED_TRACE(std::string(c.group) + ": " + c.name);
        RawWebSocketClient client(server.port);
        ASSERT_EQ(client.handshake(), 101);
        // Half the cases go in one write, the others byte by byte.
        if (c.bytes.size() % 2 == 0) {
            ASSERT_TRUE(client.sendRaw(c.bytes));
        } else {
            for (char ch : c.bytes) {
                client.sendRaw(std::string(1, ch));
            }
        }
        for (const auto& want : c.replies) {
            auto got = client.readFrame();
            ASSERT_TRUE(got);
            EXPECT_TRUE(got->fin);
            ASSERT_EQ(got->opcode, want.opcode);
            if (want.opcode == 8) {
                EXPECT_EQ(got->closeCode(), want.code);
            } else {
                EXPECT_EQ(got->payload, want.payload);
            }
        }
        if (c.ends) {
            EXPECT_TRUE(client.waitForEnd());
        } else {
            EXPECT_FALSE(client.readFrame(50ms)); // nothing more was sent
        }
    }
}

TEST(WebSocketConnection, MessagesUpToSixteenMebibytes)
{
    EchoServer server;
    const std::size_t limit = 16 * 1024 * 1024;
    {
        RawWebSocketClient client(server.port);
        ASSERT_EQ(client.handshake(), 101);
        std::string big(limit, 'z');
        // In two fragments, so the limit is checked on the whole message.
        client.send(Op::binary, big.substr(0, limit / 2), false);
        client.send(Op::continuation, big.substr(limit / 2));
        auto got = client.readFrame(20s);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->payload.size(), limit);
    }
    {
        RawWebSocketClient client(server.port);
        ASSERT_EQ(client.handshake(), 101);
        client.send(Op::binary, std::string(limit / 2, 'z'), false);
        client.send(Op::continuation, std::string(limit / 2 + 1, 'z'));
        auto got = client.readFrame(20s);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->opcode, 8);
        EXPECT_EQ(got->closeCode(), 1009);
        EXPECT_TRUE(client.waitForEnd());
    }
    EXPECT_FALSE(server.errors().empty());
}

// A text sent in pieces arrives as one frame, in its place between the messages around it: small
// ones copied into the batch, large ones written where they are, past the buffers one call takes.
TEST(WebSocketConnection, TextInPiecesArrivesWholeInOrder)
{
    EchoServer server;
    struct Row {
        int count;
        std::size_t size;
    };
    for (auto row : {Row{3, 10}, Row{40, 300}, Row{600, 230}, Row{5, 40000}}) {
        SCOPED_TRACE(std::to_string(row.count) + " pieces of " + std::to_string(row.size));
        RawWebSocketClient client(server.port);
        ASSERT_EQ(client.handshake(), 101);
        client.send(Op::text, "pieces " + std::to_string(row.count) + " " + std::to_string(row.size));
        for (const auto& want : {std::string("before"), piecesText(row.count, row.size), std::string("after")}) {
            auto got = client.readFrame(10s);
            ASSERT_TRUE(got);
            EXPECT_EQ(got->opcode, 1);
            EXPECT_TRUE(got->payload == want) << got->payload.size() << " bytes, " << want.size() << " wanted";
        }
    }
}

TEST(WebSocketConnection, HandshakeRefusals)
{
    WebSocketConnection::Options options;
    options.checkHandshake = [](const WebSocketHandshakeRequest& r) -> std::optional<std::string> {
        if (r.header("Origin").value_or("") == "http://evil.example") {
            return "origin-not-allowed";
        }
        return std::nullopt;
    };
    EchoServer server(options);
    struct Row {
        const char* name;
        std::string request;
        int status;
    };
    std::string upgrade = RawWebSocketClient::upgradeRequest("Origin: http://evil.example\r\n");
    std::vector<Row> rows = {
        {"origin refused by the check", upgrade, 403},
        {"plain GET", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 426},
        {"version 8",
         RawWebSocketClient::upgradeRequest("Sec-WebSocket-Version: 8\r\n")
             .replace(RawWebSocketClient::upgradeRequest().find("Sec-WebSocket-Version: 13"), 25,
                      "Sec-WebSocket-Version: 99"),
         426},
        {"garbage", "\x16\x03\x01 hello\r\n\r\n", 400},
        {"head too large", "GET / HTTP/1.1\r\nX-Pad: " + std::string(20000, 'p') + "\r\n\r\n", 431},
        {"accepted origin", RawWebSocketClient::upgradeRequest("Origin: http://127.0.0.1:5300\r\n"), 101},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RawWebSocketClient client(server.port);
        client.sendRaw(row.request);
        EXPECT_EQ(client.readHead(), row.status);
        if (row.status != 101) {
            EXPECT_TRUE(client.waitForEnd());
        }
    }
}

TEST(WebSocketConnection, PeerThatStopsReadingIsClosedWith1013)
{
    WebSocketConnection::Options options;
    options.maxUnsent = 1024 * 1024;
    EchoServer server(options);
    RawWebSocketClient client(server.port);
    ASSERT_EQ(client.handshake(), 101);
    server.settle();                    // the first message sent finds no write in flight
    client.send(Op::text, "flood 400"); // 25 MiB against a limit of 1 MiB and the socket buffers
    // Wait until the server has tried every send.
    for (int i = 0; i < 200 && server.outcomes().size() < 400; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    auto outcomes = server.outcomes();
    ASSERT_EQ(outcomes.size(), 400u);
    EXPECT_EQ(outcomes.front(), WebSocketConnection::SendOutcome::sent);
    EXPECT_EQ(outcomes[1], WebSocketConnection::SendOutcome::queued);
    EXPECT_EQ(outcomes.back(), WebSocketConnection::SendOutcome::dropped);
    // What was already being written arrives, then the close frame with 1013 (the rest is dropped).
    int binaries = 0;
    auto frame = firstFrameAfterBinaries(client, binaries);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, 8);
    EXPECT_EQ(frame->closeCode(), 1013);
    EXPECT_GT(binaries, 0);
    EXPECT_LT(binaries, 400);
}

TEST(WebSocketConnection, CloseFrameGoesOutBeforeTheQueuedBacklog)
{
    EchoServer server;
    RawWebSocketClient client(server.port);
    ASSERT_EQ(client.handshake(), 101);
    client.send(Op::text, "flood-close 200"); // 12.5 MiB, well under the unsent limit
    int binaries = 0;
    auto frame = firstFrameAfterBinaries(client, binaries);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, 8);
    EXPECT_EQ(frame->closeCode(), 4000);
    // Only what was already being written came first.
    EXPECT_LT(binaries, 200);
}

// Messages that arrive while reading is paused (their readiness long past) are read once it goes
// on, in order, and reading then goes on as before.
TEST(WebSocketConnection, MessagesSentWhileReadingIsPausedArriveOnceItResumes)
{
    EchoServer server;
    RawWebSocketClient client(server.port);
    ASSERT_EQ(client.handshake(), 101);
    client.send(Op::text, "pause");
    auto paused = client.readFrame();
    ASSERT_TRUE(paused);
    EXPECT_EQ(paused->payload, "pause");
    for (const char* text : {"one", "two", "three"}) {
        client.send(Op::text, text);
        std::this_thread::sleep_for(20ms);
    }
    for (const char* text : {"one", "two", "three"}) {
        auto echo = client.readFrame();
        ASSERT_TRUE(echo);
        EXPECT_EQ(echo->payload, text);
    }
    client.send(Op::text, "four");
    auto last = client.readFrame();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->payload, "four");
}

// A paced connection is heard a little later but completely: the messages already waiting when it
// was paced, the ones after, a reply larger than the socket takes at once, and the peer's leaving.
TEST(WebSocketConnection, PacedConnectionMissesNothing)
{
    EchoServer server;
    {
        RawWebSocketClient client(server.port);
        ASSERT_EQ(client.handshake(), 101);
        client.send(Op::text, "pace");
        std::this_thread::sleep_for(20ms);
        client.send(Op::text, "waiting"); // arrives while the server is still busy with "pace"
        for (const char* text : {"pace", "waiting"}) {
            auto echo = client.readFrame();
            ASSERT_TRUE(echo);
            EXPECT_EQ(echo->payload, text);
        }
        for (int i = 0; i < 20; ++i) {
            client.send(Op::text, "after " + std::to_string(i));
            auto echo = client.readFrame();
            ASSERT_TRUE(echo);
            EXPECT_EQ(echo->payload, "after " + std::to_string(i));
        }
        client.send(Op::text, "flood 64"); // 4 MiB: written as the socket drains
        int binaries = 0;
        client.send(Op::text, "end");
        auto end = firstFrameAfterBinaries(client, binaries);
        EXPECT_EQ(binaries, 64);
        ASSERT_TRUE(end);
        EXPECT_EQ(end->payload, "end");
    } // closed without a close frame
    for (int i = 0; i < 200 && server.ended() < 1; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(server.ended(), 1);
}

// A frame that has begun must be whole within the bound, but the time does not run while the
// server is not reading.
TEST(WebSocketConnection, AFrameBegunMustBeWholeWithinItsBoundWhileRead)
{
    WebSocketConnection::Options options;
    options.frameDeadline = 200ms;
    EchoServer server(options);
    const std::string frame = masked(Op::text, "whole at last");
    const std::string firstHalf = frame.substr(0, frame.size() / 2), secondHalf = frame.substr(frame.size() / 2);
    {
        RawWebSocketClient client(server.port);
        ASSERT_EQ(client.handshake(), 101);
        server.whileBusy([&] { client.sendRaw(masked(Op::text, "hold") + firstHalf); });
        auto held = client.readFrame();
        ASSERT_TRUE(held);
        EXPECT_EQ(held->payload, "hold");
        std::this_thread::sleep_for(600ms); // three times the bound, with half a frame read
        client.sendRaw(secondHalf);
        server.resume();
        auto echo = client.readFrame();
        ASSERT_TRUE(echo);
        EXPECT_EQ(echo->payload, "whole at last");
        EXPECT_TRUE(server.errors().empty());
    }
    RawWebSocketClient client(server.port);
    ASSERT_EQ(client.handshake(), 101);
    client.sendRaw(firstHalf);
    EXPECT_TRUE(client.waitForEnd(10s));
    ASSERT_FALSE(server.errors().empty());
    EXPECT_EQ(server.errors().back(), "frame not complete within 200 ms");
}

TEST(WebSocketConnection, PeerVanishingIsReportedOnceAndEnds)
{
    EchoServer server;
    {
        RawWebSocketClient client(server.port);
        ASSERT_EQ(client.handshake(), 101);
        client.send(Op::text, "x");
        ASSERT_TRUE(client.readFrame());
    } // closed without a close frame
    for (int i = 0; i < 200 && server.ended() < 1; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(server.ended(), 1);
    EXPECT_EQ(server.errors().size(), 1u);
}

} // namespace
