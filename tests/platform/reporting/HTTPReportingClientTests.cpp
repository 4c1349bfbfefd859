/*
 * Drives the reporting client from capture to delivery, with a local recording server as the
 * receiving service. Captured events go through the beforeSend hook on another thread and are then
 * posted as envelopes, or wait as files in the client's folder until a later client over the same
 * folder sends them. Tests therefore set their options before start, capture after it, and flush
 * before looking at the requests or the outbox. For crashes a forked child dies over a folder, and
 * the next client over that folder must report how it ended. The marker text behind this is also
 * checked directly.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/reporting/HTTPReportingClient.hpp"
#include "support/Files.hpp"
#include "support/RecordingHTTPServer.hpp"
#include "support/RelayTestSupport.hpp"

namespace tazu {
namespace {

using namespace std::chrono_literals;

// The part before the @ must come back as sentry_key in the auth header, and the path 7 as the
// project in the target /api/7/envelope/.
std::string dsnFor(std::uint16_t port)
{
    return "http://publickey123@127.0.0.1:" + std::to_string(port) + "/7";
}

ReportingOptions optionsFor(std::uint16_t port)
{
    ReportingOptions options;
    options.dsn = dsnFor(port);
    options.release = "app.tazu.mac@1.0.0+1";
    options.environment = "test";
    // This hook lets events through unchanged. A test that wants another one replaces it before
    // calling start.
    options.beforeSend = [](ReportEvent event) -> std::optional<ReportEvent> { return event; };
    return options;
}

ReportEvent eventSaying(const std::string& message)
{
    ReportEvent event;
    event.message = message;
    event.tags = std::map<std::string, std::string>{{"kind", "js_error"}};
    return event;
}

// The event line of an envelope.
Json payloadOf(const std::string& envelope)
{
    // Two lines of headers come before the event, so this finds the second newline. In
    // "{}\n{}\n{...}" the newlines stand at 2 and 5 and parsing begins at 6. Everything from there
    // on is parsed as one JSON value.
    auto second = envelope.find('\n', envelope.find('\n') + 1);
    return Json::parse(envelope.substr(second + 1));
}

std::size_t outboxCount(const std::filesystem::path& folder)
{
    std::size_t count = 0;
    std::error_code error;
    // With the error code passed in, a folder that does not exist yields an empty range instead of
    // an exception, so a client that never stored anything counts as 0.
    for (const auto& entry : std::filesystem::directory_iterator(folder / "outbox", error)) {
        count += entry.path().extension() == ".envelope" ? 1 : 0;
    }
    return count;
}

TEST(HTTPReportingClient, AnEventIsPostedAsAnEnvelopeWithTheKeyOnlyInTheHeader)
{
    test::TempDir folder("reporting-post");
    test::RecordingHTTPServer server;
    HTTPReportingClient client(folder.path());
    auto options = optionsFor(server.port);
    std::thread::id hookThread;
    options.beforeSend = [&](ReportEvent event) -> std::optional<ReportEvent> {
        // Written on the client's thread and read by the test at the end; the flush in between is
        // what makes the value ready to read.
        hookThread = std::this_thread::get_id();
        // Clearing the field here and finding no server_name in the payload shows that the event
        // the hook returns is the one sent, not the one captured.
        event.serverName.reset();
        return event;
    };
    client.start(options);
    client.addBreadcrumb(ReportBreadcrumb{.category = "webkit", .message = "crumb"});
    client.captureEvent(eventSaying("JS error: boom"));
    client.flush(10);

    auto requests = server.requests();
    // A hard assertion, because the next line indexes into the list.
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/7/envelope/");
    EXPECT_EQ(request.headers.at("content-type"), "application/x-sentry-envelope");
    EXPECT_EQ(request.headers.at("x-sentry-auth"),
              "Sentry sentry_version=7, sentry_client=tazu-linux/1.0, sentry_key=publickey123");
    // The key may travel in the header alone, so neither it nor the whole DSN may turn up in the
    // body.
    EXPECT_EQ(request.body.find("publickey123"), std::string::npos);
    EXPECT_EQ(request.body.find(dsnFor(server.port)), std::string::npos);
    auto event = payloadOf(request.body);
    EXPECT_EQ(event["message"]["formatted"], "JS error: boom");
    EXPECT_EQ(event["release"], "app.tazu.mac@1.0.0+1");
    EXPECT_EQ(event["environment"], "test");
    EXPECT_EQ(event["breadcrumbs"]["values"][0]["message"], "crumb");
    EXPECT_FALSE(event.contains("server_name"));
    EXPECT_FALSE(event.contains("user"));
    EXPECT_EQ(event["event_id"].get<std::string>().size(), 32u);
    EXPECT_NE(hookThread, std::this_thread::get_id());
}

TEST(HTTPReportingClient, WhatTheHookDropsOrANotStartedClientGetsNeverLeaves)
{
    test::TempDir folder("reporting-drop");
    test::RecordingHTTPServer server;
    HTTPReportingClient client(folder.path());
    client.captureEvent(eventSaying("before start"));
    auto options = optionsFor(server.port);
    // An empty result from the hook means the event is dropped.
    options.beforeSend = [](ReportEvent) -> std::optional<ReportEvent> { return std::nullopt; };
    client.start(options);
    client.captureEvent(eventSaying("dropped"));
    client.flush(10);
    client.close();
    client.captureEvent(eventSaying("after close"));
    EXPECT_TRUE(server.requests().empty());
    // The outbox must be empty too, or the next start would send what was meant to be dropped.
    EXPECT_EQ(outboxCount(folder.path()), 0u);
}

TEST(HTTPReportingClient, UnsentEventsWaitInTheOutboxForTheNextStart)
{
    test::TempDir folder("reporting-outbox");
    auto closedPort = test::freePort();
    {
        // The inner block destroys this client before a second one opens the same folder.
        HTTPReportingClient client(folder.path());
        client.start(optionsFor(closedPort));
        client.captureEvent(eventSaying("first"));
        client.captureEvent(eventSaying("second"));
        client.flush(10);
    }
    EXPECT_EQ(outboxCount(folder.path()), 2u);

    test::RecordingHTTPServer server;
    HTTPReportingClient client(folder.path());
    client.start(optionsFor(server.port));
    // Nothing is captured in this run, so whatever arrives was picked up from the outbox by start.
    client.flush(10);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // A set leaves the order of delivery open, while the count of two above and two distinct
    // messages here rule out one event sent twice.
    std::set<std::string> messages;
    for (const auto& request : requests) {
        messages.insert(payloadOf(request.body)["message"]["formatted"]);
    }
    EXPECT_EQ(messages, (std::set<std::string>{"first", "second"}));
    EXPECT_EQ(outboxCount(folder.path()), 0u);
}

TEST(HTTPReportingClient, AFullQueueDropsAndCountsAndCloseKeepsTheRest)
{
    test::TempDir folder("reporting-queue");
    test::RecordingHTTPServer server;
    // Answers are held before the first capture, so that the first post stays in flight and the
    // events after it pile up in the queue.
    server.holdAnswers();
    HTTPReportingClient client(folder.path());
    client.start(optionsFor(server.port));
    client.captureEvent(eventSaying("in flight"));
    // The first event must have left the queue before it is filled. Were it still there, it would
    // take a place and 6 events would be dropped instead of 5.
    ASSERT_TRUE(test::waitUntil([&] { return server.requests().size() == 1; }, 10s));
    for (std::size_t i = 0; i < HTTPReportingClient::queueLimit + 5; ++i) {
        client.captureEvent(eventSaying("queued " + std::to_string(i)));
    }
    EXPECT_EQ(client.droppedEvents(), 5u);
    client.flush(0.2); // returns at its limit while the service holds its answer
    client.close();    // ends the post in flight; what is left goes to the outbox
    // The full queue and the post cut short make queueLimit + 1 events to keep, unless the
    // outbox's own limit is lower.
    EXPECT_EQ(outboxCount(folder.path()),
              std::min<std::size_t>(HTTPReportingClient::queueLimit + 1, HTTPReportingClient::outboxLimit));
    server.release();
}

TEST(HTTPReportingClient, NoUsableDSNSendsNothingAndKeepsNothing)
{
    test::TempDir folder("reporting-nodsn");
    HTTPReportingClient client(folder.path());
    auto options = optionsFor(1);
    // The replaced DSN cannot be parsed into a destination, so events must not pile up on disk for
    // it either.
    options.dsn = "not a dsn";
    client.start(options);
    client.captureEvent(eventSaying("x"));
    client.flush(10);
    EXPECT_EQ(outboxCount(folder.path()), 0u);
}

// Runs `crash` in a child that has started a client over `folder`; returns the child's end.
int crashedChild(const std::filesystem::path& folder, const std::function<void()>& crash)
{
    // The crash has to happen in another process, since it would take the test run down with it.
    // If crash returns, the child leaves with _exit(0), which skips destructors, so its client is
    // never closed.
    pid_t child = ::fork();
    if (child == 0) {
        HTTPReportingClient client(folder);
        ReportingOptions options;
        // This DSN does not lead to the recording server; the report is expected from the client
        // that the test starts afterwards.
        options.dsn = "http://k@127.0.0.1:1/1";
        client.start(options);
        crash();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // This is the raw wait status, so callers must decode it with WIFSIGNALED, WTERMSIG or
    // WEXITSTATUS.
    return status;
}

TEST(HTTPReportingClient, ACrashIsReportedOnceByTheNextRun)
{
    struct Case {
        const char* name;
        std::function<void()> crash;
        int signal;
        std::string message;
    };
    // The last two cases both die by SIGABRT, so the signal alone cannot tell them apart and the
    // message must. The exception is thrown on a thread of its own because Google Test can catch
    // one thrown in the test body, whereas one that escapes a thread ends in std::terminate.
    const Case cases[] = {
        {"segv", [] { std::raise(SIGSEGV); }, SIGSEGV, "TAZU ended by signal 11 (SIGSEGV)"},
        {"abort", [] { std::abort(); }, SIGABRT, "TAZU ended by signal 6 (SIGABRT)"},
        {"uncaught", [] { std::thread([] { throw std::runtime_error("x"); }).join(); }, SIGABRT,
         "TAZU ended by an uncaught exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir folder(std::string("reporting-crash-") + c.name);
        int status = crashedChild(folder.path(), c.crash);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), c.signal); // the process still ends by its signal

        test::RecordingHTTPServer server;
        HTTPReportingClient client(folder.path());
        client.start(optionsFor(server.port));
        // 1 stands for a crashed run, 0 for a clean one and -1 for no known earlier run.
        EXPECT_EQ(client.lastRunStatus(), 1);
        client.flush(10);
        auto requests = server.requests();
        // No event was captured in this run, so the single request is the crash report itself.
        ASSERT_EQ(requests.size(), 1u);
        auto event = payloadOf(requests[0].body);
        EXPECT_EQ(event["level"], "fatal");
        EXPECT_EQ(event["message"]["formatted"], c.message);
        EXPECT_EQ(event["tags"]["kind"], "native_crash");
    }
}

TEST(HTTPReportingClient, LastRunIsUnknownFirstThenCleanAfterANormalEnd)
{
    test::TempDir fresh("reporting-lastrun-fresh");
    {
        HTTPReportingClient first(fresh.path());
        first.start(optionsFor(1));
        EXPECT_EQ(first.lastRunStatus(), -1);
    }
    test::TempDir folder("reporting-lastrun");
    // The empty crash function returns at once and the child exits with 0. Its client was never
    // closed, yet the run must count as clean, because no crash was recorded.
    EXPECT_EQ(WEXITSTATUS(crashedChild(folder.path(), [] {})), 0);
    HTTPReportingClient next(folder.path());
    next.start(optionsFor(1));
    EXPECT_EQ(next.lastRunStatus(), 0);
}

TEST(CrashMarker, MarkerTextsReadAsTheirRuns)
{
    using CrashMarker::LastRun;
    struct Case {
        std::string text;
        LastRun status;
        int signal;
        bool uncaught;
    };
    // A crash needs the word "crashed": a leftover "running" or an empty text reads as clean.
    // "crashed 6 uncaught" gives signal 6 and sets the flag, while a bare "crashed" is still a
    // crash, with signal 0.
    const Case cases[] = {
        {"running\n", LastRun::clean, 0, false},       {"", LastRun::clean, 0, false},
        {"crashed 11\n", LastRun::crashed, 11, false}, {"crashed 6 uncaught\n", LastRun::crashed, 6, true},
        {"crashed\n", LastRun::crashed, 0, false},
    };
    for (const auto& c : cases) {
        auto previous = CrashMarker::read(c.text);
        EXPECT_EQ(previous.status, c.status) << c.text;
        EXPECT_EQ(previous.signal, c.signal) << c.text;
        EXPECT_EQ(previous.uncaughtException, c.uncaught) << c.text;
    }
}

} // namespace
} // namespace tazu
