#pragma once
// An updater that only records what it was asked and lets a test play the updater's side: the test
// calls the delegate's questions itself, as the real updater would on the main thread.
#include <optional>
#include <string>
#include <vector>

#include "platform/updater/UpdateEngine.hpp"

namespace tazu::test {

class FakeUpdateEngine : public UpdateEngine {
public:
    struct Record {
        std::vector<std::string> calls; // "start", "check", "checkInBackground", "autoDownload=1", ...
        UpdateEngineDelegate* delegate = nullptr;
        std::optional<UpdateError> startError;
        std::optional<std::string> storedFeed; // what clearFeedURLFromUserDefaults removes
        bool automaticallyDownloads = false;
        bool canCheck = true;
    };

    // The record outlives the engine, which its controller owns.
    explicit FakeUpdateEngine(std::shared_ptr<Record> record) : record_(std::move(record)) {}

    void setDelegate(UpdateEngineDelegate* delegate) override { record_->delegate = delegate; }
    bool automaticallyDownloadsUpdates() const override { return record_->automaticallyDownloads; }
    void setAutomaticallyDownloadsUpdates(bool on) override
    {
        record_->automaticallyDownloads = on;
        record_->calls.push_back(std::string("autoDownload=") + (on ? "1" : "0"));
    }
    void setAutomaticallyChecksForUpdates(bool on) override
    {
        record_->calls.push_back(std::string("autoCheck=") + (on ? "1" : "0"));
    }
    std::optional<std::string> clearFeedURLFromUserDefaults() override
    {
        return std::exchange(record_->storedFeed, std::nullopt);
    }
    std::optional<UpdateError> start() override
    {
        record_->calls.push_back("start");
        return record_->startError;
    }
    bool canCheckForUpdates() const override { return record_->canCheck; }
    void checkForUpdates() override { record_->calls.push_back("check"); }
    void checkForUpdatesInBackground() override { record_->calls.push_back("checkInBackground"); }

private:
    std::shared_ptr<Record> record_;
};

} // namespace tazu::test
