/*
 * Carries events from the calling threads to an HTTP endpoint through one bounded queue and one
 * sender thread. Callers fill the queue under `mutex_`; `run` takes one item at a time and works
 * on it unlocked, so a slow post never blocks a capture. Whatever cannot go now is written to the
 * outbox folder, which the next `start` queues again. `start` must come first, since captures and
 * breadcrumbs are ignored until then, and `close` drains the queue to disk before it returns.
 */
#include "platform/reporting/HTTPReportingClient.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string.h>
#include <vector>

#include "platform/download/Curl.hpp"
#include "platform/folders/ReplaceFile.hpp"
#include "platform/folders/UserFolders.hpp"

namespace tazu {
namespace {

double secondsNow()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Eight draws give four hex digits each, so the id has 32. Only the low 16 bits of a draw are
// used, lowest digit first: 0x1a2b becomes "b2a1".
std::string randomEventId()
{
    std::random_device source;
    static constexpr char hex[] = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 8; ++i) {
        auto value = source();
        for (int nibble = 0; nibble < 4; ++nibble) {
            id.push_back(hex[(value >> (nibble * 4)) & 0xF]);
        }
    }
    return id;
}

std::string trimmed(const std::string& text)
{
    auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return "";
    }
    // Some character is known to remain here, so the second search cannot fail. For "  a b\n" the
    // first is 2 and the last 4, giving a length of 3.
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string hostName()
{
    char name[256] = {};
    // The last byte stays zero, so a name cut to fit is still terminated.
    return ::gethostname(name, sizeof name - 1) == 0 ? name : "";
}

Json operatingSystemContext()
{
    struct utsname system {};
    ::uname(&system);
    return Json{{"name", "Linux"}, {"kernel_version", system.release}};
}

std::string readAll(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Claims every byte as consumed: a smaller count would make libcurl fail the transfer, and with no
// callback it would print the response to stdout.
size_t discardBody(char*, size_t size, size_t count, void*)
{
    return size * count;
}

// A nonzero return ends the transfer with an error, which `post` reports as `later`, so an event
// interrupted by `close` reaches the outbox.
int abortWhenAsked(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

} // namespace

HTTPReportingClient::HTTPReportingClient(std::filesystem::path folder) : folder_(std::move(folder)) {}

HTTPReportingClient::~HTTPReportingClient()
{
    close();
}

std::filesystem::path HTTPReportingClient::standardFolder()
{
    return UserFolders::cacheHome(UserFolders::currentEnvironment()) / "tazu" / "reports";
}

void HTTPReportingClient::start(ReportingOptions options)
{
    std::lock_guard lock(mutex_);
    if (running_) {
        return;
    }
    options_ = std::move(options);
    dsn_ = ReportDSN::parse(trimmed(options_.dsn));
    CrashMarker::PreviousRun previous;
    if (options_.crashHandler) {
        previous = CrashMarker::install(folder_ / "last-run");
    }
    // Without the crash handler no marker is read, the status stays unknown and this gives -1.
    lastRun_ = previous.status == CrashMarker::LastRun::crashed ? 1
               : previous.status == CrashMarker::LastRun::clean ? 0
                                                                : -1;
    running_ = true;
    stopping_ = false;
    // An earlier `close` leaves this true, which would abort every post after a restart.
    abort_ = false;
    queueOutbox();
    // Pushed directly rather than through `enqueue`, so a queue already filled from the outbox
    // cannot turn the crash away. `close` does not reset `crashQueued_`.
    if (lastRun_ == 1 && !crashQueued_) {
        crashQueued_ = true;
        queue_.push_back(prepared(crashEvent(previous)));
    }
    // Started last: the sender reads `options_` and `dsn_` without the lock, which holds because
    // they change only while no sender runs.
    sender_ = std::thread([this] { run(); });
}

int HTTPReportingClient::lastRunStatus()
{
    std::lock_guard lock(mutex_);
    return lastRun_;
}

void HTTPReportingClient::addBreadcrumb(ReportBreadcrumb breadcrumb)
{
    if (breadcrumb.timestamp == 0) {
        breadcrumb.timestamp = secondsNow();
    }
    std::lock_guard lock(mutex_);
    if (!running_) {
        return;
    }
    breadcrumbs_.push_back(std::move(breadcrumb));
    while (breadcrumbs_.size() > breadcrumbLimit) {
        breadcrumbs_.pop_front();
    }
}

void HTTPReportingClient::captureEvent(ReportEvent event)
{
    std::lock_guard lock(mutex_);
    if (!running_) {
        return;
    }
    // Replaces any breadcrumbs the event came with. They are copied, so later events carry them
    // too.
    event.breadcrumbs.assign(breadcrumbs_.begin(), breadcrumbs_.end());
    enqueue(prepared(std::move(event)));
}

// Fills in what this run knows. A crash event therefore gets the time and release of the current
// start, not those of the run that crashed.
ReportEvent HTTPReportingClient::prepared(ReportEvent event) const
{
    event.eventId = randomEventId();
    event.timestamp = secondsNow();
    event.release = options_.release;
    event.environment = options_.environment;
    // What any client attaches; the hook decides what of it leaves.
    event.serverName = hostName();
    if (!event.contexts) {
        event.contexts.emplace();
    }
    event.contexts->emplace("os", operatingSystemContext());
    return event;
}

// The caller must hold `mutex_`. A full queue refuses the newcomer and keeps the older items.
void HTTPReportingClient::enqueue(Item item)
{
    if (queue_.size() >= queueLimit) {
        ++dropped_;
        return;
    }
    queue_.push_back(std::move(item));
    // The sender and callers of `flush` wait on the same condition, so waking just one could miss
    // the sender.
    changed_.notify_all();
}

void HTTPReportingClient::close()
{
    {
        std::lock_guard lock(mutex_);
        if (!running_) {
            return;
        }
        stopping_ = true;
        abort_ = true;
        changed_.notify_all();
    }
    // Joined with the lock released, because the sender needs it to finish its item and would
    // otherwise deadlock. For the same reason the before-send hook, which runs on that thread,
    // must not call `close`.
    sender_.join();
    std::lock_guard lock(mutex_);
    running_ = false;
    breadcrumbs_.clear();
    if (options_.crashHandler) {
        CrashMarker::uninstall();
    }
}

// Only waits; the sender does the work. A negative time counts as zero, and running out of time is
// not reported.
void HTTPReportingClient::flush(double seconds)
{
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, seconds)),
                      [this] { return !running_ || (queue_.empty() && !busy_); });
}

std::uint64_t HTTPReportingClient::droppedEvents()
{
    std::lock_guard lock(mutex_);
    return dropped_;
}

void HTTPReportingClient::run()
{
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // Empty here means stopping, so the thread ends only once everything queued has been
        // delivered or stored.
        if (queue_.empty()) {
            return;
        }
        Item item = std::move(queue_.front());
        queue_.pop_front();
        // Covers the time when the item has left the queue but is not finished; without it `flush`
        // would return too early.
        busy_ = true;
        bool sending = !stopping_;
        lock.unlock();
        deliver(item, sending);
        lock.lock();
        busy_ = false;
        changed_.notify_all();
    }
}

// On the sender thread. While closing nothing is posted: what remains goes to the outbox.
void HTTPReportingClient::deliver(Item& item, bool sending)
{
    if (auto* stored = std::get_if<StoredEnvelope>(&item)) {
        // Both sent and refused delete the file, as a refused envelope would be refused again.
        // Otherwise it stays for the next start.
        if (sending && post(readAll(stored->file)) != Delivery::later) {
            std::error_code ignored;
            std::filesystem::remove(stored->file, ignored);
        }
        return;
    }
    auto& event = std::get<ReportEvent>(item);
    std::optional<ReportEvent> passed = options_.beforeSend ? options_.beforeSend(std::move(event)) : std::move(event);
    if (!passed) {
        return;
    }
    // Built once, so the outbox receives the same bytes that were posted.
    auto envelope = ReportEnvelope::build(*passed, ReportEnvelope::rfc3339(secondsNow()));
    if (!sending || post(envelope) == Delivery::later) {
        keepInOutbox(*passed, envelope);
    }
}

HTTPReportingClient::Delivery HTTPReportingClient::post(const std::string& envelope)
{
    if (!dsn_) {
        return Delivery::refused; // nowhere to send: the event is dropped
    }
    if (loadCurl()) {
        return Delivery::later; // kept in the outbox, as without a network
    }
    const auto& c = curl();
    CURL* easy = c.curl_easy_init();
    if (easy == nullptr) {
        return Delivery::later;
    }
    auto url = dsn_->envelopeURL();
    auto auth = "X-Sentry-Auth: " + dsn_->authHeader("tazu-linux/1.0");
    curl_slist* headers = c.curl_slist_append(nullptr, "Content-Type: application/x-sentry-envelope");
    headers = c.curl_slist_append(headers, auth.c_str());
    c.curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    c.curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps only the pointer, so `envelope` must outlive the transfer. The explicit size
    // lets the body contain zero bytes.
    c.curl_easy_setopt(easy, CURLOPT_POSTFIELDS, envelope.data());
    c.curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
    c.curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect comes back as its 3xx status and counts as refused, so the auth header goes to no
    // other address.
    c.curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    c.curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    c.curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 5L);
    c.curl_easy_setopt(easy, CURLOPT_TIMEOUT, 15L);
    c.curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discardBody);
    // libcurl calls the progress function only when this is off; `abort_` would have no effect
    // without it.
    c.curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    c.curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, abortWhenAsked);
    c.curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &abort_);
    auto result = c.curl_easy_perform(easy);
    long status = 0;
    c.curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    c.curl_slist_free_all(headers);
    c.curl_easy_cleanup(easy);
    // Failures that may pass are retried: no response, 429 or 503 give `later`. A 400 gives
    // `refused`, and the event is gone.
    if (result != CURLE_OK || status == 429 || status >= 500) {
        return Delivery::later;
    }
    return status >= 200 && status < 300 ? Delivery::sent : Delivery::refused;
}

void HTTPReportingClient::keepInOutbox(const ReportEvent& event, const std::string& envelope)
{
    auto outbox = folder_ / "outbox";
    std::error_code error;
    std::filesystem::create_directories(outbox, error);
    if (ReplaceFile{}.write(outbox / (event.eventId + ".envelope"), envelope)) {
        return;
    }

    // Only the newest reports are kept.
    std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> kept;
    for (const auto& entry : std::filesystem::directory_iterator(outbox, error)) {
        if (entry.path().extension() == ".envelope") {
            kept.emplace_back(entry.last_write_time(error), entry.path());
        }
    }
    if (kept.size() > outboxLimit) {
        std::sort(kept.begin(), kept.end());
        // Sorted oldest first, so with 32 files and a limit of 30 indexes 0 and 1 are removed.
        for (std::size_t i = 0; i + outboxLimit < kept.size(); ++i) {
            std::filesystem::remove(kept[i].second, error);
        }
    }
}

// Called with `mutex_` held. A missing outbox yields no entries instead of throwing, and files
// beyond the queue limit simply stay on disk for a later start.
void HTTPReportingClient::queueOutbox()
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder_ / "outbox", error)) {
        if (entry.path().extension() == ".envelope" && queue_.size() < queueLimit) {
            queue_.push_back(StoredEnvelope{entry.path()});
        }
    }
}

ReportEvent HTTPReportingClient::crashEvent(const CrashMarker::PreviousRun& previous) const
{
    // Null for a number without a known name. Signal 11 gives "SEGV", so the message ends "signal
    // 11 (SIGSEGV)".
    const char* abbreviation = previous.signal > 0 ? ::sigabbrev_np(previous.signal) : nullptr;
    const char* description = previous.signal > 0 ? ::sigdescr_np(previous.signal) : nullptr;
    std::string name = abbreviation != nullptr ? std::string("SIG") + abbreviation : "signal";
    ReportEvent event;
    event.level = "fatal";
    event.message = previous.uncaughtException
                        ? std::string("TAZU ended by an uncaught exception")
                        : "TAZU ended by signal " + std::to_string(previous.signal) + " (" + name + ")";
    event.tags = std::map<std::string, std::string>{{"kind", "native_crash"}};
    event.exceptions.push_back(
        ReportException{.type = previous.uncaughtException ? "std::terminate" : name,
                        .value = description != nullptr ? std::optional<std::string>(description) : std::nullopt,
                        .frames = {}});
    return event;
}

} // namespace tazu
