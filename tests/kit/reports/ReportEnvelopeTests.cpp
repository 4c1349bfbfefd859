#include <gtest/gtest.h>

#include "tazu/kit/reports/ReportDSN.hpp"
#include "tazu/kit/reports/ReportEvent.hpp"

namespace tazu {
namespace {

TEST(ReportDSN, AddressesAreReadIntoTheirPartsOrRefused)
{
    struct Case {
        std::string text;
        std::optional<std::string> envelopeURL;
        std::string key;
    };
    const Case cases[] = {
        {"https://abc123@o1.ingest.example.io/42", "https://o1.ingest.example.io/api/42/envelope/", "abc123"},
        {"http://key:oldsecret@127.0.0.1:9321/prefix/sub/7/", "http://127.0.0.1:9321/prefix/sub/api/7/envelope/",
         "key"},
        {"HTTPS://k@[::1]:8443/3", "https://[::1]:8443/api/3/envelope/", "k"},
        {"ftp://k@host/1", std::nullopt, ""},
        {"https://host/1", std::nullopt, ""},
        {"https://@host/1", std::nullopt, ""},
        {"https://k@host/", std::nullopt, ""},
        {"https://k@host/1?x=1", std::nullopt, ""},
        {"https://k@host:99999/1", std::nullopt, ""},
        {"not a dsn", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto dsn = ReportDSN::parse(c.text);
        ASSERT_EQ(dsn.has_value(), c.envelopeURL.has_value()) << c.text;
        if (dsn) {
            EXPECT_EQ(dsn->envelopeURL(), *c.envelopeURL) << c.text;
            EXPECT_EQ(dsn->authHeader("tazu-linux/1.0"),
                      "Sentry sentry_version=7, sentry_client=tazu-linux/1.0, sentry_key=" + c.key);
        }
    }
}

TEST(ReportEnvelope, HeaderItemAndEventLinesWithTheEventsLength)
{
    ReportEvent event;
    event.eventId = "0123456789abcdef0123456789abcdef";
    event.timestamp = 1797000000.25;
    event.release = "app.tazu.mac@1.0.0+1";
    event.environment = "test";
    event.message = "JS error: boom";
    event.tags = std::map<std::string, std::string>{{"kind", "js_error"}};
    event.breadcrumbs.push_back(ReportBreadcrumb{.level = "warning", .category = "webkit", .message = "m"});
    event.exceptions.push_back(ReportException{.type = "SIGSEGV", .value = "Segmentation fault", .frames = {}});

    auto envelope = ReportEnvelope::build(event, ReportEnvelope::rfc3339(1797000000.25));
    auto first = envelope.find('\n');
    auto second = envelope.find('\n', first + 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(envelope.substr(0, first),
              R"({"event_id":"0123456789abcdef0123456789abcdef","sent_at":"2026-12-11T14:40:00.250Z"})");
    auto payload = envelope.substr(second + 1, envelope.size() - second - 2);
    EXPECT_EQ(envelope.substr(first + 1, second - first - 1), R"({"content_type":"application/json","length":)" +
                                                                  std::to_string(payload.size()) +
                                                                  R"(,"type":"event"})");
    EXPECT_EQ(envelope.back(), '\n');
    auto json = Json::parse(payload);
    EXPECT_EQ(json["message"]["formatted"], "JS error: boom");
    EXPECT_EQ(json["tags"]["kind"], "js_error");
    EXPECT_EQ(json["breadcrumbs"]["values"][0]["category"], "webkit");
    EXPECT_EQ(json["exception"]["values"][0]["type"], "SIGSEGV");
    EXPECT_FALSE(json.contains("user"));
    EXPECT_FALSE(json.contains("server_name"));
}

} // namespace
} // namespace tazu
