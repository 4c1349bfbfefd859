#pragma once
// Studio files (SVG logos, GLB / glTF models, watermark PNG or SVG) read from disk and pushed into
// the engine page in order: beginNativeImport, one appendNativeImport per 49,152-byte base64 chunk,
// then a guarded finishNativeImport. One script of an import is in flight at a time, and a second
// import waits until the first has ended. Main thread only.
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/webview/WebView.hpp"
#include "tazu/kit/text/JSON.hpp"

namespace tazu {

class StudioImport {
public:
    static constexpr std::size_t chunkBytes = 49152;
    static const std::set<std::string> studioExtensions;
    static const std::set<std::string> watermarkExtensions;

    using Reply = std::function<void(const Json& reply)>;
    // Runs one script in the engine page; the completion gets the value's text or the error.
    using ScriptEvaluator =
        std::function<void(const std::string& script, std::function<void(WebView::ScriptResult)> done)>;

    // The page that receives imports; empty while there is none.
    ScriptEvaluator evaluator;

    // Imports the first file of the list whose extension the destination accepts.
    void deliver(const std::vector<std::string>& urls, const std::string& dest, Reply done = nullptr);

    // Runs the begin, append and finish scripts in sequence, then calls `finished` (after `done`).
    static void push(const std::string& name, std::string data, const std::string& dest,
                     const ScriptEvaluator& evaluate, Reply done, std::function<void()> finished = nullptr);

    // A file path from a file URL or a plain path, with symbolic links resolved; nothing for other
    // schemes.
    static std::optional<std::filesystem::path> resolvedFileURL(const std::string& url);

    static const std::set<std::string>& acceptedExtensions(const std::string& dest);
    static std::string lowerExtension(const std::filesystem::path& path);

private:
    struct Pending {
        std::string name;
        std::string data;
        std::string dest;
        Reply done;
    };
    void startNext();

    std::deque<Pending> waiting_;
    bool busy_ = false;
};

} // namespace tazu
