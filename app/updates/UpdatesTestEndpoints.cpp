// Test endpoints of the updater: its status, and a check started as the user or the schedule would.
#include "app/AppServices.hpp"

namespace tazu {

TestEndpointTable<AppServices> updatesTestEndpoints()
{
    return {
        {"/api/native/updater-status", TestEndpointNeeds::updater,
         [](AppServices& services, const TestEndpointCall& call) { call.reply(services.updater->statusDict()); }},
        {"/api/native/check-updates", TestEndpointNeeds::updater,
         [](AppServices& services, const TestEndpointCall& call) {
             if (call.item("mode").value_or("background") == "user") {
                 services.updater->checkForUpdates();
             } else {
                 services.updater->checkForUpdatesInBackground();
             }
             call.reply(services.updater->statusDict());
         }},
    };
}

} // namespace tazu
