#pragma once
// The export window's native endpoints ("/api/log", "/api/vstart", …): one request at a time on the
// serial queue "tazu.export", each answered exactly once. Owns the export folder that receives the
// results and the work folder for intermediate files.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "app/AppConfig.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "tazu/kit/http/HTTP.hpp"

namespace tazu {

class ExportService {
public:
    // Creates the export and work folders (failures ignored: the writes that follow report them).
    explicit ExportService(const AppConfig& config);

    std::filesystem::path exportDir() const;
    // Makes the new folder (failure ignored); operations that start afterwards use it.
    void setExportDir(const std::filesystem::path& folder);
    // The export folder for display, the home folder written as "~".
    std::string exportDirLabel() const;
    const std::filesystem::path& workDir() const { return config_.workDir; }

    // Returns at once; the operation runs on the export queue, which calls done exactly once.
    void handle(const std::string& path, const std::map<std::string, std::string>& query, const std::string& body,
                std::function<void(HTTPResponse)> done);

    // "/api/log" writes at most this much of a body, then says how much it left out.
    static constexpr std::size_t maxLogBytes = 65536;

private:
    HTTPResponse writeLog(const std::string& body);

    const AppConfig config_;
    mutable std::mutex dirMutex_; // the shell replaces the folder from the main thread
    std::filesystem::path exportDir_;
    SerialQueue queue_{"tazu.export"};
};

} // namespace tazu
