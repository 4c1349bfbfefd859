// Process entry. The application shell grows here as its services land; for now the program loads
// its configuration, opens the log, writes the launch line and exits.
#include <cstdio>
#include <memory>
#include <string>

#include "app/AppConfig.hpp"
#include "app/AppLog.hpp"
#include "platform/bundle/Bundle.hpp"
#include "platform/defaults/UserDefaults.hpp"

namespace {

std::string launchLine(const tazu::AppConfig& config)
{
    const auto& bundle = tazu::Bundle::main();
    auto sha = bundle.infoString("TAZUBuildSHA").value_or("");
    return "TAZU " + bundle.infoString("CFBundleShortVersionString").value_or("?") + " (" +
           bundle.infoString("CFBundleVersion").value_or("?") + ") sha=" + (sha.empty() ? "dev" : sha) +
           " launch http=" + std::to_string(config.httpPort) + " relay=" + std::to_string(config.relayPort) +
           " osc=" + std::to_string(config.oscPort) + " midiMock=" + (config.midiMock ? "true" : "false");
}

} // namespace

int main()
{
    auto defaults = tazu::UserDefaults::standard();
    defaults->set("ApplePersistenceIgnoreState", true);
    defaults->set("NSQuitAlwaysKeepsWindows", false);

    const auto config = tazu::AppConfig::load();
    tazu::AppLog::setShared(std::make_shared<tazu::AppLog>(config.logDir));
    auto line = launchLine(config);
    tazu::AppLog::log(line);
    tazu::AppLog::shared()->flush();

    std::printf("%s\nlog: %s\nthe application shell is not built yet\n", line.c_str(),
                tazu::AppLog::shared()->url().c_str());
    return 0;
}
