#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tazu/kit/http/HTTP.hpp"

using namespace tazu;

namespace {

using Headers = std::map<std::string, std::string>;

} // namespace

namespace tazu {
void PrintTo(const HTTPRequest& r, std::ostream* os)
{
    *os << r.method << " " << r.target << " headers=" << r.headers.size() << " body=" << r.body.size();
}
} // namespace tazu

namespace {

// What feeding the whole input gives: the requests, and the error that ended it.
struct Outcome {
    std::vector<HTTPRequest> requests;
    std::optional<HTTPParseError> error;
    bool operator==(const Outcome&) const = default;
};

Outcome feedAll(const std::vector<std::string>& chunks, std::int64_t maxBody = 65536)
{
    HTTPParser parser(maxBody);
    Outcome outcome;
    for (const auto& chunk : chunks) {
        auto fed = parser.feed(chunk);
        for (auto& request : fed.requests) {
            outcome.requests.push_back(std::move(request));
        }
        if (fed.error) {
            outcome.error = fed.error;
            break;
        }
    }
    return outcome;
}

Outcome feedWhole(const std::string& bytes, std::int64_t maxBody = 65536)
{
    return feedAll({bytes}, maxBody);
}

HTTPRequest request(std::string method, std::string target, Headers headers = {}, std::string body = "")
{
    return HTTPRequest{std::move(method), std::move(target), std::move(headers), std::move(body)};
}

struct ParseCase {
    const char* name;
    std::string input;
    std::vector<HTTPRequest> requests;
    std::optional<HTTPParseError> error;
};

void expectCases(const std::vector<ParseCase>& cases)
{
    for (const auto& c : cases) {
        const Outcome outcome = feedWhole(c.input);
        EXPECT_EQ(outcome.error, c.error) << c.name;
        EXPECT_EQ(outcome.requests, c.requests) << c.name;
    }
}

TEST(HTTPParser, RequestLines)
{
    expectCases({
        {"plain GET", "GET / HTTP/1.1\r\n\r\n", {request("GET", "/")}, {}},
        {"runs of spaces are one separator", "GET  / HTTP/1.0\r\n\r\n", {request("GET", "/")}, {}},
        {"leading and trailing spaces", "  GET /a   HTTP/1.1  \r\n\r\n", {request("GET", "/a")}, {}},
        {"method kept as sent", "get /x?y=1 HTTP/1.1\r\n\r\n", {request("get", "/x?y=1")}, {}},
        {"any method", "BREW /pot HTTP/1.1\r\n\r\n", {request("BREW", "/pot")}, {}},
        {"target not decoded", "GET /a%20b HTTP/1.1\r\n\r\n", {request("GET", "/a%20b")}, {}},
        {"HTTP/1.9 is 1.x", "GET / HTTP/1.9\r\n\r\n", {request("GET", "/")}, {}},
        {"HTTP/2", "GET / HTTP/2\r\n\r\n", {}, HTTPParseError::badRequestLine},
        {"two tokens", "GET /\r\n\r\n", {}, HTTPParseError::badRequestLine},
        {"four tokens", "GET / x HTTP/1.1\r\n\r\n", {}, HTTPParseError::badRequestLine},
        {"version case as written", "GET / http/1.1\r\n\r\n", {}, HTTPParseError::badRequestLine},
        {"tab is not a separator", "GET\t/ HTTP/1.1\r\n\r\n", {}, HTTPParseError::badRequestLine},
        {"empty block", "\r\n\r\n", {}, HTTPParseError::badRequestLine},
        {"leading empty line", "\r\nGET / HTTP/1.1\r\n\r\n", {}, HTTPParseError::badRequestLine},
        {"bare LF is no line end", "GET / HTTP/1.1\nHost: a\r\n\r\n", {}, HTTPParseError::badRequestLine},
        {"invalid UTF-8 repaired", "GET /\xFF HTTP/1.1\r\n\r\n", {request("GET", "/\xEF\xBF\xBD")}, {}},
        {"incomplete block gives nothing", "GET / HTTP/1.1\r\nHost: a\r\n", {}, {}},
    });
}

TEST(HTTPParser, HeaderRules)
{
    expectCases({
        {"name lower-cased and trimmed, value trimmed",
         "GET / HTTP/1.1\r\nX-Test : a\r\n\r\n",
         {request("GET", "/", {{"x-test", "a"}})},
         {}},
        {"tabs trimmed", "GET / HTTP/1.1\r\n\tAccept:\t b \t\r\n\r\n", {request("GET", "/", {{"accept", "b"}})}, {}},
        {"line without colon skipped",
         "GET / HTTP/1.1\r\nno colon here\r\nA: 1\r\n\r\n",
         {request("GET", "/", {{"a", "1"}})},
         {}},
        {"only the first colon splits",
         "GET / HTTP/1.1\r\nHost: a:5300\r\n\r\n",
         {request("GET", "/", {{"host", "a:5300"}})},
         {}},
        {"later line replaces earlier",
         "GET / HTTP/1.1\r\nA: 1\r\na: 2\r\n\r\n",
         {request("GET", "/", {{"a", "2"}})},
         {}},
        {"empty value", "GET / HTTP/1.1\r\nA:\r\n\r\n", {request("GET", "/", {{"a", ""}})}, {}},
        {"empty name", "GET / HTTP/1.1\r\n: v\r\n\r\n", {request("GET", "/", {{"", "v"}})}, {}},
        {"folded line is its own line (no colon: skipped)",
         "GET / HTTP/1.1\r\nA: 1\r\n  more\r\n\r\n",
         {request("GET", "/", {{"a", "1"}})},
         {}},
        {"bare LF stays inside the value",
         "GET / HTTP/1.1\r\nA: 1\nB: 2\r\n\r\n",
         {request("GET", "/", {{"a", "1\nB: 2"}})},
         {}},
    });
}

TEST(HTTPParser, ContentLengthForms)
{
    const std::string get = "GET / HTTP/1.1\r\n\r\n";
    expectCases({
        {"body by length",
         "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
         {request("POST", "/p", {{"content-length", "5"}}, "hello")},
         {}},
        {"plus sign",
         "POST / HTTP/1.1\r\nContent-Length: +2\r\n\r\nab",
         {request("POST", "/", {{"content-length", "+2"}}, "ab")},
         {}},
        {"leading zeros",
         "POST / HTTP/1.1\r\nContent-Length: 002\r\n\r\nab",
         {request("POST", "/", {{"content-length", "002"}}, "ab")},
         {}},
        {"zero", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", {request("POST", "/", {{"content-length", "0"}})}, {}},
        {"minus zero is zero",
         "POST / HTTP/1.1\r\nContent-Length: -0\r\n\r\n",
         {request("POST", "/", {{"content-length", "-0"}})},
         {}},
        {"abc counts as 0 and the rest is the next request",
         "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n" + get,
         {request("POST", "/", {{"content-length", "abc"}}), request("GET", "/")},
         {}},
        {"empty value counts as 0",
         "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n",
         {request("POST", "/", {{"content-length", ""}})},
         {}},
        {"inner space counts as 0",
         "POST / HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n",
         {request("POST", "/", {{"content-length", "1 2"}})},
         {}},
        {"sign alone counts as 0",
         "POST / HTTP/1.1\r\nContent-Length: +\r\n\r\n",
         {request("POST", "/", {{"content-length", "+"}})},
         {}},
        {"differing lengths refused",
         "POST / HTTP/1.1\r\nContent-Length: 9\r\nContent-Length: 1\r\n\r\nx",
         {},
         HTTPParseError::conflictingLength},
        {"a length and an empty one differ",
         "POST / HTTP/1.1\r\nContent-Length: 1\r\ncontent-length:\r\n\r\nx",
         {},
         HTTPParseError::conflictingLength},
        {"a repeated equal length is one length",
         "POST / HTTP/1.1\r\nContent-Length: 1\r\ncontent-length:  1 \r\n\r\nx",
         {request("POST", "/", {{"content-length", "1"}}, "x")},
         {}},
        {"negative refused", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", {}, HTTPParseError::badRequestLine},
        {"negative beyond 64 bits refused",
         "POST / HTTP/1.1\r\nContent-Length: -99999999999999999999\r\n\r\n",
         {},
         HTTPParseError::badRequestLine},
        {"beyond 64 bits is too large",
         "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
         {},
         HTTPParseError::bodyTooLarge},
        {"body bytes are not parsed as headers",
         "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\n\r\n\r\n",
         {request("POST", "/", {{"content-length", "4"}}, "\r\n\r\n")},
         {}},
        {"binary body",
         "PUT / HTTP/1.1\r\nContent-Length: 3\r\n\r\n" + std::string("\0\xFF\n", 3),
         {request("PUT", "/", {{"content-length", "3"}}, std::string("\0\xFF\n", 3))},
         {}},
    });
}

TEST(HTTPParser, TransferEncoding)
{
    expectCases({
        {"chunked refused",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
         {},
         HTTPParseError::chunkedUnsupported},
        {"chunked after another coding",
         "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         {},
         HTTPParseError::chunkedUnsupported},
        {"chunked anywhere, any case",
         "POST / HTTP/1.1\r\nTransfer-Encoding: xCHUNKEDx\r\n\r\n",
         {},
         HTTPParseError::chunkedUnsupported},
        {"chunked even with a length",
         "POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\nx",
         {},
         HTTPParseError::chunkedUnsupported},
        {"identity ignored",
         "POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n",
         {request("POST", "/", {{"transfer-encoding", "identity"}})},
         {}},
        {"request line checked first", "BAD\r\nTransfer-Encoding: chunked\r\n\r\n", {}, HTTPParseError::badRequestLine},
    });
}

TEST(HTTPParser, SeveralRequestsInOneRead)
{
    const std::string a = "GET /a HTTP/1.1\r\n\r\n";
    const std::string b = "POST /b HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz";
    const std::string c = "GET /c HTTP/1.1\r\nConnection: close\r\n\r\n";
    const auto ra = request("GET", "/a");
    const auto rb = request("POST", "/b", {{"content-length", "3"}}, "xyz");
    const auto rc = request("GET", "/c", {{"connection", "close"}});
    expectCases({
        {"two in order", a + b, {ra, rb}, {}},
        {"three in order", a + b + c, {ra, rb, rc}, {}},
        {"complete then half", a + c.substr(0, 10), {ra}, {}},
        {"requests before the fault come with it", a + "GET /\r\n\r\n", {ra}, HTTPParseError::badRequestLine},
    });

    // The half kept by one call completes in the next.
    HTTPParser parser(65536);
    EXPECT_EQ(parser.feed(a + b.substr(0, 20)).requests, std::vector<HTTPRequest>{ra});
    EXPECT_EQ(parser.feed(b.substr(20) + a).requests, (std::vector<HTTPRequest>{rb, ra}));
    EXPECT_TRUE(parser.feed("").requests.empty());
}

TEST(HTTPParser, PiecesYieldNothingUntilComplete)
{
    HTTPParser parser(65536);
    EXPECT_TRUE(parser.feed("POST /u HTTP/1.1\r\n").requests.empty());
    EXPECT_TRUE(parser.feed("Content-Length: 6\r\n\r").requests.empty());
    EXPECT_TRUE(parser.feed("\n").requests.empty()); // head complete, body missing
    EXPECT_TRUE(parser.feed("abc").requests.empty());
    EXPECT_TRUE(parser.feed("de").requests.empty());
    EXPECT_EQ(parser.feed("fGET").requests,
              std::vector<HTTPRequest>{request("POST", "/u", {{"content-length", "6"}}, "abcdef")});
    EXPECT_EQ(parser.feed(" / HTTP/1.1\r\n\r\n").requests, std::vector<HTTPRequest>{request("GET", "/")});
}

TEST(HTTPParser, HeadIsReadableBeforeItsBody)
{
    HTTPParser parser(65536);
    EXPECT_EQ(parser.pendingHead(), nullptr);
    parser.feed("GET /a HTTP/1.1\r\n\r\nPOST /u HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 6\r\n\r");
    EXPECT_EQ(parser.pendingHead(), nullptr); // the block has not ended
    parser.feed("\n");
    ASSERT_NE(parser.pendingHead(), nullptr);
    EXPECT_EQ(*parser.pendingHead(), request("POST", "/u", {{"expect", "100-continue"}, {"content-length", "6"}}));
    EXPECT_EQ(parser.pendingBodyReceived(), 0u);
    parser.feed("abc");
    EXPECT_EQ(parser.pendingBodyReceived(), 3u);
    EXPECT_EQ(parser.feed("defGET").requests.size(), 1u);
    EXPECT_EQ(parser.pendingHead(), nullptr);

    // A failed parser stays failed.
    HTTPParser failed(65536);
    EXPECT_EQ(failed.feed("BAD\r\n\r\n").error, HTTPParseError::badRequestLine);
    auto again = failed.feed("GET / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(again.requests.empty());
    EXPECT_EQ(again.error, HTTPParseError::badRequestLine);
}

TEST(HTTPParser, SplitAtEveryByteBoundaryGivesTheWholeResult)
{
    const std::vector<std::string> inputs = {
        "GET /a?b=c HTTP/1.1\r\nHost: localhost:5300\r\nX: y\r\n\r\n"
        "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
        "GET /z HTTP/1.0\r\n\r\n",
        "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\n\r\n\r\nGET / HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1\r\n\r\nGET / HTTP/2\r\n\r\n",
        "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
        "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n",
    };
    // An error ends the connection, so only the requests of an input without error must match.
    auto expectSame = [](const Outcome& got, const Outcome& whole, const std::string& what) {
        EXPECT_EQ(got.error, whole.error) << what;
        if (!whole.error) {
            EXPECT_EQ(got.requests, whole.requests) << what;
        }
    };
    for (const auto& input : inputs) {
        const Outcome whole = feedWhole(input, 10);
        for (std::size_t cut = 0; cut <= input.size(); ++cut) {
            expectSame(feedAll({input.substr(0, cut), input.substr(cut)}, 10), whole,
                       input + " cut at " + std::to_string(cut));
        }
        std::vector<std::string> bytes;
        for (char c : input) {
            bytes.emplace_back(1, c);
        }
        expectSame(feedAll(bytes, 10), whole, input + " byte by byte");
    }
}

// A request line padded with header bytes to reach an exact header block length.
std::string headerBlockOfLength(std::size_t length)
{
    std::string block = "GET / HTTP/1.1\r\nX: ";
    block.append(length - block.size(), 'a');
    return block;
}

TEST(HTTPParser, HeaderLimit)
{
    const auto limit = static_cast<std::size_t>(HTTPParser::maxHeader);
    struct LimitCase {
        const char* name;
        std::vector<std::string> chunks;
        std::optional<HTTPParseError> error;
        std::size_t requests;
    };
    const std::string atLimit = headerBlockOfLength(limit);
    const std::string overLimit = headerBlockOfLength(limit + 1);
    const std::vector<LimitCase> cases = {
        {"65,536 bytes without an end are kept", {std::string(limit, 'a')}, {}, 0},
        {"one more byte is too large", {std::string(limit, 'a'), "a"}, HTTPParseError::headerTooLarge, 0},
        {"one more byte in one read", {std::string(limit + 1, 'a')}, HTTPParseError::headerTooLarge, 0},
        {"a block of 65,536 bytes is accepted", {atLimit + "\r\n\r\n"}, {}, 1},
        {"a block of 65,536 bytes whose end arrives byte by byte", {atLimit, "\r", "\n", "\r", "\n"}, {}, 1},
        {"a complete block of 65,537 bytes is refused", {overLimit + "\r\n\r\n"}, HTTPParseError::headerTooLarge, 0},
        {"below the limit", {headerBlockOfLength(limit - 1) + "\r\n\r\n"}, {}, 1},
        {"the limit applies to each request, not the read", {atLimit + "\r\n\r\n" + atLimit + "\r\n\r\n"}, {}, 2},
    };
    for (const auto& c : cases) {
        const Outcome outcome = feedAll(c.chunks);
        EXPECT_EQ(outcome.error, c.error) << c.name;
        EXPECT_EQ(outcome.requests.size(), c.requests) << c.name;
    }
}

TEST(HTTPParser, BodyLimit)
{
    struct LimitCase {
        const char* name;
        std::int64_t maxBody;
        std::string length;
        std::optional<HTTPParseError> error;
    };
    const std::vector<LimitCase> cases = {
        {"below", 65536, "65535", {}},
        {"at", 65536, "65536", {}},
        {"above, before any body byte", 65536, "65537", HTTPParseError::bodyTooLarge},
        {"loopback limit at", HTTPLimits::loopbackMaxBody, "536870912", {}},
        {"loopback limit above", HTTPLimits::loopbackMaxBody, "536870913", HTTPParseError::bodyTooLarge},
        {"zero limit refuses one byte", 0, "1", HTTPParseError::bodyTooLarge},
    };
    for (const auto& c : cases) {
        HTTPParser parser(c.maxBody);
        auto fed = parser.feed("POST / HTTP/1.1\r\nContent-Length: " + c.length + "\r\n\r\n");
        EXPECT_TRUE(fed.requests.empty()) << c.name;
        EXPECT_EQ(fed.error, c.error) << c.name;
    }

    // A body at the limit arrives and is returned whole.
    HTTPParser parser(65536);
    EXPECT_TRUE(parser.feed("PUT / HTTP/1.1\r\nContent-Length: 65536\r\n\r\n").requests.empty());
    std::vector<HTTPRequest> got;
    for (int i = 0; i < 64 && got.empty(); ++i) {
        got = parser.feed(std::string(1024, static_cast<char>('a' + i % 26))).requests;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body.size(), 65536u);
    EXPECT_EQ(got[0].body.substr(65535), "l");
}

} // namespace

namespace {

TEST(HTTPParser, LargeBodiesBetweenOtherRequests)
{
    std::string large(3u << 20, 'x');
    for (std::size_t i = 0; i < large.size(); i += 4099) {
        large[i] = static_cast<char>('a' + i % 26);
    }
    const std::string input =
        "GET /a HTTP/1.1\r\n\r\nPUT /big HTTP/1.1\r\nContent-Length: " + std::to_string(large.size()) + "\r\n\r\n" +
        large + "GET /b HTTP/1.1\r\n\r\n";
    const std::vector<HTTPRequest> expected = {
        request("GET", "/a"),
        request("PUT", "/big", {{"content-length", std::to_string(large.size())}}, large),
        request("GET", "/b"),
    };
    const std::size_t cuts[] = {0, 10, 19, 40, 60, 1000, (1u << 20) + 7, input.size() - 25, input.size() - 3};
    for (std::size_t cut : cuts) {
        const Outcome outcome = feedAll({input.substr(0, cut), input.substr(cut)}, HTTPLimits::loopbackMaxBody);
        EXPECT_FALSE(outcome.error) << cut;
        EXPECT_TRUE(outcome.requests == expected) << "cut at " << cut;
    }
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < input.size(); at += 65536) {
        pieces.push_back(input.substr(at, 65536));
    }
    EXPECT_TRUE(feedAll(pieces, HTTPLimits::loopbackMaxBody).requests == expected);
}

} // namespace
