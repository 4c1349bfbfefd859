// The engine server's connections, listener, static files and event streams over real sockets.
#include <sys/socket.h>
#include <sys/stat.h>

#include "app/FakeServices.hpp"
#include "app/http/EngineServerFixture.hpp"
#include "support/DescriptorExhaustion.hpp"
#include "support/LoopbackSockets.hpp"

using namespace tazu;
using namespace tazu::test;

namespace {

// Adds nothing to the fixture but a suite name. The test framework builds a new object for each
// test, so the port, the configuration and the temporary folder start afresh and no test depends
// on another having run.
class EngineServerTest : public EngineServerFixture {};

// The whole head is compared as one string, so a change in the order, the spelling or the number
// of the headers fails here, not just a wrong value. Three spellings of the target must give the
// same reply, the doubled slash included. The length of 9 is the bytes of the page: 3 for the
// opening tag, 2 for the text and 4 for the closing tag.
TEST_F(EngineServerTest, ServesTheIndexWithExactHead)
{
    writeFile(root / "index.html", "<p>hi</p>");
    start();
    for (const char* target : {"/", "/index.html", "//index.html"}) {
        auto r = exchange(get(target));
        ASSERT_TRUE(r) << target;
        EXPECT_EQ(r->head, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nAccept-Ranges: bytes\r\n"
                           "Content-Length: 9\r\nCache-Control: no-cache\r\nConnection: keep-alive\r\n\r\n")
            << target;
        EXPECT_EQ(r->body, "<p>hi</p>");
    }
}

// One table covers what the static server answers for ordinary files, links, folders, a pipe, pack
// files and wrong methods. The tree on disk is laid out first and the table below refers to it by
// path, so a change to one needs a matching change to the other.
TEST_F(EngineServerTest, StaticFileAnswers)
{
    writeFile(root / "css" / "a.css", "body{}");
    writeFile(root / "big.bin", std::string(300000, 'b')); // streamed after its head
    writeFile(root / "empty.txt", "");
    fs::create_directories(root / "folder");
    // A link to a file is answered with 404 even though its target lies inside the web folder,
    // while a file reached through the linked folder made next is served. The two rows of the
    // table keep these rules apart.
    fs::create_symlink(root / "css" / "a.css", root / "link.css");
    fs::create_symlink(root / "css", root / "styles");     // a folder link that stays inside, written absolute
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0); // must not hang the server
    // The two pack files come from different places: demo's exists only in the folder handed to
    // the fake packs service, the other only under the web folder's own packs directory. Both must
    // be reachable under the same URL prefix.
    writeFile(base / "installed" / "asset.js", "pack();");
    writeFile(root / "packs" / "other" / "x.json", "{}");
    auto packs = std::make_shared<FakePacks>(base / "installed");
    start([&](EngineRouter& s) { s.packs = packs; });

    // The row for the empty file asks for bytes from 0 on. A file of no bytes has none at offset
    // 0, so the range is passed over and the reply is a plain 200 with an empty body. The two 405
    // rows name an existing file, so it is the method that is refused and not the path.
    struct Case {
        std::string request;
        int status;
        std::string type;
        std::string body;
    } cases[] = {
        {get("/css/a.css"), 200, "text/css; charset=utf-8", "body{}"},
        {get("/big.bin"), 200, "application/octet-stream", std::string(300000, 'b')},
        {get("/empty.txt", "Range: bytes=0-\r\n"), 200, "application/octet-stream", ""},
        {get("/missing.html"), 404, "text/plain; charset=utf-8", "Not found"},
        {get("/folder"), 404, "text/plain; charset=utf-8", "Not found"},
        {get("/link.css"), 404, "text/plain; charset=utf-8", "Not found"},
        {get("/styles/a.css"), 200, "text/css; charset=utf-8", "body{}"},
        {get("/pipe"), 404, "text/plain; charset=utf-8", "Not found"},
        {get("/packs/demo/asset.js"), 200, "text/javascript; charset=utf-8", "pack();"},
        {get("/packs/other/x.json"), 200, "application/json", "{}"},
        {get("/packs/demo/none.js"), 404, "text/plain; charset=utf-8", "Not found"},
        {post("/css/a.css", "x", "PUT"), 405, "text/plain; charset=utf-8", "method"},
        {post("/index.html", "x"), 405, "text/plain; charset=utf-8", "method"},
    };
    for (const auto& c : cases) {
        // Each row gets a connection of its own, so a reply that is cut short or runs too long
        // cannot spoil the rows after it.
        auto r = exchange(c.request);
        ASSERT_TRUE(r) << c.request;
        EXPECT_EQ(r->status, c.status) << c.request;
        EXPECT_EQ(r->headers["content-type"], c.type) << c.request;
        EXPECT_EQ(r->body, c.body) << c.request;
    }
}

TEST_F(EngineServerTest, HeadSendsHeadersOnlyAndTheConnectionGoesOn)
{
    writeFile(root / "big.bin", std::string(300000, 'h'));
    start();
    RawHTTPClient client(port);
    // Both requests leave in a single send, so the second is already waiting when the first is
    // answered. The suffix range asks for the last 10 of 300000 bytes, that is 299990 to 299999.
    client.send("HEAD /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n" + get("/big.bin", "Range: bytes=-10\r\n"));
    // The flag tells the client that no body follows. Without it, it would take the stated length
    // of 300000 at its word and wait for bytes that are not sent.
    auto head = client.reply(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->headers["content-length"], "300000");
    EXPECT_EQ(head->headers["accept-ranges"], "bytes");
    auto next = client.reply(); // would be misread if the HEAD reply had carried a body
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 206);
    EXPECT_EQ(next->body, std::string(10, 'h'));
}

// Copies of one marker text are placed above the web folder, in a neighbouring folder, in a hidden
// file and behind links leading out. The targets then try to reach them with plain,
// percent-encoded and backslash spellings of the parent folder. When a new way of decoding or
// resolving paths is added, its spelling belongs in this list.
TEST_F(EngineServerTest, PathTraversalNeverReachesThePlantedSecret)
{
    const std::string secret = "TOP-SECRET-7f3a";
    writeFile(base / "secret.txt", secret);
    writeFile(base / "webx" / "secret.txt", secret); // a sibling sharing the root's name prefix
    writeFile(root / "index.html", "index");
    writeFile(root / ".hidden", secret);
    fs::create_symlink(base / "secret.txt", root / "escape.txt");
    // This link points at the folder that holds the web folder, so a target beneath it contains no
    // parent step at all. Checking the text of the path is not enough to refuse it; the resolved
    // location has to be checked as well.
    fs::create_symlink(base, root / "outside");
    start();
    const char* targets[] = {"/../secret.txt",       "/%2e%2e/secret.txt",      "/css/../../secret.txt",
                             "/..%2fsecret.txt",     "/%2e%2e%2fsecret.txt",    "/escape.txt",
                             "/outside/secret.txt",  "/../webx/secret.txt",     "/.hidden",
                             "/%2ehidden",           "/..\\secret.txt",         "/%5c..%5csecret.txt",
                             "/x/%00/../secret.txt", "/packs/../../secret.txt", "/./../secret.txt",
                             "//../secret.txt",      "/outside/webx/secret.txt"};
    for (const char* target : targets) {
        auto r = exchange(get(target));
        ASSERT_TRUE(r) << target;
        // The body and the status are checked separately: an error reply that quoted the file
        // would pass the status check, and a 200 with other content would pass the body check.
        EXPECT_EQ(r->body.find(secret), std::string::npos) << target;
        EXPECT_NE(r->status, 200) << target;
    }
}

// Each row gives a Range header and the slice expected back. An accepted range yields 206 and one
// that cannot be used is ignored, giving 200 with the whole file and never an error status. An
// open-ended range is cut to 8388608 bytes, so "bytes=0-" on this file of 20971520 bytes returns
// bytes 0 to 8388607 and the client has to ask again for the rest.
TEST_F(EngineServerTest, RangesOnALargeFile)
{
    const std::int64_t size = 20 << 20;
    std::string content(static_cast<std::size_t>(size), '\0');
    for (std::int64_t i = 0; i < size; ++i) {
        // The letters repeat every 26 bytes, which does not divide the 8388608-byte limit: the
        // byte at that offset is 'u' and not 'a', since the remainder is 20. A slice read from a
        // wrong multiple of that size therefore differs from the expected one.
        content[static_cast<std::size_t>(i)] = static_cast<char>('a' + i % 26);
    }
    writeFile(root / "movie.mp4", content);
    start();
    const std::string whole = "bytes 0-" + std::to_string(size - 1) + "/" + std::to_string(size);
    // Some accepted rows are lenient: an end that is not a number counts as open, so "5-x" runs
    // from 5 for the full limit; of several ranges only the first is served, so "10-20,30-40"
    // gives 11 bytes; an empty entry before the first range is skipped. The unit is
    // case-sensitive, and a start equal to the file size lies one past the last byte, so both of
    // those rows get the whole file.
    struct Case {
        std::string range;
        int status;
        std::int64_t start;
        std::int64_t length;
    } cases[] = {
        {"bytes=0-", 206, 0, 8388608},
        {"bytes=-100", 206, size - 100, 100},
        {"bytes=100-199", 206, 100, 100},
        {"bytes=5-x", 206, 5, 8388608},
        {"bytes=10-20,30-40", 206, 10, 11},
        {"bytes=,7-9", 206, 7, 3},
        {"bytes=" + std::to_string(size - 5) + "-", 206, size - 5, 5},
        {"bytes=20-10", 200, 0, size},
        {"bytes=1-2-3", 200, 0, size},
        {"Bytes=0-10", 200, 0, size},
        {"bytes=x-10", 200, 0, size},
        {"bytes=-0", 200, 0, size},
        {"bytes=" + std::to_string(size) + "-", 200, 0, size},
        {"bytes=", 200, 0, size},
    };
    RawHTTPClient client(port); // all on one keep-alive connection
    for (const auto& c : cases) {
        client.send(get("/movie.mp4", "Range: " + c.range + "\r\n"));
        auto r = client.reply(false, 20000ms);
        ASSERT_TRUE(r) << c.range;
        EXPECT_EQ(r->status, c.status) << c.range;
        EXPECT_EQ(r->headers["content-length"], std::to_string(c.length)) << c.range;
        // The size is asserted first, so a short reply stops the test with two plain numbers. The
        // contents are then compared inside a boolean check, which keeps a mismatch from printing
        // megabytes of text.
        ASSERT_EQ(r->body.size(), static_cast<std::size_t>(c.length)) << c.range;
        EXPECT_TRUE(r->body == content.substr(static_cast<std::size_t>(c.start), static_cast<std::size_t>(c.length)))
            << c.range;
        if (c.status == 206) {
            // The last position in the header is inclusive, hence the minus one: a start of 100
            // and a length of 100 give "bytes 100-199/20971520".
            EXPECT_EQ(r->headers["content-range"], "bytes " + std::to_string(c.start) + "-" +
                                                       std::to_string(c.start + c.length - 1) + "/" +
                                                       std::to_string(size))
                << c.range;
        } else {
            EXPECT_EQ(r->headers.count("content-range"), 0u) << c.range;
        }
    }
    (void)whole;
}

TEST_F(EngineServerTest, PipelinedRequestsAreAnsweredInOrder)
{
    writeFile(root / "a.txt", "A");
    writeFile(root / "b.txt", "B");
    start();
    RawHTTPClient client(port);
    client.send(get("/a.txt") + get("/b.txt") + get("/missing") + get("/a.txt"));
    std::string bodies;
    for (int i = 0; i < 4; ++i) {
        auto r = client.reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->headers["connection"], "keep-alive");
        // The separator keeps the boundaries visible, so a byte that slipped from one body into
        // the next would change the joined string.
        bodies += r->body + "|";
    }
    EXPECT_EQ(bodies, "A|B|Not found|A|");
    client.send(get("/b.txt")); // still open
    ASSERT_TRUE(client.reply());
}

TEST_F(EngineServerTest, ConnectionCloseIsHonoured)
{
    writeFile(root / "a.txt", "A");
    start();
    RawHTTPClient client(port);
    client.send(get("/a.txt", "Connection: close\r\n") + get("/a.txt"));
    auto r = client.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->headers["connection"], "close");
    // The end of the connection is awaited before the buffer is looked at. In the reverse order,
    // an empty buffer could just mean that an unwanted second reply had not arrived yet.
    EXPECT_TRUE(client.closedWithin(3000ms));
    EXPECT_TRUE(client.buffered().empty()); // the pipelined request after it is never answered
}

TEST_F(EngineServerTest, BodyLimitsByCaller)
{
    start();
    // 127.0.0.2 is on the loopback interface but not the loopback address: a caller on the network.
    {
        RawHTTPClient lan(port, "127.0.0.2");
        lan.send("POST /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 65537\r\n\r\n");
        auto r = lan.reply(); // as soon as the header block is in, no body byte sent
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 413);
        EXPECT_EQ(r->body, "payload too large");
        EXPECT_EQ(r->headers["connection"], "close");
        EXPECT_TRUE(lan.closedWithin(3000ms));
    }
    {
        RawHTTPClient lan(port, "127.0.0.2");
        lan.send(post("/nothing", std::string(65536, 'x')));
        auto r = lan.reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 405); // at the limit the body is accepted; the static server refuses POST
    }
    {
        std::string body(1 << 20, 'y'); // over the network limit, far under the loopback one
        auto r = exchange(post("/api/log", body));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "ok");
    }
}

// The four inputs fail in different ways: no valid request line, a protocol version that is not
// served, a chunked body, and 70000 bytes in which the head never ends. The server cannot tell
// where a next request would begin after such input, so each connection ends with its 400.
TEST_F(EngineServerTest, MalformedRequestsGet400AndClose)
{
    start();
    for (const std::string& request :
         {std::string("GARBAGE\r\n\r\n"), std::string("GET / HTTP/2\r\n\r\n"),
          std::string("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"), std::string(70000, 'h')}) {
        RawHTTPClient client(port);
        client.send(request);
        auto r = client.reply();
        // Only the first 40 characters go into the failure message, since the last input is 70000
        // characters long.
        ASSERT_TRUE(r) << request.substr(0, 40);
        EXPECT_EQ(r->status, 400);
        EXPECT_EQ(r->body, "bad request");
        EXPECT_TRUE(client.closedWithin(3000ms));
    }
    // A good request ahead of the fault in the same packet is answered first.
    writeFile(root / "a.txt", "A");
    RawHTTPClient client(port);
    client.send(get("/a.txt") + "GARBAGE\r\n\r\n");
    auto first = client.reply();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->body, "A");
    auto fault = client.reply();
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->status, 400);
    EXPECT_EQ(fault->headers["connection"], "close");
    EXPECT_TRUE(client.closedWithin(3000ms));
}

// A request is judged by the name in its Host header, even when it comes over the loopback address
// as the second one does. Each refusal leaves a log line with the method, the path, the caller and
// the reason.
TEST_F(EngineServerTest, ForeignHostIsRejectedAndLogged)
{
    writeFile(root / "index.html", "index");
    start();
    RawHTTPClient client(port, "127.0.0.2");
    client.send("GET / HTTP/1.1\r\nHost: rebind.test:5300\r\n\r\n");
    auto r = client.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->body, "Forbidden");
    EXPECT_TRUE(client.closedWithin(3000ms));
    // The path has 101 characters and the log keeps the first 80, the slash and 79 letters, so a
    // caller cannot make log lines as long as it likes.
    std::string longPath = "/" + std::string(100, 'p');
    exchange("GET " + longPath + " HTTP/1.1\r\nHost: evil.example\r\n\r\n");
    auto lines = logLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "http: rejected GET / from 127.0.0.2 (host-not-allowed)"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "http: rejected GET " + longPath.substr(0, 80) + " from 127.0.0.1 (host-not-allowed)"),
              lines.end());
}

TEST_F(EngineServerTest, HalfClosedPeerStillGetsItsSlowReply)
{
    auto audio = std::make_shared<FakeAudio>();
    // The fake holds its answer back for 0.3 s, so the client's end of sending reaches the server
    // while the reply is still pending. Without the delay the reply could be out before the end is
    // noticed, and the case would not be exercised.
    audio->stopDelay = 0.3;
    start([&](EngineRouter& s) { s.systemAudio = audio; });
    RawHTTPClient client(port);
    client.send(post("/api/audio/native/stop", ""));
    client.shutdownWrite();
    auto r = client.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"ok":true,"status":{"active":false}})");
    EXPECT_TRUE(client.closedWithin(3000ms));
}

// Requests heard together with the peer's end are answered, then the connection is closed: the
// server keeps no socket whose peer has gone.
TEST_F(EngineServerTest, RequestsArrivingWithTheEndAreAnsweredAndClosed)
{
    writeFile(root / "a.txt", "A");
    start();
    struct Row {
        const char* name;
        std::string requests;
        int replies;
    };
    // The rows differ in what would close the connection: the peer's end alone, an explicit
    // request to close, and the end after two requests, both of which must be answered first.
    const std::vector<Row> rows = {
        {"keep-alive", get("/a.txt"), 1},
        {"connection close", get("/a.txt", "Connection: close\r\n"), 1},
        {"two pipelined", get("/a.txt") + get("/missing"), 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RawHTTPClient client(port);
        // Written while the server is busy, so that it hears the requests and the end in one go.
        server->queue().sync([&] {
            client.send(row.requests);
            client.shutdownWrite();
        });
        for (int i = 0; i < row.replies; ++i) {
            auto r = client.reply();
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, i == 0 ? 200 : 404);
        }
        EXPECT_TRUE(client.closedWithin(10000ms));
    }
    // A client that sees the connection end does not prove that the server has given up its own
    // socket. CLOSE_WAIT is the TCP state of a socket whose peer has finished while its own side
    // is still open, so the count for this port has to fall to zero; it is polled because the
    // close may come a little later.
    EXPECT_TRUE(pumpUntil([&] { return closeWaitSockets(port) == 0; }, 10000ms));
}

// Follows one subscriber from the first byte to its removal: the head and the hello frame come at
// once, then a broadcast change, then further pings. The client's buffer is never emptied, so at
// the end the whole stream can be compared as one string.
TEST_F(EngineServerTest, ModesStreamSendsHeadHelloAndChanges)
{
    auto modes = std::make_shared<FakeModes>();
    start([&](EngineRouter& s) { s.modes = modes; });
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                             "Connection: keep-alive\r\n\r\n";
    // Pins the length of the stream head. Other stream tests wait for 101 bytes as a bare number,
    // so a changed header shows up here first and those numbers must follow it.
    ASSERT_EQ(head.size(), 101u);
    const std::string hello = "event: hello\ndata: {\"rev\":\"r1\"}\n\n";
    const std::string change = "event: modes\ndata: {\"rev\":\"r2\"}\n\n";
    const std::string ping = ": ping\n\n";
    {
        RawHTTPClient client(port);
        client.send(get("/api/modes/events"));
        ASSERT_TRUE(client.fill(head.size() + hello.size()));
        EXPECT_EQ(client.buffered().substr(0, head.size() + hello.size()), head + hello);

        client.send(get("/api/modes")); // never answered on a stream's connection
        modes->broadcast(change);
        // The heartbeat keeps coming after the change.
        auto end = std::chrono::steady_clock::now() + 3s;
        auto changeAt = std::string::npos;
        // The condition also does the searching: each pass stores where the change was found, and
        // only then looks for a ping behind that place. A ping sent before the change does not end
        // the loop.
        while (std::chrono::steady_clock::now() < end &&
               ((changeAt = client.buffered().find(change)) == std::string::npos ||
                client.buffered().find(ping, changeAt) == std::string::npos)) {
            // Asking for one byte more than is held returns as soon as anything arrives, or after
            // 100 ms, so the condition is checked again either way.
            client.fill(client.buffered().size() + 1, 100ms);
        }
        std::string stream = client.buffered();
        ASSERT_NE(changeAt, std::string::npos);
        EXPECT_NE(stream.find(ping, changeAt), std::string::npos);
        // Nothing but whole frames: the head, hello, the change and pings, no reply to the request.
        for (auto at = stream.find(ping); at != std::string::npos; at = stream.find(ping)) {
            // How many pings arrive depends on timing, so they are cut out before the comparison.
            // What remains must match exactly, which would expose a reply to the extra request or
            // a broken frame.
            stream.erase(at, ping.size());
        }
        EXPECT_EQ(stream, head + hello + change);
        EXPECT_EQ(modes->subscribers(), 1u);
    }
    // Closing the connection unsubscribes its id.
    auto end = std::chrono::steady_clock::now() + 3s;
    // The server learns of the closed connection on its own thread, some time after the client
    // object is gone, so the list is polled and not read once.
    while (modes->unsubscribed().empty() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(modes->unsubscribed(), std::vector<std::int64_t>{1});
}

TEST_F(EngineServerTest, StreamReaderThatStopsReadingLosesFramesNotMemory)
{
    auto packs = std::make_shared<FakePacks>(base);
    start([&](EngineRouter& s) { s.packs = packs; });
    {
        RawHTTPClient client(port);
        client.send(get("/api/packs/events"));
        // Once the head is in, this client reads nothing more, which lets the frames pile up on
        // the server's side.
        ASSERT_TRUE(client.fill(101));
        const std::string big = "event: packs\ndata: \"" + std::string(1 << 20, 'p') + "\"\n\n";
        for (int i = 0; i < 40; ++i) { // far more than the socket buffers and the 8 MiB queue hold
            packs->broadcast(big);
        }
        packs->subscribers(); // every frame has reached the server's queue by now
        // The empty block returns only after the work queued before it has run, so the frames are
        // dealt with while the client is still connected. Closing it earlier could end the stream
        // before any frame was dropped.
        server->queue().sync([] {});
    }
    // Matches only the beginning and the end of the line. The number of dropped frames between
    // them depends on how much the socket buffers of the system take in.
    auto dropped = [&] {
        auto lines = logLines();
        return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.starts_with("http: packs stream to 127.0.0.1 dropped ") &&
                   line.ends_with(" frames it did not read");
        });
    };
    auto end = std::chrono::steady_clock::now() + 5s;
    while (!dropped() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(dropped());
}

// Two requests to stream paths get ordinary replies: a HEAD is answered with 404, and a caller on
// the network with 403. The subscriber counts then show that neither of them left a subscription
// behind, so the single one on the packs service belongs to the loopback GET at the end.
TEST_F(EngineServerTest, StreamPathsThatAreNotStreams)
{
    auto modes = std::make_shared<FakeModes>();
    auto packs = std::make_shared<FakePacks>(base);
    start([&](EngineRouter& s) {
        s.modes = modes;
        s.packs = packs;
    });
    auto head = exchange("HEAD /api/packs/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", nullptr, true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 404);
    EXPECT_EQ(head->headers["content-length"], "2");
    auto lan = exchange(get("/api/modes/events"), "127.0.0.2");
    ASSERT_TRUE(lan);
    EXPECT_EQ(lan->status, 403);
    EXPECT_EQ(lan->body, "Forbidden: this endpoint is only accessible from localhost");
    EXPECT_EQ(modes->subscribers(), 0u);

    RawHTTPClient client(port);
    client.send(get("/api/packs/events"));
    ASSERT_TRUE(client.fill(101 + 21));
    EXPECT_TRUE(client.buffered().ends_with("event: hello\ndata: {}\n\n"));
    EXPECT_EQ(packs->subscribers(), 1u);
}

TEST_F(EngineServerTest, BusyPortIsRetriedThenReportedAsFailed)
{
    PortBlocker blocker;
    const std::uint16_t busy = blocker.port;
    config.httpPort = busy;
    // Uses build() and not start(), because start() insists on a listening port within 5 s and
    // would fail the test here. It also leaves room to set the hooks before the first attempt.
    build();
    std::vector<std::string> hooks;
    server->onState = [&](const std::string& s) { hooks.push_back("state " + s); };
    server->onFailed = [&](const std::string& s) { hooks.push_back("failed " + s); };
    auto started = std::chrono::steady_clock::now();
    server->listen(0); // does not throw: the port is busy, not impossible
    ASSERT_TRUE(pumpUntil([&] { return hooks.size() == 2; }, 8000ms));
    // Nine waits of 0.4 s make 3.6 s; the bound sits slightly below that to allow for timer
    // tolerance. It fails if the retries follow one another without waiting.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 3500ms); // nine waits of 0.4 s
    const std::string failed = "FAILED on port " + std::to_string(busy) + ": Address already in use";
    EXPECT_EQ(hooks, (std::vector<std::string>{"state " + failed, "failed " + failed}));
    EXPECT_EQ(server->state(), failed);
    std::vector<std::string> expected;
    // There are nine retry lines although they count towards ten: the first attempt and nine
    // retries make ten attempts, and the failure of the tenth is reported by the FAILED line
    // instead.
    for (int i = 1; i <= 9; ++i) {
        expected.push_back("http: port " + std::to_string(busy) + " in use, retry " + std::to_string(i) + "/10");
    }
    expected.push_back("http: " + failed);
    EXPECT_EQ(logLines(), expected);
    // Longer than one wait of 0.4 s, so a retry left scheduled would have had time to run and
    // report.
    MainQueue::iterate(600ms);
    EXPECT_EQ(hooks.size(), 2u); // nothing retries after the final failure
}

TEST_F(EngineServerTest, PortFreedDuringRetriesIsTaken)
{
    PortBlocker blocker;
    const std::uint16_t busy = blocker.port;
    config.httpPort = busy;
    build();
    std::string lastState;
    server->onState = [&](const std::string& s) { lastState = s; };
    server->listen(0);
    // Lets the first retry, due after 0.4 s, find the port still taken, so success has to come
    // from a later one. The hook stays silent during the retries, which is why the first text it
    // delivers is already the listening state.
    std::this_thread::sleep_for(600ms);
    blocker.release();
    ASSERT_TRUE(pumpUntil([&] { return !lastState.empty(); }, 5000ms));
    EXPECT_EQ(lastState, "listening on http://0.0.0.0:" + std::to_string(busy));
    writeFile(root / "index.html", "up");
    // Only start() fills in the port, and exchange() connects to it, so it has to be set by hand
    // after build().
    port = busy;
    auto r = exchange(get("/"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "up");
}

// In a child process of its own, with the descriptor table full: a connection already open is
// still served, a peer waiting to be accepted is served once descriptors are free again, and the
// episode leaves one log line.
TEST_F(EngineServerTest, OutOfDescriptorsPausesAcceptingAndLogsOnce)
{
    // Runs in the child and reports through its exit code, with the reason on stderr, since the
    // parent sees nothing else of what happens there. The reply before the shortage is the
    // yardstick: the later ones must have the same status, whatever it is.
    auto serveThroughExhaustion = [&]() -> int {
        start();
        const std::string request = get("/api/no-such-route");
        RawHTTPClient open(port);
        open.send(request);
        auto before = open.reply();
        if (!before) {
            std::fprintf(stderr, "no reply before\n");
            return 1;
        }
        test::DescriptorExhaustion exhaustion;
        exhaustion.spare();
        // The client's own socket needs a descriptor as well, so it is made before fill() uses up
        // what is left. The system completes the connection in the backlog without an accept(),
        // which is why the client can connect now and send its request only after the release.
        RawHTTPClient waiting(port); // in the backlog: accept() fails while the table is full
        if (!exhaustion.fill()) {
            std::fprintf(stderr, "a descriptor is still free\n");
            return 1;
        }
        open.send(request);
        auto during = open.reply();
        if (!during || during->status != before->status) {
            std::fprintf(stderr, "the open connection was not served\n");
            return 1;
        }
        // Long enough for accepting to fail over a stretch of time and not just once, so that a
        // log line for each failure would be caught by the count below.
        std::this_thread::sleep_for(1500ms); // starved for a while
        exhaustion.release();
        waiting.send(request);
        auto after = waiting.reply();
        if (!after || after->status != before->status) {
            std::fprintf(stderr, "the waiting peer was not served\n");
            return 1;
        }
        // The log is written on a queue of its own: the line may land after the reply.
        int paused = 0;
        const auto patience = std::chrono::steady_clock::now() + 10s;
        while (paused == 0 && std::chrono::steady_clock::now() < patience) {
            std::this_thread::sleep_for(20ms);
            for (const auto& line : logLines()) {
                // The number of failed attempts inside the brackets varies with timing and is left
                // open. Any other line about accepting ends the run with an error, and two
                // matching lines in one reading make the count 2, which fails too.
                if (line.starts_with("http: accept paused: Too many open files (") &&
                    line.ends_with(" failed), accepting again")) {
                    ++paused;
                } else if (line.starts_with("http: accept")) {
                    std::fprintf(stderr, "unexpected line: %s\n", line.c_str());
                    return 1;
                }
            }
        }
        if (paused != 1) {
            std::fprintf(stderr, "%d accept lines\n", paused);
            return 1;
        }
        return 0;
    };
    // In this style the child starts the test program anew and runs this test from the beginning,
    // instead of forking a process that already has threads. SetUp() therefore runs again there,
    // and the process id in the folder name gives the child a folder of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(serveThroughExhaustion()), ::testing::ExitedWithCode(0), "");
}

TEST_F(EngineServerTest, StandInPagesLoad)
{
    // Replaces the temporary web folder before start() hands it to the server. TearDown() deletes
    // only the temporary base, so the source tree is merely read; root must never be what gets
    // removed.
    root = fs::path(TAZU_SOURCE_DIR) / "web";
    start();
    auto index = exchange(get("/"));
    ASSERT_TRUE(index);
    EXPECT_EQ(index->status, 200);
    for (const std::string asset : {"css/engine.css", "js/engine.js"}) {
        // The quotes are part of the search, so the page has to refer to the asset by exactly this
        // relative path. The same path is then requested, which ties the page's references to
        // files that are really served.
        EXPECT_NE(index->body.find("\"" + asset + "\""), std::string::npos) << asset;
        auto r = exchange(get("/" + asset));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << asset;
        EXPECT_EQ(r->body, readFile(root / asset));
    }
}

} // namespace

namespace {

class EngineServerHeadTest : public EngineServerFixture {};

// Counts the entries of the process's descriptor folder, a Linux facility. Reading the folder
// takes a descriptor itself, which is counted in each call alike, so comparing two results remains
// valid.
std::size_t openDescriptors()
{
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// With lengths of 3 and 30 the end of the body is ambiguous: by the first it is complete after
// "abc", by the second 27 bytes are still to come and would swallow the next request. Repeating
// the same length leaves no doubt and is accepted, whatever the case of the header name.
TEST_F(EngineServerHeadTest, DifferingContentLengthsAreRefusedEqualOnesAccepted)
{
    start();
    {
        RawHTTPClient client(port);
        client.send("POST /api/log HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nContent-Length: 30\r\n\r\n"
                    "abc");
        auto r = client.reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400);
        EXPECT_EQ(r->body, "bad request");
        EXPECT_EQ(r->headers["connection"], "close");
        EXPECT_TRUE(client.closedWithin(3000ms));
    }
    RawHTTPClient client(port);
    client.send("POST /api/log HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\ncontent-length: 3\r\n\r\nabc");
    auto r = client.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");
}

TEST_F(EngineServerHeadTest, ContinueIsSentBeforeTheBodyIsRead)
{
    start();
    const std::string continueLine = "HTTP/1.1 100 Continue\r\n\r\n";
    const std::string head = "POST /api/log HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-Continue\r\n"
                             "Content-Length: 5\r\n\r\n";
    RawHTTPClient client(port);
    client.send(get("/missing") + head); // the interim reply follows the reply before it
    auto first = client.reply();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 404);
    ASSERT_TRUE(client.fill(continueLine.size()));
    // The buffer holds the interim line and nothing else, so the final reply is not sent before
    // the body has come.
    EXPECT_EQ(client.buffered(), continueLine);
    // Removes the interim line by hand, so that the next reply is read from the start of its own
    // head.
    client.buffered().clear();
    client.send("hello");
    auto r = client.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);

    // A body sent along with its head needs no interim reply.
    client.send(head + "hello" + get("/missing"));
    // The request sent right behind the body checks that exactly five bytes were taken as the
    // body: one too many or too few would garble it and its 404 would not come.
    auto whole = client.reply();
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    auto after = client.reply();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 404);
}

TEST_F(EngineServerHeadTest, CrossSiteHeadIsRefusedBeforeItsBody)
{
    writeFile(root / "a.txt", "A");
    start();
    // A page elsewhere posting a body of 400 MB (under the loopback limit): the 403 comes with only
    // the head sent, so no body byte was ever needed, let alone held.
    const std::string head = "POST /api/log HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nOrigin: http://evil.example\r\nExpect: 100-continue\r\n"
                             "Content-Length: 400000000\r\n\r\n";
    RawHTTPClient client(port);
    client.send(get("/a.txt") + head);
    auto first = client.reply();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "A");
    auto refused = client.reply();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(refused->body, "Forbidden");
    EXPECT_EQ(refused->headers["connection"], "close");
    // What the page sends anyway is dropped unread until the connection closes.
    const std::string chunk(1 << 20, 'x');
    try {
        for (int i = 0; i < 4; ++i) {
            client.send(chunk);
        }
    } catch (const std::runtime_error&) {
        // closed under the sender: as good
    }
    EXPECT_TRUE(client.closedWithin(5000ms));
    EXPECT_TRUE(client.buffered().empty()); // no "100 Continue", nothing after the 403
    auto lines = logLines();
    // Exactly one line, so the 4 MiB sent after the refusal are neither taken for further requests
    // nor logged again.
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), "http: rejected POST /api/log from 127.0.0.1 (origin-not-allowed)"), 1);
}

// Connections that never complete a head must be closed by the deadline, without an answer, while
// a page, an open stream and a slow body go on unharmed. The deadline is shortened before start(),
// which passes it to the server ahead of listening; set later, it would have no effect.
TEST_F(EngineServerHeadTest, SilentAndSlowHeadsAreClosedByTheDeadline)
{
    writeFile(root / "index.html", "index");
    auto modes = std::make_shared<FakeModes>();
    headDeadline = 400ms;
    start([&](EngineRouter& s) { s.modes = modes; });
    ASSERT_TRUE(exchange(get("/"))); // the web folder is held open from the first page on
    const std::size_t before = openDescriptors();
    {
        std::vector<std::unique_ptr<RawHTTPClient>> silent;
        for (int i = 0; i < 2000; ++i) {
            // Odd clients come from the network address and even ones from loopback. Every fourth
            // sends part of a head, so 500 have begun one and 1500 stay silent. Client and server
            // share this process, so a connection can take two descriptors, about 4000 in all, and
            // the limit of the process must allow for that.
            silent.push_back(std::make_unique<RawHTTPClient>(port, i % 2 ? "127.0.0.2" : nullptr));
            if (i % 4 == 0) {
                silent.back()->send("GET /index.html HTTP/1.1\r\nHost: 127"); // a head that never ends
            }
        }
        RawHTTPClient stream(port);
        stream.send(get("/api/modes/events"));
        ASSERT_TRUE(stream.fill(101));
        RawHTTPClient slowBody(port);
        slowBody.send("POST /api/log HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\n");

        // The engine page is served meanwhile.
        auto page = exchange(get("/"));
        ASSERT_TRUE(page);
        EXPECT_EQ(page->body, "index");

        for (auto& client : silent) {
            ASSERT_TRUE(client->closedWithin(10000ms));
            EXPECT_TRUE(client->buffered().empty()); // closed without an answer
        }
        // A head that completed is not timed while its body arrives, nor is an open stream.
        slowBody.send("body");
        auto posted = slowBody.reply();
        ASSERT_TRUE(posted);
        EXPECT_EQ(posted->body, "ok");
        // A slow run can see a ": ping" first: wait for the event itself, not for a byte count.
        const std::string event = "event: modes\ndata: {}\n\n";
        modes->broadcast(event);
        for (auto end = std::chrono::steady_clock::now() + 5s;
             stream.buffered().find(event) == std::string::npos && std::chrono::steady_clock::now() < end;) {
            stream.fill(stream.buffered().size() + 1, 100ms);
        }
        EXPECT_NE(stream.buffered().find(event), std::string::npos);

        // After its reply, a kept-alive connection waits for its next head under the same deadline.
        EXPECT_TRUE(slowBody.closedWithin(10000ms));
    }
    // Every descriptor the connections took is given back.
    auto end = std::chrono::steady_clock::now() + 5s;
    while (openDescriptors() > before && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(20ms);
    }
    // At most as many as before, not exactly as many: the first count may have included the
    // connection of the page request just made, if the server had not closed its side yet.
    EXPECT_LE(openDescriptors(), before);
}

} // namespace
