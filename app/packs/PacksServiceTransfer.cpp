// Starting, pausing and resuming a pack's transfer. The HTTP worker reports the answer, the written
// bytes and the end; each report is handled here on the service queue, which decides and answers the
// worker without waiting for it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "app/AppLog.hpp"
#include "app/packs/PacksService.hpp"
#include "platform/workspace/Workspace.hpp"
#include "tazu/kit/text/Whitespace.hpp"

namespace tazu {
namespace {

// Milliseconds from the monotonic clock, so setting the system time can't stall or flood the
// progress events. 12 s and 345678901 ns give 12345.
std::uint64_t uptimeMs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

// Decides whether redirects to plain HTTP are allowed: just when the first URL is plain itself.
// Other spellings, such as "Http:", count as not plain and get the stricter rule.
bool isPlainHTTP(const std::string& url)
{
    return url.size() > 5 && (url.compare(0, 5, "http:") == 0 || url.compare(0, 5, "HTTP:") == 0);
}

} // namespace

// Creates the transfer worker at first use. The test and the creation have no lock, so this must
// run on the queue.
HTTPTransfers& PacksService::transfersLocked()
{
    if (!transfers_) {
        transfers_ = std::make_unique<HTTPTransfers>();
    }
    return *transfers_;
}

// Success means that the start was accepted or the pack was already busy, not that anything has
// arrived. Later failures, such as a bad archive URL or an HTTP error, show up as the pack's error
// state.
PackResult PacksService::startDownload(const std::string& id, const std::optional<std::string>& baseURLOverride)
{
    if (!safePackId(id)) {
        return {false, "Invalid pack id"};
    }
    std::string base = currentBaseURL();
    // A blank override counts as none. Any other goes through setBaseURL, whose refusal ends the
    // start and whose returned URL, not the raw text, is used below.
    if (baseURLOverride && !Whitespace::trimmed(*baseURLOverride).empty()) {
        auto set = setBaseURL(*baseURLOverride);
        if (!set.ok) {
            return {false, set.error};
        }
        base = set.baseURL;
    }
    enum class Outcome { accepted, alreadyDownloading, unknown };
    PackSpec kept;
    // The busy test and the mark in pending_ happen in one block on the queue, so a second start
    // can't slip in between them.
    const Outcome outcome = q_->sync([&] {
        if (busyLocked(id)) {
            return Outcome::alreadyDownloading;
        }
        const PackSpec* pack = specLocked(id);
        if (pack == nullptr) {
            return Outcome::unknown;
        }
        // Copied because the pointer leads into the queue's own list, which a manifest merge may
        // change once this block is over.
        kept = *pack;
        const auto part = partSizeLocked(id);
        pending_.insert(id);
        setStateLocked(id, {PackStatus::downloading, part, pack->bytes, part, std::nullopt});
        return Outcome::accepted;
    });
    if (outcome == Outcome::alreadyDownloading) {
        return {true, std::nullopt};
    }
    if (outcome == Outcome::unknown) {
        return {false, "Unknown pack: " + id};
    }
    fetchManifestThenBegin(id, kept, base);
    return {true, std::nullopt};
}

// The manifest is a refinement, not a condition: a disallowed URL, a failed fetch or a body that
// doesn't decode all lead on to the transfer with what is already known.
void PacksService::fetchManifestThenBegin(const std::string& id, const PackSpec& kept, const std::string& baseURL)
{
    auto continueWith = [weak = weakSelf(), q = q_, id, kept, baseURL](std::optional<std::string> body) {
        q->async([weak, id, kept, baseURL, body = std::move(body)] {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            auto manifest = body ? Manifest::decode(*body) : std::nullopt;
            if (manifest) {
                self->mergeManifestLocked(manifest->packs);
            }
            // Looked up after the merge, so a size, archive name or digest from the manifest
            // applies to this very download. The copy made at the start serves if the id is no
            // longer listed.
            const PackSpec* merged = self->specLocked(id);
            self->beginTransferLocked(merged != nullptr ? *merged : kept, baseURL);
        });
    };
    const std::string url = baseURL + "/manifest.json";
    if (!PackTransfer::fetchAllowed(url)) {
        continueWith(std::nullopt);
        return;
    }
    HTTPTransfers::Fetch fetch;
    fetch.url = url;
    fetch.timeout = std::chrono::seconds(8);
    fetch.allowPlainRedirects = isPlainHTTP(url);
    fetch.done = std::move(continueWith);
    // This method runs on the caller's thread while transfers_ belongs to the queue, hence the
    // hop.
    q_->sync([&] { transfersLocked().fetch(std::move(fetch)); });
}

// Runs on the queue, after the manifest step or for a restart from zero. Each of its three ways
// out takes the id from pending_: straight to verification, an error state, or a registered
// transfer.
void PacksService::beginTransferLocked(const PackSpec& pack, const std::string& baseURL)
{
    const std::string& id = pack.id;
    std::error_code ignored;
    // A failure here is not reported at once; it surfaces when onAnswerLocked can't open the
    // partial file.
    std::filesystem::create_directories(downloadsDir_, ignored);
    const std::int64_t part = partSizeLocked(id);
    const std::int64_t size = pack.bytes;
    // A partial of exactly the listed size, say 1000 of 1000 bytes, needs no request and goes to
    // verification. Sizes below 1 count as unknown and skip this shortcut.
    if (size >= 1 && part == size) {
        pending_.erase(id);
        setStateLocked(id, {PackStatus::verifying, part, size, part, std::nullopt});
        verifyAndInstallLocked(pack, part);
        return;
    }
    auto url = PackTransfer::archiveURL(baseURL, pack.archive);
    if (!url || !PackTransfer::fetchAllowed(*url)) {
        pending_.erase(id);
        setStateLocked(id, {PackStatus::error, part, size, part, "Invalid archive URL"});
        return;
    }
    HTTPTransfers::Download download;
    download.url = *url;
    download.rangeFrom = PackTransfer::rangeStart(part, size);
    download.allowPlainRedirects = isPlainHTTP(*url);
    // Wraps each callback so that the HTTP worker's thread just posts to the queue. The weak
    // reference drops reports that arrive after the service is gone.
    auto onQueue = [weak = weakSelf(), q = q_](auto work) {
        q->async([weak, work = std::move(work)] {
            if (auto self = weak.lock()) {
                work(*self);
            }
        });
    };
    download.onAnswer = [onQueue](HTTPTransfers::Id task, HTTPTransfers::Answer answer) {
        onQueue([task, answer = std::move(answer)](PacksService& self) { self.onAnswerLocked(task, answer); });
    };
    download.onWritten = [onQueue](HTTPTransfers::Id task, std::int64_t written) {
        onQueue([task, written](PacksService& self) { self.onWrittenLocked(task, written); });
    };
    download.onEnd = [onQueue](HTTPTransfers::Id task, HTTPTransfers::End end) {
        onQueue([task, end = std::move(end)](PacksService& self) { self.onEndLocked(task, end); });
    };
    // The worker may report at once, but its reports are queued behind the block now running, so
    // both maps are filled before the first one is handled.
    const auto task = transfersLocked().start(std::move(download));

    pending_.erase(id);
    ActiveDownload record;
    record.pack = pack;
    record.baseURL = baseURL;
    record.partURL = partFile(id);
    record.task = task;
    record.expectedStartOffset = part;
    downloads_[id] = std::move(record);
    // Reports carry just the task number; this map leads from it to the pack id, and downloads_
    // from there to the record.
    active_[task] = id;
    setStateLocked(id, {PackStatus::downloading, part, size, part, std::nullopt});
    AppLog::log("packs: download " + id + " from " + *url + " offset=" + std::to_string(part));
}

void PacksService::refuseAnswerLocked(ActiveDownload& record, const std::string& error)
{
    // Set before the cancellation, so that onEndLocked leaves this error state alone instead of
    // turning the cancelled transfer into a paused one.
    record.failedEarly = true;
    setStateLocked(record.pack.id, {PackStatus::error, partSizeLocked(record.pack.id), record.pack.bytes,
                                    record.expectedStartOffset, error});
    transfersLocked().cancel(record.task);
}

// Chooses how the partial file is opened from the status, then either accepts the body or cancels
// the task. An answer whose task has no record is cancelled too.
void PacksService::onAnswerLocked(HTTPTransfers::Id task, const HTTPTransfers::Answer& answer)
{
    auto active = active_.find(task);
    auto found = active != active_.end() ? downloads_.find(active->second) : downloads_.end();
    if (found == downloads_.end()) {
        transfersLocked().cancel(task);
        return;
    }
    auto& record = found->second;
    const auto& id = record.pack.id;
    const std::int64_t size = record.pack.bytes;
    record.statusCode = answer.status;

    int flags = 0;
    // The server sends the whole archive even if a range was asked for, so the old partial is of
    // no use. It is moved away, and O_TRUNC empties the file should the move fail; progress starts
    // again at 0.
    if (answer.status == 200) {
        if (std::error_code e; std::filesystem::exists(record.partURL, e)) {
            Workspace::moveToTrash(record.partURL);
        }
        flags = O_WRONLY | O_CREAT | O_TRUNC;
        record.expectedStartOffset = 0;
    } else if (answer.status == 206) {
        const auto first = answer.contentRange ? PackTransfer::contentRangeStart(*answer.contentRange) : std::nullopt;
        // The bytes get appended, so they must begin where the partial ends: with 400 bytes on
        // disk, "bytes 400-999/1000" fits and a start at 300 doesn't. A missing or unreadable
        // Content-Range compares unequal as well.
        if (first != record.expectedStartOffset) {
            // Bytes from another offset would corrupt the archive: start over from byte 0.
            if (record.expectedStartOffset == 0) {
                // At offset 0 a restart would send the same request again, possibly without end,
                // so this is an error.
                return refuseAnswerLocked(record, "HTTP 206");
            }
            record.restartFromZero = true;
            transfersLocked().cancel(task);
            return;
        }
        flags = O_WRONLY | O_CREAT | O_APPEND;
    } else if (answer.status == 416 && size >= 1 && record.expectedStartOffset >= size) {
        transfersLocked().cancel(task); // already complete: the end hands it to verification
        return;
    } else {
        return refuseAnswerLocked(record, "HTTP " + std::to_string(answer.status));
    }

    // O_NOFOLLOW makes a symbolic link at the partial's path an open error, and O_CLOEXEC keeps
    // the descriptor out of programs started meanwhile.
    const int fd = ::open(record.partURL.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        return refuseAnswerLocked(record, std::strerror(errno));
    }
    record.fileOpen = true;
    const std::int64_t start = record.expectedStartOffset;
    // Without a listed size the total comes from the answer: 400 bytes on disk plus a length of
    // 600 gives 1000. An unknown, negative length adds 0.
    const std::int64_t total = size >= 1 ? size : start + std::max<std::int64_t>(0, answer.contentLength);
    setStateLocked(id, {PackStatus::downloading, start, total, start, std::nullopt});
    // The archive never grows past the pack's size: a server that sends more (or never ends) is cut
    // off there, and the digest decides about what arrived.
    const auto room = size >= 1 ? std::optional(std::max<std::int64_t>(0, size - start)) : std::nullopt;
    transfersLocked().accept(task, fd, room);
}

void PacksService::onWrittenLocked(HTTPTransfers::Id task, std::int64_t written)
{
    auto active = active_.find(task);
    auto found = active != active_.end() ? downloads_.find(active->second) : downloads_.end();
    if (found == downloads_.end()) {
        return;
    }
    auto& record = found->second;
    auto state = states_.find(record.pack.id);
    if (state != states_.end()) {
        // The report is an increment, not a running total, and is counted even when the event
        // below is held back.
        state->second.bytesReceived += written;
    } else {
        states_[record.pack.id] = {PackStatus::downloading, written, record.pack.bytes, record.expectedStartOffset,
                                   std::nullopt};
    }
    const auto now = uptimeMs();
    // At the default 150 ms, an event sent at 1000 holds back a report at 1100 and lets one at
    // 1150 through. Held-back bytes show in the next event or state change.
    if (now - record.lastBroadcastMs < static_cast<std::uint64_t>(options_.progressInterval.count())) {
        return;
    }
    record.lastBroadcastMs = now;
    broadcastLocked();
}

// Turns the end of a transfer into the pack's next state. The order of the tests matters, because
// transfers cancelled by onAnswerLocked also end here and must be told from a pause by the user.
void PacksService::onEndLocked(HTTPTransfers::Id task, const HTTPTransfers::End& end)
{
    auto active = active_.find(task);
    if (active == active_.end()) {
        return;
    }
    // Copied, since the erase below destroys the map's own string.
    const std::string id = active->second;
    active_.erase(active);
    auto found = downloads_.find(id);
    if (found == downloads_.end()) {
        return;
    }
    // Moved out and erased first, because a restart registers a new record under the same id.
    const ActiveDownload record = std::move(found->second);
    downloads_.erase(found);
    const std::int64_t size = record.pack.bytes;

    // With the partial gone, the new request begins at byte 0. If the user paused meanwhile, the
    // partial stays and the pack becomes paused further down.
    if (record.restartFromZero && !record.userPaused) {
        discard(record.partURL);
        pending_.insert(id);
        beginTransferLocked(record.pack, record.baseURL);
        return;
    }
    const std::int64_t part = partSizeLocked(id);
    if (record.failedEarly) {
        return;
    }
    const std::int64_t from = record.expectedStartOffset;
    // Must precede the cancelled test: onAnswerLocked cancelled this task itself because the
    // archive was already complete.
    if (record.statusCode == 416 && size >= 1 && part >= size) {
        setStateLocked(id, {PackStatus::verifying, part, size, from, std::nullopt});
        verifyAndInstallLocked(record.pack, from);
        return;
    }
    if (end.cancelled || record.userPaused || record.restartFromZero) {
        setStateLocked(id, {PackStatus::paused, part, size, from, std::nullopt});
        return;
    }
    // Reaching the size limit ends the transfer with an error text too, but the expected bytes may
    // all be there, so that case goes on to verification.
    if (end.error && !end.overLimit) {
        setStateLocked(id, {PackStatus::error, part, size, from, end.error});
        return;
    }
    if (end.overLimit) {
        AppLog::log("packs: " + id + " stopped at its size: " + *end.error);
    }
    // A transfer that ended without an error is not compared with the listed size here;
    // verification judges what arrived. With no listed size, the bytes on disk serve as the total.
    setStateLocked(id, {PackStatus::verifying, part, size >= 1 ? size : part, from, std::nullopt});
    verifyAndInstallLocked(record.pack, from);
}

// Returns before the pause takes effect. For a running transfer the paused state is set in
// onEndLocked, once the cancelled task reports its end.
PackResult PacksService::pauseDownload(const std::string& id)
{
    if (!safePackId(id)) {
        return {false, "Invalid pack id"};
    }
    q_->async([weak = weakSelf(), id] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        if (auto found = self->downloads_.find(id); found != self->downloads_.end()) {
            found->second.userPaused = true;
            self->transfersLocked().cancel(found->second.task);
            return;
        }
        // Nothing is being transferred for this pack, so the states are read from the disk again
        // and sent to the subscribers.
        self->refreshDiskStatesLocked();
        self->broadcastLocked();
    });
    return {true, std::nullopt};
}

} // namespace tazu
