#pragma once
// HTTP transfers on one worker thread that loads libcurl and runs one multi handle. Only http and https are
// spoken (redirects included); TLS peers and host names are always verified.
//
// A download stops at its answer: the owner hears the status and decides on its own queue, then
// calls accept (with the file the body is appended to) or cancel. Nothing on the owner's side waits
// for the worker, and the worker never waits for the owner; it goes on serving other transfers.
// Body bytes go straight from curl's buffer into the file on the worker thread; the owner hears only
// how many were written. cancel() works at any time and ends the transfer as cancelled.
//
// Redirects are followed by curl; the answer the owner hears is the last one. Every redirect's target
// is checked before it is asked: https always, plain http only where allowed and only to this
// computer (a loopback host), so a redirect never leads a transfer to plain http elsewhere.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tazu {

class HTTPTransfers {
public:
    using Id = std::uint64_t;

    struct Answer {
        long status = 0;                         // of the final answer, after redirects
        std::optional<std::string> contentRange; // its "Content-Range" value
        std::int64_t contentLength = -1;         // -1 when not given
    };
    struct End {
        bool cancelled = false;           // by cancel() (the owner's pause or removal)
        std::optional<std::string> error; // transport or file failure, or curl missing, in words
        bool overLimit = false;           // the error is a body longer than accept's limit
    };

    struct Download {
        std::string url;
        std::optional<std::int64_t> rangeFrom; // sends "Range: bytes=<from>-"
        bool allowPlainRedirects = false;      // true: also to plain http on a loopback host
        std::chrono::seconds idleTimeout{60};  // no byte for this long fails the transfer
        std::chrono::seconds totalTimeout{3600};
        // All three run on the worker thread and must only hand their news on.
        std::function<void(Id, Answer)> onAnswer;                // exactly once, unless cancelled first
        std::function<void(Id, std::int64_t written)> onWritten; // after each block reached the file
        std::function<void(Id, End)> onEnd;                      // exactly once, last
    };

    // The 2xx body of a small GET, or nothing (transport error, time-out, other status, no body,
    // longer than maxBody).
    struct Fetch {
        std::string url;
        std::chrono::milliseconds timeout{8000};
        std::size_t maxBody = 16 * 1024 * 1024;
        bool allowPlainRedirects = false;                          // as for a download
        std::function<void(std::optional<std::string> body)> done; // worker thread, exactly once
    };

    HTTPTransfers();
    ~HTTPTransfers(); // cancels what still runs (no callbacks) and joins the worker
    HTTPTransfers(const HTTPTransfers&) = delete;
    HTTPTransfers& operator=(const HTTPTransfers&) = delete;

    Id start(Download download);
    void fetch(Fetch fetch);
    // Takes the descriptor (opened for writing at the place the body continues); closed by the worker.
    // With a limit, the body's first `limit` bytes are written and one more ends the transfer with an
    // error, however the server sizes or ends its answer; End::overLimit names that error.
    void accept(Id id, int fd, std::optional<std::int64_t> limit = std::nullopt);
    void cancel(Id id);

    struct Transfer; // the worker's record of one transfer

private:
    struct Command {
        enum class Kind { start, fetch, accept, cancel };
        explicit Command(Kind k) : kind(k) {}
        Kind kind;
        Id id = 0;
        int fd = -1;
        std::optional<std::int64_t> limit;
        std::unique_ptr<Download> download;
        std::unique_ptr<Fetch> fetch;
    };

    void post(Command command);
    void wake();
    bool takeCommands(std::vector<Command>& batch);
    void run();
    void runWithout(const std::string& error);
    void apply(Command& command);
    void add(Id id, std::unique_ptr<Transfer> transfer);
    void finish(Transfer& transfer, std::optional<std::string> error);
    void release(Id id);

    std::mutex mutex_;
    std::condition_variable changed_; // commands while the worker has no multi handle
    void* multi_ = nullptr;           // CURLM*, made by the worker; null without curl
    std::vector<Command> commands_;
    bool stopping_ = false;
    Id nextId_ = 1;
    std::map<Id, std::unique_ptr<Transfer>> transfers_; // worker thread only
    std::thread worker_;
};

} // namespace tazu
