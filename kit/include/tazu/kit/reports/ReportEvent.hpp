#pragma once
// One crash or error report as the reporting client holds it, and the envelope that carries it to
// the reporting service: a header line, an item header line and the event's JSON.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tazu/kit/text/JSON.hpp"

namespace tazu {

struct ReportBreadcrumb {
    std::string level = "info";
    std::string category;
    std::optional<std::string> message;
    Json data = Json::object();
    double timestamp = 0; // seconds since 1970

    Json toJSON() const;
};

struct ReportStackFrame {
    std::optional<std::string> filename;
    std::optional<std::string> function;
};

struct ReportException {
    std::string type;
    std::optional<std::string> value;
    std::vector<ReportStackFrame> frames;
};

struct ReportEvent {
    std::string level = "error";
    std::optional<std::string> message; // the formatted text
    std::optional<std::map<std::string, std::string>> tags;
    std::optional<Json> extra;                           // an object
    std::optional<std::map<std::string, Json>> contexts; // named objects
    std::optional<Json> user;
    std::optional<std::string> serverName;
    std::vector<ReportException> exceptions;
    std::vector<ReportBreadcrumb> breadcrumbs;

    // Filled in by the client when the event is captured.
    std::string eventId; // 32 lower-case hex digits
    double timestamp = 0;
    std::string release;
    std::string environment;

    Json toJSON() const;
};

namespace ReportEnvelope {

// The envelope of one event: {"event_id", "sent_at"}, then {"type": "event", "length", "content_type"},
// then the event, each on its own line. `sentAt` is an RFC 3339 time.
std::string build(const ReportEvent& event, const std::string& sentAt);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" of seconds since 1970.
std::string rfc3339(double secondsSince1970);

} // namespace ReportEnvelope
} // namespace tazu
