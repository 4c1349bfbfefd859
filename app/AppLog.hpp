#pragma once
// The one process-wide log file. Every component writes through AppLog::shared(); each line is the
// UTC time, a space and the text, appended on the log's own queue in call order.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/dispatch/SerialQueue.hpp"

namespace tazu {

class AppLog {
public:
    explicit AppLog(const std::filesystem::path& dir);

    // The file "app.log" inside the log folder.
    const std::filesystem::path& url() const { return url_; }

    // Appends one line; returns at once; callable from any thread. Control characters are escaped
    // and pairing tokens in URLs redacted, so no text can forge or leak through a line.
    void write(std::string_view text);

    // Waits until every line written so far has reached the file.
    void flush();

    static std::shared_ptr<AppLog> shared();
    static void setShared(std::shared_ptr<AppLog> log);

    // Writes through the shared log when there is one (a no-op before launch sets it).
    static void log(std::string_view text);

    // The time as the log writes it: internet date and time in UTC, whole seconds, suffix "Z".
    static std::string timestamp();

private:
    std::filesystem::path url_;
    SerialQueue q_;
};

} // namespace tazu
