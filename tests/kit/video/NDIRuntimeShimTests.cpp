#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/FakeNDIRuntime.hpp"
#include "tazu/kit/video/NDIRuntimeShim.hpp"

using namespace tazu;

namespace {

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
    auto exists = [&](const std::set<std::string>& present) {
        asked.clear();
        return NDIRuntimeDiscovery::firstExistingLibraryPath(environment, [&](const std::string& path) {
            asked.push_back(path);
            return present.contains(path);
        });
    };
    EXPECT_EQ(exists({"/c/libndi.so.6", "/a/libndi.so.4"}), "/a/libndi.so.4");
    EXPECT_EQ(asked, (std::vector<std::string>{"/a/libndi.so.6", "/a/libndi.so.5", "/a/libndi.so.4"}));
    EXPECT_EQ(exists({"/usr/lib/libndi.so.5", "/c/libndi.so.4"}), "/c/libndi.so.4");
    EXPECT_EQ(exists({}), std::nullopt);
    EXPECT_EQ(asked.size(), 15u);
}

Environment runtimeIn(const std::string& v6, const std::string& v5 = "")
{
    Environment environment{{"NDI_RUNTIME_DIR_V6", test::fakeNDIFolder(v6)}};
    if (!v5.empty()) {
        environment["NDI_RUNTIME_DIR_V5"] = test::fakeNDIFolder(v5);
    }
    return environment;
}

TEST(NDIRuntimeLoader, StatusOfEachRuntime)
{
    const std::string ready = test::fakeNDIFolder("ready") + "/libndi.so.6";
    const std::string initFalse = test::fakeNDIFolder("initfalse") + "/libndi.so.6";
    const std::string noSend = test::fakeNDIFolder("nosend") + "/libndi.so.6";
    const struct {
        const char* name;
        Environment environment;
        bool installed;
        std::optional<std::string> libraryPath, version;
        std::string statusText;
    } cases[] = {
        {"ready", runtimeIn("ready"), true, ready, "fake 6.0.1", "NDI\u00ae runtime ready (fake 6.0.1)"},
        {"no version function", runtimeIn("noversion"), true, test::fakeNDIFolder("noversion") + "/libndi.so.6",
         std::nullopt, "NDI\u00ae runtime ready"},
        {"initialise returns false", runtimeIn("initfalse"), false, initFalse, std::nullopt,
         "NDI runtime not installed (NDIlib_initialize returned false)"},
        {"a symbol missing", runtimeIn("nosend"), false, std::nullopt, std::nullopt,
         "NDI runtime not installed (Missing NDI runtime symbols in " + noSend + ")"},
        {"none found", runtimeIn("absent"), false, std::nullopt, std::nullopt, "NDI runtime not installed"},
    };
    for (const auto& c : cases) {
        NDIRuntimeLoader loader(c.environment);
        auto status = loader.status();
        EXPECT_EQ(status.installed, c.installed) << c.name;
        EXPECT_EQ(status.libraryPath, c.libraryPath) << c.name;
        EXPECT_EQ(status.version, c.version) << c.name;
        EXPECT_EQ(status.statusText, c.statusText) << c.name;
        EXPECT_EQ(status.downloadURL, NDIRuntimeDiscovery::defaultDownloadURL);
        EXPECT_EQ(status.attribution, "NDI\u00ae is a registered trademark of Vizrt NDI AB.");
        EXPECT_EQ(loader.startSender("TAZU"), c.installed) << c.name;
    }
}

TEST(NDIRuntimeLoader, AFileThatIsNoLibraryStopsTheSearch)
{
    NDIRuntimeLoader loader(runtimeIn("text", "ready")); // the later candidate would load
    auto status = loader.status();
    EXPECT_FALSE(status.installed);
    EXPECT_TRUE(status.statusText.starts_with("NDI runtime not installed (")) << status.statusText;
    EXPECT_NE(status.statusText.find(test::fakeNDIFolder("text")), std::string::npos) << status.statusText;
    EXPECT_EQ(status.asDictionary()["libraryPath"], nullptr);
}

TEST(NDIRuntimeLoader, SenderAndFrameValues)
{
    auto loader = std::make_unique<NDIRuntimeLoader>(runtimeIn("ready"));
    const auto* record = test::fakeNDIRecord("ready");
    ASSERT_NE(record, nullptr);
    const auto before = *record;

    ASSERT_TRUE(loader->startSender("Stage A"));
    ASSERT_TRUE(loader->startSender("Stage B")); // replaces the first
    EXPECT_EQ(record->sendersCreated - before.sendersCreated, 2);
    EXPECT_EQ(record->sendersDestroyed - before.sendersDestroyed, 1);
    EXPECT_STREQ(record->lastName, "Stage B");
    EXPECT_TRUE(record->lastGroupsNull);
    EXPECT_FALSE(record->lastClockVideo);
    EXPECT_FALSE(record->lastClockAudio);

    std::vector<std::uint8_t> frame(64 * 32 * 3 / 2, 0);
    frame[0] = 0x11;
    frame[3] = 0x44;
    ASSERT_TRUE(loader->sendNV12(frame.data(), 64, 32, 60));
    const auto& sent = record->lastFrame;
    EXPECT_EQ(sent.xres, 64);
    EXPECT_EQ(sent.yres, 32);
    EXPECT_EQ(sent.FourCC, 0x3231564Eu);
    EXPECT_EQ(sent.frame_rate_N, 60000);
    EXPECT_EQ(sent.frame_rate_D, 1000);
    EXPECT_FLOAT_EQ(sent.picture_aspect_ratio, 2.0f);
    EXPECT_EQ(sent.frame_format_type, 1);
    EXPECT_EQ(sent.timecode, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(sent.line_stride_in_bytes, 64);
    EXPECT_EQ(sent.p_metadata, nullptr);
    EXPECT_EQ(sent.timestamp, 0);
    EXPECT_EQ(record->firstBytes[0], 0x11);
    EXPECT_EQ(record->firstBytes[3], 0x44);

    ASSERT_TRUE(loader->sendNV12(frame.data(), 64, 32, 0));
    EXPECT_EQ(record->lastFrame.frame_rate_N, 1000);
    EXPECT_EQ(record->lastFrame.frame_rate_D, 1000);

    // Odd sizes are not sent: the runtime would read a whole chroma pair past the frame.
    auto framesBefore = record->framesSent;
    EXPECT_FALSE(loader->sendNV12(frame.data(), 63, 32, 60));
    EXPECT_FALSE(loader->sendNV12(frame.data(), 64, 31, 60));
    EXPECT_EQ(record->framesSent, framesBefore);

    loader->stopSender();
    EXPECT_FALSE(loader->sendNV12(frame.data(), 64, 32, 60));
    EXPECT_EQ(record->sendersDestroyed - before.sendersDestroyed, 2);
    auto destroys = record->destroyCalls;
    loader.reset();
    if ((record = test::fakeNDIRecord("ready"))) { // still loaded: the teardown must have reached it
        EXPECT_EQ(record->destroyCalls, destroys + 1);
    }
}

TEST(NDIRuntimeStatus, JSONForms)
{
    NDIRuntimeStatus ready{true, "/x/libndi.so.6", "6", "NDI\u00ae runtime ready (6)", "u", "a"};
    NDIRuntimeStatus missing{false, std::nullopt, std::nullopt, "NDI runtime not installed", "u", "a"};
    EXPECT_EQ(missing.asDictionary(), (Json{{"installed", false},
                                            {"libraryPath", nullptr},
                                            {"version", nullptr},
                                            {"statusText", "NDI runtime not installed"},
                                            {"downloadURL", "u"},
                                            {"attribution", "a"}}));
    EXPECT_FALSE(missing.toJSON().contains("libraryPath"));
    EXPECT_EQ(NDIRuntimeStatus::fromJSON(ready.toJSON()), ready);
    EXPECT_EQ(NDIRuntimeStatus::fromJSON(missing.toJSON()), missing);
    auto noText = ready.toJSON();
    noText.erase("statusText");
    EXPECT_EQ(NDIRuntimeStatus::fromJSON(noText), std::nullopt);
}

} // namespace
