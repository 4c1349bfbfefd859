#pragma once
// The test endpoints under "/api/native/", as rows in the shape of the router's table: the path and
// its handler, typed by what it acts on. A local test harness drives the running program through
// them; they exist only with the "debugHooks" default, and the router hands them over only for
// loopback callers, on the main thread. A service declares its rows in its own folder
// (<Folder>TestEndpoints.hpp), typed by the service; whoever builds the service adds them to a
// registry that knows no service. The rows acting on windows stay with the shell.
//
// A path is compared as a whole and exactly; a row whose service is absent falls through, and a
// path that no row takes is answered 404 "nf".
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tazu/kit/http/HTTP.hpp"
#include "tazu/kit/text/JSON.hpp"

namespace tazu {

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
    void (*handler)(Context& context, const TestEndpointCall& call);
};

template <typename Context> using TestEndpointTable = std::vector<TestEndpointRow<Context>>;

// Runs the row of `table` for the call's path; false when none takes it.
template <typename Context>
bool runTestEndpoint(const TestEndpointTable<Context>& table, Context& context, const TestEndpointCall& call)
{
    for (const auto& row : table) {
        if (row.path == call.path) {
            row.handler(context, call);
            return true;
        }
    }
    return false;
}

// The services' rows, each table bound to the place that holds its service. The slot is read when a
// call comes, so a service that is absent then lets its rows fall through.
class TestEndpointRegistry {
public:
    // Rows acting on the service in `slot`; `slot` must outlive the registry.
    template <typename Service> void add(const std::shared_ptr<Service>& slot, TestEndpointTable<Service> rows)
    {
        tables_.push_back([&slot, rows = std::move(rows)](const TestEndpointCall& call) {
            return slot != nullptr && runTestEndpoint(rows, *slot, call);
        });
    }
    // Rows that run with or without the service: they get the slot itself.
    template <typename Service>
    void addEvenWithout(const std::shared_ptr<Service>& slot, TestEndpointTable<const std::shared_ptr<Service>> rows)
    {
        tables_.push_back([&slot, rows = std::move(rows)](const TestEndpointCall& call) {
            return runTestEndpoint(rows, slot, call);
        });
    }

    // Runs the first row taking the call's path; false when none takes it.
    bool run(const TestEndpointCall& call) const;

private:
    std::vector<std::function<bool(const TestEndpointCall&)>> tables_;
};

} // namespace tazu
