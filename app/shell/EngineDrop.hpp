#pragma once
// Files dropped onto the engine page. The engine view's own drop target takes file drags: files
// the studio importer accepts go to it (onStudioFiles), any other file reaches the page as a
// script-built drop event (dragenter, dragover, drop) carrying the file, at the drop point. The
// page reads each such file from the engine server over a one-time URL (lend), so its bytes never
// pass through the main thread; a file the page cannot take (over pageFileLimit, not a regular
// file, unreadable) refuses the whole drop.
// DebugDrop steps the same target as a real drag would, with 0.3 s between the steps, so a test
// can drop a file through the test endpoint. Main thread only.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/FileDropTarget.hpp"
#include "platform/webview/WebView.hpp"
#include "tazu/kit/text/JSON.hpp"

namespace tazu {

struct FileBody;

class EngineDropTarget {
public:
    using Files = std::vector<std::filesystem::path>;
    // Hands an open file to the server for one fetch; the URL path the page fetches it from, or
    // nothing when there is no server to serve it.
    using Lend = std::function<std::optional<std::string>(std::shared_ptr<FileBody>)>;

    // Attaches a drop target for file lists to the view's widget.
    EngineDropTarget(std::shared_ptr<WebView> view, std::function<bool(const std::filesystem::path&)> isStudioFile,
                     Lend lend);
    ~EngineDropTarget();
    EngineDropTarget(const EngineDropTarget&) = delete;
    EngineDropTarget& operator=(const EngineDropTarget&) = delete;

    std::function<void(const Files&)> onStudioFiles;

    // The drag's steps; the operation is 1 (copy) while there is something to drop, else 0.
    unsigned enter(const Files& files, double x, double y);
    unsigned update(double x, double y);
    // Opens the files meant for the page; false (with a log line) when there is nothing to drop or
    // the page cannot take one of them.
    bool prepare();
    // Delivers a prepared drop; false when prepare() refused it.
    bool perform(double x, double y);

    const std::shared_ptr<WebView>& view() const { return view_; }

    // The largest file the page is handed.
    static constexpr std::uintmax_t pageFileLimit = 64u << 20;

private:
    struct PageFile {
        std::string name;
        std::shared_ptr<FileBody> body;
    };

    bool isStudio(const std::filesystem::path& file) const { return isStudioFile_ && isStudioFile_(file); }

    std::shared_ptr<WebView> view_;
    std::function<bool(const std::filesystem::path&)> isStudioFile_;
    Lend lend_;
    Files files_;
    std::optional<std::vector<PageFile>> prepared_; // set by a successful prepare()
    std::unique_ptr<FileDropTarget> dropTarget_;    // on the view's widget; a drop runs enter, then perform
};

namespace DebugDrop {

// The number the next synthetic drop takes: 9001 for the first of a run.
std::int64_t nextNumber();

// Drops the file at (x, y) of the view through the target, step by step; `done` gets the report
// {"file", "seq", "entered", "updated", "updated2", "prepared", "performed"}, or {"error"} when
// the view has no window. The report is also recorded by the UI probe as "drop".
void perform(const std::filesystem::path& file, double x, double y, const std::shared_ptr<EngineDropTarget>& target,
             std::function<void(Json)> done);

} // namespace DebugDrop
} // namespace tazu
