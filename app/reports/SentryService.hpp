#pragma once
// Crash and error reporting, only while the user has opted in: keeps the opt-in and notice flags in
// the user defaults, starts and closes the reporting client, and scrubs every event in the hook
// that each one passes before it leaves (the scrubbing rules are SentryScrubber's). The DSN is
// never logged or reported.
#include <memory>
#include <optional>
#include <string>

#include "app/ServiceInterfaces.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/reporting/ReportingClient.hpp"

namespace tazu {

class SentryService : public SentryServiceAPI {
public:
    static constexpr const char* optInKey = "sentryOptIn";
    static constexpr const char* noticeAckKey = "sentryNoticeAck";

    SentryService(std::shared_ptr<UserDefaults> defaults, std::unique_ptr<ReportingClient> client);

    // Once at launch. Starts the client when opted in with a DSN that is not empty after trimming.
    void configure(const std::optional<std::string>& dsn, const std::string& release, const std::string& environment);

    bool isOptedIn() override;
    bool isNoticeAcked() override;
    bool isConfigured() override;
    bool started() override { return started_; }
    bool crashedLastRun() override;
    std::int64_t eventsCaptured() override { return eventsCaptured_; }
    void setOptIn(bool optIn) override;
    void captureScriptError(const ScriptErrorReport& report) override;
    void captureWebContentTermination(const std::string& mode, std::optional<std::int64_t> style, bool outputRestored,
                                      std::int64_t recoveryMs) override;
    void flush(double seconds) override;

    // User and server name removed; message, tags, extra, contexts, exception values and frame file
    // names, breadcrumb messages and data scrubbed. Changes the event in place and returns it.
    static ReportEvent& scrubEvent(ReportEvent& event);

    const std::optional<std::string>& activeDSN() const { return activeDSN_; }
    const std::string& activeRelease() const { return activeRelease_; }
    const std::string& activeEnv() const { return activeEnv_; }

private:
    void startSDK(const std::string& dsn);
    void capture(ReportEvent event);

    std::shared_ptr<UserDefaults> defaults_;
    std::unique_ptr<ReportingClient> client_;
    std::optional<std::string> activeDSN_;
    std::string activeRelease_ = "1.0.0";
    std::string activeEnv_ = "production";
    bool started_ = false;
    std::int64_t eventsCaptured_ = 0;
};

} // namespace tazu
