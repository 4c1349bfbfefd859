// Test endpoints of crash reporting: a real crash, after the show state and the log are written.
#include "app/reports/ReportsTestEndpoints.hpp"

#include <cstdlib>

#include "app/AppLog.hpp"
#include "platform/dispatch/MainQueue.hpp"

namespace tazu {

TestEndpointTable<const std::shared_ptr<ShowStatePersistence>> reportsTestEndpoints()
{
    return {
        {"/api/native/force-crash",
         [](const std::shared_ptr<ShowStatePersistence>& showState, const TestEndpointCall& call) {
             if (showState) {
                 showState->flush();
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
