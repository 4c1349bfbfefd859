// The export service inside the whole program: a video export cut off by SIGKILL.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/ShellProcess.hpp"

namespace tazu {
namespace {

using test::Shell;
namespace fs = std::filesystem;

#define REQUIRE_DISPLAY(shell)                                                                                         \
    ASSERT_FALSE((shell).display.name.empty()) << "Xvfb did not start (scripts/setup installs xvfb)"

TEST(ShellExport, AVideoCutOffByKillNeverShowsUnderItsNameAndTheNextStartRemovesIt)
{
    Shell shell("export-kill");
    REQUIRE_DISPLAY(shell);
    const fs::path folder = shell.root / "exports";
    const std::vector<std::string> arguments = {"-showGreeting", "0", "-exportDir", folder.string()};
    shell.start(arguments);
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();

    auto started = shell.request("POST", "/api/vstart?w=64&h=48&fps=30&name=cut");
    ASSERT_TRUE(started && started->body == "ok") << shell.diagnostics();
    const std::string frame(64 * 48 * 4, '\x60');
    for (int i = 0; i < 30; ++i) {
        auto posted = shell.request("POST", "/api/vframe", frame);
        ASSERT_TRUE(posted && posted->body == "ok") << i;
    }
    shell.terminate(SIGKILL);

    // Only the hidden staged file is there; the name asked for was never given to a broken file.
    auto names = test::namesIn(folder);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with(".tazu-part-")) << names[0];

    shell.start(arguments);
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    EXPECT_TRUE(test::namesIn(folder).empty()) << test::namesIn(folder).front();
}

} // namespace
} // namespace tazu
