// Test endpoints of crash reporting: a real crash, after the show state and the log are written.
#include <cstdlib>

#include "app/AppLog.hpp"
#include "app/AppServices.hpp"
#include "platform/dispatch/MainQueue.hpp"

namespace tazu {

TestEndpointTable<AppServices> reportsTestEndpoints()
{
    return {
        {"/api/native/force-crash", TestEndpointNeeds::nothing,
         [](AppServices& services, const TestEndpointCall& call) {
             if (services.showState) {
                 services.showState->flush();
             }
             AppLog::log("debug force-crash abort()");
             if (auto log = AppLog::shared()) {
                 log->flush();
             }
             call.reply(Json{{"ok", true}, {"crashing", true}});
             MainQueue::after(std::chrono::milliseconds(80), [] { std::abort(); });
         }},
    };
}

} // namespace tazu
