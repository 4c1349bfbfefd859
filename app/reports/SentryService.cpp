/*
 * Crash and error reports pass from the capture methods through one private gate to the reporting
 * client, and the hook set at start scrubs each event or drops it. The stored opt-in decides
 * whether the client may run, and started_ records whether it does. Configuring comes first,
 * because a later opt-in reuses the DSN, release and environment kept then. Opting out closes the
 * client, and opting in again starts it with the same values.
 */
#include "app/reports/SentryService.hpp"

#include "app/AppLog.hpp"
#include "platform/folders/UserFolders.hpp"
#include "tazu/kit/reports/SentryScrubber.hpp"

namespace tazu {
namespace {

std::string trimmed(const std::string& text)
{
    // When a first non-blank character exists, the last one does too, so the length below can't
    // underflow: "  abc\n" gives 4 - 2 + 1 = 3 characters. Text of blanks alone returns early.
    constexpr const char* blanks = " \t\r\n\v\f";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

const char* text(bool value)
{
    return value ? "true" : "false";
}

bool optedIn(const UserDefaults& defaults)
{
    // A missing key counts as consent; only a stored false opts out.
    return !defaults.exists(SentryService::optInKey) || defaults.boolValue(SentryService::optInKey);
}

} // namespace

// The home folder is looked up twice, with the current environment and with an empty one, so a
// path is covered whichever lookup it came from.
SentryService::SentryService(std::shared_ptr<UserDefaults> defaults, std::unique_ptr<ReportingClient> client)
    : defaults_(std::move(defaults)), client_(std::move(client))
{
    // A home folder outside the well-known top folders still never leaves in a report.
    SentryScrubber::setHomeFolders(
        {UserFolders::home(UserFolders::currentEnvironment()).string(), UserFolders::home(Environment{}).string()});
}

void SentryService::configure(const std::optional<std::string>& dsn, const std::string& release,
                              const std::string& environment)
{
    // No DSN and a blank one both leave the service unconfigured, but the release and environment
    // are still kept.
    activeDSN_ = dsn ? std::optional<std::string>(trimmed(*dsn)) : std::nullopt;
    activeRelease_ = release;
    activeEnv_ = environment;
    if (isOptedIn() && isConfigured()) {
        startSDK(*activeDSN_);
    }
}

bool SentryService::isOptedIn()
{
    return optedIn(*defaults_);
}

bool SentryService::isNoticeAcked()
{
    return defaults_->boolValue(noticeAckKey);
}

bool SentryService::isConfigured()
{
    return activeDSN_ && !activeDSN_->empty();
}

bool SentryService::crashedLastRun()
{
    // Without a running client the answer is false, even if the previous run crashed.
    return started_ && client_->lastRunStatus() == 1;
}

void SentryService::startSDK(const std::string& dsn)
{
    ReportingOptions options;
    options.dsn = dsn;
    options.release = activeRelease_;
    options.environment = activeEnv_;
    options.sendDefaultPersonalData = false;
    options.autoSessionTracking = false;
    options.crashHandler = true;
    // On the client's thread: the opt-in is read again, since it may have changed since capture.
    options.beforeSend = [defaults = defaults_](ReportEvent event) -> std::optional<ReportEvent> {
        // The hook holds the shared defaults instead of the service, so it stays valid whatever
        // the service's lifetime.
        if (!optedIn(*defaults)) {
            return std::nullopt;
        }
        // scrubEvent returns a reference to this same event, so the move spares a copy into the
        // optional.
        return std::move(scrubEvent(event));
    };
    client_->start(std::move(options));
    started_ = true;
    AppLog::log("sentry: reporting client started (" + std::to_string(client_->lastRunStatus()) + ")");
}

void SentryService::setOptIn(bool optIn)
{
    // The choice is stored before the client is closed, so an event that reaches the hook
    // meanwhile is already dropped.
    defaults_->set(optInKey, optIn);
    AppLog::log(std::string("sentry optIn=") + text(optIn));
    if (optIn) {
        // Repeating an opt-in doesn't start a second client.
        if (isConfigured() && !started_) {
            startSDK(*activeDSN_);
        }
    } else if (started_) {
        client_->close();
        started_ = false;
    }
}

void SentryService::capture(ReportEvent event)
{
    // Counted before the check, so an opted-in run without a DSN still counts events that go
    // nowhere.
    ++eventsCaptured_;
    if (started_) {
        client_->captureEvent(std::move(event));
    }
}

void SentryService::captureScriptError(const ScriptErrorReport& report)
{
    if (!isOptedIn()) {
        return;
    }
    // The text is scrubbed before it is used in both the event message and the extra data; the
    // hook scrubs the finished event once more.
    auto message = SentryScrubber::scrubString(report.message);
    ReportEvent event;
    event.level = "error";
    event.message = "JS error: " + message;
    event.tags = std::map<std::string, std::string>{{"kind", report.kind.value_or("js_error")}};
    Json extra{{"message", message}};
    if (report.source) {
        extra["source"] = SentryScrubber::scrubString(*report.source);
    }
    if (report.line) {
        extra["line"] = *report.line;
    }
    if (report.col) {
        extra["col"] = *report.col;
    }
    if (report.stack) {
        extra["stack"] = SentryScrubber::scrubString(*report.stack);
    }
    event.extra = SentryScrubber::scrubDictionary(extra);
    capture(std::move(event));
}

void SentryService::captureWebContentTermination(const std::string& mode, std::optional<std::int64_t> style,
                                                 bool outputRestored, std::int64_t recoveryMs)
{
    if (!isOptedIn()) {
        return;
    }
    // The breadcrumb goes in before the event, so that it is part of the trail when the event is
    // captured.
    if (started_) {
        client_->addBreadcrumb(ReportBreadcrumb{
            .level = "warning",
            .category = "webkit",
            .message = "WebContent process terminated; auto-reloaded engine",
            .data = Json{{"mode", mode}, {"recoveryMs", recoveryMs}, {"outputRestored", outputRestored}},
        });
    }
    ReportEvent event;
    event.level = "error";
    event.message = "WKWebView WebContent process terminated (recovered in " + std::to_string(recoveryMs) + " ms)";
    std::map<std::string, std::string> tags{{"kind", "webcontent_termination"},
                                            {"mode", SentryScrubber::scrubString(mode)},
                                            {"outputRestored", text(outputRestored)}};
    // Without a style the tag is left out, not sent as empty or zero.
    if (style) {
        tags["ftStyle"] = std::to_string(*style);
    }
    event.tags = std::move(tags);
    event.extra = Json{{"recoveryMs", recoveryMs}, {"mode", mode}};
    capture(std::move(event));
}

void SentryService::flush(double seconds)
{
    if (started_) {
        client_->flush(seconds);
    }
}

ReportEvent& SentryService::scrubEvent(ReportEvent& event)
{
    event.user.reset();
    event.serverName.reset();
    if (event.message) {
        event.message = SentryScrubber::scrubString(*event.message);
    }
    if (event.tags) {
        for (auto& [key, value] : *event.tags) {
            // A sensitive key loses its whole value; under other keys only the matching parts of
            // the text are scrubbed.
            value = SentryScrubber::isSensitiveKey(key) ? std::string(SentryScrubber::redacted)
                                                        : SentryScrubber::scrubString(value);
        }
    }
    if (event.extra) {
        event.extra = SentryScrubber::scrubDictionary(*event.extra);
    }
    if (event.contexts) {
        for (auto& [name, context] : *event.contexts) {
            context = SentryScrubber::scrubDictionary(context);
        }
    }
    for (auto& exception : event.exceptions) {
        if (exception.value) {
            exception.value = SentryScrubber::scrubString(*exception.value);
        }
        for (auto& frame : exception.frames) {
            if (frame.filename) {
                frame.filename = SentryScrubber::scrubString(*frame.filename);
            }
        }
    }
    for (auto& crumb : event.breadcrumbs) {
        if (crumb.message) {
            crumb.message = SentryScrubber::scrubString(*crumb.message);
        }
        if (crumb.data.is_object()) {
            // Scrubbing gives a separate object, so writing back into the crumb doesn't disturb
            // the loop.
            auto scrubbed = SentryScrubber::scrubDictionary(crumb.data);
            for (auto& [key, value] : scrubbed.items()) {
                crumb.data[key] = value;
            }
        }
    }
    return event;
}

} // namespace tazu
