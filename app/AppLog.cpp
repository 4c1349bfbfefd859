/*
 * Formats each line on the caller's thread and hands it to a serial queue that appends it to the
 * file, while a mutex guards the pointer to the shared log.
 */
#include "app/AppLog.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "tazu/kit/text/LogText.hpp"

namespace tazu {
namespace {
std::mutex sharedMutex;
std::shared_ptr<AppLog> sharedLog;
} // namespace

AppLog::AppLog(const std::filesystem::path& dir) : url_(dir / "app.log"), q_("tazu.log")
{
    std::error_code ec;
    std::filesystem::create_directories(dir, ec); // a folder that cannot be made only drops lines
    if (!std::filesystem::exists(url_, ec)) {
        // Append mode creates the missing file without ever truncating one that appears in the
        // meantime.
        if (FILE* f = std::fopen(url_.c_str(), "ab")) {
            std::fclose(f);
        }
    }
}

std::string AppLog::timestamp()
{
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    // The _r form fills a local struct, so threads stamping lines at once share no buffer.
    gmtime_r(&now, &utc);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buf;
}

void AppLog::write(std::string_view text)
{
    std::string line = timestamp();
    line += ' ';
    line += LogText::sanitized(text);
    line += '\n';
    // The task owns copies of the path and line, so it needs neither this object nor the caller's
    // text.
    q_.async([path = url_, line = std::move(line)] {
        if (FILE* f = std::fopen(path.c_str(), "ab")) {
            std::fwrite(line.data(), 1, line.size(), f);
            std::fclose(f);
        }
    });
}

void AppLog::flush()
{
    q_.drain();
}

std::shared_ptr<AppLog> AppLog::shared()
{
    // Returning a copy keeps the log alive for its caller even if setShared replaces it.
    std::lock_guard lock(sharedMutex);
    return sharedLog;
}

void AppLog::setShared(std::shared_ptr<AppLog> log)
{
    std::lock_guard lock(sharedMutex);
    sharedLog = std::move(log);
}

void AppLog::log(std::string_view text)
{
    if (auto log = shared()) {
        log->write(text);
    }
}

} // namespace tazu
