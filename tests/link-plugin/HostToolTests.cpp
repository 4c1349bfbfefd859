// tazu-vst3-host, the program: it lists the bundle, runs blocks through it, and saves a state that
// it loads again.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "tests/link-plugin/LinkTestSupport.hpp"

namespace tazu {
namespace {

// A stream from popen must be closed with pclose, which also waits for the child. This covers an
// exception while the output is being gathered.
struct PipeCloser {
    void operator()(std::FILE* pipe) const { pclose(pipe); }
};

// Runs a shell command; returns its exit status and what it printed.
std::pair<int, std::string> run(const std::string& command)
{
    std::string output;
    std::FILE* raw = popen((command + " 2>&1").c_str(), "r");
    if (raw == nullptr) {
        // -1 stands for a command that could not be started and, below, for one that did not exit
        // normally; no exit status has that value.
        return {-1, ""};
    }
    std::unique_ptr<std::FILE, PipeCloser> pipe(raw);
    char buffer[4096];
    // Reads to the end before closing, so the child cannot block on a full pipe. A line over 4095
    // characters arrives in pieces and is joined again.
    while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) {
        output += buffer;
    }
    // release() hands the stream over so that it is closed just once, here, where the status is
    // still needed.
    const int status = pclose(pipe.release());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(HostToolTest, ListsRunsSavesAndLoadsTheBundle)
{
    test::UdpReceiver receiver;
    // Lives until the end of the test, as every tool run below inherits these variables from this
    // process.
    test::LinkEnvironment environment(receiver.port());
    test::TempDir folder("tool");
    const std::string tool = std::string(TAZU_BINARY_DIR) + "/tools/vst3host/tazu-vst3-host";
    const std::string state = (folder.path() / "state.tzl").string();
    const std::string bundle = std::string("'") + TAZU_LINK_BUNDLE + "'";

    auto [status, output] = run(tool + " " + bundle + " --blocks 20 --save '" + state + "'");
    // Must stop the test on failure: the size check and the second run need the state file this
    // run saves.
    ASSERT_EQ(status, 0) << output;
    for (const char* line : {"factory: vendor \"TAZU\"", "class 0: 54415A554C696E6B50726F6326000001 \"TAZU Link\"",
                             "bus audio in 0: \"Stereo In\" channels 2", "bus event in 0: \"MIDI In\" channels 1",
                             "parameter 1: \"Preset\" (\"Preset\") steps 32 default 0 flags 9 value Off",
                             "ran 20 blocks of 512 frames; 0 came out changed",
                             "class 1: 54415A554C696E6B4374726C26000001 \"TAZU Link Controller\""}) {
        EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
    }
    EXPECT_EQ(std::filesystem::file_size(state), 72u);

    std::tie(status, output) = run(tool + " " + bundle + " --blocks 1 --load '" + state + "'");
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("loaded"), std::string::npos) << output;

    // Twelve bytes that are no saved state. The tool has to say so and exit with 1 instead of
    // running on with its defaults.
    folder.write("foreign.tzl", "RIFF....WAVE");
    std::tie(status, output) =
        run(tool + " " + bundle + " --blocks 1 --load '" + (folder.path() / "foreign.tzl").string() + "'");
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("refused"), std::string::npos) << output;

    std::tie(status, output) = run(tool + " /nonexistent/Missing.vst3");
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("cannot load"), std::string::npos) << output;
}

} // namespace
} // namespace tazu
