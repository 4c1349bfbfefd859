#pragma once
// A packs service over a fresh packs folder and a built-in catalogue written by the test, with the
// Trash in this test process's own data folder, and a recorder of the event frames it sends.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "app/packs/PacksService.hpp"
#include "support/Files.hpp"

namespace tazu::test {

// The Trash lives in one data folder per test process (GLib reads the variable once).
inline const std::filesystem::path& packsDataHome()
{
    static const auto folder = freshFolder("packs-data");
    return folder;
}

// Event frames as a subscriber receives them.
class FrameRecorder {
public:
    EventSink sink()
    {
        return [this](const std::string& frame) {
            std::lock_guard lock(mutex_);
            frames_.push_back(frame);
            changed_.notify_all();
        };
    }
    std::vector<std::string> frames() const
    {
        std::lock_guard lock(mutex_);
        return frames_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> frames_;
};

inline std::string packJSON(const std::string& id, const std::string& archive, std::int64_t bytes,
                            const std::string& sha256, const std::string& files = "[]")
{
    return R"({"id":")" + id + R"(","name":")" + id + R"(","description":"","modes":["m"],"archive":")" + archive +
           R"(","bytes":)" + std::to_string(bytes) + R"(,"sha256":")" + sha256 + R"(","extractedBytes":0,"files":)" +
           files + "}";
}

class PacksFixture : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("XDG_DATA_HOME", packsDataHome().c_str(), 1); }

    void writeCatalog(const std::vector<std::string>& packs)
    {
        std::string list;
        for (const auto& pack : packs) {
            list += (list.empty() ? "" : ",") + pack;
        }
        writeFile(catalogFile, R"({"schema":1,"packs":[)" + list + "]}");
    }

    std::shared_ptr<PacksService> startService(const std::string& baseURL = "https://packs.example/packs")
    {
        PacksService::Options options;
        options.packsDir = packsDir;
        options.baseURL = baseURL;
        options.catalogURL = catalogFile;
        options.defaults = defaults;
        service = PacksService::create(options);
        service->start();
        return service;
    }

    std::filesystem::path partFile(const std::string& id) const
    {
        return packsDir / ".downloads" / (id + ".tar.gz.part");
    }

    // The pack's catalogue entry (read through the catalogue, so from the disk as it is now).
    Json entry(const std::string& id)
    {
        const Json catalog = service->catalogJSON();
        for (const auto& pack : catalog["packs"]) {
            if (pack["id"] == id) {
                return pack;
            }
        }
        return Json();
    }

    // Waits (at most 20 s) until the pack's entry satisfies the test.
    bool waitFor(const std::string& id, const std::function<bool(const Json&)>& test)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (test(entry(id))) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    bool waitForStatus(const std::string& id, const std::string& status)
    {
        return waitFor(id, [&](const Json& pack) { return pack["status"] == status; });
    }

    TempDir root{"packs"};
    std::filesystem::path packsDir = root.path() / "Packs";
    std::filesystem::path catalogFile = root.path() / "packs-catalog.json";
    std::shared_ptr<UserDefaults> defaults = std::make_shared<UserDefaults>(root.path() / "defaults.json");
    std::shared_ptr<PacksService> service;
};

} // namespace tazu::test
