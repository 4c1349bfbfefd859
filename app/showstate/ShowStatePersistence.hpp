#pragma once
// The single owner of the show-state file. Keeps the latest snapshot in memory, coalesces bursts of
// updates into one write, and writes so that the file on disk is always either the old complete
// state or the new one: a hidden temporary sibling, fsynced, renamed over the target, folder fsynced.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/dispatch/SerialQueue.hpp"
#include "tazu/kit/showstate/ShowState.hpp"

namespace tazu {

class ShowStatePersistence {
public:
    // Intervals below 0.01 s (and NaN) are raised to 0.01 s. Removes the temporary siblings a crash
    // in the middle of a write left behind (never the file itself); writes nothing.
    ShowStatePersistence(std::filesystem::path fileURL, double debounceInterval);

    const std::filesystem::path& fileURL() const { return fileURL_; }
    double debounceInterval() const { return debounceInterval_; }

    // The snapshot in memory, else the one read from the file (kept once it decodes).
    std::optional<ShowStateSnapshot> load();
    // The snapshot in memory only.
    std::optional<ShowStateSnapshot> current();

    // Stores the snapshot; writes now when immediate, else one debounce interval after the last update.
    void update(const ShowStateSnapshot& snapshot, bool immediate);
    void updateSync(const ShowStateSnapshot& snapshot);
    // Cancels a pending write and writes the latest state now, when there is one.
    void flush();
    // Sets cleanExit and updatedAt on the latest state (or the file's) and writes it now. After a
    // clean mark the store is sealed: later updates and flushes write nothing, so the mark stays; the
    // latest update is held back and is the state a later mark or lift writes.
    void markCleanExit(bool clean);
    // The exit the clean mark was made for did not come (a relaunch that failed): the seal is lifted,
    // the latest state (an update held back by the seal included) is written at once as not cleanly
    // ended, and updates are written again.
    void liftCleanExitMark();

    std::int64_t writeCount() const { return writeCount_.load(); }

    // Seconds since 1970 as the snapshots carry them.
    static double now();

private:
    void writeLocked(const ShowStateSnapshot& snapshot);
    std::optional<ShowStateSnapshot> readFile() const;
    void cancelPending();
    void takeHeldUpdate();
    std::string temporaryPrefix() const;
    void removeStaleTemporaries() const;
    bool isTemporarySibling(const std::filesystem::path& candidate) const;

    std::filesystem::path fileURL_;
    double debounceInterval_;
    std::shared_ptr<WorkItem> pendingWork_;
    std::optional<ShowStateSnapshot> latest_;
    bool sealed_ = false;                         // set by a clean-exit mark
    std::optional<ShowStateSnapshot> heldBySeal_; // the latest update while sealed
    std::atomic<std::int64_t> writeCount_{0};
    SerialQueue q_{"tazu.showstate"}; // last: stops before the fields above go away
};

} // namespace tazu
