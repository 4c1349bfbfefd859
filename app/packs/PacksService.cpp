// The pack list, the states derived from the disk, the catalogue and its events, removal, the base
// address and the mapping of "/packs/" paths. Transfers: PacksServiceTransfer.cpp; verification and
// installation: PacksServiceInstall.cpp.
#include "app/packs/PacksService.hpp"

#include "app/AppLog.hpp"
#include "platform/archive/StagedInstall.hpp"
#include "platform/folders/ReadOnlyFile.hpp"
#include "platform/net/ServedFolder.hpp"
#include "platform/workspace/Workspace.hpp"

namespace tazu {
namespace {

constexpr const char* markerName = ".pack-complete.json";
constexpr const char* stagingPrefix = "extract-";

// Looks at the path itself, so a dangling link counts as present; a path that cannot be examined
// counts as absent.
bool existsNoFollow(const std::filesystem::path& path)
{
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

} // namespace

std::shared_ptr<PacksService> PacksService::create(Options options)
{
    // The constructor is private so that every service is shared (its callbacks hold it weakly).
    struct Shared : PacksService {
        // A type local to this member function may call the private constructor, which make_shared
        // could not do by itself.
        explicit Shared(Options o) : PacksService(std::move(o)) {}
    };
    return std::make_shared<Shared>(std::move(options));
}

PacksService::PacksService(Options options)
    : options_(std::move(options)), packsDir_(options_.packsDir), downloadsDir_(packsDir_ / ".downloads"),
      q_(std::make_shared<SerialQueue>("tazu.packs")), baseURL_(PackTransfer::trimmedBaseURL(options_.baseURL))
{
    subscribers_ = std::make_unique<EventSubscribers>(*q_, options_.heartbeat);
}

PacksService::~PacksService()
{
    {
        // The tickets are marked under the workers' mutex, and the wait gives that mutex up so
        // that running workers can finish and lower the count. The members they might use go only
        // after the count has reached zero.
        std::unique_lock lock(workers_->mutex);
        for (const auto& ticket : workers_->tickets) {
            ticket->cancelled = true;
        }
        workers_->idle.wait(lock, [this] { return workers_->running == 0; });
    }
    transfers_.reset(); // joins the transfer thread; its late news finds no service
    subscribers_.reset();
}

std::filesystem::path PacksService::partFile(const std::string& id) const
{
    return downloadsDir_ / (id + ".tar.gz.part");
}

void PacksService::start()
{
    const auto count = q_->sync([this] {
        std::error_code ignored;
        std::filesystem::create_directories(packsDir_, ignored);
        std::filesystem::create_directories(downloadsDir_, ignored);
        // Staging folders of a run that ended mid-installation (only folders: a pack whose id starts
        // like one keeps its partial archive).
        const auto isStagingName = [](const std::string& name) { return name.starts_with(stagingPrefix); };
        // Cleared before the catalogue is loaded and the states are derived, so both start from a
        // folder without old staging trees.
        for (const auto& leftover : StagedInstall::leftovers(downloadsDir_, isStagingName)) {
            StagedInstall::removeTree(leftover);
        }
        loadBundledCatalogLocked();
        refreshDiskStatesLocked();
        return specs_.size();
    });
    // currentBaseURL() enters the queue itself, so it is called after the block above has ended.
    AppLog::log("packs: dir=" + packsDir_.string() + " baseURL=" + currentBaseURL() +
                " count=" + std::to_string(count));
}

// ---- Queue-only helpers ----

void PacksService::loadBundledCatalogLocked()
{
    // Emptied first, so a catalogue that is not configured, cannot be read or does not decode
    // leaves no packs and raises no error.
    specs_.clear();
    if (!options_.catalogURL) {
        return;
    }
    auto bytes = ReadOnlyFile::open(*options_.catalogURL).readAll();
    auto manifest = bytes ? Manifest::decode(*bytes) : std::nullopt;
    if (manifest) {
        specs_ = std::move(manifest->packs);
    }
}

// Derives the state of each listed pack from three facts: a registered transfer, the completion
// marker and the size of the partial archive, which is 0 when there is none. States of ids outside
// the list are not touched.
void PacksService::refreshDiskStatesLocked()
{
    for (const auto& pack : specs_) {
        auto found = states_.find(pack.id);
        std::optional<PackRuntimeState> current = found != states_.end() ? std::optional(found->second) : std::nullopt;
        PackStates::DiskFacts facts;
        facts.transferRegistered = downloads_.count(pack.id) > 0;
        facts.markerExists = existsNoFollow(packsDir_ / pack.id / markerName);
        facts.partSize = partSizeLocked(pack.id);
        // No result means the stored state stays as it is.
        if (auto next = PackStates::refreshed(current, pack.bytes, facts)) {
            states_[pack.id] = std::move(*next);
        }
    }
}

std::int64_t PacksService::partSizeLocked(const std::string& id) const
{
    std::error_code error;
    auto size = std::filesystem::file_size(partFile(id), error);
    return error ? 0 : static_cast<std::int64_t>(size);
}

Json PacksService::buildCatalogLocked() const
{
    return PackStates::catalog(baseURL_, packsDir_.string(), specs_, states_);
}

std::string PacksService::snapshotEventLocked(const char* name) const
{
    return EventSubscribers::frame(name, PackStates::eventData(buildCatalogLocked()));
}

// The snapshot holds the whole catalogue, so it is built only when someone listens.
void PacksService::broadcastLocked()
{
    if (subscribers_->count() > 0) {
        subscribers_->broadcast(snapshotEventLocked("packs"));
    }
}

// The pointer leads into specs_: use it on the queue only, and not after mergeManifestLocked() or
// a reload, which may move the elements.
const PackSpec* PacksService::specLocked(const std::string& id) const
{
    for (const auto& pack : specs_) {
        if (pack.id == id) {
            return &pack;
        }
    }
    return nullptr;
}

void PacksService::setStateLocked(const std::string& id, PackRuntimeState state)
{
    states_[id] = std::move(state);
    broadcastLocked();
}

// Replaces packs with a known id in place, appends new ones and removes none: a, b merged with a
// newer b and c gives a, the newer b, c.
void PacksService::mergeManifestLocked(const std::vector<PackSpec>& packs)
{
    for (const auto& pack : packs) {
        auto found = std::find_if(specs_.begin(), specs_.end(), [&](const PackSpec& p) { return p.id == pack.id; });
        if (found != specs_.end()) {
            *found = pack;
        } else {
            specs_.push_back(pack);
        }
    }
}

// Any one of the three registers or the verifying status is enough; a pack with no stored state is
// not verifying.
bool PacksService::busyLocked(const std::string& id) const
{
    auto state = states_.find(id);
    return pending_.count(id) > 0 || downloads_.count(id) > 0 || installs_.count(id) > 0 ||
           (state != states_.end() && state->second.status == PackStatus::verifying);
}

// ---- Public operations ----

std::int64_t PacksService::subscribe(EventSink send)
{
    // The snapshot and the registration share one queue block, so no state change can fall between
    // the hello frame and the first broadcast.
    return q_->sync([&] { return subscribers_->subscribe(std::move(send), snapshotEventLocked("hello")); });
}

void PacksService::unsubscribe(std::int64_t id)
{
    q_->async([weak = weakSelf(), id] {
        if (auto self = weak.lock()) {
            self->subscribers_->unsubscribe(id);
        }
    });
}

Json PacksService::catalogJSON()
{
    return q_->sync([this] {
        // Looks at the disk again for each request, so a pack folder deleted by hand shows up here
        // without an event.
        refreshDiskStatesLocked();
        return buildCatalogLocked();
    });
}

PackResult PacksService::removePack(const std::string& id)
{
    if (!safePackId(id)) {
        return {false, "Invalid pack id"};
    }
    return q_->sync([&]() -> PackResult {
        if (auto found = downloads_.find(id); found != downloads_.end()) {
            // Copied out because erasing the entry ends the iterator. Both registers forget the
            // task before it is cancelled.
            const auto task = found->second.task;
            active_.erase(task);
            downloads_.erase(found);
            transfersLocked().cancel(task);
        }
        if (auto found = installs_.find(id); found != installs_.end()) {
            // Waits for whoever holds the swapping lock before setting the flag, so the folder is
            // looked for below only after that holder is done.
            std::lock_guard lock(found->second->swapping);
            found->second->cancelled = true;
        }
        std::string error;
        const auto folder = packsDir_ / id;
        // Having neither a folder nor a partial archive is no error. If the folder cannot be
        // moved, the partial archive stays too, but a transfer cancelled above is not resumed.
        if (existsNoFollow(folder) && !Workspace::moveToTrash(folder, &error)) {
            return {false, error};
        }
        const auto part = partFile(id);
        if (existsNoFollow(part) && !Workspace::moveToTrash(part, &error)) {
            return {false, error};
        }
        refreshDiskStatesLocked();
        broadcastLocked();
        return {true, std::nullopt};
    });
}

PackBaseURLResult PacksService::setBaseURL(const std::string& url)
{
    const std::string text = PackTransfer::trimmedBaseURL(url);
    // A refused address changes nothing; the answer carries the one still in use.
    if (!PackTransfer::acceptableBaseURL(text)) {
        return {false, currentBaseURL(), "Pack base URL must be an http:// or https:// URL"};
    }
    q_->sync([&] {
        baseURL_ = text;
        // Without a defaults store the new address lasts only as long as this service.
        if (options_.defaults) {
            options_.defaults->set("packsBaseURL", text);
        }
        broadcastLocked();
    });
    AppLog::log("packs: baseURL set to " + text);
    return {true, text, std::nullopt};
}

std::string PacksService::currentBaseURL()
{
    return q_->sync([this] { return baseURL_; });
}

// Splits the path at the first slash after the prefix: "/packs/drums/a/b.wav" gives the id "drums"
// and the file "a/b.wav". "/packs/drums" has no slash and "/packs/drums/" names no file, so both
// give nothing. It needs only packsDir_ and the disk, and so does not enter the queue.
std::optional<std::filesystem::path> PacksService::resolvePackFile(const std::string& urlPath)
{
    constexpr std::string_view prefix = "/packs/";
    if (!urlPath.starts_with(prefix)) {
        return std::nullopt;
    }
    const std::string rest = urlPath.substr(prefix.size());
    const auto slash = rest.find('/');
    if (slash == std::string::npos) {
        return std::nullopt;
    }
    const std::string id = rest.substr(0, slash);
    const std::string file = rest.substr(slash + 1);
    if (!safePackId(id) || file.empty()) {
        return std::nullopt;
    }
    const auto folder = packsDir_ / id;
    // The folder alone is not enough: without the completion marker none of its files are
    // resolved.
    if (!existsNoFollow(folder / markerName)) {
        return std::nullopt;
    }
    return ServedFolder::resolve("/" + file, folder);
}

} // namespace tazu
