#pragma once
// Watches a folder tree with inotify and reports that something under it changed. Every folder under
// the root gets a watch (hidden ones too), folders that appear later get theirs as they appear, the
// parent is watched so that a root removed and made again is picked up, and a queue overflow counts
// as a change. Symbolic links are never followed.
//
// Reports arrive on the given serial queue: the first change at once, later ones gathered for the
// coalescing interval into one report. Create, use and destroy it on that queue.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/dispatch/SerialQueue.hpp"

namespace tazu {

class FolderWatcher {
public:
    static constexpr std::chrono::milliseconds defaultCoalescing{150};

    FolderWatcher(SerialQueue& queue, std::filesystem::path root, std::function<void()> onChange,
                  std::chrono::milliseconds coalescing = defaultCoalescing);
    ~FolderWatcher();
    FolderWatcher(const FolderWatcher&) = delete;
    FolderWatcher& operator=(const FolderWatcher&) = delete;

    // False when inotify itself is unavailable; nothing is watched then.
    bool start();
    // Called once, the first time the system refuses a watch (fs.inotify.max_user_watches).
    void setOnWatchLimit(std::function<void()> handler) { onWatchLimit_ = std::move(handler); }
    std::size_t watchCount() const { return folders_.size(); }

private:
    struct Reader;
    void addTree(const std::filesystem::path& folder);
    bool addWatch(const std::filesystem::path& folder);
    void watchParent();
    void readEvents();
    // True when the event concerns the watched tree.
    bool handleEvent(int wd, std::uint32_t mask, const std::string& name);
    void noteChange();
    void armReader();

    SerialQueue& queue_;
    const std::filesystem::path root_;
    std::function<void()> onChange_;
    std::function<void()> onWatchLimit_;
    const std::chrono::milliseconds coalescing_;
    int fd_ = -1;
    int parentWd_ = -1;
    std::map<int, std::filesystem::path> folders_;
    std::unique_ptr<Reader> reader_;
    bool limitReported_ = false;
    bool windowOpen_ = false;
    bool pending_ = false;
    std::shared_ptr<WorkItem> window_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace tazu
