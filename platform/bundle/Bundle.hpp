#pragma once
// The application's bundle: the resources folder (the engine pages under "web", the generated
// "Info.json", the plug-in bundles under "Library/ZOZEVada", helper programs under "Helpers") and the
// release information that the build wrote into Info.json.
//
// The resources folder is found in this order: $TAZU_RESOURCES_DIR; the build tree's "bundle" folder
// when the program runs from its build tree; "../share/tazu" beside the program's folder (the
// installed layout <prefix>/bin/tazu + <prefix>/share/tazu).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/folders/UserFolders.hpp"
#include "tazu/kit/text/JSON.hpp"

namespace tazu {

class Bundle {
public:
    // A bundle over a resources folder; Info.json is read once. A missing or malformed Info.json
    // gives an empty information object.
    explicit Bundle(std::filesystem::path resourcesDir);

    // The bundle of this process, located once.
    static const Bundle& main();

    // The resources folder for a program at `executable` in environment `env`.
    static std::filesystem::path locateResources(const Environment& env, const std::filesystem::path& executable);

    const std::filesystem::path& resourcesDir() const { return resourcesDir_; }
    std::filesystem::path webDir() const { return resourcesDir_ / "web"; }
    std::filesystem::path pluginsDir() const { return resourcesDir_ / "Library" / "ZOZEVada"; }
    std::filesystem::path helpersDir() const { return resourcesDir_ / "Helpers"; }
    // The web-process extensions: "lib/web-extensions" in the resources folder (the build tree's
    // bundle) when it is there, else the installed "<prefix>/lib/tazu/web-extensions".
    std::filesystem::path webExtensionsDir() const;

    // The whole Info.json object, one value of it, and a value when it is a text.
    const Json& info() const { return info_; }
    std::optional<Json> infoValue(std::string_view key) const;
    std::optional<std::string> infoString(std::string_view key) const;

    // "CFBundleIdentifier" when it is a non-empty text.
    std::optional<std::string> bundleIdentifier() const;

private:
    std::filesystem::path resourcesDir_;
    Json info_;
};

} // namespace tazu
