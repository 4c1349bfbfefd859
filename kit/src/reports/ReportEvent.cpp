/*
 * Converts a report event and its breadcrumbs to JSON, then packs the result as an envelope of
 * three lines: header, item header and payload. Optional members that are unset are left out of
 * the JSON instead of being written as null.
 */
#include "tazu/kit/reports/ReportEvent.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace tazu {

Json ReportBreadcrumb::toJSON() const
{
    Json out{{"level", level}, {"category", category}, {"timestamp", timestamp}, {"data", data}};
    if (message) {
        out["message"] = *message;
    }
    return out;
}

Json ReportEvent::toJSON() const
{
    Json out{{"event_id", eventId}, {"timestamp", timestamp}, {"platform", "native"},
             {"level", level},      {"release", release},     {"environment", environment}};
    if (message) {
        out["message"] = Json{{"formatted", *message}};
    }
    if (tags) {
        out["tags"] = *tags;
    }
    if (extra) {
        out["extra"] = *extra;
    }
    if (contexts) {
        out["contexts"] = *contexts;
    }
    if (user) {
        out["user"] = *user;
    }
    if (serverName) {
        out["server_name"] = *serverName;
    }
    // Exceptions and their frames keep the order they have in the event. An exception without
    // frames still gets a stacktrace, holding an empty list.
    if (!exceptions.empty()) {
        Json values = Json::array();
        for (const auto& exception : exceptions) {
            Json frames = Json::array();
            for (const auto& frame : exception.frames) {
                Json item = Json::object();
                if (frame.filename) {
                    item["filename"] = *frame.filename;
                }
                if (frame.function) {
                    item["function"] = *frame.function;
                }
                frames.push_back(item);
            }
            Json value{{"type", exception.type}, {"stacktrace", Json{{"frames", frames}}}};
            if (exception.value) {
                value["value"] = *exception.value;
            }
            values.push_back(value);
        }
        out["exception"] = Json{{"values", values}};
    }
    if (!breadcrumbs.empty()) {
        Json values = Json::array();
        for (const auto& crumb : breadcrumbs) {
            values.push_back(crumb.toJSON());
        }
        out["breadcrumbs"] = Json{{"values", values}};
    }
    return out;
}

namespace ReportEnvelope {

std::string build(const ReportEvent& event, const std::string& sentAt)
{
    // Serialized once, because the item header must state the byte length of exactly the text that
    // follows. The replace handler substitutes invalid UTF-8, where the default would throw and
    // lose the report.
    auto payload = event.toJSON().dump(-1, ' ', false, Json::error_handler_t::replace);
    Json header{{"event_id", event.eventId}, {"sent_at", sentAt}};
    Json item{{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
    // dump() without indentation escapes line breaks inside strings, so each part stays on one
    // line.
    return header.dump() + "\n" + item.dump() + "\n" + payload + "\n";
}

std::string rfc3339(double secondsSince1970)
{
    // Floor, not truncation, keeps the fraction positive before 1970: -0.25 gives second -1 and
    // 750 ms, that is 23:59:59.750.
    double whole = std::floor(secondsSince1970);
    auto seconds = static_cast<std::time_t>(whole);
    auto millis = static_cast<int>(std::lround((secondsSince1970 - whole) * 1000.0));
    // Rounding can reach a full second: 1.9996 gives 1000 ms, which is carried over to second 2
    // with 0 ms.
    if (millis >= 1000) {
        ++seconds;
        millis -= 1000;
    }
    std::tm utc{};
    // Fills the caller's own struct, unlike gmtime, whose shared buffer another thread could
    // overwrite.
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
    return text;
}

} // namespace ReportEnvelope
} // namespace tazu
