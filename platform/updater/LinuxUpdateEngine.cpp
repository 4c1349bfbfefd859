/*
 * Takes an update from the feed to the swapped install folder, one cycle at a time. runCycle()
 * fetches the feed; feedArrived(), foundUpdate(), offer(), download(), downloadAnswered(),
 * downloadEnded(), verifyAndStage(), staged() and install() follow in turn, some of them skipped,
 * and finish() ends the cycle. The state in cycle_ belongs to the main queue: the transfers and
 * the worker thread hand their results back there, tagged with the cycle's number, and a result
 * whose cycle is over is dropped.
 */
#include "platform/updater/LinuxUpdateEngine.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <set>

#include <openssl/evp.h>

#include "platform/archive/StagedInstall.hpp"
#include "platform/archive/TarExtract.hpp"
#include "platform/archive/UnpackedTree.hpp"
#include "platform/download/HTTPTransfers.hpp"
#include "platform/process/Spawn.hpp"
#include "platform/updater/ArchiveSignature.hpp"
#include "tazu/kit/text/Base64.hpp"
#include "tazu/kit/text/DecimalText.hpp"
#include "tazu/kit/text/UTF8.hpp"
#include "tazu/kit/text/Whitespace.hpp"
#include "tazu/kit/updates/UpdateGate.hpp"

extern char** environ;

namespace tazu {

struct LinuxUpdateEngine::Private {};

// The state of one check, from runCycle() to finish(). Its existence is also the busy flag: while
// cycle_ is set, canCheckForUpdates() is false and runCycle() does nothing.
struct LinuxUpdateEngine::Cycle {
    UpdateCheckKind kind = UpdateCheckKind::background;
    std::uint64_t number = 0;
    std::string feed;
    UpdateItem item;
    bool answered = false; // the offer has had its answer
    bool silent = false;   // a background download the user was not asked about
    HTTPTransfers::Id download = 0;
    int archiveFD = -1; // until the download's answer hands it to the transfers
    std::filesystem::path archive;

    // Closes the file where the cycle ends before the transfers take it. After the handover
    // archiveFD is -1, since a second close could hit another file that got the same number.
    ~Cycle()
    {
        if (archiveFD >= 0) {
            ::close(archiveFD);
        }
    }
};

namespace {

constexpr std::size_t publicKeySize = 32;
constexpr std::size_t signatureSize = 64;
constexpr std::chrono::hours longestTimerTick{1};
// The folders the update is unpacked into, beside the install folder: this prefix and six characters.
constexpr std::string_view stagingPrefix = ".tazu-update-";

const std::set<std::string> ownEntries = {"bin", "share", "lib"};
const std::set<std::string> systemFolders = {"/", "/usr", "/usr/local", "/opt", "/home"};

std::string cannotUpdate(const std::string& why)
{
    return "TAZU cannot update itself: " + why;
}

// The bytes of a key or signature: strict base64, blanks around it allowed.
std::optional<std::vector<unsigned char>> base64Decoded(std::string_view text)
{
    auto bytes = Base64::decoded(Whitespace::trimmed(text));
    if (!bytes || bytes->empty()) {
        return std::nullopt;
    }
    return std::vector<unsigned char>(bytes->begin(), bytes->end());
}

std::int64_t secondsNow()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

struct PKey {
    EVP_PKEY* key = nullptr;
    ~PKey() { EVP_PKEY_free(key); }
};

// Decides which folders the start-up cleanup may delete, so the match is strict:
// ".tazu-update-a1B2c3" passes, ".tazu-update-old" fails on its length and ".tazu-update-a1_2c3"
// on the underscore.
bool isStagingName(const std::string& name)
{
    if (!name.starts_with(stagingPrefix) || name.size() != stagingPrefix.size() + 6) {
        return false;
    }
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(stagingPrefix.size()), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

// Holds either a failure with its text or the staged folder. Whoever receives the folder must
// install it or remove it.
struct StagingOutcome {
    std::optional<LinuxUpdateEngine::ErrorCode> failure;
    std::string text;
    std::filesystem::path staged;
};

StagingOutcome failed(LinuxUpdateEngine::ErrorCode code, std::string text)
{
    return StagingOutcome{code, std::move(text), {}};
}

std::string unsafeTreeText(const UnpackedTree::Finding& finding)
{
    switch (finding.problem) {
    case UnpackedTree::Problem::symlink: return "The update archive holds a symbolic link; it is refused";
    case UnpackedTree::Problem::hardLink: return "The update archive holds a hard link; it is refused";
    case UnpackedTree::Problem::specialFile: return "The update archive holds a special file; it is refused";
    case UnpackedTree::Problem::outsideRoot: return "The update archive reaches outside its folder; it is refused";
    case UnpackedTree::Problem::unscannable: break;
    }
    return "The unpacked update could not be checked" + (finding.detail.empty() ? "" : ": " + finding.detail);
}

// On the worker: the whole archive verified against the signature, and only then unpacked into a
// fresh folder beside the install folder and checked. The archive is deleted in every case.
StagingOutcome verifyAndUnpack(const std::filesystem::path& archive, const std::vector<unsigned char>& publicKey,
                               const std::string& signatureText, const std::filesystem::path& installFolder,
                               const std::function<bool()>& keepGoing)
{
    struct RemoveArchive {
        const std::filesystem::path& path;
        ~RemoveArchive()
        {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    } removeArchive{archive};

    auto signature = base64Decoded(signatureText);
    if (!signature || signature->size() != signatureSize) {
        return failed(LinuxUpdateEngine::signatureMismatch,
                      "The update's signature is not base64 of a 64-byte Ed25519 signature; the download was deleted");
    }
    switch (ArchiveSignature::verify(archive, publicKey, *signature)) {
    case ArchiveSignature::Verdict::matches: break;
    case ArchiveSignature::Verdict::unreadable:
        return failed(LinuxUpdateEngine::downloadFailed, "The downloaded update could not be read");
    case ArchiveSignature::Verdict::mismatch:
        return failed(LinuxUpdateEngine::signatureMismatch,
                      "The update archive does not match its signature; the download was deleted");
    }

    auto staging =
        StagedInstall::stage(installFolder.parent_path(), std::string(stagingPrefix), StagedInstall::removeTree);
    if (!staging.install) {
        return failed(LinuxUpdateEngine::unpackFailed,
                      "The update could not be staged beside " + installFolder.string() + ": " + staging.error);
    }
    // Any failure below removes the staging folder as the StagedInstall ends.
    StagedInstall& install = *staging.install;
    const std::filesystem::path& folder = install.folder();
    auto tar = TarExtract::extract(archive, folder, keepGoing);
    if (!tar.succeeded()) {
        const std::string why = tar.started ? UTF8::repaired(tar.errorText) : tar.startError;
        return failed(LinuxUpdateEngine::unpackFailed, "The update archive could not be unpacked: " + why);
    }
    // The scan comes before the look at bin/tazu: it has ruled out symbolic links, so the path
    // below stays inside the staging folder.
    if (auto finding = UnpackedTree::scan(folder)) {
        return failed(LinuxUpdateEngine::unpackFailed, unsafeTreeText(*finding));
    }
    struct stat program {};
    const auto programPath = folder / "bin" / "tazu";
    if (::lstat(programPath.c_str(), &program) != 0 || !S_ISREG(program.st_mode)) {
        return failed(LinuxUpdateEngine::unpackFailed, "The update archive holds no bin/tazu");
    }
    // Swapped in, a program that may not be run would leave TAZU unable to start.
    if (::access(programPath.c_str(), X_OK) != 0) {
        return failed(LinuxUpdateEngine::unpackFailed,
                      "The update archive's bin/tazu may not be run (no execute permission); it is refused");
    }
    // release() takes the folder from the StagedInstall, whose end would otherwise remove it; from
    // here the caller owns it.
    return StagingOutcome{std::nullopt, {}, install.release()};
}

} // namespace

std::shared_ptr<LinuxUpdateEngine> LinuxUpdateEngine::make(Options options)
{
    return std::make_shared<LinuxUpdateEngine>(Private{}, std::move(options));
}

LinuxUpdateEngine::LinuxUpdateEngine(const Private&, Options options)
    : options_(std::move(options)), transfers_(std::make_unique<HTTPTransfers>())
{
    if (!options_.defaults) {
        options_.defaults = UserDefaults::standard();
    }
    lockInstallFolder();
}

// The order matters. The flag is set before the join, so that an unpacking worker can stop early.
// The lock is given up last, because the worker may be writing a staging folder or removing
// leftovers until it is joined, and another TAZU could otherwise take that folder for a leftover.
LinuxUpdateEngine::~LinuxUpdateEngine()
{
    timer_.cancel();
    stopping_->store(true); // an unpacking under way is stopped rather than waited for
    transfers_.reset();     // cancels what still runs, without callbacks
    if (worker_.joinable()) {
        worker_.join();
    }
    if (installLock_ >= 0) {
        ::close(installLock_);
    }
}

// Learns whether this engine is alone in the parent folder and then keeps a shared lock for its
// lifetime. An exclusive lock is granted only when nobody else holds a share, and then what lies
// there under a staging name has no owner. Without an install folder, or when its parent cannot be
// opened, no lock is held and nothing is cleaned up.
void LinuxUpdateEngine::lockInstallFolder()
{
    if (!options_.installFolder || options_.installFolder->empty()) {
        return;
    }
    std::error_code error;
    const auto folder = std::filesystem::canonical(*options_.installFolder, error);
    if (error) {
        return;
    }
    // The lock is on the folder the staging folders are made in: it stays the same across the swap,
    // and every TAZU installed there shares it, so none removes another's staging under way.
    const auto parent = folder.parent_path();
    installLock_ = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (installLock_ < 0) {
        return;
    }
    if (::flock(installLock_, LOCK_EX | LOCK_NB) != 0) {
        // Another TAZU runs from here; it may be busy removing leftovers: wait a little for its share.
        for (int attempt = 0; attempt < 50 && ::flock(installLock_, LOCK_SH | LOCK_NB) != 0; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return;
    }
    // Listed while the lock is still exclusive. After the downgrade another TAZU may start
    // staging, and its folder must not be in the list.
    auto leftovers = StagedInstall::leftovers(parent, isStagingName);
    // Still alone: the leftovers of an earlier run are removed on the worker, while this one goes on.
    ::flock(installLock_, LOCK_SH);
    if (leftovers.empty()) {
        return;
    }
    worker_ = std::thread([leftovers = std::move(leftovers)] {
        for (const auto& leftover : leftovers) {
            StagedInstall::removeTree(leftover);
        }
    });
}

std::filesystem::path LinuxUpdateEngine::defaultCacheFolder(const Environment& env)
{
    return UserFolders::cacheHome(env) / "tazu" / "updates";
}

// Works back from the program's path: /home/me/TAZU/bin/tazu gives /home/me/TAZU, provided
// share/tazu exists there. Links are resolved first, so a link to the program from another folder
// leads to the real install. A path of another shape yields nothing.
std::optional<std::filesystem::path> LinuxUpdateEngine::installFolderOf(const std::filesystem::path& executable)
{
    std::error_code error;
    const auto program = std::filesystem::canonical(executable, error);
    if (error || program.filename() != "tazu" || program.parent_path().filename() != "bin") {
        return std::nullopt;
    }
    const auto prefix = program.parent_path().parent_path();
    if (!std::filesystem::is_directory(prefix / "share" / "tazu", error)) {
        return std::nullopt;
    }
    return prefix;
}

// Gives the reason why the folder must not be swapped, or nothing when it may be. It runs before a
// download and again in install(), since the folder can change while an update waits for the
// application to quit.
std::optional<std::string> LinuxUpdateEngine::installFolderProblem(const std::optional<std::filesystem::path>& folder)
{
    if (!folder || folder->empty()) {
        return cannotUpdate("it runs from its build tree, not from an installed folder");
    }
    std::error_code error;
    const auto resolved = std::filesystem::canonical(*folder, error);
    if (error) {
        return cannotUpdate(folder->string() + " does not exist");
    }
    if (systemFolders.contains(resolved.string())) {
        return cannotUpdate(resolved.string() + " is a shared system folder, not a folder of its own");
    }
    // A read error ends the loop like the last entry does, so the error is tested again after it;
    // a listing cut short must not pass as one without foreign entries.
    for (std::filesystem::directory_iterator entries(resolved, error), end; !error && entries != end;
         entries.increment(error)) {
        const std::string name = entries->path().filename().string();
        if (!ownEntries.contains(name)) {
            return cannotUpdate(resolved.string() + " holds other things than TAZU (" + name + ")");
        }
    }
    if (error) {
        return cannotUpdate(resolved.string() + " cannot be read");
    }
    struct stat program {};
    if (::lstat((resolved / "bin" / "tazu").c_str(), &program) != 0 || !S_ISREG(program.st_mode)) {
        return cannotUpdate(resolved.string() + " holds no bin/tazu");
    }
    const auto parent = resolved.parent_path();
    if (::access(parent.c_str(), W_OK | X_OK) != 0) {
        return cannotUpdate(parent.string() + " is not writable");
    }
    return std::nullopt;
}

// Lets a relaunched program wait for its predecessor to end. It polls every 50 ms until that
// process is gone or the limit is reached, and does not tell which of the two happened.
void LinuxUpdateEngine::waitForReplacedProcess(std::chrono::milliseconds limit)
{
    const char* value = ::getenv(relaunchAfterPIDVariable);
    if (!value) {
        return;
    }
    // Read before unsetenv, which may invalidate the text. The variable is then removed so that
    // programs started from here do not inherit it and wait too.
    const auto pid = DecimalText::integer(value);
    ::unsetenv(relaunchAfterPIDVariable);
    // kill() gives 0 and negative numbers a meaning for process groups, and a number beyond pid_t
    // would be cut to some other process; neither may reach the loop.
    if (!pid || *pid <= 1 || *pid == ::getpid() || *pid > std::numeric_limits<pid_t>::max()) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Signal 0 delivers nothing and merely asks whether the process exists. Another error,
        // such as EPERM for a process of another user, leaves it counted as running.
        if (::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void LinuxUpdateEngine::setDelegate(UpdateEngineDelegate* delegate)
{
    delegate_ = delegate;
}

bool LinuxUpdateEngine::automaticallyDownloadsUpdates() const
{
    return options_.defaults->boolValue(automaticallyDownloadsKey);
}

void LinuxUpdateEngine::setAutomaticallyDownloadsUpdates(bool on)
{
    options_.defaults->set(automaticallyDownloadsKey, on);
}

void LinuxUpdateEngine::setAutomaticallyChecksForUpdates(bool on)
{
    options_.defaults->set(automaticallyChecksKey, on);
    scheduleChecks();
}

bool LinuxUpdateEngine::automaticallyChecks() const
{
    return options_.defaults->boolValue(automaticallyChecksKey);
}

std::optional<std::string> LinuxUpdateEngine::clearFeedURLFromUserDefaults()
{
    auto stored = options_.defaults->string(storedFeedKey);
    if (stored) {
        options_.defaults->remove(storedFeedKey);
    }
    return stored;
}

// Succeeds at once when already started. The key is tried with OpenSSL here, so a bad one is
// reported at start rather than after a download. started_ is set before scheduleChecks(), which
// does nothing without it.
std::optional<UpdateError> LinuxUpdateEngine::start()
{
    if (started_) {
        return std::nullopt;
    }
    if (!delegate_) {
        return UpdateError{errorDomain, noDelegate, "The updater has no delegate"};
    }
    auto key = base64Decoded(options_.publicKeyBase64.value_or(""));
    PKey check;
    if (key && key->size() == publicKeySize) {
        check.key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size());
    }
    if (!check.key) {
        return UpdateError{errorDomain, noPublicKey,
                           "The update key (" + std::string(updatePublicKeyInfoKey) +
                               " in Info.json) is missing or not base64 of a 32-byte Ed25519 public key"};
    }
    publicKey_ = std::move(*key);
    started_ = true;
    scheduleChecks();
    return std::nullopt;
}

bool LinuxUpdateEngine::canCheckForUpdates() const
{
    return started_ && !cycle_;
}

void LinuxUpdateEngine::checkForUpdates()
{
    runCycle(UpdateCheckKind::userInitiated);
}

void LinuxUpdateEngine::checkForUpdatesInBackground()
{
    runCycle(UpdateCheckKind::background);
}

void LinuxUpdateEngine::scheduleChecks()
{
    timer_.cancel();
    if (!started_ || !automaticallyChecks()) {
        return;
    }
    std::weak_ptr<LinuxUpdateEngine> weak = weak_from_this();
    // This delayed call is not undone by timer_.cancel(). checkIfDue() reads the settings and the
    // cycle anew, so one left over from an earlier schedule does no more than a normal tick.
    MainQueue::after(options_.firstScheduledCheck, [weak] {
        if (auto self = weak.lock()) {
            self->checkIfDue();
        }
    });
    // A 24-hour interval ticks every hour, a 10-minute one every 10 minutes, and an interval of 0
    // every second.
    const auto tick = std::min<std::chrono::milliseconds>(options_.checkInterval, longestTimerTick);
    timer_ = MainQueue::every(std::max(tick, std::chrono::milliseconds(1000)), [weak] {
        if (auto self = weak.lock()) {
            self->checkIfDue();
        }
    });
}

// A tick leads to a check only when the interval has passed since the stored time: with an
// interval of 86400 and a last check at 1000000, the first due time is 1086400. The time is kept
// in the user defaults, so a restart within the interval brings no extra check.
void LinuxUpdateEngine::checkIfDue()
{
    if (!started_ || !automaticallyChecks() || cycle_) {
        return;
    }
    const std::int64_t last = options_.defaults->integer(lastCheckTimeKey);
    const std::int64_t now = secondsNow();
    // A last check "in the future" means the clock was set back: check now rather than wait for it.
    if (now - last >= options_.checkInterval.count() || last > now) {
        runCycle(UpdateCheckKind::background);
    }
}

// Wraps the way back from other threads to the main queue. The number is taken when inCycle() is
// called, so call it on the main thread with the cycle already set; a step runs only if that same
// cycle is still current, and can rely on cycle_.
std::function<void(std::function<void(LinuxUpdateEngine&)>)> LinuxUpdateEngine::inCycle()
{
    std::weak_ptr<LinuxUpdateEngine> weak = weak_from_this();
    const std::uint64_t number = cycle_ ? cycle_->number : 0;
    return [weak, number](std::function<void(LinuxUpdateEngine&)> step) {
        MainQueue::async([weak, number, step = std::move(step)] {
            auto self = weak.lock();
            if (self && self->cycle_ && self->cycle_->number == number) {
                step(*self);
            }
        });
    };
}

// The delegate's feed comes first, then the one in the options, then the built-in one. A text of
// blanks counts as none.
std::optional<std::string> LinuxUpdateEngine::feedToCheck() const
{
    if (auto fromDelegate = delegate_->feedURLString()) {
        if (!Whitespace::trimmed(*fromDelegate).empty()) {
            return std::string(Whitespace::trimmed(*fromDelegate));
        }
    }
    if (options_.infoFeedURL && !Whitespace::trimmed(*options_.infoFeedURL).empty()) {
        return std::string(Whitespace::trimmed(*options_.infoFeedURL));
    }
    return std::string(LatestReleaseSource::defaultFeedURL);
}

void LinuxUpdateEngine::runCycle(UpdateCheckKind kind)
{
    if (!started_ || cycle_) {
        return;
    }
    // Set before the delegate is asked, so that a refusal ends through finish() like any other
    // cycle and the delegate hears of the end.
    cycle_ = std::make_unique<Cycle>();
    cycle_->kind = kind;
    cycle_->number = ++cycles_;
    if (auto refusal = delegate_->mayPerformUpdateCheck(kind)) {
        finish(refusal);
        return;
    }
    const std::string feed = feedToCheck().value_or("");
    auto accepted = UpdateFeedOverridePolicy::accept(feed);
    if (!accepted) {
        abort(feedRefused, "The update feed " + feed + " is refused: only https, or http to this computer, is used");
        return;
    }
    cycle_->feed = *accepted;
    // Written before the fetch, so a feed that cannot be loaded also counts as a check and the
    // next scheduled try waits the full interval. A check refused above leaves the time as it was.
    options_.defaults->set(lastCheckTimeKey, secondsNow());
    auto hop = inCycle();
    HTTPTransfers::Fetch fetch;
    fetch.url = *accepted;
    fetch.timeout = std::chrono::seconds(30);
    // The feed is read here, on the transfers' worker: the main thread only hears the outcome.
    fetch.done = [hop, current = options_.current](std::optional<std::string> body) {
        FeedOutcome feed;
        feed.loaded = body.has_value();
        if (body) {
            feed.update = AppcastFeed::update(*body, current);
        }
        hop([feed = std::move(feed)](LinuxUpdateEngine& self) { self.feedArrived(feed); });
    };
    transfers_->fetch(std::move(fetch));
}

void LinuxUpdateEngine::feedArrived(const FeedOutcome& feed)
{
    if (!feed.loaded) {
        abort(feedUnavailable, "The update feed could not be loaded from " + cycle_->feed);
        return;
    }
    const auto& found = feed.update;
    if (!found) {
        delegate_->didNotFindUpdate();
        if (cycle_->kind == UpdateCheckKind::userInitiated && options_.inform) {
            options_.inform("You’re up to date!",
                            "TAZU " + options_.current.marketingVersion + " is the newest version available.");
        }
        finish(std::nullopt);
        return;
    }
    foundUpdate(*found);
}

// Sorts out what to do with the update found. One without a signature is refused before the
// delegate hears of it, then the delegate may stop it. A check the user asked for goes to offer();
// a background one downloads silently when the setting allows, and otherwise the delegate decides
// whether it is offered.
void LinuxUpdateEngine::foundUpdate(const AppcastItem& found)
{
    UpdateItem& item = cycle_->item;
    item = UpdateItem{found.shortVersion, found.version, found.url, found.length, found.edSignature};
    if (item.edSignature.empty()) {
        abort(unsignedUpdate, "The update " + item.displayVersion + " carries no signature; it is refused");
        return;
    }
    if (auto stop = delegate_->shouldProceedWithUpdate(item, cycle_->kind)) {
        finish(stop);
        return;
    }
    delegate_->didFindValidUpdate(item);
    if (cycle_->kind != UpdateCheckKind::background) {
        offer();
        return;
    }
    if (automaticallyDownloadsUpdates()) {
        cycle_->silent = true;
        download();
        return;
    }
    const bool handle = delegate_->standardUserDriverShouldHandleShowingScheduledUpdate(item, true);
    delegate_->standardUserDriverWillHandleShowingUpdate(handle, item);
    if (handle) {
        offer();
    } else {
        finish(std::nullopt);
    }
}

// The cycle stays open until the answer comes, however late. An answer for a cycle that is over,
// or a second answer to the same offer, is ignored, so one offer cannot start two downloads.
void LinuxUpdateEngine::offer()
{
    if (!options_.offerUpdate) {
        finish(std::nullopt);
        return;
    }
    std::weak_ptr<LinuxUpdateEngine> weak = weak_from_this();
    const std::uint64_t number = cycle_->number;
    options_.offerUpdate(cycle_->item, [weak, number](bool install) {
        auto self = weak.lock();
        if (!self || !self->cycle_ || self->cycle_->number != number || self->cycle_->answered) {
            return;
        }
        self->cycle_->answered = true;
        if (install) {
            self->download();
        } else {
            self->finish(std::nullopt);
        }
    });
}

void LinuxUpdateEngine::download()
{
    if (auto problem = installFolderProblem(options_.installFolder)) {
        abort(installFolderRefused, *problem);
        return;
    }
    if (cycle_->item.length > options_.largestArchive) {
        abort(downloadFailed, "The update archive (" + std::to_string(cycle_->item.length) +
                                  " bytes) is larger than the largest accepted (" +
                                  std::to_string(options_.largestArchive) + " bytes); nothing was downloaded");
        return;
    }
    std::error_code error;
    std::filesystem::create_directories(options_.cacheFolder, error);
    cycle_->archive = options_.cacheFolder / "update.tar.gz";
    std::filesystem::remove(cycle_->archive, error);
    // O_EXCL and O_NOFOLLOW make the open fail if something, even a link, appears at the path
    // after the remove. The archive is thus a new file, created with read and write permission for
    // this user alone.
    cycle_->archiveFD =
        ::open(cycle_->archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
    if (cycle_->archiveFD < 0) {
        abort(downloadFailed,
              "The update could not be saved in " + options_.cacheFolder.string() + ": " + std::strerror(errno));
        return;
    }
    auto hop = inCycle();
    HTTPTransfers::Download request;
    request.url = cycle_->item.url;
    request.onAnswer = [hop](HTTPTransfers::Id, HTTPTransfers::Answer answer) {
        hop([answer](LinuxUpdateEngine& self) { self.downloadAnswered(answer.status, answer.contentLength); });
    };
    request.onWritten = [](HTTPTransfers::Id, std::int64_t) {}; // the transfers stop at the limit themselves
    request.onEnd = [hop](HTTPTransfers::Id, HTTPTransfers::End end) {
        hop([end](LinuxUpdateEngine& self) { self.downloadEnded(end.error, end.cancelled); });
    };
    // The callbacks pass through the main queue, where this method is still running, so the id is
    // stored before downloadAnswered() needs it.
    cycle_->download = transfers_->start(std::move(request));
}

// Decides whether the body is taken. With 5000000 bytes in the feed, an announced 5000001 is
// refused at once; a smaller announcement is accepted here and caught by the size test in
// downloadEnded().
void LinuxUpdateEngine::downloadAnswered(long status, std::int64_t contentLength)
{
    // The feed's length when it gives one, else the bound: the whole archive, never a byte more.
    const std::int64_t limit = cycle_->item.length > 0 ? cycle_->item.length : options_.largestArchive;
    std::optional<std::string> refusal;
    if (status != 200) {
        refusal = "the server answered " + std::to_string(status);
    } else if (contentLength > limit) {
        refusal = "the server announced " + std::to_string(contentLength) + " bytes, more than the expected " +
                  std::to_string(limit);
    }
    if (refusal) {
        transfers_->cancel(cycle_->download);
        std::error_code ignored;
        std::filesystem::remove(cycle_->archive, ignored);
        abort(downloadFailed, "The update could not be downloaded: " + *refusal);
        return;
    }
    transfers_->accept(cycle_->download, cycle_->archiveFD, limit);
    cycle_->archiveFD = -1;
}

void LinuxUpdateEngine::downloadEnded(std::optional<std::string> error, bool cancelled)
{
    std::error_code ignored;
    if (cancelled || error) {
        std::filesystem::remove(cycle_->archive, ignored);
        abort(downloadFailed, "The update could not be downloaded: " + error.value_or("cancelled"));
        return;
    }
    // When the size cannot be read, the cast gives -1, which equals no announced length.
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(cycle_->archive, ignored));
    if (cycle_->item.length > 0 && size != cycle_->item.length) {
        std::filesystem::remove(cycle_->archive, ignored);
        abort(downloadFailed, "The update archive has " + std::to_string(size) + " bytes, the feed announced " +
                                  std::to_string(cycle_->item.length));
        return;
    }
    verifyAndStage();
}

void LinuxUpdateEngine::verifyAndStage()
{
    // Assigning to a std::thread that is still joinable would end the program. The thread may also
    // be the one from lockInstallFolder() that removes leftovers, and this waits for it.
    if (worker_.joinable()) {
        worker_.join(); // the last cycle's worker has already handed its outcome back
    }
    std::weak_ptr<LinuxUpdateEngine> weak = weak_from_this();
    worker_ = std::thread([weak, number = cycle_->number, archive = cycle_->archive, key = publicKey_,
                           signature = cycle_->item.edSignature, folder = *options_.installFolder,
                           stopping = stopping_] {
        std::error_code error;
        // Resolved so that the staging folder lies beside the real install folder, even when the
        // option names a link to it.
        auto resolved = std::filesystem::canonical(folder, error); // the folder the swap exchanges
        auto outcome = verifyAndUnpack(archive, key, signature, error ? std::filesystem::absolute(folder) : resolved,
                                       [stopping] { return !stopping->load(); });
        MainQueue::async([weak, number, outcome = std::move(outcome)] {
            auto self = weak.lock();
            if (!self || !self->cycle_ || self->cycle_->number != number) {
                if (!outcome.staged.empty()) {
                    StagedInstall::removeTree(outcome.staged); // nobody is left to install it
                }
                return;
            }
            if (outcome.failure) {
                self->abort(*outcome.failure, outcome.text);
                return;
            }
            self->staged(Staged{self->cycle_->item, outcome.staged});
        });
    });
}

// Decides when the unpacked update goes in. A silent one waits for the quit, replacing an earlier
// one that still waits, and the delegate may take over with the install block. Otherwise the
// delegate may postpone, and without that the install runs now, with the cycle still open so that
// report() can tell the user of a failure.
void LinuxUpdateEngine::staged(Staged update)
{
    const UpdateItem item = update.item;
    if (cycle_->silent) {
        if (stagedForQuit_) {
            StagedInstall::removeTree(stagedForQuit_->folder);
        }
        // Set before the delegate is asked, so that install() can clear it if the block runs at
        // once.
        stagedForQuit_ = update;
        if (delegate_->willInstallUpdateOnQuit(item, installBlock(update))) {
            stagedForQuit_.reset(); // the application runs the install when it sees fit
        }
        finish(std::nullopt);
        return;
    }
    auto block = installBlock(update);
    if (delegate_->shouldPostponeRelaunchForUpdate(item, block)) {
        finish(std::nullopt);
        return;
    }
    auto failure = install(update, true);
    finish(failure);
}

// The block may be copied, and the shared flag lets only the first call through, whichever copy is
// called. It holds the engine weakly and does nothing once the engine is gone.
std::function<void()> LinuxUpdateEngine::installBlock(Staged update)
{
    std::weak_ptr<LinuxUpdateEngine> weak = weak_from_this();
    auto ran = std::make_shared<bool>(false);
    return [weak, update = std::move(update), ran] {
        auto self = weak.lock();
        if (!self || *ran) {
            return;
        }
        *ran = true;
        self->install(update, true);
    };
}

// After swapInto() the staging path holds the old installation, so the last discard() removes
// that, while the ones on the failure paths remove the new tree. With relaunch false the work ends
// with the swap and this removal.
std::optional<UpdateError> LinuxUpdateEngine::install(const Staged& update, bool relaunch)
{
    if (stagedForQuit_ && stagedForQuit_->folder == update.folder) {
        stagedForQuit_.reset();
    }
    std::error_code ignored;
    if (!std::filesystem::is_directory(update.folder, ignored)) {
        return report(installFailed, "The staged update is gone from " + update.folder.string());
    }
    // Whatever the outcome, what is left at the staging name (the update after a failure, the old tree
    // after the swap) is removed before it is reported.
    auto staged = StagedInstall::adopt(update.folder, StagedInstall::removeTree);
    if (auto problem = installFolderProblem(options_.installFolder)) {
        staged.discard();
        return report(installFolderRefused, *problem);
    }
    const auto folder = std::filesystem::canonical(*options_.installFolder, ignored);
    if (auto why = staged.swapInto(folder)) {
        staged.discard();
        return report(installFailed, "The update could not be swapped into " + folder.string() + ": " + *why);
    }
    staged.discard();
    if (relaunch) {
        delegate_->updaterWillRelaunchApplication();
        if (options_.relaunch) {
            options_.relaunch();
        } else {
            defaultRelaunch();
        }
    }
    return std::nullopt;
}

// Starts the new program before asking this one to quit. The child finds this process's number in
// its environment, where waitForReplacedProcess() looks for it. If the start fails, this program
// keeps running.
void LinuxUpdateEngine::defaultRelaunch()
{
    Spawn::Request request;
    request.program = *options_.installFolder / "bin" / "tazu";
    request.arguments = options_.arguments;
    request.input = Spawn::Input::inherit;
    const std::string prefix = std::string(relaunchAfterPIDVariable) + "=";
    for (char** entry = environ; entry && *entry; ++entry) {
        if (!std::string_view(*entry).starts_with(prefix)) {
            request.environment.emplace_back(*entry);
        }
    }
    request.environment.push_back(prefix + std::to_string(::getpid()));
    const Spawn::Started started = Spawn::start(request);
    if (!started.ok()) {
        // The update is in place; it starts with the next launch.
        report(installFailed, "The updated TAZU could not be started: " + started.startError);
        return;
    }
    if (options_.requestQuit) {
        options_.requestQuit();
    }
}

void LinuxUpdateEngine::applicationWillTerminate()
{
    timer_.cancel();
    if (!stagedForQuit_) {
        return;
    }
    // A copy, because install() clears stagedForQuit_ while it still reads the update through its
    // reference.
    const Staged update = *stagedForQuit_;
    install(update, false);
}

// Tells the delegate, and shows a message only for a check the user started. It reads cycle_, so
// it must come before finish(), as in abort().
UpdateError LinuxUpdateEngine::report(ErrorCode code, const std::string& text)
{
    UpdateError error{errorDomain, code, text};
    delegate_->didAbortWithError(error);
    if (cycle_ && cycle_->kind == UpdateCheckKind::userInitiated && options_.inform) {
        options_.inform("Update Error!", text);
    }
    return error;
}

void LinuxUpdateEngine::abort(ErrorCode code, const std::string& text)
{
    finish(report(code, text));
}

void LinuxUpdateEngine::finish(const std::optional<UpdateError>& error)
{
    if (!cycle_) {
        return;
    }
    const UpdateCheckKind kind = cycle_->kind;
    // Cleared before the delegate is told, so that it can start another check from within the
    // call.
    cycle_.reset();
    delegate_->didFinishUpdateCycle(kind, error);
}

} // namespace tazu
