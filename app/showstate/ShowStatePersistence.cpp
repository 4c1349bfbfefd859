/*
 * Keeps the latest show state in memory and saves it as JSON to one file, either at once or after
 * a quiet interval. The state is touched only in work run on the queue q_, which keeps calls from
 * different threads in order. Marking a clean exit seals the store: later updates are held aside,
 * so they cannot overwrite the mark, until the seal is lifted.
 */
#include "app/showstate/ShowStatePersistence.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/folders/ReplaceFile.hpp"
#include "platform/random/RandomUUID.hpp"

namespace tazu {

// NaN needs its own case because std::max would pass it through; zero and negative intervals
// become 0.01 seconds.
ShowStatePersistence::ShowStatePersistence(std::filesystem::path fileURL, double debounceInterval)
    : fileURL_(std::move(fileURL)),
      debounceInterval_(std::isnan(debounceInterval) ? 0.01 : std::max(debounceInterval, 0.01))
{
    // First on the queue: no write of this store can be under way yet.
    q_.async([this] { removeStaleTemporaries(); });
}

std::string ShowStatePersistence::temporaryPrefix() const
{
    return "." + fileURL_.filename().string() + ".tmp.";
}

// Only the exact names writeLocked makes: the prefix and one upper-case UUID.
bool ShowStatePersistence::isTemporarySibling(const std::filesystem::path& candidate) const
{
    auto name = candidate.filename().string();
    auto prefix = temporaryPrefix();
    // For "show.json" the prefix is ".show.json.tmp." with 15 characters, so a match has exactly
    // 51. The loop then wants dashes at places 8, 13, 18 and 23 of the UUID and upper-case hex
    // digits elsewhere.
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 36) {
        return false;
    }
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
        char c = name[i];
        bool dash =
            i - prefix.size() == 8 || i - prefix.size() == 13 || i - prefix.size() == 18 || i - prefix.size() == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

void ShowStatePersistence::removeStaleTemporaries() const
{
    std::error_code ec;
    auto folder = fileURL_.has_parent_path() ? fileURL_.parent_path() : std::filesystem::path(".");
    std::filesystem::directory_iterator entries(folder, ec);
    // A folder that does not exist yet has nothing to clean up.
    if (ec) {
        return;
    }
    for (const auto& entry : entries) {
        std::error_code entryError;
        // A symlink or folder under such a name is not ours to remove.
        if (isTemporarySibling(entry.path()) &&
            entry.symlink_status(entryError).type() == std::filesystem::file_type::regular) {
            std::filesystem::remove(entry.path(), entryError);
        }
    }
}

double ShowStatePersistence::now()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::optional<ShowStateSnapshot> ShowStatePersistence::readFile() const
{
    std::ifstream in(fileURL_, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    return ShowStateSnapshot::decode(bytes.str());
}

std::optional<ShowStateSnapshot> ShowStatePersistence::load()
{
    return q_.sync([this] {
        // The file is read only while nothing is in memory, so an update made earlier is not
        // replaced by older contents. A failed read is tried again on the next call.
        if (!latest_) {
            latest_ = readFile();
        }
        return latest_;
    });
}

// Unlike load, this does not read the file: nothing comes back until a state has been loaded, set
// or marked.
std::optional<ShowStateSnapshot> ShowStatePersistence::current()
{
    return q_.sync([this] { return latest_; });
}

void ShowStatePersistence::cancelPending()
{
    if (pendingWork_) {
        pendingWork_->cancel();
        pendingWork_.reset();
    }
}

void ShowStatePersistence::update(const ShowStateSnapshot& snapshot, bool immediate)
{
    q_.async([this, snapshot, immediate] {
        if (sealed_) {
            // Only the newest held update is kept, as each one replaces the one before.
            heldBySeal_ = snapshot;
            return;
        }
        latest_ = snapshot;
        // Each update restarts the wait: with an interval of 0.5 s, updates at 0, 0.2 and 0.4 s
        // lead to one write at about 0.9 s.
        cancelPending();
        if (immediate) {
            writeLocked(snapshot);
            return;
        }
        // The queue dies with the store, so the delayed work never outlives `this`.
        pendingWork_ = q_.after(seconds(debounceInterval_), [this] {
            pendingWork_.reset();
            // Writes the state as it is now, not the one that scheduled this work, because
            // updateSync may have replaced it without cancelling the delay.
            if (latest_) {
                writeLocked(*latest_);
            }
        });
    });
}

void ShowStatePersistence::updateSync(const ShowStateSnapshot& snapshot)
{
    // Capturing the reference is sound because sync returns only after the block has run.
    q_.sync([this, &snapshot] {
        if (sealed_) {
            heldBySeal_ = snapshot;
            return;
        }
        latest_ = snapshot;
        writeLocked(snapshot);
    });
}

void ShowStatePersistence::flush()
{
    q_.sync([this] {
        cancelPending();
        // While sealed nothing is written, so the file keeps what markCleanExit put there.
        if (latest_ && !sealed_) {
            writeLocked(*latest_);
        }
    });
}

void ShowStatePersistence::markCleanExit(bool clean)
{
    q_.sync([this, clean] {
        cancelPending();
        // An unclean mark cannot break the seal; only liftCleanExitMark does that. A second clean
        // mark does go through and takes in an update held since the first.
        if (sealed_ && !clean) {
            return;
        }
        sealed_ = clean;
        takeHeldUpdate();
        // With nothing in memory the mark goes onto the state in the file. If there is none
        // either, no file is made, but the seal set above stays.
        auto state = latest_ ? latest_ : readFile();
        if (!state) {
            return;
        }
        state->cleanExit = clean;
        state->updatedAt = now();
        latest_ = state;
        writeLocked(*state);
    });
}

void ShowStatePersistence::liftCleanExitMark()
{
    q_.sync([this] {
        if (!sealed_) {
            return;
        }
        sealed_ = false;
        // The held update becomes the current state first, so the write below saves it with the
        // clean mark removed.
        takeHeldUpdate();
        if (!latest_) {
            return;
        }
        latest_->cleanExit = false;
        latest_->updatedAt = now();
        writeLocked(*latest_);
    });
}

void ShowStatePersistence::takeHeldUpdate()
{
    if (heldBySeal_) {
        latest_ = std::move(heldBySeal_);
        // A moved-from optional still counts as holding a value, so without this reset the next
        // call would take an emptied snapshot.
        heldBySeal_.reset();
    }
}

// Must run on q_, as its callers do.
void ShowStatePersistence::writeLocked(const ShowStateSnapshot& snapshot)
{
    std::error_code ec;
    auto folder = fileURL_.has_parent_path() ? fileURL_.parent_path() : std::filesystem::path(".");
    std::filesystem::create_directories(folder, ec);
    auto bytes = snapshot.jsonData();
    // A state that cannot be turned into JSON leaves the existing file as it is.
    if (!bytes) {
        return;
    }
    // The bytes reach the disk under the temporary name before the rename makes them the file.
    const ReplaceFile replacement{folder / (temporaryPrefix() + randomUUIDText()), 0644, true};
    if (!replacement.write(fileURL_, *bytes)) {
        writeCount_.fetch_add(1);
    }
}

} // namespace tazu
