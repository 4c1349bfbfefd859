#pragma once
// Downloadable content packs: the pack list (built-in catalogue plus the server's manifest), each
// pack's state derived from the disk, the catalogue and its event stream, resumable downloads of
// the archives, and their verified installation into the packs folder.
//
// Files of a pack with id I: "<packsDir>/.downloads/I.tar.gz.part" (the partial archive, appended to
// on resume), "<packsDir>/I" (the installed pack) with its marker ".pack-complete.json". Every id
// used for a path passed safePackId first.
//
// Threads: every field lives on the queue "tazu.packs". Transfers run on the HTTP worker's thread
// and hand their news to the queue; the queue never waits for them. Verification and installation
// run on a thread of their own per pack and come back to the queue with one outcome.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/ServiceInterfaces.hpp"
#include "app/events/EventSubscribers.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/download/HTTPTransfers.hpp"
#include "tazu/kit/packs/PackState.hpp"

namespace tazu {

class PacksService : public PacksServiceAPI, public std::enable_shared_from_this<PacksService> {
public:
    struct Options {
        std::filesystem::path packsDir;
        std::string baseURL;
        std::optional<std::filesystem::path> catalogURL;
        std::shared_ptr<UserDefaults> defaults; // receives "packsBaseURL"; none: not stored
        std::chrono::milliseconds progressInterval{150};
        SerialQueue::Clock::duration heartbeat = EventSubscribers::heartbeatInterval;
        // Unpacking stops when the staging folder passes this size or free space falls under the floor.
        std::int64_t stagingLimit = std::int64_t{8} << 30;
        std::int64_t freeSpaceFloor = std::int64_t{1} << 30;
    };

    // One running verification: removal of the pack cancels it. The swap into the packs folder and
    // the cancellation take the lock, so a removed pack is never installed afterwards.
    struct InstallTicket {
        std::atomic<bool> cancelled{false};
        std::mutex swapping;
    };

    // The result of one verification and installation (worker side).
    struct InstallOutcome {
        bool ok = false;
        bool cancelled = false;
        std::int64_t archiveSize = 0;
        std::string sha256;
        std::string error;
    };

    static std::shared_ptr<PacksService> create(Options options);
    ~PacksService() override;

    // Makes the folders, deletes leftover staging folders, reads the catalogue and the disk states.
    void start();

    std::int64_t subscribe(EventSink send) override;
    void unsubscribe(std::int64_t id) override;
    Json catalogJSON() override;
    PackResult startDownload(const std::string& id, const std::optional<std::string>& baseURLOverride) override;
    PackResult pauseDownload(const std::string& id) override;
    PackResult removePack(const std::string& id) override;
    PackBaseURLResult setBaseURL(const std::string& url) override;
    std::optional<std::filesystem::path> resolvePackFile(const std::string& urlPath) override;
    std::string currentBaseURL() override;

    // The file's SHA-256 as 64 lower-case hex digits, read in 1 MiB chunks; nothing (with the reason)
    // when it cannot be opened or read, or is not a regular file.
    static std::optional<std::string> sha256File(const std::filesystem::path& file, std::string* error = nullptr);

    // Checks the complete archive and installs it (the worker's steps, usable on their own).
    static InstallOutcome verifyAndInstall(const PackSpec& pack, const std::filesystem::path& packsDir,
                                           const std::filesystem::path& partFile, std::int64_t resumedFrom,
                                           const Options& limits, InstallTicket& ticket);

    const std::filesystem::path& packsDir() const { return packsDir_; }
    std::filesystem::path partFile(const std::string& id) const;

    struct ActiveDownload {
        PackSpec pack;
        std::string baseURL; // of the start, for a restart from zero
        std::filesystem::path partURL;
        bool fileOpen = false;
        HTTPTransfers::Id task = 0;
        std::int64_t expectedStartOffset = 0;
        long statusCode = 0;
        std::uint64_t lastBroadcastMs = 0;
        bool userPaused = false;
        bool failedEarly = false;
        bool restartFromZero = false; // a 206 from the wrong offset: the partial goes, a fresh transfer follows
    };

private:
    explicit PacksService(Options options);

    // Queue-only helpers.
    void loadBundledCatalogLocked();
    void refreshDiskStatesLocked();
    std::int64_t partSizeLocked(const std::string& id) const;
    Json buildCatalogLocked() const;
    std::string snapshotEventLocked(const char* name) const;
    void broadcastLocked();
    const PackSpec* specLocked(const std::string& id) const;
    void setStateLocked(const std::string& id, PackRuntimeState state);
    void mergeManifestLocked(const std::vector<PackSpec>& packs);
    bool busyLocked(const std::string& id) const;

    // Transfers.
    void fetchManifestThenBegin(const std::string& id, const PackSpec& kept, const std::string& baseURL);
    void beginTransferLocked(const PackSpec& pack, const std::string& baseURL);
    void onAnswerLocked(HTTPTransfers::Id task, const HTTPTransfers::Answer& answer);
    void onWrittenLocked(HTTPTransfers::Id task, std::int64_t written);
    void onEndLocked(HTTPTransfers::Id task, const HTTPTransfers::End& end);
    void refuseAnswerLocked(ActiveDownload& record, const std::string& error);
    HTTPTransfers& transfersLocked();

    // Installation.
    // A file or folder this service made and no longer wants: to the Trash, or deleted when the Trash
    // refuses it (left in place, it would be found, and verified again, at every start).
    static void discard(const std::filesystem::path& path);
    void verifyAndInstallLocked(const PackSpec& pack, std::int64_t resumedFrom);
    void installEndedLocked(const PackSpec& pack, std::int64_t resumedFrom, const InstallOutcome& outcome);

    std::weak_ptr<PacksService> weakSelf() { return weak_from_this(); }

    const Options options_;
    const std::filesystem::path packsDir_;
    const std::filesystem::path downloadsDir_;
    std::shared_ptr<SerialQueue> q_;
    // Everything below belongs to q_.
    std::string baseURL_;
    std::vector<PackSpec> specs_;
    std::map<std::string, PackRuntimeState> states_;
    std::map<HTTPTransfers::Id, std::string> active_;
    std::map<std::string, ActiveDownload> downloads_;
    std::set<std::string> pending_;                                  // accepted starts that are not registered yet
    std::map<std::string, std::shared_ptr<InstallTicket>> installs_; // running verifications
    std::unique_ptr<EventSubscribers> subscribers_;
    std::unique_ptr<HTTPTransfers> transfers_;

    // Verification threads, counted so that the service waits for them when it goes.
    struct Workers {
        std::mutex mutex;
        std::condition_variable idle;
        int running = 0;
        std::set<std::shared_ptr<InstallTicket>> tickets;
    };
    std::shared_ptr<Workers> workers_ = std::make_shared<Workers>();
};

} // namespace tazu
