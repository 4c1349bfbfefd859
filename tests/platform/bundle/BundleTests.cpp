/*
 * Checks how a bundle finds its resources and reads Info.json, both on the bundle the build
 * produced and on small folders made in the temporary directory. Location comes first: environment
 * and executable path decide the resources folder, and a Bundle built on such a folder then
 * answers for its info values and subfolders. Bad or absent info must give empty answers instead
 * of errors.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "platform/bundle/Bundle.hpp"

using namespace tazu;

namespace {

TEST(Bundle, BuildWritesInfoJsonWithTheReleaseKeys)
{
    Bundle bundle(TAZU_TEST_BUNDLE_DIR);
    std::set<std::string> keys;
    for (const auto& [key, value] : bundle.info().items()) {
        keys.insert(key);
        EXPECT_TRUE(value.is_string()) << key;
    }
    std::set<std::string> expected = {
        "CFBundleShortVersionString", "CFBundleVersion", "CFBundleIdentifier", "TAZUMacBuild",     "TAZUIosBuild",
        "TAZUProtocolVersion",        "TAZUFeedURL",     "updateFeedURL",      "updatePublicEDKey"};
    // The sources of this build are a git checkout: the commit is recorded.
    if (std::filesystem::exists(std::filesystem::path(TAZU_SOURCE_DIR) / ".git")) {
        expected.insert("TAZUBuildSHA");
        // regex_match must cover the whole string, so an abbreviated commit id or a trailing
        // newline fails.
        EXPECT_TRUE(std::regex_match(*bundle.infoString("TAZUBuildSHA"), std::regex("[0-9a-f]{40}")));
    }
    // Comparing whole sets makes an extra key fail just as a missing one does, so a key added to
    // the build's info has to be added here too.
    EXPECT_EQ(keys, expected);
    EXPECT_FALSE(bundle.infoValue("TAZUSentryDSN"));
    EXPECT_TRUE(bundle.bundleIdentifier().has_value());
    // is_directory follows links, so the second half accepts a web folder that is a link whose
    // target does not exist.
    EXPECT_TRUE(std::filesystem::is_directory(bundle.webDir()) || std::filesystem::is_symlink(bundle.webDir()));
}

TEST(Bundle, ResourcesLocation)
{
    const std::filesystem::path buildBundle = TAZU_TEST_BUNDLE_DIR;
    const std::filesystem::path buildDir = TAZU_BINARY_DIR;
    struct Case {
        Environment env;
        std::filesystem::path executable;
        std::filesystem::path expected;
    };
    // A set variable wins over the executable's place, and an empty one counts as unset. Outside
    // the build tree the folder is derived from the prefix: /opt/tazu/bin/tazu loses bin/tazu and
    // gains share/tazu.
    const Case cases[] = {
        {{{"TAZU_RESOURCES_DIR", "/opt/tazu-res"}}, buildDir / "app" / "tazu", "/opt/tazu-res"},
        {{{"TAZU_RESOURCES_DIR", ""}}, buildDir / "app" / "tazu", buildBundle},
        {{}, buildDir / "app" / "tazu", buildBundle},
        {{}, "/usr/bin/tazu", "/usr/share/tazu"},
        {{}, "/opt/tazu/bin/tazu", "/opt/tazu/share/tazu"},
        // a sibling folder whose name only starts like the build folder is not the build tree
        {{}, buildDir.string() + "-other/bin/tazu", buildDir.string() + "-other/share/tazu"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Bundle::locateResources(c.env, c.executable), c.expected) << c.executable;
    }
}

TEST(Bundle, MissingOrMalformedInfoIsEmpty)
{
    auto dir = std::filesystem::temp_directory_path() / ("tazu-bundle-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(Bundle(dir).info().empty());
    // The closing brace is missing, so the whole text is rejected, including the key before the
    // break. The temporary stream closes at the end of the statement, so the text is on disk
    // before the bundle reads it.
    std::ofstream(dir / "Info.json") << "{\"CFBundleIdentifier\": 7";
    Bundle broken(dir);
    EXPECT_TRUE(broken.info().empty());
    EXPECT_EQ(broken.bundleIdentifier(), std::nullopt);
    std::ofstream(dir / "Info.json") << R"({"CFBundleIdentifier": "", "CFBundleVersion": 12})";
    Bundle odd(dir);
    // An empty identifier counts as none.
    EXPECT_EQ(odd.bundleIdentifier(), std::nullopt);
    // infoString does not convert a number to text, while infoValue hands out the raw 12.
    EXPECT_EQ(odd.infoString("CFBundleVersion"), std::nullopt);
    EXPECT_EQ(odd.infoValue("CFBundleVersion"), Json(12));
    EXPECT_EQ(odd.pluginsDir(), dir / "Library" / "ZOZEVada");
    std::filesystem::remove_all(dir);
}

// Where the web processes load the frame extension from: the build tree's bundle holds it in its
// resources folder; an installed program has it in <prefix>/lib/tazu.
TEST(Bundle, WebExtensionsFolderOfTheBuildTreeAndOfAnInstall)
{
    const auto root = std::filesystem::temp_directory_path() / ("tazu-bundle-ext-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    const auto installed = root / "prefix" / "share" / "tazu";
    std::filesystem::create_directories(installed);
    // Two levels up from share/tazu is the prefix. Nothing was created under lib, so the path is
    // given without the folder existing.
    EXPECT_EQ(Bundle(installed).webExtensionsDir(), root / "prefix" / "lib" / "tazu" / "web-extensions");

    const auto buildTree = root / "build" / "bundle";
    // Here the extension folder exists inside the bundle, and the answer must stay inside it.
    std::filesystem::create_directories(buildTree / "lib" / "web-extensions");
    EXPECT_EQ(Bundle(buildTree).webExtensionsDir(), buildTree / "lib" / "web-extensions");
    std::filesystem::remove_all(root);
}

} // namespace
