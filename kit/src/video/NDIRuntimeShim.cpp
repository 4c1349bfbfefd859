/*
 * Describes whether the NDI runtime is present and lists where its library may be found. The
 * status half builds ready and not-installed values and converts them to and from JSON. The
 * discovery half turns environment variables and fixed folders into an ordered list of paths, and
 * returns the first that a caller-supplied test accepts. Nothing here loads the library: the
 * caller does that and reports the outcome through ready or notInstalled.
 */
#include "tazu/kit/video/NDIRuntimeShim.hpp"

#include <filesystem>
#include <set>

#include "tazu/kit/text/Whitespace.hpp"

namespace tazu {
namespace {

// Tells apart two kinds of nullopt: an absent or null member is fine, while another type also sets
// wrongType. The flag is never cleared here, so one flag can cover several calls.
std::optional<std::string> textMember(const Json& object, const char* key, bool& wrongType)
{
    const Json* value = JSON::member(object, key);
    if (value == nullptr || value->is_null()) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        wrongType = true;
        return std::nullopt;
    }
    return value->get<std::string>();
}

Json optionalText(const std::optional<std::string>& text)
{
    return text ? Json(*text) : Json(nullptr);
}

} // namespace

// Writes all six keys, with null for a missing path or version. toJSON leaves those two keys out
// instead, and fromJSON accepts either form.
Json NDIRuntimeStatus::asDictionary() const
{
    return Json{{"installed", installed},           {"libraryPath", optionalText(libraryPath)},
                {"version", optionalText(version)}, {"statusText", statusText},
                {"downloadURL", downloadURL},       {"attribution", attribution}};
}

Json NDIRuntimeStatus::toJSON() const
{
    Json out{{"installed", installed},
             {"statusText", statusText},
             {"downloadURL", downloadURL},
             {"attribution", attribution}};
    if (libraryPath) {
        out["libraryPath"] = *libraryPath;
    }
    if (version) {
        out["version"] = *version;
    }
    return out;
}

// Four members are required and must have the right type. Path and version may be absent, but a
// wrong type in either rejects the whole object.
std::optional<NDIRuntimeStatus> NDIRuntimeStatus::fromJSON(const Json& object)
{
    const Json* installed = JSON::member(object, "installed");
    auto statusText = JSON::stringMember(object, "statusText");
    auto downloadURL = JSON::stringMember(object, "downloadURL");
    auto attribution = JSON::stringMember(object, "attribution");
    if (installed == nullptr || !installed->is_boolean() || !statusText || !downloadURL || !attribution) {
        return std::nullopt;
    }
    bool wrongType = false;
    NDIRuntimeStatus status{installed->get<bool>(),
                            textMember(object, "libraryPath", wrongType),
                            textMember(object, "version", wrongType),
                            *statusText,
                            *downloadURL,
                            *attribution};
    if (wrongType) {
        return std::nullopt;
    }
    return status;
}

NDIRuntimeStatus NDIRuntimeStatus::ready(std::string libraryPath, std::optional<std::string> version)
{
    NDIRuntimeStatus status;
    status.installed = true;
    status.libraryPath = std::move(libraryPath);
    // The text must be built before the next line moves the version away.
    status.statusText = version ? "NDI\u00ae runtime ready (" + *version + ")" : "NDI\u00ae runtime ready";
    status.version = std::move(version);
    status.downloadURL = NDIRuntimeDiscovery::defaultDownloadURL;
    status.attribution = NDIRuntimeDiscovery::trademarkAttribution;
    return status;
}

NDIRuntimeStatus NDIRuntimeStatus::notInstalled(std::optional<std::string> libraryPath,
                                                const std::optional<std::string>& loadError)
{
    // The installed flag isn't assigned here and keeps its default. A library path can still be
    // given, for a library that was found but failed to load, with the error shown in the text.
    NDIRuntimeStatus status;
    status.libraryPath = std::move(libraryPath);
    status.statusText = loadError ? "NDI runtime not installed (" + *loadError + ")" : "NDI runtime not installed";
    status.downloadURL = NDIRuntimeDiscovery::defaultDownloadURL;
    status.attribution = NDIRuntimeDiscovery::trademarkAttribution;
    return status;
}

namespace NDIRuntimeDiscovery {

// Environment folders come before the fixed ones, and within a folder the library names keep their
// listed order, so earlier entries win in firstExistingLibraryPath.
std::vector<std::string> candidatePaths(const Environment& environment)
{
    std::vector<std::string> folders;
    for (const char* name : environmentFolders) {
        auto it = environment.find(name);
        if (it == environment.end()) {
            continue;
        }
        auto folder = Whitespace::trimmed(it->second);
        // A variable that is set but blank is skipped; joining an empty folder would give a bare
        // file name, relative to the current directory.
        if (!folder.empty()) {
            folders.emplace_back(folder);
        }
    }
    folders.insert(folders.end(), std::begin(fixedFolders), std::end(fixedFolders));

    std::vector<std::string> paths;
    std::set<std::string> seen;
    for (const auto& folder : folders) {
        for (const char* library : libraryNames) {
            // Joined as path components: a trailing "/" gives no double slash.
            auto path = (std::filesystem::path(folder) / library).string();
            // Keeps the first of equal paths, so folders "/a" and "/a/" yield each library once.
            // The set stores its own copy, which leaves the string free to be moved into the list.
            if (seen.insert(path).second) {
                paths.push_back(std::move(path));
            }
        }
    }
    return paths;
}

// Tests candidates in order and stops at the first hit, so later paths aren't probed. The callback
// must not be empty, as calling an empty std::function throws.
std::optional<std::string> firstExistingLibraryPath(const Environment& environment,
                                                    const std::function<bool(const std::string&)>& fileExists)
{
    for (const auto& path : candidatePaths(environment)) {
        if (fileExists(path)) {
            return path;
        }
    }
    return std::nullopt;
}

} // namespace NDIRuntimeDiscovery

} // namespace tazu
