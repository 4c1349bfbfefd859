#pragma once
// The export window's native endpoints ("/api/log", "/api/vstart", …): one request at a time on the
// serial queue "tazu.export", each answered exactly once. Owns the export folder that receives the
// results and the work folder for intermediate files.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/AppConfig.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/folders/StagedFile.hpp"
#include "tazu/kit/export/TileCanvas.hpp"
#include "tazu/kit/http/HTTP.hpp"

namespace tazu {

class ExportService {
public:
    using Query = std::map<std::string, std::string>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Creates the export and work folders (failures ignored: the writes that follow report them).
    explicit ExportService(const AppConfig& config);
    ~ExportService();

    std::filesystem::path exportDir() const;
    // Makes the new folder (failure ignored); operations that start afterwards use it.
    void setExportDir(const std::filesystem::path& folder);
    // The export folder for display, the home folder written as "~".
    std::string exportDirLabel() const;
    const std::filesystem::path& workDir() const { return config_.workDir; }

    // Returns at once; the operation runs on the export queue, which calls done exactly once.
    void handle(const std::string& path, const Query& query, const std::string& body,
                std::function<void(HTTPResponse)> done);

    // A frame waits for the encoder's queue at most this many times 1 ms.
    static constexpr int readinessChecks = 10000;
    // "/api/log" writes at most this much of a body, then says how much it left out.
    static constexpr std::size_t maxLogBytes = 65536;
    // Tile bodies held by all still jobs together; a tile past this is refused.
    static constexpr std::uint64_t maxTileBytes = std::uint64_t{8} << 30;
    // A still job that receives no tile for this long is dropped with its tiles.
    static constexpr std::chrono::minutes tileJobIdleLimit{10};
    // The resolutions a still may carry, in dots per inch; "dpi" outside is refused.
    static constexpr double minDPI = 1;
    static constexpr double maxDPI = 10000;

    // The clock that ages still jobs (tests move it forward).
    void setClock(Clock clock);

private:
    struct TileJob {
        std::vector<StillTile> tiles;
        std::chrono::steady_clock::time_point lastTile;
    };
    struct VideoJob;
    struct StillOutputs;

    HTTPResponse dispatch(const std::string& path, const Query& query, std::string body);
    HTTPResponse writeLog(const std::string& body);
    HTTPResponse reveal(const Query& query);
    HTTPResponse astore(const Query& query, const std::string& body);
    HTTPResponse aexport(const Query& query);
    HTTPResponse tile(const Query& query, std::string body);
    HTTPResponse finish(const Query& query);
    // The still job's tiles, which it no longer holds against the limit; nothing when there is no such job.
    std::optional<TileJob> takeTileJob(const std::string& id);
    HTTPResponse vstart(const Query& query);
    HTTPResponse vframe(const std::string& body);
    HTTPResponse vend();
    HTTPResponse vcancel();
    HTTPResponse vmux(const Query& query);
    // Moves a muxed intermediate video out of the export folder into the work folder.
    void tidyIntermediate(const std::filesystem::path& video);

    // The folder's child named by the sanitised name, the extension appended unless already there.
    static std::filesystem::path outputFile(const std::string& name, const std::string& extension,
                                            const std::filesystem::path& folder);
    // Moves what exists at the path to the Trash; false when something is still there.
    static bool clear(const std::filesystem::path& file);
    // Clears the path and stages a hidden file beside it for the writer (see StagedFile); nothing
    // when none can be made (the reason in `error`).
    static std::unique_ptr<StagedFile> stage(const std::filesystem::path& file, std::string* error);
    // The file result reply for an audio export or mux: a writer that never started gets no "dir";
    // a completed file is put under its name (or the next free one), anything else is removed.
    struct WriterRun {
        bool started = false; // the writer was made and started
        bool completed = false;
        std::string error;
    };
    HTTPResponse publishResult(StagedFile& staged, const std::filesystem::path& file, const WriterRun& run,
                               const std::string& tag, bool* published = nullptr);
    // The file result reply for a writer run to its end, with its log line.
    HTTPResponse finishResult(const std::filesystem::path& file, bool completed, const std::string& error,
                              const std::string& tag);
    void dropStaleTileJobs();

    const AppConfig config_;
    mutable std::mutex dirMutex_; // the shell replaces the folder from the main thread
    std::filesystem::path exportDir_;
    Clock clock_;
    std::map<std::string, TileJob> tileJobs_;
    std::uint64_t tileBytes_ = 0;
    std::unique_ptr<VideoJob> video_;
    SerialQueue queue_{"tazu.export"};
};

} // namespace tazu
