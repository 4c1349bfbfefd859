// The registry of the services' test-endpoint rows: each table runs on the service its slot holds
// when the call comes, and falls through while the slot is empty.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/TestEndpoints.hpp"

using namespace tazu;

namespace {

// The service type of the tests; a row that runs leaves its mark in calls, so the count shows
// whether dispatch reached it.
struct Counter {
    int calls = 0;
};

struct Probe {
    const TestEndpointCall::Query query{};
    const std::string body{};
    // Does nothing by default, so a probe can call rows before a test sets its own handler.
    std::function<void(HTTPResponse)> respond = [](HTTPResponse) {};

    bool run(const TestEndpointRegistry& registry, const std::string& path) const
    {
        return registry.run(TestEndpointCall{path, query, body, respond});
    }
};

TEST(TestEndpointRegistry, RowsRunOnTheServiceTheirSlotHoldsAtTheCall)
{
    // Both slots are empty when they are registered and counter is filled afterwards, so the
    // registry must look at the variable itself. Declared before the registry, they also outlive
    // it.
    std::shared_ptr<Counter> counter;
    std::shared_ptr<Counter> absent;
    TestEndpointRegistry registry;
    registry.add(counter, TestEndpointTable<Counter>{
                              {"/api/native/count", [](Counter& c, const TestEndpointCall&) { ++c.calls; }}});
    // These rows receive the pointer itself instead of a reference, so they run with an empty slot
    // and must test it.
    registry.addEvenWithout(
        absent, TestEndpointTable<const std::shared_ptr<Counter>>{
                    {"/api/native/always", [](const std::shared_ptr<Counter>& c, const TestEndpointCall& call) {
                         call.respond(HTTPResponse::text(c ? "with" : "without"));
                     }}});
    Probe probe;

    EXPECT_FALSE(probe.run(registry, "/api/native/count")); // no service yet: falls through
    counter = std::make_shared<Counter>();
    EXPECT_TRUE(probe.run(registry, "/api/native/count"));
    EXPECT_TRUE(probe.run(registry, "/api/native/count"));
    EXPECT_EQ(counter->calls, 2);

    std::string answer;
    probe.respond = [&answer](HTTPResponse response) { answer = response.body; };
    EXPECT_TRUE(probe.run(registry, "/api/native/always"));
    EXPECT_EQ(answer, "without");

    // Paths match whole: a trailing slash, a missing last letter, an unknown name and an empty
    // path all fall through.
    for (const char* path : {"/api/native/count/", "/api/native/coun", "/api/native/nothing", ""}) {
        EXPECT_FALSE(probe.run(registry, path)) << path;
    }
    EXPECT_EQ(counter->calls, 2);
}

} // namespace
