#pragma once
// Our updater on Linux: the appcast over HTTP, the newest newer item, the archive downloaded to the
// cache, the whole archive verified with the Ed25519 key from Info.json before anything is unpacked,
// the unpacked tree checked like a pack's and staged beside the install folder, then swapped in with
// one exchange and relaunched. Every step asks the delegate first.
//
// All calls and every delegate call and hook happen on the main thread; the network and the reading
// of the feed run on the transfers' worker, verification and unpacking on a worker thread of their own.
//
// Every TAZU holds a shared lock on the folder that holds its install folder for its whole run; one
// that finds no other holder removes the staging folders a swap or a crash left there.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/defaults/UserDefaults.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "platform/updater/UpdateEngine.hpp"
#include "tazu/kit/updates/AppReleaseVersion.hpp"
#include "tazu/kit/updates/AppcastFeed.hpp"

namespace tazu {

class HTTPTransfers;

class LinuxUpdateEngine final : public UpdateEngine, public std::enable_shared_from_this<LinuxUpdateEngine> {
public:
    static constexpr const char* errorDomain = "app.tazu.updateengine";
    enum ErrorCode : std::int64_t {
        noPublicKey = 1,
        noDelegate = 2,
        feedRefused = 3,
        feedUnavailable = 4,
        unsignedUpdate = 5,
        installFolderRefused = 6,
        downloadFailed = 7,
        signatureMismatch = 8,
        unpackFailed = 9,
        installFailed = 10,
    };

    // The settings the engine keeps in the user defaults.
    static constexpr const char* automaticallyChecksKey = "updateAutomaticallyChecks";
    static constexpr const char* automaticallyDownloadsKey = "updateAutomaticallyDownloads";
    static constexpr const char* storedFeedKey = "updateFeedURL";
    static constexpr const char* lastCheckTimeKey = "updateLastCheckTime"; // seconds since 1970

    // Set in the environment of a relaunched program: the process it replaces.
    static constexpr const char* relaunchAfterPIDVariable = "TAZU_RELAUNCH_AFTER_PID";

    struct Options {
        std::optional<std::string> infoFeedURL;     // Info.json "updateFeedURL"
        std::optional<std::string> publicKeyBase64; // Info.json "updatePublicEDKey"
        AppReleaseVersion current;                  // this build
        std::shared_ptr<UserDefaults> defaults;
        // The folder holding bin/tazu and share/tazu; nothing when this program runs from its build tree.
        std::optional<std::filesystem::path> installFolder;
        std::filesystem::path cacheFolder; // the downloads
        // An archive larger than this is refused, before the download when the feed announces it.
        std::int64_t largestArchive = std::int64_t(2) << 30;
        std::chrono::seconds checkInterval{std::chrono::hours(24)};
        std::chrono::milliseconds firstScheduledCheck{std::chrono::seconds(60)};
        // The prompt for a found update; `answer(true)` downloads and installs it.
        std::function<void(const UpdateItem& item, std::function<void(bool install)> answer)> offerUpdate;
        // Up-to-date and error messages after a check the user asked for.
        std::function<void(const std::string& title, const std::string& text)> inform;
        // Starts the installed program again; unset: the default below, which needs `requestQuit`.
        std::function<void()> relaunch;
        std::function<void()> requestQuit;
        std::vector<std::string> arguments; // this process's command line after the program name
    };

    static std::shared_ptr<LinuxUpdateEngine> make(Options options);
    struct Private; // make() is the only way to build one: the engine hands out weak references to itself
    LinuxUpdateEngine(const Private&, Options options);
    ~LinuxUpdateEngine() override;

    // ~/.cache/tazu/updates by the XDG rules.
    static std::filesystem::path defaultCacheFolder(const Environment& env);
    // <prefix> for a program at <prefix>/bin/tazu beside <prefix>/share/tazu; nothing otherwise.
    static std::optional<std::filesystem::path> installFolderOf(const std::filesystem::path& executable);
    // Why the engine cannot swap this folder, or nothing when it can.
    static std::optional<std::string> installFolderProblem(const std::optional<std::filesystem::path>& folder);
    // In a relaunched program: waits (at most `limit`) for the process named by the environment
    // variable above to end, then removes the variable.
    static void waitForReplacedProcess(std::chrono::milliseconds limit = std::chrono::seconds(30));

    void setDelegate(UpdateEngineDelegate* delegate) override;
    bool automaticallyDownloadsUpdates() const override;
    void setAutomaticallyDownloadsUpdates(bool on) override;
    void setAutomaticallyChecksForUpdates(bool on) override;
    std::optional<std::string> clearFeedURLFromUserDefaults() override;
    std::optional<UpdateError> start() override;
    bool canCheckForUpdates() const override;
    void checkForUpdates() override;
    void checkForUpdatesInBackground() override;

    // The application quits: a downloaded update left for the quit is swapped in, without relaunching.
    void applicationWillTerminate();

private:
    struct Cycle; // the check in progress
    struct Staged {
        UpdateItem item;
        std::filesystem::path folder;
    };

    bool automaticallyChecks() const;
    void scheduleChecks();
    void checkIfDue();
    void runCycle(UpdateCheckKind kind);
    std::optional<std::string> feedToCheck() const;
    struct FeedOutcome {
        bool loaded = false;
        std::optional<AppcastItem> update; // the newest item when it is newer than this build
    };
    void lockInstallFolder();
    void feedArrived(const FeedOutcome& feed);
    void foundUpdate(const AppcastItem& found);
    void offer();
    void download();
    void downloadAnswered(long status, std::int64_t contentLength);
    void downloadEnded(std::optional<std::string> error, bool cancelled);
    void verifyAndStage();
    void staged(Staged update);
    std::function<void()> installBlock(Staged update);
    std::optional<UpdateError> install(const Staged& update, bool relaunch);
    void defaultRelaunch();

    // A hop back to the main queue that runs only while this engine and the same cycle still exist.
    std::function<void(std::function<void(LinuxUpdateEngine&)>)> inCycle();
    UpdateError report(ErrorCode code, const std::string& text);
    void abort(ErrorCode code, const std::string& text);
    void finish(const std::optional<UpdateError>& error);

    Options options_;
    std::vector<unsigned char> publicKey_;
    UpdateEngineDelegate* delegate_ = nullptr;
    bool started_ = false;
    std::unique_ptr<HTTPTransfers> transfers_;
    std::unique_ptr<Cycle> cycle_;
    std::uint64_t cycles_ = 0;
    std::optional<Staged> stagedForQuit_;
    MainQueue::Timer timer_;
    std::thread worker_;
    int installLock_ = -1; // the folder holding the install folder, locked shared while this engine lives
    std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
};

} // namespace tazu
