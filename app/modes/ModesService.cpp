/*
 * Turns a folder of mode packages into a JSON catalogue with a revision and sends frames to event
 * subscribers. start() seeds a root that does not exist yet, scans it and sets up the watcher and
 * the subscribers; the watcher's callback leads to changed(), which scans again and broadcasts
 * only if that moved the revision. rescanLocked() alone writes rev_ and catalog_, and like the
 * other private instance helpers it expects to run on q_. A candidate folder that fails a package
 * check stays listed, with an error text or with its entry fields left unfilled.
 */
#include "app/modes/ModesService.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "app/AppLog.hpp"
#include "platform/folders/ReadOnlyFile.hpp"
#include "tazu/kit/modes/ModeCatalog.hpp"
#include "tazu/kit/text/UTF8.hpp"

namespace tazu {
namespace fs = std::filesystem;
namespace {

// A folder that is missing or cannot be opened gives an empty list, the same as an empty folder.
// The names come in directory order, so a caller that needs a stable order has to sort them.
std::vector<std::string> listNames(const fs::path& folder)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (const dirent* item = ::readdir(dir)) {
        std::string name = item->d_name;
        if (name != "." && name != "..") {
            names.push_back(std::move(name));
        }
    }
    ::closedir(dir);
    return names;
}

std::optional<fs::path> resolved(const fs::path& path)
{
    // With a null buffer realpath() allocates the result with malloc, so it has to be released
    // with free.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) {
        return std::nullopt;
    }
    return fs::path(real.get());
}

// A folder reached through a symbolic link counts only when the link stays inside the modes folder.
bool staysInside(const fs::path& folder, const std::optional<fs::path>& resolvedRoot)
{
    const auto real = resolved(folder);
    if (!real) {
        return false;
    }
    if (*real == folder.lexically_normal()) {
        return true;
    }
    // Here a link lies somewhere on the path, perhaps the root itself. With the root /m linking to
    // /data/m, the folder /m/a resolves to /data/m/a and passes. The added slash keeps out a
    // neighbour such as /data/m2.
    return resolvedRoot && real->string().starts_with(resolvedRoot->string() + "/");
}

// Follows links, so a link to a folder passes here and staysInside() decides whether it counts.
bool isFolder(const fs::path& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The whole file through read(): a file that shrinks under us gives short text, never a crash.
std::optional<std::string> readSmallFile(const fs::path& file, std::int64_t limit)
{
    auto opened = ReadOnlyFile::open(file, ReadOnlyFile::Links::refuse);
    return opened.isOpen() ? opened.readAll(static_cast<std::size_t>(limit)) : std::nullopt;
}

// The sum of the file sizes and one record per counted file; scanPackage() checks the sum against
// the cap and makes the revision from the records.
struct Walk {
    std::int64_t total = 0;
    std::vector<std::string> records;
};

// Regular files under the folder, hidden items and symbolic links left out, stopping once the
// running total has passed the package cap.
Walk walkPackage(const fs::path& dir)
{
    Walk walk;
    // Folders still to read, relative to the package, with the empty text for the package itself.
    // A list instead of recursion keeps deep nesting off the call stack.
    std::vector<std::string> pending{""};
    while (!pending.empty() && walk.total <= ModeCatalog::maxPackageBytes) {
        const std::string relative = std::move(pending.back());
        pending.pop_back();
        const fs::path folder = relative.empty() ? dir : dir / relative;
        DIR* handle = ::opendir(folder.c_str());
        if (handle == nullptr) {
            continue;
        }
        const int dirFd = ::dirfd(handle);
        while (const dirent* item = ::readdir(handle)) {
            // Checked per item as well, so one huge folder cannot hold up the scan. The total and
            // the records then cover only the files met so far.
            if (walk.total > ModeCatalog::maxPackageBytes) {
                break;
            }
            const std::string_view name = item->d_name;
            if (name.starts_with('.')) {
                continue;
            }
            struct stat info {};
            // Links are not followed, so a link is neither a folder nor a regular file and falls
            // through both branches below. An item that vanished after it was listed is skipped.
            if (::fstatat(dirFd, item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                continue;
            }
            const std::string path = relative.empty() ? std::string(name) : relative + "/" + std::string(name);
            if (S_ISDIR(info.st_mode)) {
                pending.push_back(path);
            } else if (S_ISREG(info.st_mode)) {
                const std::int64_t size = info.st_size;
                walk.total += size;
                // Path, size and modification time make the record; the walk never reads a file's
                // contents.
                walk.records.push_back(ModeCatalog::fileRecord(
                    path, size, ModeCatalog::millisecondsSinceEpoch(info.st_mtim.tv_sec, info.st_mtim.tv_nsec)));
            }
        }
        ::closedir(handle);
    }
    return walk;
}

// Uses lstat, so a symbolic link counts as no file even when its target is a regular one.
std::optional<struct stat> regularFileInfo(const fs::path& file)
{
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return info;
}

} // namespace

ModesService::ModesService(fs::path root, std::optional<fs::path> examples, SerialQueue::Clock::duration heartbeat)
    : root_(std::move(root)), examples_(std::move(examples)), heartbeatInterval_(heartbeat)
{
}

ModesService::~ModesService()
{
    q_.sync([this] {
        watcher_.reset();
        subscribers_.reset();
    });
}

// Fills the entry step by step and returns at the first check that fails, keeping what was found
// so far. Size and manifest problems set an error text; an entry name that is unusable or names no
// regular file just leaves the later fields as emptyEntry() made them.
Json ModesService::scanPackage(const std::string& name, const fs::path& dir)
{
    Json entry = ModeCatalog::emptyEntry(name);
    Walk walk = walkPackage(dir);
    entry["packageBytes"] = walk.total;
    entry["rev"] = ModeCatalog::revisionOf(std::move(walk.records));
    if (walk.total > ModeCatalog::maxPackageBytes) {
        entry["error"] = "package is over 25 MB";
        return entry;
    }
    const auto manifestInfo = regularFileInfo(dir / "manifest.json");
    if (!manifestInfo) {
        entry["error"] = "manifest.json missing";
        return entry;
    }
    if (manifestInfo->st_size > ModeCatalog::maxManifestBytes) {
        entry["error"] = "manifest.json is over 64 KB";
        return entry;
    }
    // The file is opened anew after the size check and may have changed since, so the limit is
    // passed again.
    const auto manifest = readSmallFile(dir / "manifest.json", ModeCatalog::maxManifestBytes);
    if (!manifest || !UTF8::isValid(*manifest)) {
        entry["error"] = "manifest.json is not UTF-8";
        return entry;
    }
    // Stored before parsing, so a manifest that is valid UTF-8 but not valid JSON still shows its
    // text in the catalogue.
    entry["manifestText"] = *manifest;
    const auto object = JSON::parseObject(*manifest);
    const auto entryName = object ? ModeCatalog::safeEntry(JSON::member(*object, "entry")) : std::nullopt;
    if (!entryName) {
        return entry;
    }
    entry["entry"] = *entryName;
    const auto entryInfo = regularFileInfo(dir / *entryName);
    if (!entryInfo) {
        return entry;
    }
    entry["entryExists"] = true;
    entry["entryBytes"] = static_cast<std::int64_t>(entryInfo->st_size);
    // A larger entry file, or one that is not UTF-8, is still reported with its size but without
    // its text.
    if (entryInfo->st_size <= ModeCatalog::maxInlineEntryBytes) {
        if (auto text = readSmallFile(dir / *entryName, ModeCatalog::maxInlineEntryBytes);
            text && UTF8::isValid(*text)) {
            entry["entryText"] = std::move(*text);
        }
    }
    return entry;
}

void ModesService::rescanLocked()
{
    const auto resolvedRoot = resolved(root_);
    auto names = listNames(root_);
    std::sort(names.begin(), names.end()); // UTF-8 byte order is code-point order
    Json modes = Json::array();
    for (const auto& name : names) {
        // Names that are not UTF-8 cannot travel in the catalogue's JSON text.
        if (!ModeCatalog::isCandidateName(name) || !UTF8::isValid(name)) {
            continue;
        }
        const fs::path folder = root_ / name;
        if (!isFolder(folder) || !staysInside(folder, resolvedRoot)) {
            continue;
        }
        modes.push_back(scanPackage(name, folder));
    }
    // Must come before the next statement, which moves the list away.
    rev_ = ModeCatalog::catalogRevision(modes);
    catalog_ = Json{{"root", root_.string()}, {"rev", rev_}, {"modes", std::move(modes)}};
}

void ModesService::start()
{
    // Seeding comes before the scan, so the first catalogue already includes the copied examples.
    q_.sync([this] {
        seedIfNew();
        rescanLocked();
        startWatching();
        if (!subscribers_) {
            subscribers_ = std::make_unique<EventSubscribers>(q_, heartbeatInterval_);
        }
    });
    AppLog::log("modes: watching " + root_.string() + " (" + q_.sync([this] { return rev_; }) + ")");
}

void ModesService::seedIfNew()
{
    std::error_code error;
    // Anything at this path stops the seeding, even an empty folder or a dangling link, so
    // examples the user deleted do not come back while the folder remains.
    if (fs::symlink_status(root_, error).type() != fs::file_type::not_found) {
        return;
    }
    // The call also returns false when there was nothing to create, so only false together with an
    // error is a failure.
    if (!fs::create_directories(root_, error) && error) {
        AppLog::log("modes: cannot create " + root_.string() + ": " + error.message());
        return;
    }
    if (!examples_) {
        return;
    }
    fs::directory_iterator children(*examples_, error);
    if (error) {
        return;
    }
    for (const auto& child : children) {
        const std::string name = child.path().filename().string();
        std::error_code childError;
        // The target is checked without following links, so whatever already has that name is left
        // alone.
        if (!ModeCatalog::isCandidateName(name) || !child.is_directory(childError) ||
            fs::symlink_status(root_ / name, childError).type() != fs::file_type::not_found) {
            continue;
        }
        fs::copy(child.path(), root_ / name, fs::copy_options::recursive, childError); // a failed copy is skipped
    }
    AppLog::log("modes: seeded examples into " + root_.string());
}

void ModesService::startWatching()
{
    watcher_ = std::make_unique<FolderWatcher>(q_, root_, [this] { changed(); });
    watcher_->setOnWatchLimit([root = root_] {
        AppLog::log("modes: inotify watch limit reached under " + root.string() +
                    "; some folders are not watched (raise fs.inotify.max_user_watches)");
    });
    if (!watcher_->start()) {
        watcher_.reset();
        AppLog::log("modes: FSEventStreamCreate failed for " + root_.string());
    }
}

// The old revision is copied first because the rescan overwrites it. A file event that leaves the
// revision as it was ends here without a frame, though the catalogue has been rebuilt.
void ModesService::changed()
{
    const std::string old = rev_;
    rescanLocked();
    if (rev_ == old) {
        return;
    }
    AppLog::log("modes: catalog " + old + " -> " + rev_);
    if (subscribers_) {
        subscribers_->broadcast(ModeCatalog::modesFrame(rev_));
    }
}

// Waits for the queue, which makes it sound to capture the sink by reference and lets the id be
// returned. The hello frame carries the revision held at that moment; a call before start()
// creates the subscribers itself.
std::int64_t ModesService::subscribe(EventSink send)
{
    return q_.sync([this, &send] {
        if (!subscribers_) {
            subscribers_ = std::make_unique<EventSubscribers>(q_, heartbeatInterval_);
        }
        return subscribers_->subscribe(std::move(send), ModeCatalog::helloFrame(rev_));
    });
}

void ModesService::unsubscribe(std::int64_t id)
{
    // Returns before the removal has run, so a frame may still reach the sink after this call.
    q_.async([this, id] {
        if (subscribers_) {
            subscribers_->unsubscribe(id);
        }
    });
}

// Scans the disk on each request, so the answer does not depend on the watcher having started or
// having reported yet.
Json ModesService::catalogJSON()
{
    return q_.sync([this] {
        rescanLocked();
        return catalog_;
    });
}

Json ModesService::statusJSON()
{
    return q_.sync([this] { return engineStatus_; });
}

void ModesService::setStatus(Json status)
{
    q_.async([this, status = std::move(status)]() mutable { engineStatus_ = std::move(status); });
}

// Broadcasts even when the revision is unchanged, unlike changed().
void ModesService::reload()
{
    q_.sync([this] {
        rescanLocked();
        AppLog::log("modes: reload broadcast " + rev_);
        if (subscribers_) {
            subscribers_->broadcast(ModeCatalog::modesFrame(rev_));
        }
    });
}

} // namespace tazu
