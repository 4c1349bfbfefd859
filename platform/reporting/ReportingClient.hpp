#pragma once
// The crash and error reporting client as the application uses it: started with a fixed set of
// options, it catches crashes of the process, sends events (each through the before-send hook,
// which may drop it) and the crash of an earlier run.
#include <functional>
#include <optional>
#include <string>

#include "tazu/kit/reports/ReportEvent.hpp"

namespace tazu {

struct ReportingOptions {
    std::string dsn;
    std::string release;
    std::string environment;
    bool sendDefaultPersonalData = false;
    bool autoSessionTracking = false;
    bool crashHandler = true;
    // Runs on the client's thread for every event before it leaves; nothing drops the event.
    std::function<std::optional<ReportEvent>(ReportEvent)> beforeSend;
};

class ReportingClient {
public:
    virtual ~ReportingClient() = default;
    virtual void start(ReportingOptions options) = 0;
    // 1 when the previous run crashed, 0 when it did not, -1 when nothing is known.
    virtual int lastRunStatus() = 0;
    virtual void addBreadcrumb(ReportBreadcrumb breadcrumb) = 0;
    virtual void captureEvent(ReportEvent event) = 0;
    // Stops catching and sending; events not yet sent are kept for the next start.
    virtual void close() = 0;
    // Sends what is pending, waiting at most this long.
    virtual void flush(double seconds) = 0;
};

} // namespace tazu
