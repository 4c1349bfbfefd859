// Process entry: the application object, the one delegate held for the whole process, and the
// main loop. The command line is left to the settings ("-key value"), never to GTK.
#include <memory>

#include "app/shell/AppDelegate.hpp"
#include "platform/bundle/Bundle.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "platform/ui/Application.hpp"
#include "platform/updater/LinuxUpdateEngine.hpp"

int main()
{
    // Started by an update: the program it replaces still holds the ports until it has quit.
    tazu::LinuxUpdateEngine::waitForReplacedProcess();
    tazu::MainQueue::adoptCurrentThread();
    auto defaults = tazu::UserDefaults::standard();
    // No window restoration by the system: the show state decides what reopens.
    defaults->set("ApplePersistenceIgnoreState", true);
    defaults->set("NSQuitAlwaysKeepsWindows", false);

    tazu::Application app(tazu::Bundle::main().bundleIdentifier().value_or(tazu::AppConfig::defaultBundleIdentifier));
    auto delegate = std::make_shared<tazu::AppDelegate>(defaults, app);
    return app.run([delegate] { delegate->applicationDidFinishLaunching(); },
                   [delegate] { delegate->applicationWillTerminate(); });
}
