#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tazu/kit/text/URL.hpp"

using namespace tazu;

namespace {

using Opt = std::optional<std::string_view>;
constexpr std::nullopt_t none = std::nullopt;

struct SplitCase {
    const char* name;
    std::string text;
    std::optional<URLParts> parts;
};

URLParts parts(std::string_view scheme, Opt userinfo, Opt host, bool bracketed, Opt port, std::string_view path,
               Opt query = none, Opt fragment = none)
{
    return URLParts{scheme, userinfo, host, bracketed, port, path, query, fragment};
}

TEST(URL, Split)
{
    const SplitCase cases[] = {
        {"every part", "https://user:pw@Example.COM:8443/a/b?x=1&y#top",
         parts("https", "user:pw", "Example.COM", false, "8443", "/a/b", "x=1&y", "top")},
        {"host only", "http://h", parts("http", none, "h", false, none, "")},
        {"query without a path", "http://h:5300?x/y", parts("http", none, "h", false, "5300", "", "x/y")},
        {"empty port", "http://h:/", parts("http", none, "h", false, "", "/")},
        {"empty host", "file:///etc/passwd", parts("file", none, "", false, none, "/etc/passwd")},
        {"no authority", "mailto:a@b.example", parts("mailto", none, none, false, none, "a@b.example")},
        {"no authority, one slash", "http:/h/x", parts("http", none, none, false, none, "/h/x")},
        {"a second # stays in the fragment", "http://h/p#f#g",
         parts("http", none, "h", false, none, "/p", none, "f#g")},
        {"scheme case kept", "HTTP://X", parts("HTTP", none, "X", false, none, "")},
        // Hostile forms: each names the host a browser would connect to.
        {"user information before the last @", "http://a@b@c/", parts("http", "a@b", "c", false, none, "/")},
        {"loopback as user information", "http://localhost:5300@evil.test/",
         parts("http", "localhost:5300", "evil.test", false, none, "/")},
        {"@ in the fragment", "http://evil.test#@localhost/",
         parts("http", none, "evil.test", false, none, "", none, "@localhost/")},
        {"@ in the query", "http://evil.test?@localhost/",
         parts("http", none, "evil.test", false, none, "", "@localhost/")},
        {"@ in the path", "http://evil.test/@localhost", parts("http", none, "evil.test", false, none, "/@localhost")},
        {"bracketed loopback as user information", "http://[::1]@evil.test/",
         parts("http", "[::1]", "evil.test", false, none, "/")},
        {"bracketed IPv6 with port", "http://[::1]:5300/", parts("http", none, "::1", true, "5300", "/")},
        {"bracketed zone", "http://[fe80::1%25en0]:80/x", parts("http", none, "fe80::1%25en0", true, "80", "/x")},
        {"percent-encoded host", "http://%6C%6Fcalhost:1/", parts("http", none, "%6C%6Fcalhost", false, "1", "/")},
        {"port too large is still written", "http://h:65536", parts("http", none, "h", false, "65536", "")},
        {"unbracketed IPv6", "http://::1:5300/", std::nullopt},
        {"unclosed bracket", "http://[::1:5300/", std::nullopt},
        {"text after the bracket", "http://[::1]evil.test/", std::nullopt},
        {"bracket then @", "http://[::1]x@evil.test/", parts("http", "[::1]x", "evil.test", false, none, "/")},
        {"signed port", "http://h:+80/", std::nullopt},
        {"negative port", "http://h:-1/", std::nullopt},
        {"port with letters", "http://h:53x0/", std::nullopt},
        {"second colon", "http://h:1:2/", std::nullopt},
        {"backslash in the authority", "http://evil.test\\@localhost/", std::nullopt},
        {"space", "http://a b/", std::nullopt},
        {"tab", "http://a\tb/", std::nullopt},
        {"NUL", std::string("http://127.0.0.1\0.evil.test/", 28), std::nullopt},
        {"DEL", "http://a\x7F/", std::nullopt},
        {"non-ASCII host",
         "http://b\xC3\xBC"
         "cher.example/",
         std::nullopt},
        {"scheme starting with a digit", "1http://h/", std::nullopt},
        {"scheme with a bad character", "ht_tp://h/", std::nullopt},
        {"empty scheme", "://h/", std::nullopt},
        {"no colon", "localhost:5300", parts("localhost", none, none, false, none, "5300")},
        {"no scheme at all", "example.com/x", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(URL::split(c.text), c.parts) << c.name;
    }
}

TEST(URL, PortNumberAndDecodedHost)
{
    struct Case {
        const char* text;
        std::optional<std::uint16_t> port;
        std::optional<std::string> host;
    };
    const Case cases[] = {
        {"http://h:0/", 0, "h"},
        {"http://h:65535/", 65535, "h"},
        {"http://h:065535/", 65535, "h"},
        {"http://h:65536/", std::nullopt, "h"},
        {"http://h:99999999999999999999/", std::nullopt, "h"},
        {"http://h:/", std::nullopt, "h"},
        {"http://h/", std::nullopt, "h"},
        {"http://[fe80::1%25en0]:80/", 80, "fe80::1%en0"},
        {"http://%6C%6fcalhost/", std::nullopt, "localhost"},
        {"http://%31%32%37.0.0.1/", std::nullopt, "127.0.0.1"},
        {"http://%zz/", std::nullopt, std::nullopt},
        {"http://%4/", std::nullopt, std::nullopt},
        {"http://%FF/", std::nullopt, std::nullopt}, // not UTF-8
        {"mailto:x", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto url = URL::split(c.text);
        ASSERT_TRUE(url) << c.text;
        EXPECT_EQ(url->portNumber(), c.port) << c.text;
        EXPECT_EQ(url->decodedHost(), c.host) << c.text;
    }
}

TEST(URL, StrictText)
{
    EXPECT_TRUE(URL::isStrictText("http://user@h:1/p?q=%20#f"));
    for (const char* text : {"http://h/\"", "http://h/<", "http://h/>", "http://h/\\", "http://h/^", "http://h/`",
                             "http://h/{", "http://h/|", "http://h/}", "http://h /", "http://h/\xC3\xA9"}) {
        EXPECT_FALSE(URL::isStrictText(text)) << text;
    }
}

TEST(URL, PercentCoding)
{
    struct Case {
        std::string decoded;
        std::string encoded;
    };
    const Case cases[] = {
        {"", ""},
        {"azAZ09-._~", "azAZ09-._~"},
        {"a b/c?d#e&f=g%", "a%20b%2Fc%3Fd%23e%26f%3Dg%25"},
        {"t\xC3\xA9", "t%C3%A9"},
        {std::string("\0\n", 2), "%00%0A"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(URL::percentEncoded(c.decoded), c.encoded) << c.encoded;
        EXPECT_EQ(URL::percentDecoded(c.encoded), c.decoded) << c.encoded;
    }
    EXPECT_EQ(URL::percentDecoded("%c3%a9+x"), "\xC3\xA9+x");
    for (const char* broken : {"%", "%4", "a%", "%g0", "%0g", "%C3", "%FF", "%C3%28"}) {
        EXPECT_EQ(URL::percentDecoded(broken), std::nullopt) << broken;
    }
}

} // namespace
