#pragma once
// Files dropped onto the engine page. The engine view's own drop target takes file drags: files
// the studio importer accepts go to it (onStudioFiles), any other file reaches the page as a
// script-built drop event (dragenter, dragover, drop) carrying the file, at the drop point.
// DebugDrop steps the same target as a real drag would, with 0.3 s between the steps, so a test
// can drop a file through the test endpoint. Main thread only.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "platform/webview/WebView.hpp"
#include "tazu/kit/text/JSON.hpp"

namespace tazu {

class EngineDropTarget {
public:
    using Files = std::vector<std::filesystem::path>;

    // Attaches a drop target for file lists to the view's widget.
    EngineDropTarget(std::shared_ptr<WebView> view, std::function<bool(const std::filesystem::path&)> isStudioFile);
    ~EngineDropTarget();
    EngineDropTarget(const EngineDropTarget&) = delete;
    EngineDropTarget& operator=(const EngineDropTarget&) = delete;

    std::function<void(const Files&)> onStudioFiles;

    // The drag's steps; the operation is 1 (copy) while there is something to drop, else 0.
    unsigned enter(const Files& files, double x, double y);
    unsigned update(double x, double y);
    bool prepare() const { return !files_.empty(); }
    bool perform(double x, double y);

    const std::shared_ptr<WebView>& view() const { return view_; }

    // Files larger than this reach the page without their bytes.
    static constexpr std::uintmax_t pageFileLimit = 64u << 20;

private:
    std::shared_ptr<WebView> view_;
    std::function<bool(const std::filesystem::path&)> isStudioFile_;
    Files files_;
    void* controller_ = nullptr; // the GtkDropTarget, owned by the widget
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
