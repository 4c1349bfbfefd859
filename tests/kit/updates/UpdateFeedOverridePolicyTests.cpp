/*
 * Checks which texts are accepted as a replacement update feed: https to a named host, or plain
 * http when the host is this machine. An accepted text comes back trimmed but otherwise unchanged,
 * and a refused one gives nothing.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tazu/kit/updates/UpdateGate.hpp"

using namespace tazu;

namespace {

struct FeedCase {
    std::optional<std::string> input;
    std::optional<std::string> expected;
};

TEST(UpdateFeedOverridePolicy, AcceptsHttpsAndLoopbackHttpOnly)
{
    // Loopback covers the whole 127 range in dotted form, localhost in any case and with a final
    // dot, and the IPv6 forms, including the mapped one. The host is what follows "@", so
    // localhost in front of it is just a user name. An empty host or a port that is not a number
    // is refused even under https.
    const FeedCase cases[] = {
        {"https://feed.example.com/appcast.xml", "https://feed.example.com/appcast.xml"},
        {"  https://feed.example.com/appcast.xml \n", "https://feed.example.com/appcast.xml"},
        {"HTTPS://Feed.Example.com/A?x=1#f", "HTTPS://Feed.Example.com/A?x=1#f"},
        {"https://user@feed.example.com:8443/x", "https://user@feed.example.com:8443/x"},
        {"http://127.0.0.1/appcast.xml", "http://127.0.0.1/appcast.xml"},
        {"http://127.0.0.1:8080/appcast.xml", "http://127.0.0.1:8080/appcast.xml"},
        {"http://127.1.2.3:8080", "http://127.1.2.3:8080"},
        {"http://localhost:9000/feed", "http://localhost:9000/feed"},
        {"http://LOCALHOST./feed", "http://LOCALHOST./feed"},
        {"http://[::1]:8080/feed", "http://[::1]:8080/feed"},
        {"http://[::ffff:127.0.0.1]/feed", "http://[::ffff:127.0.0.1]/feed"},
        {"http://192.168.1.2/appcast.xml", std::nullopt},
        {"http://feed.example.com/appcast.xml", std::nullopt},
        {"http://127.0.0.1.evil.example/feed", std::nullopt},
        {"http://localhost@evil.example/feed", std::nullopt},
        {"http://[::2]/feed", std::nullopt},
        {"ftp://127.0.0.1/feed", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"https:///appcast.xml", std::nullopt},
        {"https:feed.example.com", std::nullopt},
        {"https://[]/x", std::nullopt},
        {"https://feed.example.com:port/x", std::nullopt},
        {"https://feed example.com/x", std::nullopt},
        {"feed.example.com/appcast.xml", std::nullopt},
        {"", std::nullopt},
        {" \t\n", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UpdateFeedOverridePolicy::accept(c.input), c.expected) << c.input.value_or("<none>");
    }
}

TEST(UpdateFeedOverridePolicy, LoopbackLookAlikesStayRefused)
{
    // In the first two texts "#" and "?" end the host, so the loopback address after them is not
    // where the request would go. Short, hexadecimal, single-number and percent-escaped spellings
    // of the address are refused as well: only the plain dotted form counts.
    for (const char* text : {"http://evil.example#@127.0.0.1/feed", "http://evil.example?@127.0.0.1/feed",
                             "http://127.0.0.1\\@evil.example/feed", "http://127.1/feed", "http://0x7f.0.0.1/feed",
                             "http://2130706433/feed", "http://%31%32%37.0.0.1/feed", "http://[::1]evil.example/feed",
                             "http://[::1/feed", "http://127.0.0.1:+80/feed", "http://[fe80::1%25lo]/feed"}) {
        EXPECT_EQ(UpdateFeedOverridePolicy::accept(std::string(text)), std::nullopt) << text;
    }
}

} // namespace
