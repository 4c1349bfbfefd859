/*
 * Answers requests on a serial queue and holds the export folder's path. handle() copies its
 * arguments into a queued job, so the caller's strings may go away before it runs; "/api/log"
 * writes to the log, other paths get a 404. The folder path has its own mutex, separate from the
 * queue.
 */
#include "app/ExportService.hpp"

#include <cstdlib>

#include "app/AppLog.hpp"
#include "tazu/kit/text/UTF8.hpp"

namespace tazu {

ExportService::ExportService(const AppConfig& config) : config_(config), exportDir_(config.exportDir)
{
    std::error_code ignored;
    std::filesystem::create_directories(exportDir_, ignored);
    std::filesystem::create_directories(config_.workDir, ignored);
}

std::filesystem::path ExportService::exportDir() const
{
    std::lock_guard lock(dirMutex_);
    return exportDir_;
}

void ExportService::setExportDir(const std::filesystem::path& folder)
{
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    // Locked only after the folder is made, so readers of the path never wait on the disk.
    std::lock_guard lock(dirMutex_);
    exportDir_ = folder;
}

std::string ExportService::exportDirLabel() const
{
    std::string path = exportDir().string();
    const char* home = std::getenv("HOME");
    if (home && *home) {
        std::string prefix = home;
        while (prefix.size() > 1 && prefix.back() == '/') {
            prefix.pop_back();
        }
        // With home "/home/ann", "/home/ann/x" becomes "~/x", while "/home/anna" stays whole
        // because no slash follows the prefix.
        if (path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/')) {
            return "~" + path.substr(prefix.size());
        }
    }
    return path;
}

void ExportService::handle(const std::string& path, const std::map<std::string, std::string>& query,
                           const std::string& body, std::function<void(HTTPResponse)> done)
{
    (void)query;
    queue_.async([this, path, body, done = std::move(done)] {
        if (path == "/api/log") {
            done(writeLog(body));
            return;
        }
        done(HTTPResponse::text("nf", 404));
    });
}

HTTPResponse ExportService::writeLog(const std::string& body)
{
    if (body.size() <= maxLogBytes) {
        AppLog::log(UTF8::repaired(body));
    } else {
        // The cut may fall short of the limit to keep a character whole, so the count uses
        // kept.size().
        std::string_view kept = UTF8::prefixOnBoundary(body, maxLogBytes);
        AppLog::log(UTF8::repaired(kept) + " [" + std::to_string(body.size() - kept.size()) + " bytes left out]");
    }
    return HTTPResponse::text("ok", 200);
}

} // namespace tazu
