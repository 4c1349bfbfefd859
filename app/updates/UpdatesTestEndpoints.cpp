// Test endpoints of the updater: its status, and a check started as the user or the schedule would.
#include "app/updates/UpdatesTestEndpoints.hpp"

namespace tazu {

TestEndpointTable<UpdateControllerAPI> updatesTestEndpoints()
{
    return {
        {"/api/native/updater-status",
         [](UpdateControllerAPI& updater, const TestEndpointCall& call) { call.reply(updater.statusDict()); }},
        {"/api/native/check-updates",
         [](UpdateControllerAPI& updater, const TestEndpointCall& call) {
             if (call.item("mode").value_or("background") == "user") {
                 updater.checkForUpdates();
             } else {
                 updater.checkForUpdatesInBackground();
             }
             call.reply(updater.statusDict());
         }},
    };
}

} // namespace tazu
