#pragma once
// Our reporting client: each event, through the before-send hook, becomes an envelope posted with
// libcurl to the DSN's envelope endpoint from one sender thread. The public key travels only in the
// auth header; the DSN itself is never written anywhere. Events that cannot be sent now (no
// network, the client closing) wait in an outbox folder and go at the next start.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "platform/reporting/CrashMarker.hpp"
#include "platform/reporting/ReportingClient.hpp"
#include "tazu/kit/reports/ReportDSN.hpp"

namespace tazu {

class HTTPReportingClient : public ReportingClient {
public:
    static constexpr std::size_t queueLimit = 64;
    static constexpr std::size_t breadcrumbLimit = 100;
    static constexpr std::size_t outboxLimit = 30;

    // `folder` holds the crash marker ("last-run") and the outbox ("outbox/").
    explicit HTTPReportingClient(std::filesystem::path folder);
    ~HTTPReportingClient() override;

    // $XDG_CACHE_HOME/tazu/reports
    static std::filesystem::path standardFolder();

    void start(ReportingOptions options) override;
    int lastRunStatus() override;
    void addBreadcrumb(ReportBreadcrumb breadcrumb) override;
    void captureEvent(ReportEvent event) override;
    void close() override;
    void flush(double seconds) override;

    // Events refused because the queue was full, since construction.
    std::uint64_t droppedEvents();

private:
    // An event still to pass the hook, or an envelope from the outbox that already has.
    struct StoredEnvelope {
        std::filesystem::path file;
    };
    using Item = std::variant<ReportEvent, StoredEnvelope>;

    enum class Delivery { sent, later, refused };

    ReportEvent prepared(ReportEvent event) const;
    void enqueue(Item item);
    void run();
    void deliver(Item& item, bool sending);
    Delivery post(const std::string& envelope);
    void keepInOutbox(const ReportEvent& event, const std::string& envelope);
    void queueOutbox();
    ReportEvent crashEvent(const CrashMarker::PreviousRun& previous) const;

    std::filesystem::path folder_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> queue_;
    std::deque<ReportBreadcrumb> breadcrumbs_;
    bool running_ = false;
    bool stopping_ = false;
    bool busy_ = false;
    bool crashQueued_ = false;       // the previous run's crash goes once per process
    std::atomic<bool> abort_{false}; // ends a post in flight when the client closes
    std::uint64_t dropped_ = 0;
    int lastRun_ = -1;
    ReportingOptions options_;
    std::optional<ReportDSN> dsn_;
    std::thread sender_;
};

} // namespace tazu
