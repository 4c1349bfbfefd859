#include <gtest/gtest.h>

#include "tazu/kit/shell/EngineOrigin.hpp"

using namespace tazu;

TEST(EngineOrigin, OnlyTheTwoLoopbackOriginsOnTheEnginePortMatch)
{
    struct Case {
        const char* url;
        bool engine;
    };
    const Case cases[] = {
        {"http://localhost:5300/", true},
        {"http://127.0.0.1:5300/settings.html?tab=ai", true},
        {"http://localhost:5300", true},
        {"HTTP://LocalHost:5300/output.html", true},
        {"http://localhost:5300#top", true},
        {"http://localhost:5300?x=1", true},
        {"http://localhost:5301/", false},           // another local server
        {"http://localhost:53000/", false},          // a port that only starts the same
        {"http://localhost/", false},                // no port
        {"https://localhost:5300/", false},          // another scheme
        {"http://localhost:5300@evil.test/", false}, // user information in front of another host
        {"http://evil.test/?http://localhost:5300/", false},
        {"http://[::1]:5300/", false},
        {"http://0.0.0.0:5300/", false},
        {"http://192.168.1.2:5300/", false},
        {"file:///home/vj/index.html", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EngineOrigin::contains(c.url, 5300), c.engine) << c.url;
    }
}

TEST(EngineOrigin, LookAlikesDoNotMatch)
{
    for (const char* url : {"http://localhost:05300/", "http://localhost:+5300/", "http://localhost:/",
                            "http://@localhost:5300/", "http://localhost:5300\\@evil.test/",
                            "http://evil.test#http://localhost:5300/", "http://127.1:5300/", "http://0x7f.0.0.1:5300/",
                            "http://%6Cocalhost:5300/", "http://localhost.:5300/", "http://[127.0.0.1]:5300/",
                            "http://[::ffff:127.0.0.1]:5300/", "javascript:alert('http://localhost:5300/')",
                            "http://localhost:5300 /"}) {
        EXPECT_FALSE(EngineOrigin::contains(url, 5300)) << url;
    }
}

TEST(EngineOrigin, OriginsAreWrittenAsABrowserWritesThem)
{
    EXPECT_EQ(EngineOrigin::origins(6400),
              (std::vector<std::string>{"http://localhost:6400", "http://127.0.0.1:6400"}));
}

TEST(EngineOrigin, TopLevelPagesOfAnyOtherHostBelongInTheBrowser)
{
    struct Case {
        const char* url;
        bool browser;
    };
    const Case cases[] = {
        {"http://localhost:5300/", false},
        {"http://127.0.0.1:5300/output.html", false},
        {"http://localhost:8080/elsewhere", false}, // any port of the two host names
        {"https://127.0.0.1/", false},
        {"http://127.0.0.2:5300/", true}, // another loopback address is another program's
        {"http://[::1]:5300/", true},
        {"http://[::ffff:127.0.0.1]:5300/", true},
        {"http://[127.0.0.1]:5300/", true},
        {"http://localhost.:5300/", true},
        {"http://192.168.1.2:5300/", true},
        {"https://example.com/show?x=1", true},
        {"http://evil.test#@localhost:5300/", true},
        {"file:///home/vj/index.html", false}, // no host: the file rule's business
        {"ftp://example.com/", false},         // only web addresses go to the browser
        {"about:blank", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EngineOrigin::belongsInBrowser(c.url), c.browser) << c.url;
    }
}
