/*
 * Runs HTTP downloads and small fetches on one worker thread that drives a curl multi handle.
 * Callers only queue commands under the mutex and wake the worker, which applies them in order,
 * lets curl move data, then reports what ended. A download goes from headers to awaiting to
 * writing: its body stays paused inside curl until the owner's accept arrives with a descriptor.
 * The curl callbacks and the owner's callbacks run on the worker, so the transfer records need no
 * lock. A record must leave the multi handle before it is erased, because erasing it frees its
 * easy handle.
 */
#include "platform/download/HTTPTransfers.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/download/Curl.hpp"
#include "tazu/kit/http/OriginPolicy.hpp"

namespace tazu {
namespace {

// The receive buffer asked of curl, 524288 bytes, so a fast download reaches the file in fewer,
// larger writes. It is a long because curl_easy_setopt reads numeric options as long from its
// variable arguments.
constexpr long bodyBufferSize = 512 * 1024;

// The class holds the multi handle as void*, which keeps curl's header out of its own header; this
// cast brings the type back.
CURLM* multiOf(void* handle)
{
    return static_cast<CURLM*>(handle);
}

// Header names are case-insensitive, and HTTP/2 servers send them in lower case, so "Location:"
// and "location:" must both match.
bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        // The casts to unsigned char matter: tolower is undefined for a negative char, which a
        // byte above 127 can be.
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

// Strips the blanks after a header's colon and the line ending. The result is a view into the
// caller's buffer, so it must be copied before that buffer goes away.
std::string_view trimmedLine(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    return text;
}

// Writes all of the bytes; false (errno set) when the file refuses them.
bool writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        // write may take only part of the bytes, so the loop moves on by what was taken and tries
        // again; an interrupted call is simply repeated.
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                // A write of zero bytes sets no errno, yet the caller turns errno into the
                // message, so a full disk is reported.
                errno = ENOSPC;
            }
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Where a redirect from `current` to `location` leads, resolved as curl resolves it; nothing when it
// cannot be read.
struct Target {
    std::string scheme;
    std::string host;
};

// Sets the current URL first and then the location on the same handle, which makes curl resolve a
// relative one: a location of "/next" keeps the current scheme and host. A null current URL or a
// failure at any step gives nothing, which the caller treats as a refusal.
std::optional<Target> redirectTarget(const char* current, const std::string& location)
{
    CURLU* url = curl().curl_url();
    std::optional<Target> target;
    char* scheme = nullptr;
    char* host = nullptr;
    if (url != nullptr && current != nullptr && curl().curl_url_set(url, CURLUPART_URL, current, 0) == CURLUE_OK &&
        curl().curl_url_set(url, CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) == CURLUE_OK &&
        curl().curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl().curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        target = Target{scheme, host};
    }
    // Both pointers start as null and the strings were copied into the target, so this cleanup
    // serves the failed paths as well as the good one.
    curl().curl_free(scheme);
    curl().curl_free(host);
    curl().curl_url_cleanup(url);
    return target;
}

// With plainAllowed false only https passes. With it true, the origin policy also judges the
// scheme and host together, so a plain http target depends on its host.
bool redirectAllowed(const Target& target, bool plainAllowed)
{
    return target.scheme == "https" || (plainAllowed && OriginPolicy::isHTTPSOrLocalHTTP(target.scheme, target.host));
}

constexpr const char* redirectRefusedText = "Redirect refused: only https, or http to this computer, is followed";

} // namespace

// Owned by the transfers_ map through a unique_ptr, so its address stays fixed while curl holds
// raw pointers to it for the callbacks, the private data and the error buffer.
struct HTTPTransfers::Transfer {
    enum class Phase { headers, awaiting, writing };

    Id id = 0;
    CURL* easy = nullptr;
    // True while the easy handle is attached to the multi handle. The destructor does not detach
    // it, so whoever releases the record must do so first.
    bool inMulti = false;
    std::unique_ptr<Download> download; // one of these two
    std::unique_ptr<Fetch> fetch;
    // Moves only forward, and only for downloads; a fetch stays in headers throughout. accept is
    // honoured only in awaiting, and body bytes are written only in writing.
    Phase phase = Phase::headers;
    std::optional<std::string> contentRange;
    std::optional<std::string> location; // of the answer whose headers are arriving
    std::optional<std::string> refusal;  // a redirect to a place this transfer may not go
    // Owned from accept on; -1 means no open file.
    int fd = -1;
    std::optional<std::int64_t> limit; // of the body bytes written to fd
    std::int64_t written = 0;
    bool overLimit = false;
    std::string body;
    bool bodyTooLong = false;
    std::optional<std::string> writeError;
    // curl finished while the owner was still deciding: the end waits for the decision.
    bool endedEarly = false;
    std::optional<std::string> earlyError;
    char errorText[CURL_ERROR_SIZE] = {};

    ~Transfer()
    {
        if (easy != nullptr) {
            curl().curl_easy_cleanup(easy);
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }

    void closeFile()
    {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

    // When a callback stops a transfer, curl reports just a general write failure. The reason
    // recorded by the callback therefore comes first, then curl's detailed text, then its generic
    // text for the code.
    std::optional<std::string> transportError(CURLcode code) const
    {
        if (code == CURLE_OK) {
            return std::nullopt;
        }
        if (writeError) {
            return writeError;
        }
        if (refusal) {
            return refusal;
        }
        return std::string(errorText[0] != '\0' ? errorText : curl().curl_easy_strerror(code));
    }

    bool plainRedirectsAllowed() const { return download ? download->allowPlainRedirects : fetch->allowPlainRedirects; }

    // The end of one header block: the final answer unless curl follows a redirect from it (it
    // follows every 3xx that names a place). False stops the transfer at a refused redirect.
    bool headersEnded()
    {
        long status = 0;
        curl().curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        // An interim answer such as 100 is followed by another header block, so nothing is decided
        // yet.
        if (status < 200) {
            return true;
        }
        // A 3xx without a location is not followed and falls through to be reported as the final
        // answer.
        if (status >= 300 && status < 400 && location) {
            char* current = nullptr;
            curl().curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current);
            const auto target = redirectTarget(current, *location);
            if (!target || !redirectAllowed(*target, plainRedirectsAllowed())) {
                refusal = redirectRefusedText;
                return false;
            }
            return true;
        }
        // A fetch has no owner to ask, and a download past the headers phase has already reported
        // its answer; a later header block must not call onAnswer again.
        if (download == nullptr || phase != Phase::headers) {
            return true;
        }
        Answer answer;
        answer.status = status;
        answer.contentRange = contentRange;
        curl_off_t length = -1;
        if (curl().curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK) {
            answer.contentLength = length;
        }
        // The owner's accept comes back as a command applied later on this same thread, so it
        // finds the phase already set.
        phase = Phase::awaiting;
        download->onAnswer(id, std::move(answer));
        return true;
    }

    // Called by curl with one header line at a time, not null-terminated. Returning anything but
    // the full length makes curl abort the transfer, which is how a refused redirect stops before
    // its target is asked.
    static size_t onHeader(char* data, size_t size, size_t count, void* self)
    {
        auto& t = *static_cast<Transfer*>(self);
        std::string_view line(data, size * count);
        if (line.starts_with("HTTP/")) {
            t.contentRange.reset(); // a new answer (after a redirect) starts afresh
            t.location.reset();
        } else if (line == "\r\n" || line == "\n") {
            if (!t.headersEnded()) {
                return 0;
            }
        } else if (startsWithNoCase(line, "content-range:")) {
            // 14 is the length of "content-range:", and the 9 used below is that of "location:".
            t.contentRange = std::string(trimmedLine(line.substr(14)));
        } else if (startsWithNoCase(line, "location:") && !t.location) {
            const auto value = trimmedLine(line.substr(9));
            if (!value.empty()) {
                t.location = std::string(value); // curl follows the first one given
            }
        }
        return size * count;
    }

    // Returning less than the given length makes curl fail the transfer, while the pause value
    // makes it hold the same bytes and deliver them again later.
    static size_t onBody(char* data, size_t size, size_t count, void* self)
    {
        auto& t = *static_cast<Transfer*>(self);
        const size_t length = size * count;
        if (t.fetch != nullptr) {
            // Checked before appending, so the buffer never grows past maxBody; a body of exactly
            // maxBody bytes still passes.
            if (t.body.size() + length > t.fetch->maxBody) {
                t.bodyTooLong = true;
                return 0;
            }
            t.body.append(data, length);
            return length;
        }
        if (t.phase != Phase::writing) {
            return CURL_WRITEFUNC_PAUSE; // kept by curl until the owner has decided
        }
        // With a limit of 100 and 90 bytes written, a block of 20 has room for 10: those 10 are
        // written and reported, then the transfer ends as over the limit. A body of exactly 100
        // bytes never gets that far.
        const auto room = t.limit ? *t.limit - t.written : static_cast<std::int64_t>(length);
        const auto kept = static_cast<size_t>(std::min(room, static_cast<std::int64_t>(length)));
        if (!writeAll(t.fd, data, kept)) {
            t.writeError = std::strerror(errno);
            return 0;
        }
        t.written += static_cast<std::int64_t>(kept);
        if (kept > 0) {
            t.download->onWritten(t.id, static_cast<std::int64_t>(kept));
        }
        if (kept < length) {
            t.overLimit = true;
            t.writeError = "The server sent more than the expected " + std::to_string(*t.limit) + " bytes";
            return 0;
        }
        return length;
    }
};

// curl is loaded on the worker thread, at the first command: the owner may construct this on the
// main thread at launch.
HTTPTransfers::HTTPTransfers() : worker_([this] { run(); }) {}

// Must not run on the worker thread, for instance from a callback, because it would join itself.
// After the join no lock is needed, as nothing else touches the transfers.
HTTPTransfers::~HTTPTransfers()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake();
    worker_.join();
    // Without a multi handle no transfer was ever added, and curl may not even be loaded, so its
    // function table is left alone.
    if (multi_ == nullptr) {
        return;
    }
    for (auto& [id, transfer] : transfers_) {
        if (transfer->inMulti) {
            curl().curl_multi_remove_handle(multiOf(multi_), transfer->easy);
        }
    }
    // The order counts: easy handles are detached, then freed with their records, and the multi
    // handle goes last.
    transfers_.clear();
    curl().curl_multi_cleanup(multiOf(multi_));
}

// The id is handed out before the worker has seen the command, so a callback carrying it can run
// before the caller has stored the returned value.
HTTPTransfers::Id HTTPTransfers::start(Download download)
{
    Command command(Command::Kind::start);
    command.download = std::make_unique<Download>(std::move(download));
    {
        std::lock_guard lock(mutex_);
        command.id = nextId_++;
    }
    const Id id = command.id;
    post(std::move(command));
    return id;
}

// Draws its id from the same sequence as downloads, since both kinds share one map, but does not
// return it.
void HTTPTransfers::fetch(Fetch fetch)
{
    Command command(Command::Kind::fetch);
    command.fetch = std::make_unique<Fetch>(std::move(fetch));
    {
        std::lock_guard lock(mutex_);
        command.id = nextId_++;
    }
    post(std::move(command));
}

// The descriptor belongs to this class from here on: it is either stored in the transfer or
// closed, also when the id is unknown, the transfer is not awaiting, or the worker is stopping.
void HTTPTransfers::accept(Id id, int fd, std::optional<std::int64_t> limit)
{
    Command command(Command::Kind::accept);
    command.id = id;
    command.fd = fd;
    command.limit = limit;
    post(std::move(command));
}

void HTTPTransfers::cancel(Id id)
{
    Command command(Command::Kind::cancel);
    command.id = id;
    post(std::move(command));
}

void HTTPTransfers::post(Command command)
{
    {
        std::lock_guard lock(mutex_);
        // A command that comes too late is dropped without a callback, but its descriptor still
        // has to be closed.
        if (stopping_) {
            if (command.fd >= 0) {
                ::close(command.fd);
            }
            return;
        }
        commands_.push_back(std::move(command));
    }
    wake();
}

// Before the worker has its multi handle (or without curl) it waits on the condition instead.
void HTTPTransfers::wake()
{
    void* multi = nullptr;
    {
        std::lock_guard lock(mutex_);
        multi = multi_;
    }
    // The wakeup is remembered by curl: sent while the worker is busy, it makes the next poll
    // return at once, so a command does not sit out the poll's time limit.
    if (multi != nullptr) {
        curl().curl_multi_wakeup(multiOf(multi));
    }
    changed_.notify_all();
}

// Takes the commands posted so far; false once the transfers are stopping (what is left is dropped).
bool HTTPTransfers::takeCommands(std::vector<Command>& batch)
{
    std::lock_guard lock(mutex_);
    // The dropped commands stay in the list with their descriptors closed, so callers must stop at
    // the first false and not ask again.
    if (stopping_) {
        for (auto& command : commands_) {
            if (command.fd >= 0) {
                ::close(command.fd);
            }
        }
        return false;
    }
    // The batch must come in empty, or its old entries would land back in the queue; both loops
    // clear it after each round.
    batch.swap(commands_);
    return true;
}

// Waits for the first command, loads curl, then repeats one round: take commands, apply them, let
// curl work, report finished transfers, poll. Commands posted while curl was loading are not lost,
// because the queue is read before the first poll.
void HTTPTransfers::run()
{
    // curl and its libraries are loaded when there is something to fetch: the dynamic loader holds
    // its lock while it maps them, and a launch's own library loads would wait for it.
    bool stopping = false;
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stopping_ || !commands_.empty(); });
        stopping = stopping_;
    }
    if (stopping) { // nothing was asked for: curl is not loaded just to stop
        std::vector<Command> dropped;
        takeCommands(dropped);
        return;
    }
    if (const auto& error = loadCurl()) {
        runWithout(*error);
        return;
    }
    CURLM* multi = curl().curl_multi_init();
    {
        std::lock_guard lock(mutex_);
        multi_ = multi;
    }
    if (multi == nullptr) {
        runWithout("The transfers could not be started");
        return;
    }
    std::vector<Command> batch;
    while (takeCommands(batch)) {
        for (auto& command : batch) {
            apply(command);
        }
        batch.clear();

        int running = 0;
        curl().curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* message = curl().curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) {
                continue;
            }
            Transfer* transfer = nullptr;
            curl().curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
            // The result is copied out first, since the message is no longer valid once its handle
            // leaves the multi handle.
            const CURLcode code = message->data.result;
            curl().curl_multi_remove_handle(multi, transfer->easy);
            transfer->inMulti = false;
            finish(*transfer, transfer->transportError(code));
        }
        // Sleeps until a socket is ready, wake() is called or a second has passed, whichever is
        // first.
        curl().curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
}

// Without curl every transfer ends at once with `error` (a fetch with no body).
void HTTPTransfers::runWithout(const std::string& error)
{
    // Accept and cancel commands need no answer here: the download they name has already ended, or
    // ends when its start command is reached.
    std::vector<Command> batch;
    while (takeCommands(batch)) {
        for (auto& command : batch) {
            if (command.fd >= 0) {
                ::close(command.fd);
            }
            if (command.download) {
                command.download->onEnd(command.id, End{false, error});
            } else if (command.fetch) {
                command.fetch->done(std::nullopt);
            }
        }
        batch.clear();
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stopping_ || !commands_.empty(); });
    }
}

// Runs on the worker, in posting order, so a start is applied before any accept or cancel that
// uses its id.
void HTTPTransfers::apply(Command& command)
{
    switch (command.kind) {
    case Command::Kind::start:
    case Command::Kind::fetch: {
        auto transfer = std::make_unique<Transfer>();
        transfer->id = command.id;
        transfer->download = std::move(command.download);
        transfer->fetch = std::move(command.fetch);
        add(command.id, std::move(transfer));
        return;
    }
    case Command::Kind::accept: {
        auto found = transfers_.find(command.id);
        // An accept can cross with a cancel, or arrive twice; then nobody else would close the
        // descriptor it brought.
        if (found == transfers_.end() || found->second->phase != Transfer::Phase::awaiting) {
            if (command.fd >= 0) {
                ::close(command.fd);
            }
            return;
        }
        auto& transfer = *found->second;
        transfer.fd = command.fd;
        transfer.limit = command.limit;
        transfer.phase = Transfer::Phase::writing;
        // The easy handle has already left the multi handle, so there is nothing to unpause. With
        // the phase now writing, finish reports the stored end instead of putting it off again.
        if (transfer.endedEarly) {
            auto error = transfer.earlyError;
            finish(transfer, std::move(error));
            return;
        }
        // Unpausing delivers the bytes held back so far; a write that fails there ends the transfer.
        const CURLcode resumed = curl().curl_easy_pause(transfer.easy, CURLPAUSE_CONT);
        if (resumed != CURLE_OK) {
            // Taken out by hand because this failure is reported here and not through the loop in
            // run().
            curl().curl_multi_remove_handle(multiOf(multi_), transfer.easy);
            transfer.inMulti = false;
            finish(transfer, transfer.transportError(resumed));
        }
        return;
    }
    case Command::Kind::cancel: {
        auto found = transfers_.find(command.id);
        if (found == transfers_.end()) {
            return;
        }
        auto& transfer = *found->second;
        if (transfer.inMulti) {
            curl().curl_multi_remove_handle(multiOf(multi_), transfer.easy);
            transfer.inMulti = false;
        }
        transfer.closeFile();
        // Moved out because release destroys the record, while the callback is still to be called.
        // The file is closed by then, so the owner may reopen or remove it.
        auto download = std::move(transfer.download);
        const Id id = transfer.id;
        release(id);
        if (download) {
            download->onEnd(id, End{true, std::nullopt});
        }
        return;
    }
    }
}

void HTTPTransfers::add(Id id, std::unique_ptr<Transfer> transfer)
{
    CURL* easy = curl().curl_easy_init();
    transfer->easy = easy;
    const bool plain =
        transfer->download ? transfer->download->allowPlainRedirects : transfer->fetch->allowPlainRedirects;
    const std::string& url = transfer->download ? transfer->download->url : transfer->fetch->url;
    curl().curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl().curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // A coarse filter by scheme only; the check of the host behind a plain redirect is made in
    // headersEnded().
    curl().curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, plain ? "http,https" : "https");
    curl().curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl().curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl().curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl().curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps curl from using signals for its time-outs, which would act on the whole process and
    // not just this thread.
    curl().curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl().curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
    curl().curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errorText);
    curl().curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl().curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
    curl().curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl().curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    curl().curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, bodyBufferSize);
    if (transfer->download) {
        const auto& d = *transfer->download;
        curl().curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(d.idleTimeout.count()));
        // Less than one byte a second over the idle time counts as stalled. With the default of
        // 60, a minute of silence fails the download, however much of the total time is left.
        curl().curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl().curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(d.idleTimeout.count()));
        curl().curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(d.totalTimeout.count()));
        if (d.rangeFrom) {
            const std::string range = std::to_string(*d.rangeFrom) + "-";
            curl().curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str()); // copied by curl
        }
    } else {
        curl().curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(transfer->fetch->timeout.count()));
    }
    // Moving the unique_ptr into the map leaves the record where it is, so this reference and the
    // pointers given to curl stay good.
    Transfer& stored = *transfer;
    transfers_.emplace(id, std::move(transfer));
    if (curl().curl_multi_add_handle(multiOf(multi_), easy) == CURLM_OK) {
        stored.inMulti = true;
    } else {
        // The phase is still headers, so the owner hears the end straight away.
        finish(stored, std::string("The transfer could not be started"));
    }
}

// Expects the easy handle to be out of the multi handle. Unless a download is awaiting its owner,
// the record is destroyed here, so callers must not touch the transfer afterwards.
void HTTPTransfers::finish(Transfer& transfer, std::optional<std::string> error)
{
    const Id id = transfer.id;
    if (transfer.fetch) {
        long status = 0;
        curl().curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
        auto fetch = std::move(transfer.fetch);
        std::optional<std::string> body;
        // A 204, or a 200 with an empty body, gives nothing, just as an error does.
        if (!error && status >= 200 && status <= 299 && !transfer.body.empty()) {
            body = std::move(transfer.body);
        }
        release(id);
        fetch->done(std::move(body));
        return;
    }
    if (transfer.phase == Transfer::Phase::awaiting) {
        // The answer is still with the owner; its accept or cancel ends the transfer.
        transfer.endedEarly = true;
        transfer.earlyError = std::move(error);
        return;
    }
    transfer.closeFile();
    auto download = std::move(transfer.download);
    // Both flags are copied now because release destroys the transfer before onEnd is called.
    const bool answered = transfer.phase == Transfer::Phase::writing;
    const bool overLimit = transfer.overLimit;
    release(id);
    // curl can report success without a final answer having reached the owner; that must not look
    // like a finished download.
    if (!answered && !error) {
        error = "The server sent no answer";
    }
    download->onEnd(id, End{false, std::move(error), overLimit});
}

// Erasing runs the destructor, which frees the easy handle and closes a file that is still open.
void HTTPTransfers::release(Id id)
{
    transfers_.erase(id);
}

} // namespace tazu
