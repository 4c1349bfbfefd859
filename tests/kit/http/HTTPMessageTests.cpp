/*
 * Pins the text rules of a small HTTP layer: how a request target splits into path and query, when
 * a connection stays open, and which bytes a response turns into. Request tests set the raw target
 * or headers by hand and ask for the derived value, so no socket or parser is involved. Response
 * tests build a reply through text, json or the constructor, and serialize then adds the headers
 * the reply lacks. The remaining tables map file extensions to content types and peer addresses to
 * a body size limit.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tazu/kit/http/HTTP.hpp"

using namespace tazu;

namespace {

using Items = std::map<std::string, std::string>;

HTTPRequest withTarget(std::string target)
{
    HTTPRequest request;
    request.method = "GET";
    request.target = std::move(target);
    return request;
}

TEST(HTTPRequest, Path)
{
    struct Case {
        const char* target;
        const char* path;
    };
    // One bad escape, or bytes that are not UTF-8, turns the whole path into "/" and not just the
    // damaged part. An empty piece before the '?' is skipped, which is why "?x=1" yields "x=1" as
    // its path. Dots and double slashes are left alone, and %2e comes out as a real dot, so a
    // caller that maps paths to files has to examine the decoded text.
    const Case cases[] = {
        {"/", "/"},
        {"/a%20b?x=1", "/a b"},
        {"/%zz", "/"},
        {"/%4", "/"},
        {"/%FF", "/"}, // decodes to bytes that are not UTF-8
        {"/caf%C3%A9", "/caf\xC3\xA9"},
        {"?x=1", "x=1"},
        {"", ""},
        {"?", ""},
        {"/a+b", "/a+b"},
        {"/a?b?c", "/a"},
        {"/../etc//passwd", "/../etc//passwd"},
        {"rel/x", "rel/x"},
        {"/%2e%2e/x", "/../x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(withTarget(c.target).path(), c.path) << c.target;
    }
    // Kept out of the table because its const char* fields would end at the NUL; the length 4
    // keeps it inside the expected string.
    EXPECT_EQ(withTarget("/a%00b").path(), std::string("/a\0b", 4));
}

TEST(HTTPRequest, Query)
{
    struct Case {
        const char* target;
        Items query;
    };
    // Plus signs become blanks before percent escapes are decoded; the other way round, c%2Bd
    // would end as "c d" instead of "c+d". If decoding fails the raw text is kept, plus sign
    // included, as in "a+%zz". A pair splits at its first '=' after an empty start is skipped, so
    // "=v" names v, "a==b" gives "=b", and "==" gives nothing. For a repeated name the last value
    // wins.
    const Case cases[] = {
        {"/", {}},
        {"/p?", {}},
        {"?x=1", {}},
        {"/p?a=1&a=2&&b", {{"a", "2"}, {"b", ""}}},
        {"/p?k=b=c", {{"k", "b=c"}}},
        {"/p?=v", {{"v", ""}}},
        {"/p?a+b=c%2Bd", {{"a b", "c+d"}}},
        {"/p?x=%zz", {{"x", "%zz"}}},
        {"/p?x=a+%zz", {{"x", "a+%zz"}}},
        {"/p?==&a=1", {{"a", "1"}}},
        {"/p?a==b", {{"a", "=b"}}},
        {"/p?a=1?b=2", {{"a", "1?b=2"}}},
        {"/p??a=1", {{"?a", "1"}}},
        {"/p?token=abc%2Fdef&relay=5301", {{"relay", "5301"}, {"token", "abc/def"}}},
        {"/p?t=caf%C3%A9", {{"t", "caf\xC3\xA9"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(withTarget(c.target).query(), c.query) << c.target;
    }
}

TEST(HTTPRequest, KeepAlive)
{
    struct Case {
        std::optional<std::string> connection;
        bool keepAlive;
    };
    // Only a value that is "close" as a whole, in any case, ends the connection. It is not read as
    // a list, so "keep-alive, close" keeps it open, as does a missing header.
    const Case cases[] = {
        {std::nullopt, true},        {"close", false},     {"Close", false}, {"CLOSE", false},
        {"keep-alive, close", true}, {"keep-alive", true}, {"", true},
    };
    for (const auto& c : cases) {
        HTTPRequest request = withTarget("/");
        if (c.connection) {
            // The key is lower case because the header map is looked up by exact text.
            request.headers["connection"] = *c.connection;
        }
        EXPECT_EQ(request.keepAlive(), c.keepAlive) << c.connection.value_or("(none)");
    }
}

TEST(HTTPResponse, SerializeExactBytes)
{
    struct Case {
        const char* name;
        HTTPResponse response;
        bool keepAlive;
        std::string bytes;
    };
    // The order is fixed: status line, the reply's own headers as given, then Content-Length and
    // Cache-Control if the reply has neither spelling of them, then Connection, a blank line and
    // the body. A length set by the reply is not compared with the body, which lets a HEAD answer
    // announce 1234 bytes and send none. A computed length counts bytes, so NUL plus a two-byte
    // character gives 3.
    const Case cases[] = {
        {"text reply kept alive", HTTPResponse::text("ok"), true,
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n"
         "Cache-Control: no-cache\r\nConnection: keep-alive\r\n\r\nok"},
        {"413 closing", HTTPResponse::text("payload too large", 413), false,
         "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 17\r\n"
         "Cache-Control: no-cache\r\nConnection: close\r\n\r\npayload too large"},
        {"unknown status is Status, empty body has length 0", HTTPResponse(299, {}, ""), true,
         "HTTP/1.1 299 Status\r\nContent-Length: 0\r\nCache-Control: no-cache\r\nConnection: keep-alive\r\n\r\n"},
        {"own length and cache-control in any case, Connection always written",
         HTTPResponse(206, {{"content-length", "3"}, {"CACHE-CONTROL", "max-age=60"}, {"Connection", "upgrade"}},
                      "abc"),
         false,
         "HTTP/1.1 206 Partial Content\r\ncontent-length: 3\r\nCACHE-CONTROL: max-age=60\r\nConnection: upgrade\r\n"
         "Connection: close\r\n\r\nabc"},
        {"HEAD form: explicit length, no body",
         HTTPResponse(200, {{"Content-Type", "image/png"}, {"Content-Length", "1234"}}, ""), true,
         "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 1234\r\nCache-Control: no-cache\r\n"
         "Connection: keep-alive\r\n\r\n"},
        {"binary body counted in bytes", HTTPResponse(404, {}, std::string("\0\xC3\xA9", 3)), true,
         std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\nCache-Control: no-cache\r\n"
                     "Connection: keep-alive\r\n\r\n") +
             std::string("\0\xC3\xA9", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.response.serialize(c.keepAlive), c.bytes) << c.name;
    }
}

TEST(HTTPResponse, ReasonPhrases)
{
    const std::map<int, std::string> expected = {
        {200, "OK"},
        {204, "No Content"},
        {206, "Partial Content"},
        {400, "Bad Request"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {411, "Length Required"},
        {413, "Payload Too Large"},
        {416, "Range Not Satisfiable"},
        {500, "Internal Server Error"},
    };
    // Comparing the whole map also catches an added phrase; the loop below then checks that
    // serialize really uses these entries.
    EXPECT_EQ(HTTPResponse::reasons(), expected);
    for (const auto& [status, reason] : expected) {
        EXPECT_TRUE(HTTPResponse(status, {}, "")
                        .serialize(false)
                        .starts_with("HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n"));
    }
    // A status without an entry still needs a phrase in the status line and gets the word
    // "Status".
    EXPECT_TRUE(HTTPResponse(101, {}, "").serialize(false).starts_with("HTTP/1.1 101 Status\r\n"));
}

TEST(HTTPResponse, JSONBodies)
{
    struct Case {
        const char* name;
        HTTPResponse response;
        int status;
        std::string body;
    };
    OrderedJson ordered = {{"z", 1}, {"a", "x/y"}};
    // Json writes its keys sorted, so "n" comes before "ok", while OrderedJson keeps "z" ahead of
    // "a". A whole number loses its fraction: 1.0 is written as 1. Only an object or array can be
    // the top level; a bare string or null becomes "{}", yet the status passed in is kept.
    const Case cases[] = {
        {"compact, slashes not escaped", HTTPResponse::json(Json{{"ok", true}, {"path", "/api/x"}, {"n", 1.0}}), 200,
         "{\"n\":1,\"ok\":true,\"path\":\"/api/x\"}"},
        {"array with null", HTTPResponse::json(Json::array({nullptr, 2.5, "a"}), 201), 201, "[null,2.5,\"a\"]"},
        {"insertion order kept", HTTPResponse::json(ordered), 200, "{\"z\":1,\"a\":\"x/y\"}"},
        {"braced list means Json", HTTPResponse::json({{"error", "bad/json"}}, 400), 400, "{\"error\":\"bad/json\"}"},
        {"top-level scalar is not serialisable", HTTPResponse::json(Json("text"), 500), 500, "{}"},
        {"top-level null", HTTPResponse::json(Json(nullptr)), 200, "{}"},
        {"empty object", HTTPResponse::json(Json::object(), 404), 404, "{}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.response.status, c.status) << c.name;
        EXPECT_EQ(c.response.body, c.body) << c.name;
        // The body type is the only header at this stage, since length, caching and connection are
        // added by serialize.
        const std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
        EXPECT_EQ(c.response.headers, headers) << c.name;
    }
}

TEST(HTTPResponse, TextBody)
{
    const auto reply = HTTPResponse::text("caf\xC3\xA9", 403);
    EXPECT_EQ(reply, HTTPResponse(403, {{"Content-Type", "text/plain; charset=utf-8"}}, "caf\xC3\xA9"));
}

TEST(MIME, TypeByExtension)
{
    struct Case {
        const char* path;
        const char* type;
    };
    // The extension is what follows the last dot of the last path component, compared without
    // case: "/dir.js/file" has none, and "archive.tar.gz" counts as gz. An unknown, empty or
    // missing extension falls back to application/octet-stream.
    const Case cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/X/APP.JS", "text/javascript; charset=utf-8"},
        {"m.mjs", "text/javascript; charset=utf-8"},
        {"/a/b.css", "text/css; charset=utf-8"},
        {"/packs-catalog.json", "application/json"},
        {"i.svg", "image/svg+xml"},
        {"i.png", "image/png"},
        {"i.jpg", "image/jpeg"},
        {"i.JPEG", "image/jpeg"},
        {"i.gif", "image/gif"},
        {"i.webp", "image/webp"},
        {"v.mp4", "video/mp4"},
        {"v.webm", "video/webm"},
        {"a.wav", "audio/wav"},
        {"a.mp3", "audio/mpeg"},
        {"m.glb", "model/gltf-binary"},
        {"e.wasm", "application/wasm"},
        {"f.woff2", "font/woff2"},
        {"page.htm", "application/octet-stream"},
        {"README", "application/octet-stream"},
        {"/dir.js/file", "application/octet-stream"},
        {"archive.tar.gz", "application/octet-stream"},
        {"trailing.", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MIME::type(c.path), c.type) << c.path;
    }
}

TEST(HelperSecurity, LoopbackAddresses)
{
    struct Case {
        const char* address;
        bool loopback;
    };
    // Addresses are compared as text after a zone such as "%lo0" is cut off; "%lo" alone leaves
    // nothing and fails. Other spellings of the same host, such as the long IPv6 form or
    // upper-case FFFF, do not match, and neither does 127.0.0.2.
    const Case cases[] = {
        {"127.0.0.1", true},
        {"::1", true},
        {"::1%lo0", true},
        {"::1%lo", true},
        {"::ffff:127.0.0.1", true},
        {"127.0.0.2", false},
        {"::FFFF:127.0.0.1", false},
        {"localhost", false},
        {"192.168.1.5", false},
        {"?", false},
        {"", false},
        {"%lo", false},
        {"0:0:0:0:0:0:0:1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HelperSecurity::isLoopbackAddress(c.address), c.loopback) << c.address;
        // Loopback peers may send 512 MiB and others 64 KiB. An address that is not recognised,
        // even "?" or an empty one, gets the smaller limit.
        EXPECT_EQ(HTTPLimits::maxBody(c.address), c.loopback ? 536870912 : 65536) << c.address;
    }
}

} // namespace
