// The bundle as Ardour sees it: Debian's ardour-vst3-scanner, unpacked by scripts/setup, loads
// it, instantiates the processor and writes what it found into its cache. The scanner exits 0
// even when it fails, so the test reads its output and its cache file.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/link-plugin/LinkTestSupport.hpp"

namespace tazu {
namespace {

namespace fs = std::filesystem;
using test::readFile;

// Looks one level below usr/lib for a folder whose name starts with "ardour" and that holds the
// scanner. With the error code passed in, a folder that is absent gives an empty loop instead of
// an exception, so the test is skipped and does not fail.
std::optional<fs::path> findScanner()
{
    const fs::path lib = fs::path(TAZU_ARDOUR_DIR) / "usr/lib";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(lib, error)) {
        const fs::path scanner = entry.path() / "ardour-vst3-scanner";
        if (entry.path().filename().string().rfind("ardour", 0) == 0 && fs::exists(scanner)) {
            return scanner;
        }
    }
    return std::nullopt;
}

// Makes one shell word of any text. A single quote inside closes the quoting, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

TEST(ArdourScannerTest, ScansTheBundleAndReportsItsClassBusesAndIds)
{
    const auto scanner = findScanner();
    if (!scanner) {
        GTEST_SKIP() << "Ardour's VST 3 scanner is not unpacked in " << TAZU_ARDOUR_DIR << " (scripts/setup does it)";
    }
    test::TempDir home("ardour");
    test::UdpReceiver receiver; // the scanner initialises the processor: its sender must not reach a real TAZU
    const fs::path output = home.path() / "scan.txt";
    // Home, cache and configuration all point into the temporary folder, so the user's own files
    // stay out of the scan and the cache read below can only come from this run. The library path
    // is the scanner's own folder. A scan that hangs is ended after 120 seconds with a status
    // other than 0.
    const std::string command =
        "HOME=" + quoted(home.path().string()) + " XDG_CACHE_HOME=" + quoted((home.path() / "cache").string()) +
        " XDG_CONFIG_HOME=" + quoted((home.path() / "config").string()) +
        " LD_LIBRARY_PATH=" + quoted(scanner->parent_path().string()) +
        " TAZU_LINK_HOST=127.0.0.1 TAZU_LINK_PORT=" + std::to_string(receiver.port()) + " timeout 120 " +
        quoted(scanner->string()) + " -v -f " + quoted(TAZU_LINK_BUNDLE) + " > " + quoted(output.string()) + " 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string report = readFile(output);
    EXPECT_NE(report.find("Class count: 2"), std::string::npos) << report;
    EXPECT_NE(report.find("Class: 0 'TAZU Link' 'Audio Module Class'"), std::string::npos) << report;
    EXPECT_NE(report.find("Found Plugin: TAZU Link"), std::string::npos) << report;
    EXPECT_EQ(report.find("[ERROR]"), std::string::npos) << report;
    EXPECT_EQ(report.find("[Warning]"), std::string::npos) << report;

    std::string cache;
    // The search is recursive because the place of the .v3i file below the cache folder is left to
    // the scanner. If there were several, the last one visited would be used.
    for (const auto& entry : fs::recursive_directory_iterator(home.path() / "cache")) {
        if (entry.path().extension() == ".v3i") {
            cache = readFile(entry.path());
        }
    }
    ASSERT_FALSE(cache.empty()) << report;
    // The closing quote belongs to each pattern: name="TAZU Link" does not match the longer name
    // of the controller class.
    for (const char* expected : {"uid=\"54415A554C696E6B50726F6326000001\"", "name=\"TAZU Link\"", "vendor=\"TAZU\"",
                                 "category=\"Fx|Analyzer\"", "version=\"0.1.0\"", "sdk-version=\"VST 3.8.1\"",
                                 "n_inputs=\"2\"", "n_outputs=\"2\"", "n_aux_inputs=\"0\"", "n_aux_outputs=\"0\"",
                                 "n_midi_inputs=\"1\"", "n_midi_outputs=\"0\""}) {
        EXPECT_NE(cache.find(expected), std::string::npos) << expected << "\n" << cache;
    }
}

} // namespace
} // namespace tazu
