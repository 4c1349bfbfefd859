/*
 * Finds the program's resource directory and serves the values of its Info.json. The file is read
 * once, in the constructor; a missing or unparsable one leaves an empty object, so lookups return
 * nothing instead of failing. main() builds the shared instance on first use, so later environment
 * changes don't affect it.
 */
#include "platform/bundle/Bundle.hpp"

#include <fstream>
#include <sstream>

namespace tazu {

Bundle::Bundle(std::filesystem::path resourcesDir) : resourcesDir_(std::move(resourcesDir)), info_(Json::object())
{
    std::ifstream in(resourcesDir_ / "Info.json", std::ios::binary);
    if (!in) {
        return;
    }
    std::stringstream text;
    text << in.rdbuf();
    if (auto parsed = JSON::parseObject(text.str())) {
        info_ = std::move(*parsed);
    }
}

const Bundle& Bundle::main()
{
    static const Bundle bundle = [] {
        std::error_code ec;
        auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
        return Bundle(locateResources(UserFolders::currentEnvironment(), executable));
    }();
    return bundle;
}

std::filesystem::path Bundle::locateResources(const Environment& env, const std::filesystem::path& executable)
{
    if (auto it = env.find("TAZU_RESOURCES_DIR"); it != env.end() && !it->second.empty()) {
        // Made absolute so that a later change of working directory can't redirect a relative
        // override.
        return std::filesystem::absolute(it->second);
    }
    const std::filesystem::path buildDir = TAZU_BUILD_DIR;
    // Compares whole path components, not characters: /src/build matches /src/build/bin/tazu but
    // not /src/build2/tazu.
    auto [end, _] = std::mismatch(buildDir.begin(), buildDir.end(), executable.begin(), executable.end());
    if (!executable.empty() && end == buildDir.end()) {
        return TAZU_BUILD_BUNDLE_DIR;
    }
    // Installed layout: /usr/bin/tazu gives /usr/share/tazu.
    return (executable.parent_path().parent_path() / "share" / "tazu").lexically_normal();
}

std::filesystem::path Bundle::webExtensionsDir() const
{
    auto inResources = resourcesDir_ / "lib" / "web-extensions";
    std::error_code error;
    if (std::filesystem::exists(inResources, error)) {
        return inResources;
    }
    // From /usr/share/tazu this yields /usr/lib/tazu/web-extensions; a failed existence check also
    // ends up here.
    return (resourcesDir_ / ".." / ".." / "lib" / "tazu" / "web-extensions").lexically_normal();
}

std::optional<Json> Bundle::infoValue(std::string_view key) const
{
    if (const Json* value = JSON::member(info_, key)) {
        return *value;
    }
    return std::nullopt;
}

std::optional<std::string> Bundle::infoString(std::string_view key) const
{
    return JSON::stringMember(info_, key);
}

std::optional<std::string> Bundle::bundleIdentifier() const
{
    auto id = infoString("CFBundleIdentifier");
    if (id && !id->empty()) {
        return id;
    }
    return std::nullopt;
}

} // namespace tazu
