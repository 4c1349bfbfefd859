/*
 * Turns the page's requests into files: stills stitched from tiles, videos encoded frame by frame,
 * audio converted or muxed with a video. handle() puts each request on queue_ and dispatch()
 * answers it there, so tile jobs and the current video go without a lock; the export folder has
 * its own mutex. Some work spans requests: tiles then finish, vstart and frames then vend or
 * vcancel, astore before aexport or vmux. Exports are written to a staged file beside the wanted
 * name and published under it once complete.
 */
#include "app/export/ExportService.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "app/AppLog.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "platform/media/AudioExport.hpp"
#include "platform/media/Libav.hpp"
#include "platform/media/MediaWriter.hpp"
#include "platform/media/RGBAFrameConverter.hpp"
#include "platform/media/StillImageFiles.hpp"
#include "platform/workspace/Workspace.hpp"
#include "tazu/kit/export/ExportQuery.hpp"
#include "tazu/kit/export/PDFWrap.hpp"
#include "tazu/kit/text/DecimalText.hpp"
#include "tazu/kit/text/PathLabel.hpp"
#include "tazu/kit/text/UTF8.hpp"

namespace tazu {

namespace fs = std::filesystem;

// One video from vstart until vend, vcancel or the next vstart. Members are destroyed in reverse
// order, so the writer goes before the staged file it writes to; keep `staged` declared above
// `writer`.
struct ExportService::VideoJob {
    std::unique_ptr<StagedFile> staged; // what the writer writes, put under `file` once complete
    std::unique_ptr<MediaWriter> writer;
    std::unique_ptr<RGBAFrameConverter> converter;
    fs::path file; // the name asked for
    int w = 0;
    int h = 0;
    int fps = 0;
    std::int64_t frame = 0; // frames appended; the next one's time in 1/fps s
    std::string error;      // the last frame error reported

    bool writing() const { return writer->state() == MediaSink::State::writing; }
};

namespace {

// The fallback stands in for a missing key only. A key given with an empty value returns the empty
// string, so "out=" does not get the timestamped default name.
std::string queryValue(const ExportService::Query& query, const std::string& key, const std::string& fallback = {})
{
    auto found = query.find(key);
    return found == query.end() ? fallback : found->second;
}

// Both a missing key and text that is not an integer give the fallback.
std::int64_t queryInteger(const ExportService::Query& query, const std::string& key, std::int64_t fallback)
{
    auto found = query.find(key);
    if (found == query.end()) {
        return fallback;
    }
    return DecimalText::integer(found->second).value_or(fallback);
}

std::string millisecondsSince1970()
{
    using namespace std::chrono;
    return std::to_string(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

std::int64_t fileSize(const fs::path& file)
{
    std::error_code error;
    auto size = fs::file_size(file, error);
    return error ? 0 : static_cast<std::int64_t>(size);
}

// Looks at the entry itself without following links, so a dangling symlink still counts as
// something that occupies the name. A path whose status cannot be read counts as nothing there.
bool somethingAt(const fs::path& path)
{
    std::error_code ignored;
    return fs::symlink_status(path, ignored).type() != fs::file_type::not_found &&
           fs::symlink_status(path, ignored).type() != fs::file_type::none;
}

// "." components removed and ".." resolved against the one before, without touching the disk; no
// trailing "/".
fs::path standardised(const fs::path& path)
{
    // A relative path is taken from the process's current folder. For example "/a/b/../c/" ends up
    // as "/a/c".
    fs::path whole = path.is_absolute() ? path : fs::current_path() / path;
    std::string text = whole.lexically_normal().string();
    // Normalising keeps a trailing slash, which would make "/a/b/" and "/a/b" compare as different
    // paths. The size test leaves the root "/" as it is.
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

HTTPResponse error(const std::string& text, int status)
{
    return HTTPResponse::json(Json{{"error", text}}, status);
}

// A file result reply of a writer that never ran to its end (no "dir").
HTTPResponse notWritten(const std::string& file, const std::string& why)
{
    return HTTPResponse::json(Json{{"file", file}, {"size", 0}, {"code", 1}, {"err", why}});
}

bool writeWhole(const fs::path& file, const std::string& bytes, std::string* why)
{
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr) {
        *why = std::strerror(errno);
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    // Saved at once because fclose may overwrite errno. The close itself is also checked: buffered
    // bytes may reach the disk only there, so a full disk can show up after every fwrite
    // succeeded.
    const int writeErrno = errno;
    if (std::fclose(out) != 0 || !written) {
        *why = std::strerror(written ? errno : writeErrno);
        return false;
    }
    return true;
}

bool writePDF(const fs::path& file, const std::string& jpeg, std::int64_t w, std::int64_t h, double wPt, double hPt,
              std::string* why)
{
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr) {
        *why = std::strerror(errno);
        return false;
    }
    int writeErrno = 0;
    // The callback passes each piece to the file and notes errno when one falls short, since the
    // fclose below could replace it before the reason is turned into text.
    const bool written = PDFWrap::write(jpeg, w, h, wPt, hPt, [&](std::string_view piece) {
        if (std::fwrite(piece.data(), 1, piece.size(), out) == piece.size()) {
            return true;
        }
        writeErrno = errno;
        return false;
    });
    const bool closed = std::fclose(out) == 0;
    if (!written || !closed) {
        *why = std::strerror(written ? errno : writeErrno);
        return false;
    }
    return true;
}

// A stitched still: RGBA rows of `w` pixels and the resolution it is stored with.
struct StillPicture {
    // Borrowed, not owned: the canvas in finish() has to stay alive and unmoved until the last
    // still file is written.
    const std::uint8_t* pixels = nullptr;
    std::int64_t w = 0;
    std::int64_t h = 0;
    double dpi = 0;
};

// The still's resolution (300 when not given); nothing when no page size or stored resolution
// could carry it.
std::optional<double> stillDPI(const ExportService::Query& query)
{
    auto text = query.find("dpi");
    // A missing dpi and one that does not read as a finite number both become 300. Only a readable
    // number outside minDPI to maxDPI is refused, so "abc" prints at 300 while an out-of-range
    // value ends the request.
    const double dpi = text == query.end() ? 300.0 : DecimalText::finiteNumber(text->second).value_or(300.0);
    if (!(dpi >= ExportService::minDPI && dpi <= ExportService::maxDPI)) {
        return std::nullopt;
    }
    return dpi;
}

// One contiguous canvas, opaque black where no tile lands; nothing when it cannot be had.
std::optional<std::vector<std::uint32_t>> stitched(std::vector<StillTile> tiles, std::int64_t w, std::int64_t h,
                                                   std::uint64_t canvasBytes)
{
    std::vector<std::uint32_t> canvas;
    try {
        const std::uint32_t black = 0xFF000000u; // bytes 0, 0, 0, 255 on this little-endian machine
        // One 32-bit word for each RGBA pixel: a canvas of 24 bytes is 6 words. Filling whole
        // words sets colour and alpha together.
        canvas.assign(canvasBytes / 4, black);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    auto* pixels = reinterpret_cast<std::uint8_t*>(canvas.data());
    // Tiles go down in the order they arrived.
    for (const auto& piece : tiles) {
        TileCanvas::place(pixels, w, h, piece);
    }
    return canvas;
}

} // namespace

// Failures to create the folders are ignored here; a later write into a missing folder reports its
// own reason. The clock times idle tile jobs and can be replaced through setClock().
ExportService::ExportService(const AppConfig& config)
    : config_(config), exportDir_(config.exportDir), clock_([] { return std::chrono::steady_clock::now(); })
{
    std::error_code ignored;
    fs::create_directories(exportDir_, ignored);
    fs::create_directories(config_.workDir, ignored);
    StagedFile::removeLeftovers(exportDir_); // what an earlier run was writing when it ended
}

// Queued requests hold a bare `this`, so the destructor waits its turn on the queue and drops an
// unfinished video there, where the other code that touches it runs.
ExportService::~ExportService()
{
    queue_.sync([this] { video_.reset(); });
}

// Returns a copy made under the lock, so a caller keeps a consistent path even if the folder
// changes right afterwards.
fs::path ExportService::exportDir() const
{
    std::lock_guard lock(dirMutex_);
    return exportDir_;
}

// The disk work is done before the lock is taken, so readers of the folder wait only for the
// assignment. A video already started keeps its old folder, because its job holds complete paths.
void ExportService::setExportDir(const fs::path& folder)
{
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    StagedFile::removeLeftovers(folder);
    std::lock_guard lock(dirMutex_);
    exportDir_ = folder;
}

std::string ExportService::exportDirLabel() const
{
    const char* home = std::getenv("HOME");
    return PathLabel::homeAsTilde(exportDir().string(), home ? home : "");
}

// Waits for the queue, so requests handled after this returns already use the new clock.
void ExportService::setClock(Clock clock)
{
    queue_.sync([this, clock = std::move(clock)]() mutable { clock_ = std::move(clock); });
}

// Path, query and body are copied because the work runs after this call may have returned. `done`
// is called on the queue's thread, so a slow callback holds up the requests behind it.
void ExportService::handle(const std::string& path, const Query& query, const std::string& body,
                           std::function<void(HTTPResponse)> done)
{
    queue_.async(
        [this, path, query, body, done = std::move(done)]() mutable { done(dispatch(path, query, std::move(body))); });
}

// Paths are matched exactly, and the handlers run to their end before the reply is returned. A new
// handler that keeps state between requests can rely on being called from here, on the queue.
HTTPResponse ExportService::dispatch(const std::string& path, const Query& query, std::string body)
{
    if (path == "/api/log") {
        return writeLog(body);
    }
    if (path == "/api/reveal") {
        return reveal(query);
    }
    if (path == "/api/astore") {
        return astore(query, body);
    }
    if (path == "/api/aexport") {
        return aexport(query);
    }
    if (path == "/api/tile") {
        return tile(query, std::move(body));
    }
    if (path == "/api/finish") {
        return finish(query);
    }
    if (path == "/api/vstart") {
        return vstart(query);
    }
    if (path == "/api/vframe") {
        return vframe(body);
    }
    if (path == "/api/vend") {
        return vend();
    }
    if (path == "/api/vcancel") {
        return vcancel();
    }
    if (path == "/api/vmux") {
        return vmux(query);
    }
    return HTTPResponse::text("nf", 404);
}

HTTPResponse ExportService::writeLog(const std::string& body)
{
    if (body.size() <= maxLogBytes) {
        AppLog::log(UTF8::repaired(body));
    } else {
        // The cut moves back to a character boundary, so slightly fewer than maxLogBytes bytes may
        // be kept. The number logged is therefore worked out from what was really kept: if the
        // limit falls after the first byte of a three-byte character, that byte counts as left
        // out.
        std::string_view kept = UTF8::prefixOnBoundary(body, maxLogBytes);
        AppLog::log(UTF8::repaired(kept) + " [" + std::to_string(body.size() - kept.size()) + " bytes left out]");
    }
    return HTTPResponse::text("ok", 200);
}

// The extension is added only when missing, so "clip" and "clip.wav" asked for with ".wav" give
// the same file. With an empty extension the test always holds and the cleaned name is used as it
// is; callers with a fixed suffix append it beforehand.
fs::path ExportService::outputFile(const std::string& name, const std::string& extension, const fs::path& folder)
{
    std::string safe = ExportQuery::safeName(name);
    if (!safe.ends_with(extension)) {
        safe = ExportQuery::safeName(safe + extension); // an empty name must not give a hidden ".ext"
    }
    return folder / safe;
}

// True means the name is free: nothing was there, or what was there is now in the Trash. False
// leaves the older file in place.
bool ExportService::clear(const fs::path& file)
{
    if (!somethingAt(file)) {
        return true;
    }
    std::string why;
    if (!Workspace::moveToTrash(file, &why)) {
        AppLog::log("trash " + file.string() + " failed: " + why);
        return false;
    }
    return true;
}

// An older file of that name leaves it here, before the new one is written. Callers therefore do
// the checks that can refuse a request first, so that a refused export does not move the previous
// result.
std::unique_ptr<StagedFile> ExportService::stage(const fs::path& file, std::string* why)
{
    clear(file); // when the Trash refuses, publishing takes the next free name instead
    return StagedFile::create(file.parent_path(), file.filename().string(), why);
}

// Ends in one of four ways: never started, started but failed, complete but not publishable, or
// published. Only the last sets `*published`, so the caller must initialise it to false. The reply
// then names the path really used, which can differ from the one asked for.
HTTPResponse ExportService::publishResult(StagedFile& staged, const fs::path& file, const WriterRun& run,
                                          const std::string& tag, bool* published)
{
    if (!run.started) {
        staged.discard();
        return notWritten(file.string(), run.error);
    }
    if (!run.completed) {
        staged.discard();
        return finishResult(file, false, run.error, tag);
    }
    std::string publishError;
    auto placed = staged.publish(&publishError);
    if (!placed) {
        return finishResult(file, false, publishError, tag);
    }
    if (published) {
        *published = true;
    }
    return finishResult(*placed, true, {}, tag);
}

HTTPResponse ExportService::finishResult(const fs::path& file, bool completed, const std::string& why,
                                         const std::string& tag)
{
    const std::int64_t size = completed ? fileSize(file) : 0; // a failed result was removed
    const int code = completed ? 0 : 1;
    // A failure never goes out with an empty reason, so the page can show `err` whenever `code` is
    // 1.
    const std::string err = completed ? std::string() : (why.empty() ? "failed" : why);
    AppLog::log(tag + " " + file.string() + " size=" + std::to_string(size) + " code=" + std::to_string(code) + " " +
                err);
    return HTTPResponse::json(
        Json{{"file", file.string()}, {"size", size}, {"code", code}, {"err", err}, {"dir", exportDirLabel()}});
}

HTTPResponse ExportService::reveal(const Query& query)
{
    const std::string requested = queryValue(query, "path");
    // System calls read a path only up to its first NUL, so the path compared below would not be
    // the path that is opened.
    if (requested.empty() || requested.find('\0') != std::string::npos) {
        return HTTPResponse::json(Json{{"ok", false}, {"reason", "forbidden"}}, 400);
    }
    const fs::path candidate = standardised(requested);
    const std::string folder = standardised(exportDir()).string();
    // The slash keeps a sibling that merely begins with the same letters out: for the folder
    // "/a/out", "/a/out2/x" does not match "/a/out/". The folder itself is allowed by the separate
    // equality test, and a root folder already ends in a slash.
    const std::string prefix = folder.ends_with('/') ? folder : folder + "/";
    if (candidate.string() != folder && !candidate.string().starts_with(prefix)) {
        return HTTPResponse::json(Json{{"ok", false}, {"reason", "forbidden"}}, 400);
    }
    if (!somethingAt(candidate)) {
        return HTTPResponse::json(Json{{"ok", false}, {"reason", "missing"}}, 404);
    }
    // The reply does not wait for the file to be shown, so `candidate` is captured by value and
    // outlives this call.
    MainQueue::async([candidate] { Workspace::reveal(candidate); });
    return HTTPResponse::json(Json{{"ok", true}, {"file", candidate.string()}});
}

HTTPResponse ExportService::astore(const Query& query, const std::string& body)
{
    // Written straight under its name in the work folder, replacing an earlier upload of that
    // name. aexport and vmux build the input path with the same outputFile() call, so the name
    // given here finds the file again there.
    const fs::path file = outputFile(queryValue(query, "name", "audio.wav"), "", config_.workDir);
    std::string why;
    if (!writeWhole(file, body, &why)) {
        return error(why, 500);
    }
    return HTTPResponse::json(Json{{"file", file.string()}, {"size", body.size()}});
}

HTTPResponse ExportService::aexport(const Query& query)
{
    const fs::path input = outputFile(queryValue(query, "audio"), "", config_.workDir);
    // Only this exact text selects M4A; a missing or different format gives WAV.
    const bool m4a = queryValue(query, "format") == "M4A (AAC)";
    std::string name = queryValue(query, "out", "audio_" + millisecondsSince1970());
    // Drops the extension the page may have sent so that the chosen format decides it: "take.m4a"
    // exported as WAV becomes "take.wav", not "take.m4a.wav".
    for (const char* suffix : {".wav", ".m4a", ".WAV", ".M4A"}) {
        if (name.ends_with(suffix)) {
            name.resize(name.size() - std::strlen(suffix));
        }
    }
    const fs::path requested = outputFile(name, m4a ? ".m4a" : ".wav", exportDir());
    if (!somethingAt(input)) {
        return HTTPResponse::json(Json{{"error", "missing"}, {"input", input.string()}}, 400);
    }
    if (const auto& failed = loadLibav()) {
        return notWritten("", *failed); // not the input's fault
    }
    // Checked before stage(), so an input without sound leaves an existing output of the same name
    // where it is.
    if (!AudioExport::hasAudioTrack(input)) {
        return notWritten("", "no audio track");
    }
    std::string why;
    auto staged = stage(requested, &why);
    if (!staged) {
        return notWritten(requested.string(), why);
    }
    const auto outcome =
        m4a ? AudioExport::writeM4A(input, staged->path(), 320) : AudioExport::writeWAV(input, staged->path());
    return publishResult(*staged, requested, {outcome.started, outcome.completed, outcome.error}, "aexport");
}

// No timer runs this: tile() and finish() call it first, so an abandoned job keeps its memory
// until the next such request. A job idle for exactly the limit is already dropped.
void ExportService::dropStaleTileJobs()
{
    const auto now = clock_();
    for (auto job = tileJobs_.begin(); job != tileJobs_.end();) {
        if (now - job->second.lastTile < tileJobIdleLimit) {
            ++job;
            continue;
        }
        // The total must fall by exactly what this job added, otherwise the room for later tiles
        // would shrink for good.
        for (const auto& held : job->second.tiles) {
            tileBytes_ -= held.body.size();
        }
        AppLog::log("tile job " + job->first + " dropped after " + std::to_string(tileJobIdleLimit.count()) +
                    " minutes without a tile");
        // erase() returns the next job, which is why the loop header does not advance. The log
        // line above needs job->first and so comes before it.
        job = tileJobs_.erase(job);
    }
}

HTTPResponse ExportService::tile(const Query& query, std::string body)
{
    dropStaleTileJobs();
    // The limit covers the tiles of all jobs together. Each addition has passed this test, so the
    // total never exceeds the limit and the difference cannot go below zero: with a limit of 100
    // and 70 held, 30 bytes fit and 31 are refused. A refused tile neither creates a job nor keeps
    // one fresh.
    if (body.size() > maxTileBytes - tileBytes_) {
        return error("too large", 400);
    }
    const std::string id = queryValue(query, "job", "job");
    auto job = tileJobs_.try_emplace(id).first;
    job->second.lastTile = clock_(); // a job still receiving tiles is never stale
    // Counted before the push below moves the body away and its size is no longer meaningful.
    tileBytes_ += body.size();
    job->second.tiles.push_back({std::move(body), queryInteger(query, "x", 0), queryInteger(query, "y", 0),
                                 queryInteger(query, "w", 0), queryInteger(query, "h", 0)});
    return HTTPResponse::text("ok", 200);
}

// The still files of one job, written beside their names and put under them when whole. The first
// that could not be written is kept with its reason; the others are still tried.
struct ExportService::StillOutputs {
    fs::path folder;
    std::string name;
    Json files = Json::array();
    std::string failure;

    StillOutputs(fs::path folder, std::string name) : folder(std::move(folder)), name(std::move(name)) {}

    using Writer = std::function<bool(const fs::path&, std::string*)>;

    // `why` is filled by whichever step fails first: staging, the writer or publishing. On success
    // the list gets the published path, which is not always the wanted one. A failure is recorded
    // and does not stop the caller from going on to the next file.
    void write(const std::string& suffix, const Writer& writer)
    {
        const fs::path wanted = outputFile(name + suffix, "", folder);
        std::string why;
        auto staged = stage(wanted, &why);
        std::optional<fs::path> written;
        if (staged && writer(staged->path(), &why)) {
            written = staged->publish(&why);
        }
        if (written) {
            files.push_back(written->string());
        } else {
            keepFirstFailure(wanted, why);
        }
    }

    // For a file that failed before there was anything to write, such as a picture that would not
    // encode. Nothing is staged, so an older file of that name stays put.
    void unwritable(const std::string& suffix, const std::string& why)
    {
        keepFirstFailure(outputFile(name + suffix, "", folder), why);
    }

    void keepFirstFailure(const fs::path& wanted, const std::string& why)
    {
        if (failure.empty()) {
            failure = wanted.filename().string() + ": " + why;
        }
    }

    void writePreview(const StillPicture& still)
    {
        const auto previewSize = TileCanvas::previewSize(still.w, still.h);
        std::optional<std::string> preview;
        // A still that is already within the preview size is encoded directly, which saves a
        // second copy of its pixels.
        if (previewSize.w == still.w && previewSize.h == still.h) {
            preview = StillImageFiles::encodeJPEG(still.pixels, still.w, still.h, 88);
        } else {
            const auto small = TileCanvas::downscale(still.pixels, still.w, still.h, previewSize);
            preview = StillImageFiles::encodeJPEG(small.data(), previewSize.w, previewSize.h, 88);
        }
        if (!preview) {
            unwritable("_preview.jpg", "cannot encode the preview");
            return;
        }
        write("_preview.jpg", [&](const fs::path& file, std::string* why) { return writeWhole(file, *preview, why); });
    }

    void writePrintPDF(const StillPicture& still)
    {
        // dpi is bounded, so the page size is finite, positive and written without an exponent.
        const double wPt = static_cast<double>(still.w) / still.dpi * 72;
        // PDF lengths are in points, 72 to the inch: 3000 pixels at 300 dpi are 10 inches, or 720
        // points.
        const double hPt = static_cast<double>(still.h) / still.dpi * 72;
        auto jpeg = StillImageFiles::encodeJPEG(still.pixels, still.w, still.h, 95);
        if (!jpeg) {
            // Worked out only after encoding has failed, to tell the user whether the picture's
            // size was the cause.
            const bool tooLong = still.w > StillImageFiles::maxJPEGSide || still.h > StillImageFiles::maxJPEGSide;
            unwritable(".pdf", tooLong ? "a PDF holds the picture as JPEG, which allows at most " +
                                             std::to_string(StillImageFiles::maxJPEGSide) + " pixels on a side"
                                       : "cannot encode the picture as JPEG");
            return;
        }
        write(".pdf", [&](const fs::path& file, std::string* why) {
            return writePDF(file, *jpeg, still.w, still.h, wPt, hPt, why);
        });
    }

    // The order matters for the reply, which carries only the first failure: PNG, TIFF, preview,
    // then PDF. All of them read the same pixels.
    void writeAll(const StillPicture& still, bool tiff, bool pdf)
    {
        write(".png", [&](const fs::path& file, std::string* why) {
            return StillImageFiles::writePNG(file, still.pixels, still.w, still.h, still.dpi, why);
        });
        if (tiff) {
            write(".tif", [&](const fs::path& file, std::string* why) {
                return StillImageFiles::writeTIFF(file, still.pixels, still.w, still.h, still.dpi, why);
            });
        }
        writePreview(still);
        if (pdf) {
            writePrintPDF(still);
        }
    }
};

// Removes the job from the table and gives its bytes back to the limit in one step, so the two
// cannot disagree. An unknown id changes nothing.
std::optional<ExportService::TileJob> ExportService::takeTileJob(const std::string& id)
{
    auto found = tileJobs_.find(id);
    if (found == tileJobs_.end()) {
        return std::nullopt;
    }
    TileJob job = std::move(found->second);
    tileJobs_.erase(found);
    for (const auto& held : job.tiles) {
        tileBytes_ -= held.body.size();
    }
    return job;
}

HTTPResponse ExportService::finish(const Query& query)
{
    dropStaleTileJobs();
    // The job is taken out before size and dpi are checked. If either is refused, its tiles are
    // gone and have to be sent again.
    auto job = takeTileJob(queryValue(query, "job", "job"));
    if (!job) {
        return error("no job", 400);
    }
    const std::int64_t W = queryInteger(query, "W", 0);
    const std::int64_t H = queryInteger(query, "H", 0);
    const auto canvasBytes = TileCanvas::canvasBytes(W, H);
    if (!canvasBytes) {
        return error("bad size", 400);
    }
    const std::string name = ExportQuery::safeName(queryValue(query, "name", "print"));
    const auto dpi = stillDPI(query);
    if (!dpi) {
        return error("bad dpi", 400); // no page size or stored resolution could carry it
    }
    const auto started = std::chrono::steady_clock::now();
    // The tiles are moved in so that their memory is freed when stitching ends, before the
    // encoders need theirs.
    auto canvas = stitched(std::move(job->tiles), W, H, *canvasBytes);
    if (!canvas) {
        return error("image", 500);
    }
    StillOutputs outputs{exportDir(), name};
    // `outputs` works on a bare pointer into `canvas`, which lives until this function returns;
    // the files are written before that.
    outputs.writeAll(StillPicture{reinterpret_cast<const std::uint8_t*>(canvas->data()), W, H, *dpi},
                     queryValue(query, "tiff") == "1", queryValue(query, "pdf") == "1");
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    AppLog::log("stitched " + name + " " + std::to_string(W) + "x" + std::to_string(H) + " in " +
                std::to_string(elapsed) + "ms" + (outputs.failure.empty() ? "" : ", " + outputs.failure));
    if (!outputs.failure.empty()) {
        // What was written stays; the reply says what is missing and why.
        return HTTPResponse::json(Json{{"error", outputs.failure}, {"files", outputs.files}, {"dir", exportDirLabel()}},
                                  500);
    }
    return HTTPResponse::json(Json{{"files", outputs.files}, {"dir", exportDirLabel()}});
}

// There is one video at a time, and a new start ends one still being written. The writer is
// stopped before its staged file is discarded, so it is not writing to a file that is being
// removed.
HTTPResponse ExportService::vstart(const Query& query)
{
    if (video_ && video_->writing()) {
        video_->writer->cancel();
        video_->staged->discard(); // a file that can never be finished is nobody's result
    }
    const EncodeOptions options = ExportQuery::parse(query);
    const fs::path file = outputFile(queryValue(query, "name", "export") + ".mp4", "", exportDir());
    std::string why;
    auto staged = stage(file, &why);
    if (!staged) {
        return error(why, 500);
    }
    MediaWriterOptions settings;
    settings.container = ContainerLayout::fastStartMP4;
    VideoTrackOptions track;
    track.width = options.w;
    track.height = options.h;
    track.fps = options.fps;
    // Widened before multiplying: a 32-bit int would overflow above 2147483 kbit/s.
    track.bitRate = std::int64_t{options.maxrateK} * 1000;
    // About one key frame every half second: 30 fps gives 15, and 25 fps gives 12.5, rounded to
    // 13. The floor of 1 keeps the interval positive even if the rate were 0.
    track.keyFrameInterval = std::max(1, static_cast<int>(std::lround(options.fps / 2.0)));
    track.bFrames = true;
    track.pixels = PixelLayout::yuv420p;
    track.threads = 0; // not real time: every core may encode
    settings.video = track;
    auto created = MediaWriter::create(staged->path(), settings);
    if (!created.writer) {
        return error(created.error, 500);
    }
    // Assembled completely before video_ takes it, so vframe never finds a job without a writer or
    // converter. The assignment also destroys the previous job.
    auto job = std::make_unique<VideoJob>();
    job->staged = std::move(staged);
    job->writer = std::move(created.writer);
    job->converter = std::make_unique<RGBAFrameConverter>(options.w, options.h);
    job->file = file;
    job->w = options.w;
    job->h = options.h;
    job->fps = options.fps;
    video_ = std::move(job);
    AppLog::log("vstart " + file.filename().string() + " " + std::to_string(options.w) + "x" +
                std::to_string(options.h) + "@" + std::to_string(options.fps) + " " + std::to_string(options.maxrateK) +
                "k");
    return HTTPResponse::text("ok", 200);
}

HTTPResponse ExportService::vframe(const std::string& body)
{
    if (!video_ || !video_->writing()) {
        return HTTPResponse::text("no job", 400);
    }
    VideoJob& job = *video_;
    // Multiplied in 64 bits. A 1920x1080 frame must be exactly 8294400 bytes, four for each pixel,
    // as the converter gets a bare pointer and no length.
    const std::uint64_t expected = std::uint64_t(job.w) * std::uint64_t(job.h) * 4;
    if (body.size() != expected) {
        // A frame of the wrong size is refused but does not end the job. The text is kept so that
        // vend has a reason to give if the video fails and the writer names none.
        job.error = "frame " + std::to_string(job.frame) + ": " + std::to_string(body.size()) + " bytes, expected " +
                    std::to_string(expected);
        return HTTPResponse::text(job.error, 400);
    }
    auto frame = job.writer->newFrame();
    if (!frame) {
        return HTTPResponse::text("no buffer", 500);
    }
    if (!job.converter->convertBottomUp(reinterpret_cast<const std::uint8_t*>(body.data()), *frame)) {
        return HTTPResponse::text("no pool", 500);
    }
    int checks = 0;
    // Gives a busy encoder up to readinessChecks sleeps of at least 1 ms each to make room. This
    // blocks the queue, so the loop also ends as soon as the writer stops.
    while (!job.writer->isVideoReady() && job.writing() && checks < readinessChecks) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++checks;
    }
    // Tells the ways out of the wait apart. A stopped writer is a lasting error and is remembered;
    // an encoder that is merely slow is not, and the job stays open for another frame.
    if (!job.writer->isVideoReady()) {
        if (!job.writing()) {
            job.error = job.writer->error().empty() ? "append failed" : job.writer->error();
            return HTTPResponse::text(job.error, 500);
        }
        return HTTPResponse::text("encoder stalled", 500);
    }
    // The frame's time is its position in the sequence: at 30 fps, frame 45 is shown at 1.5
    // seconds.
    if (!job.writer->appendVideo(std::move(frame), job.frame)) {
        job.error = job.writer->error().empty() ? "append failed" : job.writer->error();
        return HTTPResponse::text(job.error, 500);
    }
    // Advanced only after a successful append, so a refused frame leaves no gap and the next one
    // takes its time.
    ++job.frame;
    return HTTPResponse::text("ok", 200);
}

HTTPResponse ExportService::vend()
{
    if (!video_) {
        return HTTPResponse::json(Json{{"file", ""}, {"size", 0}, {"code", 1}, {"err", "no job"}});
    }
    // Moved out first, so the job is over whatever happens below and a second vend answers "no
    // job".
    auto job = std::move(video_);
    MediaSink::Result result;
    if (job->writing()) {
        result = job->writer->finishAndWait();
    } else {
        result.error = job->writer->error();
    }
    fs::path file = job->file;
    if (result.completed) {
        // Completion by the writer is not enough: if the file cannot be published, its reason
        // lands in result.error and the whole export counts as failed.
        if (auto published = job->staged->publish(&result.error)) {
            file = *published;
        } else {
            result.completed = false;
        }
    } else {
        job->staged->discard();
    }
    const std::int64_t size = result.completed ? fileSize(file) : 0;
    const int code = result.completed ? 0 : 1;
    // The writer's or publisher's reason comes first; the last frame error is used when they gave
    // none.
    const std::string err = result.completed ? std::string() : (result.error.empty() ? job->error : result.error);
    AppLog::log("video " + file.string() + " frames=" + std::to_string(job->frame) + " size=" + std::to_string(size) +
                " code=" + std::to_string(code) + " " + err);
    return HTTPResponse::json(
        Json{{"file", file.string()}, {"size", size}, {"code", code}, {"err", err}, {"dir", exportDirLabel()}});
}

HTTPResponse ExportService::vcancel()
{
    // Cancelling with nothing running also succeeds, so the page may call this at any time;
    // `hadJob` tells the two cases apart.
    if (!video_) {
        return HTTPResponse::json(Json{{"ok", true}, {"cancelled", true}, {"hadJob", false}});
    }
    auto job = std::move(video_);
    job->writer->cancel();
    job->writer.reset();    // closes the file
    job->staged->discard(); // the abandoned file never had the name, so nothing goes to the Trash
    AppLog::log("vcancel " + job->file.filename().string());
    return HTTPResponse::json(Json{{"ok", true}, {"cancelled", true}, {"hadJob", true}});
}

HTTPResponse ExportService::vmux(const Query& query)
{
    const fs::path folder = exportDir();
    // The video is looked up in the export folder, where vend publishes it, and the audio in the
    // work folder, where astore puts it.
    const fs::path video = outputFile(queryValue(query, "video") + ".mp4", "", folder);
    const fs::path audio = outputFile(queryValue(query, "audio"), "", config_.workDir);
    const fs::path requested =
        outputFile(queryValue(query, "out", "mux_" + millisecondsSince1970()) + ".mp4", "", folder);
    if (!somethingAt(video) || !somethingAt(audio)) {
        return HTTPResponse::json(Json{{"error", "missing"}, {"video", video.string()}, {"audio", audio.string()}},
                                  400);
    }
    if (standardised(requested) == standardised(video) || standardised(requested) == standardised(audio)) {
        // Moving the input to the Trash before reading it would lose the user's only copy.
        return HTTPResponse::json(
            Json{{"error", "output names an input"}, {"video", video.string()}, {"audio", audio.string()}}, 400);
    }
    auto abText = query.find("ab");
    std::int64_t kbps = abText == query.end() ? 320 : DecimalText::integer(abText->second).value_or(320);
    // A missing or unreadable "ab" is 320; numbers are pulled into range, so 10 becomes 64 and
    // 1000 becomes 512.
    kbps = std::clamp<std::int64_t>(kbps, 64, 512);
    if (const auto& failed = loadLibav()) {
        return notWritten("", *failed);
    }
    // Both inputs are checked before stage(), so a request that cannot be muxed leaves an earlier
    // output under its name.
    if (!AudioExport::hasVideoTrack(video) || !AudioExport::hasAudioTrack(audio)) {
        return notWritten("", "no tracks");
    }
    std::string why;
    auto staged = stage(requested, &why);
    if (!staged) {
        return notWritten(requested.string(), why);
    }
    const auto outcome = AudioExport::muxWithVideo(video, audio, staged->path(), static_cast<int>(kbps));
    bool published = false;
    HTTPResponse reply =
        publishResult(*staged, requested, {outcome.started, outcome.completed, outcome.error}, "mux", &published);
    // Only a video named as an intermediate is moved away, and only once the muxed file is
    // published; until then it is the only copy of the pictures.
    if (video.filename().string().ends_with("_video.mp4") && published) {
        tidyIntermediate(video);
    }
    return reply;
}

// Moves the silent video to the work folder. A failure here is not reported, because the muxed
// result is already in place; the video then stays in the export folder.
void ExportService::tidyIntermediate(const fs::path& video)
{
    fs::path destination = config_.workDir / video.filename();
    if (!clear(destination)) {
        // The older copy stays; this one takes the next free name beside it.
        for (int n = 2; somethingAt(destination) && n <= 1000; ++n) {
            // For "clip_video.mp4" the names tried are "clip_video-2.mp4", "clip_video-3.mp4" and
            // so on, up to 1000.
            destination = config_.workDir / (video.stem().string() + "-" + std::to_string(n) + ".mp4");
        }
    }
    // With RENAME_NOREPLACE the rename fails instead of overwriting, even when the name was taken
    // after the check above or no free one was found.
    if (::renameat2(AT_FDCWD, video.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) {
        return;
    }
    if (errno == EXDEV) { // another disk: copy, then remove the source
        std::error_code failed;
        // The copy also refuses an existing destination, and the source is removed only after the
        // copy has succeeded.
        if (fs::copy_file(video, destination, fs::copy_options::none, failed)) {
            fs::remove(video, failed);
        }
    }
}

} // namespace tazu
