/*
 * Turns raw inotify events into a thin stream of change reports. start() opens one non-blocking
 * descriptor, watches the parent and the tree, and arms a one-shot wait; each wake drains the
 * descriptor through handleEvent and arms the wait again. folders_ maps watch descriptors to
 * paths, because an event carries only a descriptor and a child's name. noteChange then spaces the
 * reports with a timer. The wait and the timer callback can both outlive the object, so they test
 * a weak reference to alive_ before touching a member.
 */
#include "platform/watch/FolderWatcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <asio/posix/stream_descriptor.hpp>

namespace tazu {
namespace {

constexpr std::uint32_t treeMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR;
// Only the coming and going of names matters in the parent, so writes and attribute changes there
// raise no events.
constexpr std::uint32_t parentMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DONT_FOLLOW | IN_ONLYDIR;

bool isRealFolder(const std::filesystem::path& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::vector<std::string> childFolders(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (const dirent* item = ::readdir(dir)) {
        const std::string name = item->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        // Some file systems leave the type unknown; only then is the extra lstat paid for. A link
        // has its own type and is left out either way.
        if (item->d_type == DT_DIR || (item->d_type == DT_UNKNOWN && isRealFolder(folder / name))) {
            names.push_back(name);
        }
    }
    ::closedir(dir);
    return names;
}

} // namespace

struct FolderWatcher::Reader {
    explicit Reader(asio::io_context& context, int fd) : stream(context, fd) {}
    asio::posix::stream_descriptor stream;
};

FolderWatcher::FolderWatcher(SerialQueue& queue, std::filesystem::path root, std::function<void()> onChange,
                             std::chrono::milliseconds coalescing)
    : queue_(queue), root_(std::move(root)), onChange_(std::move(onChange)), coalescing_(coalescing)
{
}

FolderWatcher::~FolderWatcher()
{
    *alive_ = false;
    if (window_) {
        window_->cancel();
    }
    if (reader_) {
        // The cancelled wait still completes later, after the members are gone; its handler sees
        // the error and returns. The error_code overloads keep the destructor from throwing.
        std::error_code ignored;
        reader_->stream.cancel(ignored);
        reader_->stream.close(ignored); // closes fd_
    } else if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool FolderWatcher::start()
{
    // Non-blocking, so that the read loop in readEvents ends once the queue is empty instead of
    // stalling the serial queue.
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
        return false;
    }
    reader_ = std::make_unique<Reader>(queue_.context(), fd_);
    // The parent is watched before the tree: a root created between the two steps still raises an
    // event. A root that does not exist yet is no failure, and start() still returns true.
    watchParent();
    addTree(root_);
    armReader();
    return true;
}

void FolderWatcher::watchParent()
{
    const auto parent = root_.parent_path();
    // A relative root of one component, such as "photos", has no parent path; parentWd_ then stays
    // -1.
    if (parent.empty()) {
        return;
    }
    parentWd_ = ::inotify_add_watch(fd_, parent.c_str(), parentMask);
}

bool FolderWatcher::addWatch(const std::filesystem::path& folder)
{
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), treeMask);
    if (wd < 0) {
        // Other failures, such as a folder that vanished meanwhile, pass silently; only an
        // exhausted watch limit is reported.
        if (errno == ENOSPC && !limitReported_) {
            limitReported_ = true;
            if (onWatchLimit_) {
                onWatchLimit_();
            }
        }
        return false;
    }
    // A folder renamed within the tree keeps its descriptor, so this assignment replaces the old
    // path with the new one.
    folders_[wd] = folder;
    return true;
}

// Iterative, so a deep tree cannot exhaust the stack. A folder already watched keeps its watch
// (inotify hands back the same descriptor).
void FolderWatcher::addTree(const std::filesystem::path& folder)
{
    std::vector<std::filesystem::path> pending{folder};
    while (!pending.empty()) {
        const auto next = std::move(pending.back());
        pending.pop_back();
        if (!addWatch(next)) {
            continue;
        }
        // Listed only after the watch is in place: a subfolder made in between is either listed
        // here or reported as an event, or both, which does no harm.
        for (const auto& name : childFolders(next)) {
            pending.push_back(next / name);
        }
    }
}

void FolderWatcher::armReader()
{
    std::weak_ptr<bool> alive = alive_;
    reader_->stream.async_wait(asio::posix::stream_descriptor::wait_read, [this, alive](const std::error_code& error) {
        if (error || alive.expired()) {
            return;
        }
        readEvents();
        armReader();
    });
}

void FolderWatcher::readEvents()
{
    // Aligned because the bytes are read as inotify_event records; the kernel returns whole
    // records only.
    alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
    bool any = false;
    for (;;) {
        const ssize_t length = ::read(fd_, buffer.data(), buffer.size());
        if (length <= 0) {
            break;
        }
        for (ssize_t offset = 0; offset < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
            const std::string name = event->len > 0 ? std::string(event->name) : std::string();
            // handleEvent stands first so that it runs for every event, even once a change has
            // been found; it also maintains the watches.
            any = handleEvent(event->wd, event->mask, name) || any;
            // The name is padded with zeros and len counts the padding: a 16-byte record head with
            // a len of 16 advances by 32, even for a name of one letter.
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    if (any) {
        noteChange();
    }
}

bool FolderWatcher::handleEvent(int wd, std::uint32_t mask, const std::string& name)
{
    // Must precede the parent test: an overflow event carries descriptor -1, which would equal
    // parentWd_ when the parent has no watch.
    if (mask & IN_Q_OVERFLOW) {
        addTree(root_); // events were lost, so were new folders: watch whatever is there now
        return true;
    }
    if (wd == parentWd_) {
        // The parent's other children are none of our business.
        if (name != root_.filename().string()) {
            return false;
        }
        if (mask & (IN_CREATE | IN_MOVED_TO)) {
            addTree(root_);
        }
        return true;
    }
    // The kernel has already dropped this watch, so only the map entry goes. The removal itself
    // arrives as an event of its own.
    if (mask & IN_IGNORED) {
        folders_.erase(wd);
        return false;
    }
    const auto folder = folders_.find(wd);
    // The whole subtree is added, since folders may have been made inside the new one before it
    // had a watch.
    if (folder != folders_.end() && (mask & IN_ISDIR) && (mask & (IN_CREATE | IN_MOVED_TO))) {
        addTree(folder->second / name);
    }
    return true;
}

// The first change of a quiet spell is reported at once; changes during the following interval
// are gathered into one report at its end, which opens the next interval.
void FolderWatcher::noteChange()
{
    // With 150 ms, changes at 0, 40 and 90 give reports at 0 and 150. If nothing more comes by
    // 300, the window closes and the next change is reported at once.
    if (windowOpen_) {
        pending_ = true;
        return;
    }
    windowOpen_ = true;
    onChange_();
    std::weak_ptr<bool> alive = alive_;
    auto closeWindow = [this, alive] {
        if (alive.expired()) {
            return;
        }
        windowOpen_ = false;
        if (pending_) {
            pending_ = false;
            noteChange();
        }
    };
    window_ = queue_.after(coalescing_, closeWindow);
}

} // namespace tazu
