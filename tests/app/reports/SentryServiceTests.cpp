/*
 * Checks when the reporting service starts, stops and sends, and what it strips from events on the
 * way. The fixture builds a real service on a fresh defaults file and hands it a fake client that
 * writes into a shared record. Tests then drive the service through opt-in changes and captures,
 * and read the outcome from that record and from the service's own counter. The last test needs no
 * service: it runs the static scrubber on a hand-built event.
 */
#include <gtest/gtest.h>

#include "app/reports/SentryService.hpp"
#include "support/Files.hpp"
#include "tazu/kit/reports/SentryScrubber.hpp"

namespace tazu {
namespace {

// Records what the service asks of the reporting client; sends nothing.
class RecordingClient : public ReportingClient {
public:
    // Lives outside the client because the service takes ownership of the client; the shared
    // record stays readable and outlasts a replaced service.
    struct Calls {
        int starts = 0, closes = 0, flushes = 0;
        // Empty until the first start, then overwritten by each later one. Keeping the whole
        // struct lets a test call the beforeSend hook itself.
        std::optional<ReportingOptions> options;
        std::vector<ReportEvent> events;
        std::vector<ReportBreadcrumb> breadcrumbs;
        // An input, unlike its neighbours: a test sets it to choose what lastRunStatus answers.
        int lastRun = 0;
    };
    explicit RecordingClient(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
    void start(ReportingOptions options) override
    {
        ++calls_->starts;
        calls_->options = std::move(options);
    }
    int lastRunStatus() override { return calls_->lastRun; }
    void addBreadcrumb(ReportBreadcrumb breadcrumb) override { calls_->breadcrumbs.push_back(std::move(breadcrumb)); }
    // Stores the event exactly as handed over, without running beforeSend, so tests see what the
    // service built before that hook.
    void captureEvent(ReportEvent event) override { calls_->events.push_back(std::move(event)); }
    void close() override { ++calls_->closes; }
    void flush(double) override { ++calls_->flushes; }

private:
    std::shared_ptr<Calls> calls_;
};

class SentryServiceTest : public ::testing::Test {
protected:
    // Replaces any earlier service, so a reference from a previous call dangles. Defaults and the
    // record carry over: opt-in choices persist and call counts add up across calls. Anything that
    // must affect startup has to be set beforehand, since configure may start the client.
    SentryService& make(std::optional<std::string> dsn = "https://key@reports.example/5")
    {
        service = std::make_unique<SentryService>(defaults, std::make_unique<RecordingClient>(calls));
        service->configure(dsn, "app.tazu.mac@1.0.0+1", "test");
        return *service;
    }

    // Declared first because the defaults path is built from it. Members are destroyed in reverse,
    // so the service goes before the folder does.
    test::TempDir folder{"sentry-service"};
    std::shared_ptr<UserDefaults> defaults = std::make_shared<UserDefaults>(folder.path() / "defaults.json");
    std::shared_ptr<RecordingClient::Calls> calls = std::make_shared<RecordingClient::Calls>();
    std::unique_ptr<SentryService> service;
};

TEST_F(SentryServiceTest, NeverSetOptInStartsAConfiguredClientWithTheFixedOptions)
{
    // The padding must be trimmed before the DSN is stored and passed on. Nothing has written the
    // opt-in key yet, so this also pins the default to yes.
    auto& sentry = make("  https://key@reports.example/5\n");
    EXPECT_TRUE(sentry.isOptedIn());
    EXPECT_TRUE(sentry.started());
    EXPECT_EQ(sentry.activeDSN(), "https://key@reports.example/5");
    // Stops the test here if no start happened, as the lines below dereference the optional.
    ASSERT_TRUE(calls->options);
    EXPECT_EQ(calls->options->dsn, "https://key@reports.example/5");
    EXPECT_EQ(calls->options->release, "app.tazu.mac@1.0.0+1");
    EXPECT_EQ(calls->options->environment, "test");
    EXPECT_FALSE(calls->options->sendDefaultPersonalData);
    EXPECT_FALSE(calls->options->autoSessionTracking);
    EXPECT_TRUE(calls->options->crashHandler);
}

TEST_F(SentryServiceTest, NoDSNOrOnlyBlanksStartsNothingEvenAfterOptingIn)
{
    // The second pass begins with opt-in already stored as true by the first, yet still must not
    // start.
    for (auto dsn : {std::optional<std::string>(), std::optional<std::string>("  \n ")}) {
        auto& sentry = make(dsn);
        EXPECT_FALSE(sentry.isConfigured());
        sentry.setOptIn(true);
        EXPECT_FALSE(sentry.started());
        sentry.captureScriptError(ScriptErrorReport{});
        // Each pass has a new service, so the counter is 1 both times rather than 2.
        EXPECT_EQ(sentry.eventsCaptured(), 1); // counted, thrown away
    }
    EXPECT_EQ(calls->starts, 0);
    EXPECT_TRUE(calls->events.empty());
}

TEST_F(SentryServiceTest, OptingOutClosesOptingInAgainRestarts)
{
    auto& sentry = make();
    sentry.setOptIn(false);
    EXPECT_FALSE(sentry.started());
    EXPECT_EQ(calls->closes, 1);
    EXPECT_FALSE(defaults->boolValue("sentryOptIn"));
    sentry.captureWebContentTermination("neon", std::nullopt, true, 900);
    EXPECT_EQ(sentry.eventsCaptured(), 0); // opted out: nothing is built
    sentry.setOptIn(true);
    EXPECT_TRUE(sentry.started());
    // One start from configure and one from opting in again.
    EXPECT_EQ(calls->starts, 2);
}

TEST_F(SentryServiceTest, CrashedLastRunOnlyWhileStarted)
{
    calls->lastRun = 1;
    // Written before make so that configure finds the refusal and leaves the client stopped.
    defaults->set("sentryOptIn", false);
    auto& sentry = make();
    // The client would already report 1 here, so false shows that the service lets its own stopped
    // state decide.
    EXPECT_FALSE(sentry.crashedLastRun());
    sentry.setOptIn(true);
    EXPECT_TRUE(sentry.crashedLastRun());
}

TEST_F(SentryServiceTest, TheHookDropsEverythingOnceTheDefaultSaysNo)
{
    make();
    ReportEvent event;
    event.message = "x";
    // A filled result lets the event through; an empty one drops it.
    ASSERT_TRUE(calls->options->beforeSend(event));
    // Bypasses setOptIn, so the service is never told to close. The hook must therefore read the
    // default at each call, not remember its value from startup.
    defaults->set("sentryOptIn", false); // by other means, while running
    EXPECT_FALSE(calls->options->beforeSend(event));
}

TEST_F(SentryServiceTest, WebContentTerminationCarriesItsBreadcrumbTagsAndExtra)
{
    auto& sentry = make();
    // The path is redacted in the tag, while the extra and the breadcrumb still hold it raw at
    // this stage.
    sentry.captureWebContentTermination("/home/anna/modes/neon", std::nullopt, true, 1234);
    sentry.captureWebContentTermination("neon", 3, false, 7);
    ASSERT_EQ(calls->events.size(), 2u);
    const auto& first = calls->events[0];
    EXPECT_EQ(first.level, "error");
    EXPECT_EQ(first.message, "WKWebView WebContent process terminated (recovered in 1234 ms)");
    EXPECT_EQ(*first.tags,
              (std::map<std::string, std::string>{
                  {"kind", "webcontent_termination"}, {"mode", "[redacted]"}, {"outputRestored", "true"}}));
    EXPECT_EQ(*first.extra, (Json{{"recoveryMs", 1234}, {"mode", "/home/anna/modes/neon"}}));
    // The style number becomes text because tags are strings. With no style, as in the first
    // event, the tag is left out altogether.
    EXPECT_EQ(calls->events[1].tags->at("ftStyle"), "3");
    EXPECT_EQ(calls->events[1].tags->at("outputRestored"), "false");
    ASSERT_EQ(calls->breadcrumbs.size(), 2u);
    EXPECT_EQ(calls->breadcrumbs[0].category, "webkit");
    EXPECT_EQ(calls->breadcrumbs[0].message, "WebContent process terminated; auto-reloaded engine");
    EXPECT_EQ(calls->breadcrumbs[0].data,
              (Json{{"mode", "/home/anna/modes/neon"}, {"recoveryMs", 1234}, {"outputRestored", true}}));
    EXPECT_EQ(sentry.eventsCaptured(), 2);
}

TEST_F(SentryServiceTest, ScriptErrorsAreScrubbedBeforeTheyAreBuilt)
{
    auto& sentry = make();
    sentry.captureScriptError(ScriptErrorReport{});
    sentry.captureScriptError(ScriptErrorReport{.message = "cannot load /home/anna/clip.mov",
                                                .source = "file:///home/anna/app.js",
                                                .line = 3,
                                                .col = std::nullopt,
                                                .stack = "at ~/x/y.js:1",
                                                .kind = "promise"});
    ASSERT_EQ(calls->events.size(), 2u);
    EXPECT_EQ(calls->events[0].message, "JS error: Unknown JS error");
    EXPECT_EQ(*calls->events[0].tags, (std::map<std::string, std::string>{{"kind", "js_error"}}));
    EXPECT_EQ(*calls->events[0].extra, (Json{{"message", "Unknown JS error"}}));
    EXPECT_EQ(calls->events[1].message, "JS error: cannot load [redacted]");
    // The missing column is omitted and the kind "promise" is not copied here. In the stack just
    // the path is replaced, so "~/x/y.js:1" keeps its ":1".
    EXPECT_EQ(*calls->events[1].extra, (Json{{"message", "cannot load [redacted]"},
                                             {"source", "[redacted]"},
                                             {"line", 3},
                                             {"stack", "at [redacted]:1"}}));
}

TEST_F(SentryServiceTest, TheUsersHomeFolderIsScrubbedWhereverItLies)
{
    const char* home = std::getenv("HOME");
    // Copied because setenv may invalidate the pointer from getenv. An empty optional records that
    // HOME was unset, so it can be unset again rather than left blank.
    std::optional<std::string> savedHome = home ? std::optional<std::string>(home) : std::nullopt;
    ::setenv("HOME", "/data/ann", 1);
    auto& sentry = make();
    // Restored before the capture, so the redaction below relies on the folder noted while the
    // service was being set up.
    savedHome ? ::setenv("HOME", savedHome->c_str(), 1) : ::unsetenv("HOME");

    ScriptErrorReport report;
    report.message = "cannot read /data/ann/notes.txt";
    sentry.captureScriptError(report);
    ASSERT_EQ(calls->events.size(), 1u);
    EXPECT_EQ(calls->events[0].message, "JS error: cannot read [redacted]");
    // The folder list is static and would otherwise carry over into later tests.
    SentryScrubber::setHomeFolders({});
}

TEST(SentryServiceScrub, EveryPartOfAnEventIsScrubbed)
{
    ReportEvent event;
    event.user = Json{{"id", "anna"}};
    event.serverName = "annas-laptop";
    event.message = "open /home/anna/a.wav";
    // Covers both triggers: "x" is harmless but its key filePath condemns it, "~/m/n" goes for its
    // value, and "k" survives.
    event.tags = std::map<std::string, std::string>{{"filePath", "x"}, {"mode", "~/m/n"}, {"kind", "k"}};
    event.extra = Json{{"exportDir", "/x"}, {"n", 1}};
    event.contexts = std::map<std::string, Json>{{"app", Json{{"path", "/opt/tazu"}, {"name", "TAZU"}}}};
    // A bare media file name is redacted even without a folder in front; the function name stays.
    event.exceptions.push_back(ReportException{
        .type = "E", .value = "in clip.mp4", .frames = {{.filename = "/home/a/b.cpp", .function = "f"}}});
    event.breadcrumbs.push_back(
        ReportBreadcrumb{.category = "c", .message = "C:\\a\\b", .data = Json{{"image", "x"}, {"keep", "ok"}}});

    // Edits the event in place. User and server name are removed outright, not replaced by the
    // marker.
    SentryService::scrubEvent(event);
    EXPECT_FALSE(event.user);
    EXPECT_FALSE(event.serverName);
    EXPECT_EQ(event.message, "open [redacted]");
    EXPECT_EQ(*event.tags,
              (std::map<std::string, std::string>{{"filePath", "[redacted]"}, {"mode", "[redacted]"}, {"kind", "k"}}));
    EXPECT_EQ(*event.extra, (Json{{"exportDir", "[redacted]"}, {"n", 1}}));
    EXPECT_EQ(event.contexts->at("app"), (Json{{"path", "[redacted]"}, {"name", "TAZU"}}));
    EXPECT_EQ(event.exceptions[0].value, "in [redacted]");
    EXPECT_EQ(event.exceptions[0].frames[0].filename, "[redacted]");
    EXPECT_EQ(event.exceptions[0].frames[0].function, "f");
    EXPECT_EQ(event.breadcrumbs[0].message, "[redacted]");
    EXPECT_EQ(event.breadcrumbs[0].data, (Json{{"image", "[redacted]"}, {"keep", "ok"}}));
}

} // namespace
} // namespace tazu
