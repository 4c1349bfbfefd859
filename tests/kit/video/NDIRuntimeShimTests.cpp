/*
 * Covers the search for the NDI runtime library and the status reported about it. The discovery
 * tests pass in an environment and a made-up existence check, so they depend neither on the real
 * variables nor on installed files. They fix the order of the candidates and show that the search
 * follows it. The status tests cover the texts for the ready and not installed states and the two
 * JSON forms, including what reading back requires.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tazu/kit/video/NDIRuntimeShim.hpp"

using namespace tazu;

namespace {

// Folders are the outer order and versions the inner one, newest first. These nine paths are
// candidates whatever the environment says.
std::vector<std::string> fixedCandidates()
{
    return {"/usr/lib/x86_64-linux-gnu/libndi.so.6",
            "/usr/lib/x86_64-linux-gnu/libndi.so.5",
            "/usr/lib/x86_64-linux-gnu/libndi.so.4",
            "/usr/lib/libndi.so.6",
            "/usr/lib/libndi.so.5",
            "/usr/lib/libndi.so.4",
            "/usr/local/lib/libndi.so.6",
            "/usr/local/lib/libndi.so.5",
            "/usr/local/lib/libndi.so.4"};
}

// Builds an expected list: the given paths lead, and fixed ones follow unless already present.
// With /usr/local/lib named first, its three paths move to the front and six follow, so the total
// stays nine.
std::vector<std::string> folderThenFixed(std::vector<std::string> first)
{
    for (auto& path : fixedCandidates()) {
        if (std::find(first.begin(), first.end(), path) == first.end()) {
            first.push_back(path);
        }
    }
    return first;
}

TEST(NDIRuntimeDiscovery, CandidateOrder)
{
    // In the row with all three variables they are listed from V4 to V6 and must still come out
    // from V6 to V4, so the order follows the variable names and not the order of entry. Values
    // are trimmed before use, and a path that occurs twice keeps its first place.
    const struct {
        const char* name;
        Environment environment;
        std::vector<std::string> expected;
    } cases[] = {
        {"nothing set", {}, fixedCandidates()},
        {"V6 trimmed",
         {{"NDI_RUNTIME_DIR_V6", "  /opt/ndi \n"}},
         folderThenFixed({"/opt/ndi/libndi.so.6", "/opt/ndi/libndi.so.5", "/opt/ndi/libndi.so.4"})},
        {"only spaces add nothing", {{"NDI_RUNTIME_DIR_V6", "   "}}, fixedCandidates()},
        {"a trailing slash gives no double slash",
         {{"NDI_RUNTIME_DIR_V5", "/opt/ndi/"}},
         folderThenFixed({"/opt/ndi/libndi.so.6", "/opt/ndi/libndi.so.5", "/opt/ndi/libndi.so.4"})},
        {"V6, V5, V4 in that order",
         {{"NDI_RUNTIME_DIR_V4", "/c"}, {"NDI_RUNTIME_DIR_V5", "/b"}, {"NDI_RUNTIME_DIR_V6", "/a"}},
         folderThenFixed({"/a/libndi.so.6", "/a/libndi.so.5", "/a/libndi.so.4", "/b/libndi.so.6", "/b/libndi.so.5",
                          "/b/libndi.so.4", "/c/libndi.so.6", "/c/libndi.so.5", "/c/libndi.so.4"})},
        {"V5 and V4 naming one folder yield it once",
         {{"NDI_RUNTIME_DIR_V5", "/opt/ndi"}, {"NDI_RUNTIME_DIR_V4", "/opt/ndi"}},
         folderThenFixed({"/opt/ndi/libndi.so.6", "/opt/ndi/libndi.so.5", "/opt/ndi/libndi.so.4"})},
        {"a fixed folder named first is not repeated",
         {{"NDI_RUNTIME_DIR_V4", "/usr/local/lib"}},
         folderThenFixed({"/usr/local/lib/libndi.so.6", "/usr/local/lib/libndi.so.5", "/usr/local/lib/libndi.so.4"})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NDIRuntimeDiscovery::candidatePaths(c.environment), c.expected) << c.name;
    }
}

TEST(NDIRuntimeDiscovery, FirstExistingFollowsTheOrder)
{
    Environment environment{{"NDI_RUNTIME_DIR_V6", "/a"}, {"NDI_RUNTIME_DIR_V4", "/c"}};
    std::vector<std::string> asked;
    // Runs one search against a pretended set of files. Clearing asked first means it holds the
    // probes of the latest search only.
    auto exists = [&](const std::set<std::string>& present) {
        asked.clear();
        return NDIRuntimeDiscovery::firstExistingLibraryPath(environment, [&](const std::string& path) {
            asked.push_back(path);
            return present.contains(path);
        });
    };
    // Folder order outranks version: version 4 in /a wins over version 6 in /c.
    EXPECT_EQ(exists({"/c/libndi.so.6", "/a/libndi.so.4"}), "/a/libndi.so.4");
    // The search stops at its first hit, so nothing in /c or the fixed folders was probed.
    EXPECT_EQ(asked, (std::vector<std::string>{"/a/libndi.so.6", "/a/libndi.so.5", "/a/libndi.so.4"}));
    // A folder from the environment wins over a fixed one, even with an older version.
    EXPECT_EQ(exists({"/usr/lib/libndi.so.5", "/c/libndi.so.4"}), "/c/libndi.so.4");
    EXPECT_EQ(exists({}), std::nullopt);
    // Two environment folders and three fixed ones with three versions each make 5 * 3 = 15 probes
    // before giving up.
    EXPECT_EQ(asked.size(), 15u);
}

TEST(NDIRuntimeStatus, JSONForms)
{
    NDIRuntimeStatus ready{true, "/x/libndi.so.6", "6", "NDI\u00ae runtime ready (6)", "u", "a"};
    NDIRuntimeStatus missing{false, std::nullopt, std::nullopt, "NDI runtime not installed", "u", "a"};
    // The dictionary form keeps absent values as null, while toJSON leaves their keys out, as the
    // check after it shows.
    EXPECT_EQ(missing.asDictionary(), (Json{{"installed", false},
                                            {"libraryPath", nullptr},
                                            {"version", nullptr},
                                            {"statusText", "NDI runtime not installed"},
                                            {"downloadURL", "u"},
                                            {"attribution", "a"}}));
    EXPECT_FALSE(missing.toJSON().contains("libraryPath"));
    EXPECT_EQ(NDIRuntimeStatus::fromJSON(ready.toJSON()), ready);
    // Reading back must treat the omitted keys as absent values. A missing statusText, by
    // contrast, makes the whole status unreadable.
    EXPECT_EQ(NDIRuntimeStatus::fromJSON(missing.toJSON()), missing);
    auto noText = ready.toJSON();
    noText.erase("statusText");
    EXPECT_EQ(NDIRuntimeStatus::fromJSON(noText), std::nullopt);
}

TEST(NDIRuntimeStatus, ReadyAndNotInstalledTexts)
{
    // The version or the failure reason is added in parentheses only when there is one. A library
    // that opened but failed to initialise keeps its path in the status, yet counts as not
    // installed and has no version.
    const struct {
        const char* name;
        NDIRuntimeStatus status;
        bool installed;
        std::optional<std::string> libraryPath, version;
        std::string statusText;
    } cases[] = {
        {"ready with a version", NDIRuntimeStatus::ready("/x/libndi.so.6", "6.0"), true, "/x/libndi.so.6", "6.0",
         "NDI\u00ae runtime ready (6.0)"},
        {"ready without one", NDIRuntimeStatus::ready("/x/libndi.so.6", std::nullopt), true, "/x/libndi.so.6",
         std::nullopt, "NDI\u00ae runtime ready"},
        {"opened, not initialised", NDIRuntimeStatus::notInstalled("/x/libndi.so.6", "init failed"), false,
         "/x/libndi.so.6", std::nullopt, "NDI runtime not installed (init failed)"},
        {"none found", NDIRuntimeStatus::notInstalled(std::nullopt, std::nullopt), false, std::nullopt, std::nullopt,
         "NDI runtime not installed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.status.installed, c.installed) << c.name;
        EXPECT_EQ(c.status.libraryPath, c.libraryPath) << c.name;
        EXPECT_EQ(c.status.version, c.version) << c.name;
        EXPECT_EQ(c.status.statusText, c.statusText) << c.name;
        // The download address and the attribution are the same in both states.
        EXPECT_EQ(c.status.downloadURL, NDIRuntimeDiscovery::defaultDownloadURL) << c.name;
        EXPECT_EQ(c.status.attribution, "NDI\u00ae is a registered trademark of Vizrt NDI AB.") << c.name;
    }
}

} // namespace
