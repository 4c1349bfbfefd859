#pragma once
// The test endpoints under "/api/native/", as rows in the shape of the router's table: the path,
// the service the row needs and its handler. A local test harness drives the running program
// through them; they exist only with the "debugHooks" default, and the router hands them over only
// for loopback callers, on the main thread. The rows that act on a service are declared in that
// service's folder (<Folder>TestEndpoints.cpp); the rows acting on windows stay with the shell.
//
// A path is compared as a whole and exactly; a row whose service is absent falls through, and a
// path that no row takes is answered 404 "nf".
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tazu/kit/http/HTTP.hpp"
#include "tazu/kit/text/JSON.hpp"

namespace tazu {

// The service a row acts on; without it the row falls through.
enum class TestEndpointNeeds { nothing, systemAudio, videoOutput, midi, updater };

// One request to a test endpoint.
struct TestEndpointCall {
    using Query = std::map<std::string, std::string>;
    const std::string& path;
    const Query& query;
    const std::string& body;
    const std::function<void(HTTPResponse)>& respond; // once per request, at once or later

    // The query item, absent when missing.
    std::optional<std::string> item(const char* name) const;
    // A strict flag: true only for the exact text "1".
    bool strictFlag(const char* name) const;
    // A loose flag: true for "1" and "true", false for any other text; absent when missing.
    std::optional<bool> looseFlag(const char* name) const;
    // A decimal number; absent when missing or not a finite number.
    std::optional<double> number(const char* name) const;
    // "code": an unsigned 16-bit decimal integer.
    std::optional<int> keyCode() const;
    void reply(const Json& value) const { respond(HTTPResponse::json(value)); }
};

template <typename Context> struct TestEndpointRow {
    std::string_view path;
    TestEndpointNeeds needs;
    void (*handler)(Context& context, const TestEndpointCall& call);
};

template <typename Context> using TestEndpointTable = std::vector<TestEndpointRow<Context>>;

// Runs the row of `table` for the call's path when there is one whose service `context` has;
// false when none takes it.
template <typename Context>
bool runTestEndpoint(const TestEndpointTable<Context>& table, Context& context, const TestEndpointCall& call)
{
    for (const auto& row : table) {
        if (row.path == call.path && context.has(row.needs)) {
            row.handler(context, call);
            return true;
        }
    }
    return false;
}

// The rows each service folder declares.
class AppServices;
TestEndpointTable<AppServices> audioTestEndpoints();
TestEndpointTable<AppServices> videoTestEndpoints();
TestEndpointTable<AppServices> midiTestEndpoints();
TestEndpointTable<AppServices> updatesTestEndpoints();
TestEndpointTable<AppServices> reportsTestEndpoints();

} // namespace tazu
