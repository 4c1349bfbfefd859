// The NDI runtime loader against fake runtimes built by the tests, one folder per behaviour.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/video/NDIRuntimeLoader.hpp"
#include "support/FakeNDIRuntime.hpp"

using namespace tazu;

namespace {

// Builds the environment a loader searches, from the names of fake runtime folders. The V5
// variable is left out altogether when no second name is given, so those cases offer a single
// candidate.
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
    // This runtime loads and then declines to initialise, so its path is still expected in the
    // status although it does not count as installed. With a missing symbol the path is expected
    // only inside the status text, and libraryPath stays empty.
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
        // Each case gets its own loader, so the sender started at the end of one case belongs to
        // no other.
        NDIRuntimeLoader loader(c.environment);
        auto status = loader.status();
        EXPECT_EQ(status.installed, c.installed) << c.name;
        EXPECT_EQ(status.libraryPath, c.libraryPath) << c.name;
        EXPECT_EQ(status.version, c.version) << c.name;
        EXPECT_EQ(status.statusText, c.statusText) << c.name;
        EXPECT_EQ(status.downloadURL, NDIRuntimeDiscovery::defaultDownloadURL);
        EXPECT_EQ(status.attribution, "NDI\u00ae is a registered trademark of Vizrt NDI AB.");
        // Starting a sender must succeed exactly where the status says installed, so the two
        // answers cannot drift apart.
        EXPECT_EQ(loader.startSender("TAZU"), c.installed) << c.name;
    }
}

TEST(NDIRuntimeLoader, AFileThatIsNoLibraryStopsTheSearch)
{
    NDIRuntimeLoader loader(runtimeIn("text", "ready")); // the later candidate would load
    auto status = loader.status();
    EXPECT_FALSE(status.installed);
    EXPECT_TRUE(status.statusText.starts_with("NDI runtime not installed (")) << status.statusText;
    // The text names the V6 folder, which shows that the failure reported is that of the first
    // candidate.
    EXPECT_NE(status.statusText.find(test::fakeNDIFolder("text")), std::string::npos) << status.statusText;
    EXPECT_EQ(status.asDictionary()["libraryPath"], nullptr);
}

TEST(NDIRuntimeLoader, SenderAndFrameValues)
{
    // Held by pointer so that the test can destroy the loader midway and then look at what its
    // teardown did.
    auto loader = std::make_unique<NDIRuntimeLoader>(runtimeIn("ready"));
    const auto* record = test::fakeNDIRecord("ready");
    ASSERT_NE(record, nullptr);
    // A copy of the counters, while record goes on showing the live ones. The checks on senders
    // compare differences, so counts left by earlier loaders in the same process do no harm.
    const auto before = *record;

    ASSERT_TRUE(loader->startSender("Stage A"));
    ASSERT_TRUE(loader->startSender("Stage B")); // replaces the first
    EXPECT_EQ(record->sendersCreated - before.sendersCreated, 2);
    EXPECT_EQ(record->sendersDestroyed - before.sendersDestroyed, 1);
    EXPECT_STREQ(record->lastName, "Stage B");
    EXPECT_TRUE(record->lastGroupsNull);
    EXPECT_FALSE(record->lastClockVideo);
    EXPECT_FALSE(record->lastClockAudio);

    // NV12 takes one luma byte per pixel and half as much again for chroma: 64 * 32 = 2048, plus
    // 1024, makes 3072 bytes.
    std::vector<std::uint8_t> frame(64 * 32 * 3 / 2, 0);
    // Two marked bytes, looked for in firstBytes below, show that the runtime was handed the start
    // of this buffer in its order.
    frame[0] = 0x11;
    frame[3] = 0x44;
    ASSERT_TRUE(loader->sendNV12(frame.data(), 64, 32, 60));
    const auto& sent = record->lastFrame;
    EXPECT_EQ(sent.xres, 64);
    EXPECT_EQ(sent.yres, 32);
    EXPECT_EQ(sent.FourCC, 0x3231564Eu);
    // The rate is passed as a fraction over 1000, so 60 becomes 60000/1000.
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

    // A rate of 0 is sent as 1000/1000, the same as one frame a second, so the numerator does not
    // become zero.
    ASSERT_TRUE(loader->sendNV12(frame.data(), 64, 32, 0));
    EXPECT_EQ(record->lastFrame.frame_rate_N, 1000);
    EXPECT_EQ(record->lastFrame.frame_rate_D, 1000);

    // Odd sizes are not sent: the runtime would read a whole chroma pair past the frame.
    auto framesBefore = record->framesSent;
    EXPECT_FALSE(loader->sendNV12(frame.data(), 63, 32, 60));
    EXPECT_FALSE(loader->sendNV12(frame.data(), 64, 31, 60));
    // The unchanged count shows that both odd sizes were turned away before reaching the runtime.
    EXPECT_EQ(record->framesSent, framesBefore);

    loader->stopSender();
    EXPECT_FALSE(loader->sendNV12(frame.data(), 64, 32, 60));
    // Stage A went when Stage B replaced it, and stopSender closes Stage B, which makes two.
    EXPECT_EQ(record->sendersDestroyed - before.sendersDestroyed, 2);
    auto destroys = record->destroyCalls;
    loader.reset();
    // The record is asked for again because destroying the loader may unload the library, and the
    // old pointer would then dangle. A null answer skips the check.
    if ((record = test::fakeNDIRecord("ready"))) { // still loaded: the teardown must have reached it
        EXPECT_EQ(record->destroyCalls, destroys + 1);
    }
}

} // namespace
