/*
 * Drives the export service through its request handler and checks both the replies and the files
 * left on disk. Stills take two steps: tile requests collect pixels under a job name, then a
 * finish request stitches them into a PNG, a preview and, on demand, a TIFF and a PDF. Audio is
 * likewise stored first and exported by name afterwards. The fixture turns the handler's callback
 * into a plain return value, and the results are read back with libpng, ffprobe and command-line
 * tools. Tests that cap memory or descriptors do so in a child process, since such limits apply to
 * a whole process.
 */
#include <gtest/gtest.h>

#include <png.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "app/export/ExportService.hpp"
#include "app/http/EngineServerFixture.hpp"
#include "support/DescriptorExhaustion.hpp"
#include "support/FFprobe.hpp"
#include "support/SmallDisk.hpp"

namespace tazu::test {
namespace {

using Query = ExportService::Query;

// The service on its own (no server), with the Trash in this test's data folder.
class ExportServiceTest : public EngineServerFixture {
protected:
    void SetUp() override
    {
        // The base set-up comes first, since the lines below use its folder and configuration. The
        // environment is changed before the service is built, so nothing the service does can see
        // the old values.
        EngineServerFixture::SetUp();
        // Each test runs in its own process, so GLib reads this Trash location afresh.
        ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
        ::setenv("HOME", base.c_str(), 1);
        exportService = std::make_shared<ExportService>(config);
    }

    HTTPResponse call(const std::string& path, const Query& query = {}, const std::string& body = {})
    {
        // The promise turns the handler's callback into a blocking call, whichever thread the
        // reply comes from. It relies on exactly one reply: with none, get() would wait forever,
        // and a second set_value would throw.
        std::promise<HTTPResponse> reply;
        exportService->handle(path, query, body, [&](HTTPResponse r) { reply.set_value(std::move(r)); });
        return reply.get_future().get();
    }

    // A body that does not parse becomes a default Json, so a wrong reply shows up as a failed
    // comparison and not as access to an empty optional.
    static Json json(const HTTPResponse& reply) { return JSON::parse(reply.body).value_or(Json()); }

    fs::path exports() const { return config.exportDir; }
    fs::path trash() const { return base / "data/Trash/files"; }

    // The names in the export folder, sorted.
    std::vector<std::string> exported() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(exports())) {
            names.push_back(entry.path().filename().string());
        }
        // The directory iterator gives entries in no specified order.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Makes a small audio file with the FFmpeg command line.
    fs::path makeTone(const std::string& name, const std::string& options, double seconds = 0.5)
    {
        // The options follow the input on the command line, so FFmpeg applies them to the output
        // file. The path is put in single quotes for the shell and must not contain one itself. A
        // failed command is recorded, but the path is still returned.
        auto file = base / name;
        std::string command =
            "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds) +
            " " + options + " '" + file.string() + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return file;
    }
};

TEST_F(ExportServiceTest, DispatchesOnlyTheExactPaths)
{
    // A 400 here still shows that the path was recognised: those handlers refuse an empty query,
    // while an unmatched path gets 404 with the body "nf". Case and a trailing slash both count as
    // differences.
    const std::pair<std::string, int> cases[] = {
        {"/api/log", 200},  {"/api/LOG", 404},    {"/api/log/", 404},    {"/api/nothing", 404}, {"", 404},
        {"/api/vend", 200}, {"/api/vframe", 400}, {"/api/vcancel", 200}, {"/api/finish", 400},
    };
    for (const auto& [path, status] : cases) {
        auto reply = call(path);
        EXPECT_EQ(reply.status, status) << path;
        if (status == 404) {
            EXPECT_EQ(reply.body, "nf") << path;
        }
    }
}

TEST_F(ExportServiceTest, LogsBodiesRepairedAndCut)
{
    EXPECT_EQ(call("/api/log", {}, "").body, "ok");
    EXPECT_EQ(call("/api/log", {}, "bad \xFF byte\nforged line").body, "ok");
    EXPECT_EQ(call("/api/log", {}, std::string(ExportService::maxLogBytes + 10, 'x')).body, "ok");
    // The lines are counted from the end, because other messages may have been logged before these
    // three.
    auto lines = logLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], "");
    // The invalid byte turns into the three UTF-8 bytes of U+FFFD, and the line break into a
    // backslash and an n. One body therefore stays one log line and cannot pass for two.
    EXPECT_EQ(lines[lines.size() - 2], "bad \xEF\xBF\xBD byte\\nforged line");
    // The body was ten bytes longer than the limit, which is the number the note gives.
    EXPECT_TRUE(lines.back().ends_with(" [10 bytes left out]"));
}

TEST_F(ExportServiceTest, RevealsOnlyInsideTheExportFolder)
{
    writeFile(exports() / "show.mp4", "x");
    // This sibling's path begins with the same characters as the export folder's, so a check that
    // merely compared string prefixes would let it through.
    fs::create_directories(base / "exports2");
    writeFile(base / "exports2/other.mp4", "x");
    struct Case {
        std::string path;
        int status;
        // Left empty for the accepted paths, whose replies carry no "reason".
        std::string reason;
    };
    // The folder itself counts as inside. The "sub" step is not created by this test, yet the path
    // is accepted because the ".." cancels it. The last path has a zero byte after "/show.mp4":
    // the explicit length 11 (nine characters, the zero, the x) keeps it, whereas a C function
    // would stop at the zero and see an existing file.
    const Case cases[] = {
        {exports().string(), 200, ""},
        {(exports() / "show.mp4").string(), 200, ""},
        {(exports() / "./sub/../show.mp4").string(), 200, ""},
        {(exports() / "../exports2/other.mp4").string(), 400, "forbidden"},
        {(base / "exports2/other.mp4").string(), 400, "forbidden"},
        {(exports() / "missing.mp4").string(), 404, "missing"},
        {"", 400, "forbidden"},
        {exports().string() + std::string("/show.mp4\0x", 11), 400, "forbidden"},
    };
    for (const auto& c : cases) {
        auto reply = call("/api/reveal", {{"path", c.path}});
        EXPECT_EQ(reply.status, c.status) << c.path;
        EXPECT_EQ(json(reply).value("reason", ""), c.reason) << c.path;
    }
    // With no "path" at all the answer is 400, as for an empty one.
    EXPECT_EQ(call("/api/reveal").status, 400);
    // The reply names the file in its normalised form, without the "./" that was sent.
    EXPECT_EQ(json(call("/api/reveal", {{"path", (exports() / "./show.mp4").string()}}))["file"],
              (exports() / "show.mp4").string());

    // The check must follow the folder now in force. exports() still reads the test's own
    // configuration, so it names the old folder, which is outside the new one.
    exportService->setExportDir(base / "exports2");
    EXPECT_EQ(json(call("/api/reveal", {{"path", (exports() / "show.mp4").string()}}))["reason"], "forbidden");
}

TEST_F(ExportServiceTest, FolderLabelWritesTheHomeFolderAsTilde)
{
    // SetUp made this test's base folder the home folder, so the export folder directly under it
    // shortens to a tilde.
    EXPECT_EQ(exportService->exportDirLabel(), "~/exports");
    // The process id keeps runs side by side from sharing the folder, and a path outside the home
    // folder must come back in full.
    exportService->setExportDir("/var/tmp/elsewhere-" + std::to_string(::getpid()));
    EXPECT_EQ(exportService->exportDirLabel(), "/var/tmp/elsewhere-" + std::to_string(::getpid()));
    fs::remove_all("/var/tmp/elsewhere-" + std::to_string(::getpid()));
}

// Still jobs: tiles of one solid colour each.
std::string solid(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b)
{
    std::string body;
    // Widening before the multiplication keeps the byte count from being worked out in int.
    body.reserve(static_cast<std::size_t>(w) * h * 4);
    for (int i = 0; i < w * h; ++i) {
        // Four bytes a pixel, row by row. The fourth is an arbitrary 7: the results are compared
        // as RGB, so it must leave no trace in them.
        body += {static_cast<char>(r), static_cast<char>(g), static_cast<char>(b), static_cast<char>(7)};
    }
    return body;
}

// Pixels that do not compress: a file of them is about as large as the pixels themselves.
std::string noise(std::size_t bytes, std::uint32_t seed = 1)
{
    std::string body(bytes, '\0');
    for (auto& byte : body) {
        // A linear congruential generator, whose unsigned arithmetic wraps by design. The fixed
        // seed gives the same bytes in each run, and the top eight bits are taken because the low
        // bits of such a generator repeat after short cycles.
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<char>(seed >> 24);
    }
    return body;
}

// The PNG's pixels as RGB bytes, read with libpng's simple interface.
std::vector<std::uint8_t> pngPixels(const fs::path& file, int* w, int* h)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, file.c_str())) {
        // An unreadable file gives an empty vector and leaves the width and height untouched, so a
        // comparison with expected pixels fails.
        return {};
    }
    // The format has to be set before the buffer is sized, since PNG_IMAGE_SIZE depends on it.
    // libpng then converts whatever the file holds to three bytes a pixel.
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means tightly packed rows, which is what the index arithmetic of the
    // callers expects.
    png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr);
    *w = static_cast<int>(image.width);
    *h = static_cast<int>(image.height);
    return pixels;
}

TEST_F(ExportServiceTest, StitchesTilesIntoExactPixels)
{
    const std::uint8_t colours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {10, 20, 30}};
    for (int i = 0; i < 4; ++i) {
        auto body = solid(4, 4, colours[i][0], colours[i][1], colours[i][2]);
        // The four tiles form a 2 × 2 grid of 4-pixel squares: tile 1 lands at (4, 0), tile 2 at
        // (0, 4) and tile 3 at (4, 4).
        Query q = {{"job", "a"},
                   {"x", std::to_string((i % 2) * 4)},
                   {"y", std::to_string((i / 2) * 4)},
                   {"w", "4"},
                   {"h", "4"}};
        ASSERT_EQ(call("/api/tile", q, body).body, "ok");
    }
    // Clipped at the left edge, and one byte short (skipped: its area stays black).
    ASSERT_EQ(
        call("/api/tile", {{"job", "a"}, {"x", "-2"}, {"y", "8"}, {"w", "4"}, {"h", "1"}}, solid(4, 1, 1, 2, 3)).body,
        "ok");
    // Two pixels need eight bytes, and substr(1) leaves seven. The reply is still "ok", so only
    // the finished picture shows that the tile was skipped.
    ASSERT_EQ(call("/api/tile", {{"job", "a"}, {"x", "4"}, {"y", "8"}, {"w", "2"}, {"h", "1"}},
                   solid(2, 1, 9, 9, 9).substr(1))
                  .body,
              "ok");
    // Another job collected in between stays apart.
    ASSERT_EQ(call("/api/tile", {{"job", "b"}, {"w", "1"}, {"h", "1"}}, solid(1, 1, 5, 5, 5)).body, "ok");

    auto reply = call("/api/finish", {{"job", "a"}, {"W", "8"}, {"H", "9"}, {"name", "my print"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto files = json(reply)["files"];
    ASSERT_EQ(files,
              Json::array({(exports() / "my_print.png").string(), (exports() / "my_print_preview.jpg").string()}));
    EXPECT_EQ(json(reply)["dir"], "~/exports");

    int w = 0, h = 0;
    auto pixels = pngPixels(exports() / "my_print.png", &w, &h);
    ASSERT_EQ(w, 8);
    ASSERT_EQ(h, 9);
    auto at = [&](int x, int y) {
        const auto* p = &pixels[static_cast<std::size_t>(y * w + x) * 3];
        return std::vector<int>{p[0], p[1], p[2]};
    };
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            // Integer division finds the tile a pixel came from: (5, 6) gives 1 * 2 + 1 = 3, the
            // fourth colour.
            const auto* c = colours[(y / 4) * 2 + x / 4];
            EXPECT_EQ(at(x, y), (std::vector<int>{c[0], c[1], c[2]})) << x << "," << y;
        }
    }
    // The clipped tile covers columns -2 to 1 of row 8, so only columns 0 and 1 show its colour.
    // Column 2 was never painted, and column 4 belongs to the skipped tile.
    EXPECT_EQ(at(0, 8), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(at(1, 8), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(at(2, 8), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(at(4, 8), (std::vector<int>{0, 0, 0}));

    auto second = call("/api/finish", {{"job", "b"}, {"W", "1"}, {"H", "1"}});
    EXPECT_EQ(second.status, 200);
    // Job "b" still holds its own tile after job "a" was finished, and without a name the file is
    // called "print".
    EXPECT_EQ(pngPixels(exports() / "print.png", &w, &h), (std::vector<std::uint8_t>{5, 5, 5}));
    EXPECT_TRUE(logLines().back().starts_with("stitched print 1x1 in "));
}

TEST_F(ExportServiceTest, FinishRefusals)
{
    struct Case {
        const char* name;
        Query finish;
        int status;
        std::string error;
    };
    // 4000 × 400001 is 1,600,004,000 pixels and is refused, while the 40000 × 40000 of the next
    // test, 1,600,000,000, gets past this check. The largest 64-bit signed width times 2 does not
    // fit in 64 bits, so the limit must hold without trusting a wrapped product.
    const Case cases[] = {
        {"no tile", {{"job", "none"}, {"W", "10"}, {"H", "10"}}, 400, "no job"},
        {"just over the pixel limit", {{"W", "4000"}, {"H", "400001"}}, 400, "bad size"},
        {"zero width", {{"W", "0"}, {"H", "10"}}, 400, "bad size"},
        {"not a number", {{"W", "ten"}, {"H", "10"}}, 400, "bad size"},
        {"overflowing product", {{"W", "9223372036854775807"}, {"H", "2"}}, 400, "bad size"},
    };
    for (const auto& c : cases) {
        // This tile goes to the unnamed job, which the first case does not ask for. The size cases
        // do use it, so their refusal cannot come from a missing job.
        call("/api/tile", {{"w", "1"}, {"h", "1"}}, solid(1, 1, 1, 1, 1));
        auto reply = call("/api/finish", c.finish);
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_EQ(json(reply)["error"], c.error) << c.name;
    }
    // A bad size drops the job's tiles as well.
    EXPECT_EQ(json(call("/api/finish", {{"W", "1"}, {"H", "1"}}))["error"], "no job");
    EXPECT_TRUE(fs::is_empty(exports()));
}

TEST_F(ExportServiceTest, ACanvasThatCannotBeAllocatedAnswersImage)
{
    // In a child process whose address space is capped well below the 6.4 GB canvas.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto finishUnderCap = [this] {
        // 3 GiB is 3,221,225,472 bytes, about half of the 40000 × 40000 × 4 = 6,400,000,000 the
        // canvas needs. The allocation fails at once, whatever memory the machine has.
        const rlimit cap{std::uint64_t{3} << 30, std::uint64_t{3} << 30};
        ::setrlimit(RLIMIT_AS, &cap);
        call("/api/tile", {{"w", "1"}, {"h", "1"}}, solid(1, 1, 1, 1, 1));
        auto reply = call("/api/finish", {{"W", "40000"}, {"H", "40000"}});
        const bool refused = reply.status == 500 && json(reply) == Json{{"error", "image"}};
        // The exit status is all that reaches the parent, so both conditions are folded into it.
        // _Exit leaves without running destructors or exit handlers in the child.
        std::_Exit(refused && fs::is_empty(exports()) ? 0 : 1);
    };
    EXPECT_EXIT(finishUnderCap(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ExportServiceTest, StillJobsLeftTooLongAreDropped)
{
    auto now = std::chrono::steady_clock::now();
    // The clock reads the local variable by reference, so moving "now" moves the service's time
    // without any waiting.
    exportService->setClock([&now] { return now; });
    call("/api/tile", {{"job", "old"}, {"w", "1"}, {"h", "1"}}, solid(1, 1, 1, 1, 1));
    now += ExportService::tileJobIdleLimit - std::chrono::seconds(1);
    call("/api/tile", {{"job", "young"}, {"w", "1"}, {"h", "1"}}, solid(1, 1, 1, 1, 1));
    // The old job has now been idle for the limit plus one second, the young one for two seconds.
    now += std::chrono::seconds(2);
    EXPECT_EQ(json(call("/api/finish", {{"job", "old"}, {"W", "1"}, {"H", "1"}}))["error"], "no job");
    EXPECT_EQ(call("/api/finish", {{"job", "young"}, {"W", "1"}, {"H", "1"}}).status, 200);
}

TEST_F(ExportServiceTest, AStillJobStillReceivingTilesIsKeptPastTheIdleLimit)
{
    // Seven one-pixel tiles, one every five minutes: 30 minutes from the first to the last.
    auto now = std::chrono::steady_clock::now();
    exportService->setClock([&now] { return now; });
    for (int x = 0; x < 7; ++x) {
        ASSERT_EQ(call("/api/tile", {{"job", "slow"}, {"x", std::to_string(x)}, {"w", "1"}, {"h", "1"}},
                       solid(1, 1, 200, 100, 50))
                      .body,
                  "ok");
        // The gaps are five minutes each, but the first tile is 35 minutes old at the finish. This
        // tells time since the latest tile apart from time since the first, as long as the idle
        // limit lies between the two.
        now += std::chrono::minutes(5);
    }
    auto reply = call("/api/finish", {{"job", "slow"}, {"W", "7"}, {"H", "1"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    int w = 0, h = 0;
    auto pixels = pngPixels(exports() / "print.png", &w, &h);
    std::vector<std::uint8_t> expected;
    for (int x = 0; x < 7; ++x) {
        expected.insert(expected.end(), {200, 100, 50});
    }
    EXPECT_EQ(pixels, expected) << "no part of the picture may be left black";
}

TEST_F(ExportServiceTest, PrintFilesPassTheOutsideTools)
{
    // 3000 × 2000 in six tiles of 1000 × 1000.
    const auto tileBody = solid(1000, 1000, 200, 100, 50);
    for (int i = 0; i < 6; ++i) {
        call("/api/tile",
             {{"x", std::to_string((i % 3) * 1000)},
              {"y", std::to_string((i / 3) * 1000)},
              {"w", "1000"},
              {"h", "1000"}},
             tileBody);
    }
    auto reply = call("/api/finish", {{"W", "3000"}, {"H", "2000"}, {"tiff", "1"}, {"pdf", "1"}});
    ASSERT_EQ(reply.status, 200);
    // This is also the order of the "files" list: PNG, TIFF, preview, PDF.
    const std::vector<std::string> names = {"print.png", "print.tif", "print_preview.jpg", "print.pdf"};
    ASSERT_EQ(json(reply)["files"].size(), names.size()) << reply.body;
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(json(reply)["files"][i], (exports() / names[i]).string());
    }
    const auto png = runCapturing("pngcheck -v '" + (exports() / "print.png").string() + "' 2>&1");
    // PNG stores its resolution per metre in whole numbers: the default 300 dpi is 300 / 0.0254 =
    // 11811.02, rounded to 11811.
    EXPECT_NE(png.find("11811x11811 pixels/meter"), std::string::npos) << png;
    EXPECT_NE(png.find("No errors"), std::string::npos) << png;
    const auto tiff = runCapturing("tiffinfo '" + (exports() / "print.tif").string() + "' 2>&1");
    EXPECT_NE(tiff.find("Compression Scheme: LZW"), std::string::npos) << tiff;
    EXPECT_NE(tiff.find("Resolution: 300, 300 pixels/inch"), std::string::npos) << tiff;
    EXPECT_NE(tiff.find("Image Width: 3000 Image Length: 2000"), std::string::npos) << tiff;
    auto preview = probe(exports() / "print_preview.jpg");
    ASSERT_TRUE(preview);
    // The longer side is brought down to 1920, a factor of 0.64, which makes the 2000 rows 1280.
    EXPECT_EQ((*preview)["streams"][0]["width"], 1920);
    EXPECT_EQ((*preview)["streams"][0]["height"], 1280);
    const auto pdf = (exports() / "print.pdf").string();
    EXPECT_NE(runCapturing("qpdf --check '" + pdf + "' 2>&1").find("No syntax or stream encoding errors"),
              std::string::npos);
    // The page has the print's real size: 3000 pixels at 300 dpi are 10 inches, or 720 points, and
    // 2000 pixels give 480.
    EXPECT_NE(runCapturing("pdfinfo '" + pdf + "' 2>&1").find("720 x 480 pts"), std::string::npos);
    const auto images = runCapturing("pdfimages -list '" + pdf + "' 2>&1");
    // The PDF must hold the picture at full size, not the reduced preview.
    EXPECT_NE(images.find("3000  2000  rgb     3   8  jpeg"), std::string::npos) << images;

    // 800 × 600 is never enlarged.
    call("/api/tile", {{"job", "s"}, {"w", "800"}, {"h", "600"}}, solid(800, 600, 1, 2, 3));
    reply = call("/api/finish", {{"job", "s"}, {"W", "800"}, {"H", "600"}, {"name", "small"}});
    EXPECT_EQ(json(reply)["files"],
              Json::array({(exports() / "small.png").string(), (exports() / "small_preview.jpg").string()}));
    preview = probe(exports() / "small_preview.jpg");
    ASSERT_TRUE(preview);
    EXPECT_EQ((*preview)["streams"][0]["width"], 800);
}

TEST_F(ExportServiceTest, ASecondResultSendsTheFirstToTheTrash)
{
    for (std::uint8_t shade : {1, 2}) {
        call("/api/tile", {{"w", "1"}, {"h", "1"}}, solid(1, 1, shade, shade, shade));
        ASSERT_EQ(call("/api/finish", {{"W", "1"}, {"H", "1"}}).status, 200);
    }
    int w = 0, h = 0;
    EXPECT_EQ(pngPixels(exports() / "print.png", &w, &h), (std::vector<std::uint8_t>{2, 2, 2}));
    // The first result was moved away before the second took its name, and it keeps that name in
    // the Trash.
    EXPECT_EQ(pngPixels(trash() / "print.png", &w, &h), (std::vector<std::uint8_t>{1, 1, 1}));
}

TEST_F(ExportServiceTest, AFailingTrashKeepsTheOldFileAndTakesTheNextName)
{
    // A Trash folder that cannot be made: its parent is a file.
    writeFile(base / "blocked", "not a folder");
    ::setenv("XDG_DATA_HOME", (base / "blocked/data").c_str(), 1);
    writeFile(exports() / "print.png", "old");
    // Nothing can be moved away, so names stay taken: the first pass finds print.png in use and
    // takes -2, the second finds both and takes -3.
    for (const char* expected : {"print-2.png", "print-3.png"}) {
        call("/api/tile", {{"w", "1"}, {"h", "1"}}, solid(1, 1, 4, 4, 4));
        auto reply = call("/api/finish", {{"W", "1"}, {"H", "1"}});
        EXPECT_EQ(json(reply)["files"][0], (exports() / expected).string());
    }
    EXPECT_EQ(readFile(exports() / "print.png"), "old");
}

TEST_F(ExportServiceTest, StoresAndExportsAudio)
{
    auto tone = makeTone("tone.wav", "-ac 1 -c:a pcm_s16le");
    auto stored = call("/api/astore", {{"name", "a b.wav"}}, readFile(tone));
    ASSERT_EQ(stored.status, 200);
    EXPECT_EQ(json(stored)["file"], (config.workDir / "a_b.wav").string());
    EXPECT_EQ(json(stored)["size"], fs::file_size(tone));
    // Without a name the upload is stored as audio.wav.
    EXPECT_EQ(json(call("/api/astore", {}, "x"))["file"], (config.workDir / "audio.wav").string());

    // The name with a space works here because it is cleaned the same way as when it was stored.
    // The requested output must end in a single ".wav", giving neither take.wav.m4a.wav nor
    // take.wav.wav.
    auto wav = json(call("/api/aexport", {{"audio", "a b.wav"}, {"out", "take.wav.m4a"}}));
    ASSERT_EQ(wav["code"], 0) << wav.dump();
    EXPECT_EQ(wav["file"], (exports() / "take.wav").string());
    EXPECT_EQ(wav["dir"], "~/exports");
    const auto bytes = readFile(exports() / "take.wav");
    EXPECT_EQ(wav["size"], bytes.size());
    ASSERT_GE(bytes.size(), 44u);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    // The explicit length 16 is needed because the expected bytes contain zeros, and a plain C
    // string would end at the first one.
    EXPECT_EQ(bytes.substr(20, 16),
              std::string("\x01\x00\x02\x00\x80\xBB\x00\x00\x00\x65\x04\x00\x06\x00\x18\x00", 16));
    auto probed = probe(exports() / "take.wav");
    ASSERT_TRUE(probed);
    auto stream = streamOf(*probed, "audio");
    // The source was mono, 16 bits and 44.1 kHz, so each of these values proves a conversion.
    EXPECT_EQ((*stream)["codec_name"], "pcm_s24le");
    EXPECT_EQ((*stream)["sample_rate"], "48000");
    EXPECT_EQ((*stream)["channels"], 2);
    EXPECT_NEAR(numberOf(*stream, "duration"), 0.5, 0.01);

    auto m4a = json(call("/api/aexport", {{"audio", "a b.wav"}, {"format", "M4A (AAC)"}, {"out", "mix.M4A"}}));
    ASSERT_EQ(m4a["code"], 0) << m4a.dump();
    // The ending is recognised in any case and written in lower case.
    EXPECT_EQ(m4a["file"], (exports() / "mix.m4a").string());
    probed = probe(exports() / "mix.m4a");
    ASSERT_TRUE(probed);
    EXPECT_EQ((*streamOf(*probed, "audio"))["codec_name"], "aac");
    EXPECT_EQ((*streamOf(*probed, "audio"))["sample_rate"], "48000");
    EXPECT_EQ((*probed)["format"]["tags"]["major_brand"], "M4A ");
    auto boxes = topLevelBoxes(exports() / "mix.m4a");
    ASSERT_GE(boxes.size(), 3u);
    // The index comes straight after the first box, ahead of the audio data, so a player can start
    // before it has read the whole file.
    EXPECT_EQ(boxes[1], "moov");

    // Other format texts write WAV; no "out" gives audio_<ms>.
    EXPECT_EQ(json(call("/api/aexport", {{"audio", "a b.wav"}, {"format", "m4a"}, {"out", "mix.m4a"}}))["file"],
              (exports() / "mix.wav").string());
    auto unnamed = json(call("/api/aexport", {{"audio", "a b.wav"}}))["file"].get<std::string>();
    EXPECT_TRUE(fs::path(unnamed).filename().string().starts_with("audio_")) << unnamed;
    EXPECT_TRUE(unnamed.ends_with(".wav"));
}

TEST_F(ExportServiceTest, AudioExportRefusals)
{
    auto missing = call("/api/aexport", {{"audio", "gone.wav"}});
    EXPECT_EQ(missing.status, 400);
    // A missing input is refused as a bad request, and the reply names the cleaned path that was
    // looked for.
    EXPECT_EQ(json(missing), (Json{{"error", "missing"}, {"input", (config.workDir / "gone.wav").string()}}));

    call("/api/astore", {{"name", "notes.txt"}}, "just some words, no sound at all\n");
    writeFile(exports() / "notes.wav", "older");
    auto reply = call("/api/aexport", {{"audio", "notes.txt"}, {"out", "notes"}});
    // Here the request itself was valid, so the status is 200 and the failure is told by "code"
    // and "err".
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(json(reply), (Json{{"file", ""}, {"size", 0}, {"code", 1}, {"err", "no audio track"}}));
    // An export that fails must neither overwrite the older file of that name nor send it to the
    // Trash.
    EXPECT_EQ(readFile(exports() / "notes.wav"), "older");
}

TEST_F(ExportServiceTest, DpiOutsideItsRangeIsRefusedAndInsideItThePrintFilesPassTheTools)
{
    struct Case {
        std::string dpi;
        int status;
    };
    // The accepted range runs from 1 to 10000 with both ends included. 0.5 and 10000.5 test just
    // outside it, and 72.5 shows that fractions are allowed.
    const Case cases[] = {
        {"1e300", 400}, {"0", 400},    {"-72", 400},   {"0.5", 400}, {"10000.5", 400},
        {"1", 200},     {"72.5", 200}, {"10000", 200}, {"abc", 200}, // not a number: the default 300
    };
    for (const auto& c : cases) {
        call("/api/tile", {{"w", "40"}, {"h", "30"}}, solid(40, 30, 9, 8, 7));
        auto reply =
            call("/api/finish", {{"W", "40"}, {"H", "30"}, {"dpi", c.dpi}, {"tiff", "1"}, {"pdf", "1"}, {"name", "d"}});
        ASSERT_EQ(reply.status, c.status) << c.dpi << " " << reply.body;
        if (c.status == 400) {
            EXPECT_EQ(json(reply), (Json{{"error", "bad dpi"}})) << c.dpi;
            continue;
        }
        ASSERT_EQ(json(reply)["files"].size(), 4u) << c.dpi << " " << reply.body;
        // Positions 1 and 3 are the TIFF and the PDF, as both were asked for.
        const auto pdf = json(reply)["files"][3].get<std::string>();
        EXPECT_NE(runCapturing("qpdf --check '" + pdf + "' 2>&1").find("No syntax or stream encoding errors"),
                  std::string::npos)
            << c.dpi;
        const auto tif = json(reply)["files"][1].get<std::string>();
        EXPECT_EQ(runCapturing("tiffinfo '" + tif + "' 2>&1").find("Warning"), std::string::npos) << c.dpi;
        for (const auto& file : json(reply)["files"]) {
            // Clearing the files leaves the name "d" free for the next case, so no case depends on
            // the Trash.
            fs::remove(file.get<std::string>());
        }
    }
}

TEST_F(ExportServiceTest, ACanvasOverAMillionPixelsWideIsWrittenOrRefusedByName)
{
    // 1,000,001 × 1: past libpng's default limit, within the format's.
    const std::int64_t W = 1'000'001;
    call("/api/tile", {{"w", std::to_string(W)}, {"h", "1"}}, solid(static_cast<int>(W), 1, 30, 60, 90));
    auto reply = call("/api/finish", {{"W", std::to_string(W)}, {"H", "1"}, {"name", "wide"}, {"tiff", "1"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::vector<std::string> names = {"wide.png", "wide.tif", "wide_preview.jpg"};
    ASSERT_EQ(json(reply)["files"].size(), names.size()) << reply.body;
    const auto png = runCapturing("pngcheck '" + (exports() / "wide.png").string() + "' 2>&1");
    EXPECT_TRUE(png.starts_with("OK: ")) << png;
    EXPECT_NE(png.find("(1000001x1, 24-bit RGB"), std::string::npos) << png;
    const auto tiff = runCapturing("tiffinfo '" + (exports() / "wide.tif").string() + "' 2>&1");
    EXPECT_NE(tiff.find("Image Width: 1000001 Image Length: 1"), std::string::npos) << tiff;

    // A PDF holds the picture as JPEG, which cannot be this wide: said so, the other files kept.
    call("/api/tile", {{"w", std::to_string(W)}, {"h", "1"}}, solid(static_cast<int>(W), 1, 30, 60, 90));
    // JPEG stores a width in 16 bits, so 65,535 is the most it can hold. The preview is also a
    // JPEG but is scaled down, so it can still be written.
    reply = call("/api/finish", {{"W", std::to_string(W)}, {"H", "1"}, {"name", "wide2"}, {"pdf", "1"}});
    EXPECT_EQ(reply.status, 500);
    EXPECT_TRUE(json(reply)["error"].get<std::string>().starts_with("wide2.pdf: ")) << reply.body;
    EXPECT_EQ(json(reply)["files"],
              Json::array({(exports() / "wide2.png").string(), (exports() / "wide2_preview.jpg").string()}));
    // The failed PDF must not stay behind half-written.
    EXPECT_FALSE(fs::exists(exports() / "wide2.pdf"));
}

TEST_F(ExportServiceTest, AStillThatCannotBeWrittenSaysWhyAndLeavesNothing)
{
    // A name longer than the file system allows.
    const std::string longName(300, 'n');
    call("/api/tile", {{"w", "4"}, {"h", "4"}}, solid(4, 4, 1, 2, 3));
    auto reply = call("/api/finish", {{"W", "4"}, {"H", "4"}, {"name", longName}});
    EXPECT_EQ(reply.status, 500);
    // The error gives the file's name and the system's own reason, so a user can tell a bad name
    // from a full disk.
    EXPECT_EQ(json(reply)["error"], longName + ".png: " + std::strerror(ENAMETOOLONG));
    EXPECT_EQ(json(reply)["files"], Json::array());
    EXPECT_TRUE(exported().empty());

    // A full disk: 256 × 256 pixels of noise do not fit in 64 KiB.
    SmallDisk disk(exports(), 64 * 1024);
    ASSERT_TRUE(disk.ready());
    // As RGB these pixels take 256 × 256 × 3 = 196,608 bytes, three times the disk's 65,536, and
    // noise does not shrink.
    call("/api/tile", {{"w", "256"}, {"h", "256"}}, noise(256 * 256 * 4));
    reply = call("/api/finish", {{"W", "256"}, {"H", "256"}, {"name", "full"}, {"tiff", "1"}});
    EXPECT_EQ(reply.status, 500);
    // Without a mounted disk the write is expected to fail with EFBIG, "file too large", instead
    // of ENOSPC.
    const std::string cause = std::strerror(disk.mounted() ? ENOSPC : EFBIG);
    EXPECT_EQ(json(reply)["error"], "full.png: " + cause) << reply.body;
    for (const auto& name : exported()) {
        // The preview is the one file allowed to remain; a partial PNG or TIFF is not.
        EXPECT_TRUE(name == "full_preview.jpg") << name << " is left in the export folder";
    }
}

TEST_F(ExportServiceTest, AnAudioExportToAFullDiskLeavesNothingUnderItsName)
{
    // Five seconds of the exported WAV take 5 × 48000 × 6 = 1,440,000 bytes. An M4A of that length
    // passes 64 KiB from about 105 kbit/s, so a shorter tone might fit and the test would prove
    // nothing.
    auto tone = makeTone("tone.wav", "-ac 2 -c:a pcm_s16le", 5.0);
    ASSERT_EQ(call("/api/astore", {{"name", "tone.wav"}}, readFile(tone)).status, 200);
    SmallDisk disk(exports(), 64 * 1024);
    ASSERT_TRUE(disk.ready());
    const std::string cause = std::strerror(disk.mounted() ? ENOSPC : EFBIG);
    for (const std::string format : {"WAV", "M4A (AAC)"}) {
        auto reply = json(call("/api/aexport", {{"audio", "tone.wav"}, {"format", format}, {"out", "take"}}));
        EXPECT_EQ(reply["code"], 1) << format << " " << reply.dump();
        EXPECT_EQ(reply["size"], 0) << format;
        EXPECT_NE(reply["err"].get<std::string>().find(cause), std::string::npos) << format << " " << reply.dump();
        // "dir" tells this failure from one met before the writer existed, whose reply leaves it
        // out.
        EXPECT_TRUE(reply.contains("dir")) << "the writer ran to its end";
        // front() is evaluated only when the check fails, and then the list has at least one name.
        EXPECT_TRUE(exported().empty()) << format << ": " << exported().front();
    }
}

TEST_F(ExportServiceTest, AnAudioWriterThatCannotBeMadeLeavesNoFileAndNoDirInItsReply)
{
    auto tone = makeTone("tone.wav", "-ac 1 -c:a pcm_s16le");
    ASSERT_EQ(call("/api/astore", {{"name", "tone.wav"}}, readFile(tone)).status, 200);
    // In a child whose descriptor table has one free entry: the writer's file cannot be opened.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The "threadsafe" style starts the test program again for the child and runs this body up to
    // the death test. The tone is therefore made and stored there too, before the descriptors run
    // out.
    const auto exportWithOneDescriptor = [this] {
        DescriptorExhaustion exhaustion;
        exhaustion.spare();
        auto reply = json(call("/api/aexport", {{"audio", "tone.wav"}, {"out", "take"}}));
        // The descriptors are given back before exported() is called, because listing a folder
        // needs one itself.
        exhaustion.release();
        const bool refused = reply["code"] == 1 && !reply.contains("dir") && reply["size"] == 0;
        std::_Exit(refused && exported().empty() ? 0 : 1);
    };
    EXPECT_EXIT(exportWithOneDescriptor(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ExportServiceTest, NamesAreNeverHiddenNorOptionLike)
{
    auto tone = makeTone("tone.wav", "-ac 1 -c:a pcm_s16le");
    ASSERT_EQ(call("/api/astore", {{"name", ".tone.wav"}}, readFile(tone)).status, 200);
    // The leading dot is kept behind an underscore, so the stored file is visible and its name
    // still recognisable.
    EXPECT_TRUE(fs::exists(config.workDir / "_.tone.wav"));
    struct Case {
        std::string path;
        Query query;
        std::string file;
    };
    // An empty "out" or "name" is not the same as a missing one: it becomes "_" instead of the
    // default name. ".m4a" ends the same way, since nothing is left once its ending is taken off.
    const Case cases[] = {
        {"/api/aexport", {{"audio", ".tone.wav"}, {"out", ".hidden"}}, "_.hidden.wav"},
        {"/api/aexport", {{"audio", ".tone.wav"}, {"out", "-rf"}}, "_-rf.wav"},
        {"/api/aexport", {{"audio", ".tone.wav"}, {"out", ""}}, "_.wav"},
        {"/api/aexport", {{"audio", ".tone.wav"}, {"out", ".m4a"}, {"format", "M4A (AAC)"}}, "_.m4a"},
        {"/api/finish", {{"name", ".p"}, {"W", "1"}, {"H", "1"}}, "_.p.png"},
        {"/api/finish", {{"name", "--help"}, {"W", "1"}, {"H", "1"}}, "_--help.png"},
        {"/api/finish", {{"name", ""}, {"W", "1"}, {"H", "1"}}, "_.png"},
    };
    for (const auto& c : cases) {
        if (c.path == "/api/finish") {
            call("/api/tile", {{"w", "1"}, {"h", "1"}}, solid(1, 1, 1, 1, 1));
        }
        auto reply = json(call(c.path, c.query));
        // Replies to a finish request are read with a default code of 0, so for stills it is the
        // next line that proves success.
        EXPECT_TRUE(reply.value("code", 0) == 0) << reply.dump();
        EXPECT_TRUE(fs::exists(exports() / c.file)) << c.file << " " << reply.dump();
    }
    // Goes through the whole folder, so the previews, which the cases do not list, are checked as
    // well.
    for (const auto& name : exported()) {
        EXPECT_FALSE(name.starts_with(".") || name.starts_with("-")) << name;
    }
}

} // namespace
} // namespace tazu::test
