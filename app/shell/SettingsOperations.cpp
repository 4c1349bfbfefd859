/*
 * Carries out one request of the settings page: perform picks the operation by name, a helper
 * reads its arguments, and the result goes into the user defaults or to one of the shell's
 * actions. Operations that store a setting do so before they call pushNativeInfo, so that the push
 * can show the new value. Nothing is kept here between calls; the defaults and the actions are
 * passed in each time.
 */
#include "app/shell/SettingsOperations.hpp"

#include <map>

#include "platform/workspace/Workspace.hpp"

namespace tazu::SettingsOperations {
namespace {

// Calling an empty std::function throws, so optional actions go through this check.
void run(const std::function<void()>& action)
{
    if (action) {
        action();
    }
}

void logLine(const SettingsActions& actions, const std::string& line)
{
    if (actions.log) {
        actions.log(line);
    }
}

const char* text(bool value)
{
    return value ? "true" : "false";
}

void setPorts(const Json& arguments, UserDefaults& defaults, const SettingsActions& actions)
{
    // The three ports are saved together or not at all: one bad port leaves the stored ones
    // untouched, with no log line and no push.
    auto chosen = ports(arguments);
    if (!chosen) {
        return;
    }
    defaults.set("httpPort", chosen->httpPort);
    defaults.set("relayPort", chosen->relayPort);
    defaults.set("oscPort", chosen->oscPort);
    logLine(actions, "settings ports saved http=" + std::to_string(chosen->httpPort) +
                         " relay=" + std::to_string(chosen->relayPort) + " osc=" + std::to_string(chosen->oscPort) +
                         " (next launch)");
    run(actions.pushNativeInfo);
}

void setOutputScreen(const Json& arguments, UserDefaults& defaults, const SettingsActions& actions)
{
    const Json* index = JSON::member(arguments, "index");
    // An absent or null index clears the choice. An index of another wrong type, such as a string,
    // changes nothing, yet the log line and the push below still follow.
    if (index == nullptr || index->is_null()) {
        defaults.remove("outputScreen");
    } else if (auto value = index->is_number() ? JSON::toInt64(*index) : std::nullopt) {
        defaults.set("outputScreen", *value);
    }
    // Read back from the defaults, so the log shows what is stored now even when the argument was
    // ignored; "nil" means no screen is stored.
    auto stored = defaults.object("outputScreen");
    auto shown = stored ? UserDefaults::stringFrom(*stored) : std::nullopt;
    logLine(actions, "settings outputScreen=" + shown.value_or("nil"));
    run(actions.pushNativeInfo);
}

void setShowGreeting(const Json& arguments, UserDefaults& defaults, const SettingsActions& actions)
{
    bool value = booleanArgument(arguments, "value");
    defaults.set("showGreeting", value);
    logLine(actions, std::string("settings showGreeting=") + text(value));
    run(actions.pushNativeInfo);
}

void setSentryOptIn(const Json& arguments, const SettingsActions& actions)
{
    if (actions.setSentryOptIn) {
        actions.setSentryOptIn(booleanArgument(arguments, "value"));
    }
    // The push follows even when there is no opt-in action to call.
    run(actions.pushNativeInfo);
}

void setSentryNoticeAck(const Json& arguments, UserDefaults& defaults, const SettingsActions& actions)
{
    defaults.set("sentryNoticeAck", booleanArgument(arguments, "value"));
    run(actions.pushNativeInfo);
}

void chooseExportFolder(const SettingsActions& actions)
{
    if (actions.chooseExportFolder) {
        // The push waits until the panel has closed. It is captured by copy, so the callback does
        // not depend on the actions object still being there.
        actions.chooseExportFolder([push = actions.pushNativeInfo] { run(push); });
    } else {
        run(actions.pushNativeInfo);
    }
}

void openUrl(const Json& arguments, const SettingsActions& actions)
{
    auto url = JSON::stringMember(arguments, "url");
    // The address comes from the page, so it is checked here before it is handed on; a missing or
    // refused one is dropped silently.
    if (url && Workspace::isWebAddress(*url) && actions.openWebAddress) {
        actions.openWebAddress(*url);
    }
}

} // namespace

std::optional<std::string> operationName(const Json& body)
{
    return body.is_object() ? JSON::stringMember(body, "op") : std::nullopt;
}

// Zero gives false and 0.5 gives true; the string "false" gives true, because text is never
// interpreted. A number that cannot be read as a double also counts as true.
bool booleanArgument(const Json& arguments, std::string_view key)
{
    const Json* value = JSON::member(arguments, key);
    if (value == nullptr) {
        return true;
    }
    if (value->is_boolean()) {
        return value->get<bool>();
    }
    if (value->is_number()) {
        return JSON::toDouble(*value).value_or(1) != 0;
    }
    return true;
}

std::optional<std::int64_t> portArgument(const Json& arguments, std::string_view key, std::int64_t min)
{
    const Json* value = JSON::member(arguments, key);
    if (value == nullptr || !value->is_number()) {
        return std::nullopt;
    }
    // The range is checked after the fraction is cut off: with a minimum of 1024, 1023.9 becomes
    // 1023 and is refused, while 65535.5 becomes 65535 and passes.
    auto port = JSON::toInt64(*value);
    if (!port || *port < min || *port > 65535) {
        return std::nullopt;
    }
    return port;
}

std::optional<SettingsPorts> ports(const Json& arguments)
{
    auto http = portArgument(arguments, "httpPort", 1024);
    auto relay = portArgument(arguments, "relayPort", 1024);
    auto osc = portArgument(arguments, "oscPort", 0);
    // OSC is read with a minimum of 0 so that 0 can mean off, which leaves 1…1023 to be refused
    // here. For example 8080, 8081 and 0 pass, 8080, 8080 and 0 fail because HTTP and relay are
    // equal, and 8080, 8081 and 500 fail on the OSC port.
    if (!http || !relay || !osc || *http == *relay || (*osc != 0 && *osc < 1024)) {
        return std::nullopt;
    }
    return SettingsPorts{*http, *relay, *osc};
}

void perform(const std::string& operation, const Json& arguments, UserDefaults& defaults,
             const SettingsActions& actions)
{
    // Operations that only call one action and never push.
    const std::map<std::string, const std::function<void()>*> plainActions = {
        {"revealExports", &actions.revealExports}, {"showLog", &actions.showLog},
        {"installPlugin", &actions.installPlugin}, {"revealMcp", &actions.revealMcp},
        {"showRemote", &actions.showRemote},       {"openOutput", &actions.openOutput},
        {"openAbout", &actions.openAbout},         {"dismissGreeting", &actions.dismissGreeting},
    };
    // The table holds pointers into the caller's actions, valid for this call only, which is why
    // it is built anew each time. run copes with an action that is empty.
    if (auto found = plainActions.find(operation); found != plainActions.end()) {
        run(*found->second);
    } else if (operation == "info") {
        run(actions.pushNativeInfo);
    } else if (operation == "chooseExportFolder") {
        chooseExportFolder(actions);
    } else if (operation == "setPorts") {
        setPorts(arguments, defaults, actions);
    } else if (operation == "setOutputScreen") {
        setOutputScreen(arguments, defaults, actions);
    } else if (operation == "setShowGreeting") {
        setShowGreeting(arguments, defaults, actions);
    } else if (operation == "openUrl") {
        openUrl(arguments, actions);
    } else if (operation == "setSentryOptIn") {
        setSentryOptIn(arguments, actions);
    } else if (operation == "setSentryNoticeAck") {
        setSentryNoticeAck(arguments, defaults, actions);
    } else if (operation == "showRecovered" && actions.showRecovered) {
        actions.showRecovered(arguments);
    }
}

} // namespace tazu::SettingsOperations
