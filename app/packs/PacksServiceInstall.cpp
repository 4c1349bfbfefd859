// Verification and installation of a complete archive, on a thread of its own: archive digest, tar
// into a fresh staging folder, a scan that follows no link, the per-file checks, the marker, and the
// swap into the packs folder. The outcome goes back to the service queue as one block.
#include <stdio.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include <openssl/evp.h>

#include "app/AppLog.hpp"
#include "app/packs/PacksService.hpp"
#include "platform/archive/StagedInstall.hpp"
#include "platform/archive/TarExtract.hpp"
#include "platform/archive/UnpackedTree.hpp"
#include "platform/folders/ReadOnlyFile.hpp"
#include "platform/net/ServedFolder.hpp"
#include "platform/workspace/Workspace.hpp"
#include "tazu/kit/text/UTF8.hpp"

namespace tazu {
namespace {

constexpr std::size_t chunkSize = 1024 * 1024;
constexpr const char* markerName = ".pack-complete.json";

// Words for the outcomes beyond the digest, tar, link, path and per-file failures.
constexpr const char* hardLinkText = "Unsafe hard link in pack archive";
constexpr const char* specialFileText = "Unsafe special file in pack archive";
constexpr const char* unscannedText = "Pack archive could not be scanned";
constexpr const char* tooLargeText = "Archive extract failed: the unpacked pack passes the space allowed for it";
constexpr const char* cancelledText = "Installation cancelled";

// Shortens a digest for messages and log lines; comparisons and outcome.sha256 use the full text.
std::string firstTwelve(std::string_view digest)
{
    return UTF8::firstCharacters(digest, 12);
}

// Frees the context on each return path of sha256File. A failed allocation leaves a null pointer,
// which the caller tests before use. A copy would free the same context twice, so keep it a plain
// local.
struct EVPContext {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~EVPContext() { EVP_MD_CTX_free(context); }
};

// Counts the blocks open to unprivileged processes (f_bavail) in units of f_frsize: 1000 blocks of
// 4096 bytes give 4096000. The result is -1 when the file system can't be asked, and keepGoing
// then skips its space checks for that reading.
std::int64_t freeBytes(const std::filesystem::path& folder)
{
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) {
        return -1;
    }
    return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

// Everything below the staging folder, links never followed: nothing, or the failure text.
std::optional<std::string> scanUnpackedTree(const std::filesystem::path& staging)
{
    auto finding = UnpackedTree::scan(staging);
    if (!finding) {
        return std::nullopt;
    }
    switch (finding->problem) {
    case UnpackedTree::Problem::symlink: return std::string("Unsafe symlink in pack archive");
    case UnpackedTree::Problem::hardLink: return std::string(hardLinkText);
    case UnpackedTree::Problem::specialFile: return std::string(specialFileText);
    case UnpackedTree::Problem::outsideRoot: return std::string("Path traversal in pack archive");
    case UnpackedTree::Problem::unscannable: break;
    }
    // Reached for an unscannable tree alone: the scanner's own detail is preferred, and the
    // general text stands in when there is none.
    return finding->detail.empty() ? std::string(unscannedText) : finding->detail;
}

// The listed files in manifest order: nothing, or the first failure's text.
std::optional<std::string> checkListedFiles(const PackSpec& pack, const std::filesystem::path& staging)
{
    // Stops at the first failure, so the reported file depends on manifest order. A file listed
    // without a digest just has to exist; one with a digest is also read in full and compared.
    for (const auto& file : pack.files) {
        const auto located = ServedFolder::resolve("/" + file.path, staging);
        struct stat info {};
        if (!located || ::lstat(located->c_str(), &info) != 0) {
            return "Missing file in pack: " + file.path;
        }
        if (file.sha256.empty()) {
            continue;
        }
        std::string error;
        auto digest = PacksService::sha256File(*located, &error);
        if (!digest) {
            return error;
        }
        if (!sameDigest(*digest, file.sha256)) {
            return "Checksum mismatch for " + file.path;
        }
    }
    return std::nullopt;
}

// The marker goes into the staging folder, so it reaches the packs folder in the same swap as the
// pack's files. "bytes" is the size of the archive, not of the unpacked files, and "sha256" is the
// computed digest, which exists even when the manifest lists none.
bool writeMarker(const std::filesystem::path& staging, const PackSpec& pack, std::int64_t size,
                 const std::string& digest)
{
    Json marker{{"bytes", size}, {"id", pack.id}, {"installedAt", AppLog::timestamp()}, {"sha256", digest}};
    std::ofstream out(staging / markerName, std::ios::binary | std::ios::trunc);
    out << marker.dump(2);
    // Flushing before the stream is tested brings a late write error, such as a full disk, into
    // the returned result.
    out.flush();
    return static_cast<bool>(out);
}

} // namespace

std::optional<std::string> PacksService::sha256File(const std::filesystem::path& file, std::string* error)
{
    // Lets each failure be one return statement, and copes with callers that passed no place for
    // the reason.
    auto failed = [error](const char* why) -> std::optional<std::string> {
        if (error != nullptr) {
            *error = why;
        }
        return std::nullopt;
    };
    auto in = ReadOnlyFile::open(file, ReadOnlyFile::Links::refuse);
    if (!in.isOpen()) {
        return failed(in.reason().c_str());
    }
    EVPContext hash;
    if (hash.context == nullptr || EVP_DigestInit_ex(hash.context, EVP_sha256(), nullptr) != 1) {
        return failed("SHA-256 is not available");
    }
    std::vector<unsigned char> chunk(chunkSize);
    for (;;) {
        ssize_t n = ::read(in.fd(), chunk.data(), chunk.size());
        // A signal that interrupts the read is no failure; the same chunk is simply asked for
        // again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return failed(std::strerror(errno));
        }
        if (n == 0) {
            break;
        }
        EVP_DigestUpdate(hash.context, chunk.data(), static_cast<std::size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(hash.context, digest, &length);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // High half of the byte first, then the low half: 0xA7 becomes "a7", so SHA-256's 32 bytes
        // give 64 digits.
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0xF];
    }
    return text;
}

// Works on its arguments and touches no field of the service, which is why it can run off the
// queue. The order matters: the digest is settled before tar's result is looked at, the tree is
// scanned before its files are opened, and the marker is written last before the swap. Up to the
// swap, an early return leaves an installed pack as it was.
PacksService::InstallOutcome PacksService::verifyAndInstall(const PackSpec& pack, const std::filesystem::path& packsDir,
                                                            const std::filesystem::path& partFile,
                                                            std::int64_t resumedFrom, const Options& limits,
                                                            InstallTicket& ticket)
{
    InstallOutcome outcome;
    // The outcome is captured by reference, so a failure still carries the archive size and digest
    // found so far.
    auto fail = [&](std::string text) {
        outcome.error = std::move(text);
        AppLog::log("packs: failed " + pack.id + ": " + outcome.error);
        return outcome;
    };
    auto cancelled = [&] {
        outcome.cancelled = true;
        outcome.error = cancelledText;
        return outcome;
    };

    std::error_code error;
    const auto size = std::filesystem::file_size(partFile, error);
    // An unreadable size is recorded as 0 and is no failure here; the digest step reports an
    // archive that can't be read.
    outcome.archiveSize = error ? 0 : static_cast<std::int64_t>(size);

    const auto downloads = packsDir / ".downloads";
    // Whatever happens, no staging folder outlives this step: a failed one, or the pack it replaced,
    // goes to the Trash as the StagedInstall ends.
    auto stagedInstall = StagedInstall::stage(downloads, "extract-" + pack.id + "-", discard);
    if (!stagedInstall.install) {
        return fail(stagedInstall.error);
    }
    StagedInstall& install = *stagedInstall.install;
    const std::filesystem::path& staging = install.folder();

    // The digest is read while tar unpacks (each reads the archive once); nothing unpacked counts
    // before the digest has passed, and a wrong digest stops tar at once.
    auto digesting = std::async(std::launch::async, [&partFile] {
        std::string why;
        auto digest = sha256File(partFile, &why);
        return std::make_pair(std::move(digest), std::move(why));
    });
    std::optional<std::pair<std::optional<std::string>, std::string>> digested;
    // With wait false this is a poll that answers false while the digest is still being computed;
    // with wait true it blocks for the result. A future can be read once, so the result is kept in
    // digested for later calls. An unreadable archive counts as failed, and a pack without a
    // listed digest passes with whatever digest was computed.
    auto digestFailed = [&](bool wait) {
        if (!digested && (wait || digesting.wait_for(std::chrono::seconds(0)) == std::future_status::ready)) {
            digested = digesting.get();
        }
        return digested && (!digested->first || (!pack.sha256.empty() && !sameDigest(pack.sha256, *digested->first)));
    };

    const std::int64_t freeAtStart = freeBytes(downloads);
    bool tooLarge = false;
    auto keepGoing = [&] {
        if (ticket.cancelled || digestFailed(false)) {
            return false;
        }
        const std::int64_t free = freeBytes(downloads);
        // The unpacked size is estimated from the drop in free space, so other writes to the same
        // disk count too. With the default limits, 50 GiB free at the start stops tar once less
        // than 42 GiB is left; with 5 GiB at the start, the 1 GiB floor stops it first.
        if (free >= 0 && (free < limits.freeSpaceFloor || freeAtStart - free > limits.stagingLimit)) {
            // Tar's result just says that it was stopped; this flag tells lack of space from a
            // cancellation.
            tooLarge = true;
            return false;
        }
        return true;
    };
    // When already cancelled, tar is not started and its empty result goes unread, because the
    // cancellation test below returns first.
    auto tar = ticket.cancelled ? TarExtract::Result{} : TarExtract::extract(partFile, staging, keepGoing);
    // Waits for the digest before judging tar: a damaged archive may make tar fail as well, and
    // the digest names the real cause. After this line digested holds a value.
    if (digestFailed(true)) {
        // Unverified bytes: the unpacked tree is dropped, not kept in the Trash.
        StagedInstall::removeTree(staging);
        // A read error says nothing about the bytes themselves, so the partial archive stays on
        // disk, unlike after a mismatch.
        if (!digested->first) {
            return fail(digested->second);
        }
        outcome.sha256 = *digested->first;
        discard(partFile); // a partial that fails its digest is never resumed
        return fail("SHA-256 mismatch (expected " + firstTwelve(pack.sha256) + ", got " +
                    firstTwelve(*digested->first) + ")");
    }
    const std::string digest = *digested->first;
    outcome.sha256 = digest;
    if (ticket.cancelled) {
        return cancelled();
    }
    if (!tar.started) {
        return fail(tar.startError);
    }
    // A stop caused by the digest has already returned above, which leaves lack of space or
    // cancellation.
    if (tar.stopped) {
        return tooLarge ? fail(tooLargeText) : cancelled();
    }
    if (tar.exitStatus != 0) {
        return fail("Archive extract failed: " + UTF8::repaired(tar.errorText));
    }
    if (auto unsafe = scanUnpackedTree(staging)) {
        return fail(*unsafe);
    }
    if (auto missing = checkListedFiles(pack, staging)) {
        return fail(*missing);
    }
    if (!writeMarker(staging, pack, outcome.archiveSize, digest)) {
        // Stream operations need not set errno, so a general I/O error stands in when it is 0.
        return fail(std::strerror(errno != 0 ? errno : EIO));
    }

    {
        // The test and the swap share one hold of the lock. A cancellation made under it comes
        // either before the test, and nothing is installed, or after the swap, when the pack is
        // already in place to be removed.
        std::lock_guard lock(ticket.swapping);
        if (ticket.cancelled) {
            return cancelled();
        }
        if (auto why = install.swapInto(packsDir / pack.id)) {
            return fail(*why);
        }
    }
    // Done after the swap has succeeded, so a failed swap still leaves the archive for another
    // try.
    discard(partFile);
    AppLog::log("packs: installed " + pack.id + " sha256=" + firstTwelve(digest) +
                " resumedFrom=" + std::to_string(resumedFrom));
    outcome.ok = true;
    return outcome;
}

void PacksService::discard(const std::filesystem::path& path)
{
    std::string why;
    if (Workspace::moveToTrash(path, &why)) {
        return;
    }
    std::error_code error;
    std::filesystem::remove_all(path, error);
    AppLog::log("packs: the Trash refused " + path.filename().string() + " (" + why + "); " +
                (error ? "not deleted either: " + error.message() : std::string("deleted")));
}

// The ticket is registered twice: under the pack's id in installs_, where a removal finds it, and
// in the workers' set, which belongs to the wait at shutdown. The count rises before the thread
// exists, so that wait can't miss a thread about to start.
void PacksService::verifyAndInstallLocked(const PackSpec& pack, std::int64_t resumedFrom)
{
    auto ticket = std::make_shared<InstallTicket>();
    installs_[pack.id] = ticket;
    {
        std::lock_guard lock(workers_->mutex);
        ++workers_->running;
        workers_->tickets.insert(ticket);
    }
    // The detached thread holds copies and shared pointers plus a weak reference to the service,
    // so it doesn't keep the service alive. The outcome is queued before the count drops: once
    // running is 0, no worker still has an outcome to post.
    std::thread([pack, resumedFrom, ticket, workers = workers_, q = q_, weak = weakSelf(), packsDir = packsDir_,
                 part = partFile(pack.id), limits = options_] {
        auto outcome = verifyAndInstall(pack, packsDir, part, resumedFrom, limits, *ticket);
        q->async([weak, pack, resumedFrom, outcome, ticket] {
            if (auto self = weak.lock()) {
                self->installEndedLocked(pack, resumedFrom, outcome);
            }
        });
        std::lock_guard lock(workers->mutex);
        workers->tickets.erase(ticket);
        --workers->running;
        workers->idle.notify_all();
    }).detach();
}

void PacksService::installEndedLocked(const PackSpec& pack, std::int64_t resumedFrom, const InstallOutcome& outcome)
{
    // A removal cancels the ticket; whatever the worker met after that (the archive gone from under
    // it, say) is the cancellation, not an error.
    auto ticket = installs_.find(pack.id);
    // Read before the erase below, which invalidates the iterator.
    const bool removed = ticket != installs_.end() && ticket->second->cancelled;
    installs_.erase(pack.id);
    if (outcome.cancelled || removed) {
        // The pack was removed meanwhile: its state comes from the disk again.
        states_.erase(pack.id);
        refreshDiskStatesLocked();
        broadcastLocked();
        return;
    }
    if (outcome.ok) {
        // The manifest's size wins over the measured one when it is known. Using it for both
        // received and total shows the pack as complete.
        const std::int64_t bytes = pack.bytes > 0 ? pack.bytes : outcome.archiveSize;
        setStateLocked(pack.id, {PackStatus::installed, bytes, bytes, resumedFrom, std::nullopt});
        return;
    }
    // The partial's size is asked for again because a digest mismatch has discarded the file by
    // now.
    setStateLocked(pack.id, {PackStatus::error, partSizeLocked(pack.id), pack.bytes, resumedFrom, outcome.error});
}

} // namespace tazu
