// The export's two heavy paths beside the FFmpeg command line at equal settings, as ratios of wall
// time (ours / ffmpeg; goal at most 1.2):
//  - 300 frames of 1080p RGBA through vstart/vframe/vend, against ffmpeg reading the same frames
//    from a pipe with -vf vflip -pix_fmt yuv420p -c:v libx264 (same preset, bit rate, GOP, B-frames);
//  - a 3000 × 2000 PNG (zlib level 6, the Sub filter), against ffmpeg's PNG encoder at the same level
//    and prediction.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "app/AppLog.hpp"
#include "app/export/ExportService.hpp"
#include "platform/media/MediaWriter.hpp"
#include "platform/media/StillImageFiles.hpp"

namespace fs = std::filesystem;
using namespace tazu;
using Clock = std::chrono::steady_clock;

namespace {

// The same numbers are written out again in the vstart query, the ffmpeg command and the printed
// result, so a change here has to be made there too. 300 frames at 60 per second are five seconds
// of video.
constexpr int width = 1920, height = 1080, fps = 60, frames = 300;

// A moving picture, so the encoder has real work: diagonal gradients shifted every frame.
void paint(std::string& frame, int index)
{
    for (int y = 0; y < height; ++y) {
        // Rows are packed without padding, four bytes per pixel, so frame must already hold width
        // × height × 4 bytes.
        char* row = frame.data() + static_cast<std::size_t>(y) * width * 4;
        for (int x = 0; x < width; ++x) {
            // The cast keeps the low eight bits, so the gradient repeats every 256 pixels: x = 300
            // in frame 0 stores 44. Adding index * 3 moves the pattern by three pixels per frame.
            row[x * 4] = static_cast<char>(x + index * 3);
            row[x * 4 + 1] = static_cast<char>(y + index * 2);
            row[x * 4 + 2] = static_cast<char>((x ^ y) + index);
            row[x * 4 + 3] = static_cast<char>(255);
        }
    }
}

double seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Turns the service's callback into a blocking call, so requests go out strictly one after
// another. The handler has to reply exactly once: without a reply get() waits for ever, and a
// second set_value throws.
HTTPResponse call(ExportService& service, const std::string& path, const ExportService::Query& query,
                  std::string body = {})
{
    std::promise<HTTPResponse> reply;
    service.handle(path, query, body, [&](HTTPResponse r) { reply.set_value(std::move(r)); });
    return reply.get_future().get();
}

double ours(const fs::path& folder)
{
    AppConfig config;
    config.exportDir = folder / "exports";
    config.workDir = folder / "work";
    ExportService service(config);
    std::string frame(static_cast<std::size_t>(width) * height * 4, '\0');
    std::vector<std::string> bodies(4, frame);
    for (int i = 0; i < 4; ++i) {
        paint(bodies[static_cast<std::size_t>(i)], i);
    }
    const auto start = Clock::now();
    call(service, "/api/vstart", {{"w", "1920"}, {"h", "1080"}, {"fps", "60"}, {"name", "bench"}});
    for (int i = 0; i < frames; ++i) {
        // Painting happens inside the timed part, here and in reference(), so both sides carry the
        // same cost.
        paint(frame, i);
        if (call(service, "/api/vframe", {}, frame).body != "ok") {
            std::fprintf(stderr, "frame %d refused\n", i);
            std::exit(1);
        }
    }
    // The clock is read only after this reply, so the work done up to the answer to vend is part
    // of the time.
    auto end = call(service, "/api/vend", {});
    const double elapsed = seconds(start);
    if (end.body.find("\"code\":0") == std::string::npos) {
        std::fprintf(stderr, "vend: %s\n", end.body.c_str());
        std::exit(1);
    }
    return elapsed;
}

double reference(const fs::path& folder)
{
    // Asks the program's own rule for the preset, here for 1920 × 1080 × 60 = 124,416,000 pixels a
    // second, so the reference follows when that rule changes.
    const std::string preset = MediaWriter::presetForPixelRate(std::int64_t{width} * height * fps);
    const std::string command = "ffmpeg -v error -y -f rawvideo -pix_fmt rgba -s 1920x1080 -r 60 -i - -vf vflip "
                                "-pix_fmt yuv420p -c:v libx264 -profile:v high -preset " +
                                preset +
                                " -b:v 12000k -g 30 -color_primaries bt709 -color_trc bt709 -colorspace bt709 "
                                "-movflags +faststart '" +
                                (folder / "reference.mp4").string() + "'";
    std::string frame(static_cast<std::size_t>(width) * height * 4, '\0');
    const auto start = Clock::now();
    // Starting the shell and ffmpeg falls inside the measured time. If the pipe cannot be opened,
    // the loop is skipped and the check below ends the program.
    FILE* pipe = ::popen(command.c_str(), "w");
    for (int i = 0; i < frames && pipe; ++i) {
        paint(frame, i);
        std::fwrite(frame.data(), 1, frame.size(), pipe);
    }
    // pclose waits for ffmpeg to exit, so the time must be read after it; before it, frames could
    // still be in the encoder.
    if (!pipe || ::pclose(pipe) != 0) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", command.c_str());
        std::exit(1);
    }
    return seconds(start);
}

std::pair<double, double> png(const fs::path& folder)
{
    constexpr int w = 3000, h = 2000;
    std::vector<std::uint8_t> canvas(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            auto* p = &canvas[(static_cast<std::size_t>(y) * w + x) * 4];
            // Divided so that neither gradient wraps: 2999 / 12 and 1999 / 8 are both 249. The
            // third channel does wrap, which adds finer detail: its last pixel is 5,854 before the
            // cast and 222 after. Alpha is 255 throughout, so the reference loses nothing visible
            // by writing rgb24.
            p[0] = static_cast<std::uint8_t>(x / 12);
            p[1] = static_cast<std::uint8_t>(y / 8);
            p[2] = static_cast<std::uint8_t>((x * y) >> 10);
            p[3] = 255;
        }
    }
    auto start = Clock::now();
    if (!StillImageFiles::writePNG(folder / "ours.png", canvas.data(), w, h, 300)) {
        std::exit(1);
    }
    const double mine = seconds(start);
    const std::string command = "ffmpeg -v error -y -f rawvideo -pix_fmt rgba -s 3000x2000 -i - -frames:v 1 "
                                "-pix_fmt rgb24 -compression_level 6 -pred sub '" +
                                (folder / "reference.png").string() + "'";
    // Restarted here, so the reference is not charged for the first encoder's time.
    start = Clock::now();
    FILE* pipe = ::popen(command.c_str(), "w");
    if (!pipe) {
        std::exit(1);
    }
    std::fwrite(canvas.data(), 1, canvas.size(), pipe);
    if (::pclose(pipe) != 0) {
        std::exit(1);
    }
    return {mine, seconds(start)};
}

} // namespace

int main()
{
    // The process id keeps two benchmarks running at once out of each other's files.
    const fs::path folder = fs::temp_directory_path() / ("tazu-bench-export-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    AppLog::setShared(std::make_shared<AppLog>(folder / "logs"));

    // Each side keeps its own fastest run, so the ratio may pair timings from different runs. The
    // large start value is replaced by the first result.
    double bestOurs = 1e9, bestReference = 1e9;
    for (int run = 0; run < 2; ++run) {
        bestOurs = std::min(bestOurs, ours(folder));
        bestReference = std::min(bestReference, reference(folder));
    }
    std::printf("MP4 300 × 1080p60 frames: ours %.2f s, ffmpeg %.2f s, ratio %.2f\n", bestOurs, bestReference,
                bestOurs / bestReference);

    double pngOurs = 1e9, pngReference = 1e9;
    for (int run = 0; run < 3; ++run) {
        auto [mine, theirs] = png(folder);
        pngOurs = std::min(pngOurs, mine);
        pngReference = std::min(pngReference, theirs);
    }
    // The runs overwrite the same two files, so the sizes are those of the last run. They must be
    // read before the folder is removed.
    std::printf("PNG 3000 × 2000: ours %.3f s (%ju bytes), ffmpeg %.3f s (%ju bytes), ratio %.2f\n", pngOurs,
                static_cast<std::uintmax_t>(fs::file_size(folder / "ours.png")), pngReference,
                static_cast<std::uintmax_t>(fs::file_size(folder / "reference.png")), pngOurs / pngReference);

    // Takes the log out of shared use before the folder that holds its files is deleted.
    AppLog::setShared(nullptr);
    fs::remove_all(folder);
    return 0;
}
