/*
 * Finds an importable file in a list, reads it whole and feeds it to the engine page as a chain of
 * scripts, each started from the completion of the one before. deliver checks and reads the file
 * and queues it; startNext takes one import off the queue and push runs it. A Push object carries
 * the import's state through the chain and is kept alive by the completions that hold it. When a
 * chain ends, the caller gets its reply first, and then the next import starts.
 */
#include "app/shell/StudioImport.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "app/AppLog.hpp"
#include "platform/folders/ReadOnlyFile.hpp"
#include "tazu/kit/text/Base64.hpp"
#include "tazu/kit/text/URL.hpp"
#include "tazu/kit/text/UTF8.hpp"

namespace tazu {
namespace fs = std::filesystem;
namespace {

// An absent error means the read succeeded, even when bytes is empty because the file is.
struct ReadResult {
    std::string bytes;
    std::optional<std::string> error;
};

// read(), not a mapping: a file that shrinks while we read it must not take the process down.
// A FIFO or a device under a studio name is refused without holding the main thread in open().
ReadResult readWhole(const fs::path& file)
{
    ReadResult result;
    auto opened = ReadOnlyFile::open(file);
    if (!opened.isOpen()) {
        result.error = opened.reason();
        return result;
    }
    if (auto bytes = opened.readAll()) {
        result.bytes = std::move(*bytes);
    } else {
        // errno is read at once, before another call can overwrite it.
        result.error = std::strerror(errno);
    }
    return result;
}

void reply(const StudioImport::Reply& done, const Json& value)
{
    if (done) {
        done(value);
    }
}

// The state of one import, alive until its chain of scripts ends.
struct Push : std::enable_shared_from_this<Push> {
    std::string name;
    std::string data;
    StudioImport::ScriptEvaluator evaluate;
    StudioImport::Reply done;
    std::function<void()> finished;
    std::size_t offset = 0;

    // Each way out of the chain comes through here once. The reply goes out before finished, so an
    // import's result is reported before the next one begins.
    void end(const Json& value)
    {
        reply(done, value);
        if (finished) {
            finished();
        }
    }

    // Sends one chunk and returns; its completion calls this again until the data is used up. A
    // file of 100,000 bytes goes out as 49,152, 49,152 and 1,696 bytes, and an empty file goes
    // straight to finish. The chunk size is a multiple of 3, so a full chunk becomes 65,536 base64
    // characters without padding, and padding can occur in the last chunk only.
    void nextChunk()
    {
        if (offset >= data.size()) {
            return finish();
        }
        const std::size_t end = std::min(offset + StudioImport::chunkBytes, data.size());
        const std::string payload =
            JSON::write(Json{{"data", Base64::encoded(std::string_view(data).substr(offset, end - offset))}});
        // Moved on before the script is sent, because the completion may run at once and must find
        // the start of the following chunk.
        offset = end;
        // The captured pointer keeps this import alive while the script runs. The evaluator has to
        // call each completion exactly once: the reply and the start of the next import both
        // depend on it.
        evaluate("window.__studio&&window.__studio.appendNativeImport(" + payload + ")", [self = shared_from_this()](
                                                                                             WebView::ScriptResult
                                                                                                 result) {
            if (result.error) {
                AppLog::log("studio import chunk failed: " + *result.error);
                return self->end(Json{{"ok", false}, {"error", "chunk: " + *result.error}, {"offset", self->offset}});
            }
            self->nextChunk();
        });
    }

    void finish()
    {
        // The script catches the page's exception and returns it as text, so a failed finish
        // arrives as a value and not as a script error.
        evaluate(
            "(function(){ try { window.__studio&&window.__studio.finishNativeImport(); return true; } "
            "catch(e) { return String(e); } })()",
            [self = shared_from_this()](WebView::ScriptResult result) {
                if (result.error) {
                    AppLog::log("studio import finish failed: " + *result.error);
                    return self->end(Json{{"ok", false}, {"error", "finish: " + *result.error}, {"name", self->name}});
                }
                // No text, "true" and "null" count as success; other text is the message of the
                // caught exception and becomes the reply's error.
                if (result.text && *result.text != "true" && *result.text != "null") {
                    AppLog::log("studio import finish: " + *result.text);
                    return self->end(Json{{"ok", false}, {"error", *result.text}, {"name", self->name}});
                }
                self->end(Json{{"ok", true}, {"name", self->name}, {"bytes", self->data.size()}});
            });
    }
};

} // namespace

const std::set<std::string> StudioImport::studioExtensions = {"svg", "glb", "gltf"};
const std::set<std::string> StudioImport::watermarkExtensions = {"svg", "png"};

// Every destination other than "watermark" gets the studio set, an unknown name included.
const std::set<std::string>& StudioImport::acceptedExtensions(const std::string& dest)
{
    return dest == "watermark" ? watermarkExtensions : studioExtensions;
}

// "Logo.SVG" gives "svg"; a name without an extension gives an empty string, which is in neither
// set. The cast to unsigned char is needed because tolower is undefined for negative values.
std::string StudioImport::lowerExtension(const fs::path& path)
{
    std::string ext = path.extension().string();
    if (!ext.empty()) {
        ext.erase(0, 1);
    }
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

std::optional<fs::path> StudioImport::resolvedFileURL(const std::string& url)
{
    fs::path path;
    const auto colon = url.find(':');
    const bool hasScheme = colon != std::string::npos && colon > 0 && url.find('/') > colon;
    if (hasScheme) {
        if (!url.starts_with("file://")) {
            return std::nullopt;
        }
        auto rest = std::string_view(url).substr(7);
        if (!rest.starts_with('/')) {
            return std::nullopt; // a file URL naming another host
        }
        const auto decoded = URL::percentDecoded(rest);
        if (!decoded) {
            return std::nullopt;
        }
        path = *decoded;
    } else {
        path = url;
    }
    // Symbolic links stand where aliases stood: followed to the file they name, when they resolve.
    std::error_code error;
    if (fs::is_symlink(path, error)) {
        // A link that does not resolve keeps its own path, and the read then reports the error.
        if (auto target = fs::canonical(path, error); !error) {
            path = target;
        }
    }
    return path.lexically_normal();
}

void StudioImport::deliver(const std::vector<std::string>& urls, const std::string& dest, Reply done)
{
    const auto& accepted = acceptedExtensions(dest);
    const auto chosen = std::find_if(urls.begin(), urls.end(), [&](const std::string& url) {
        return accepted.contains(lowerExtension(fs::path(url)));
    });
    if (chosen == urls.end()) {
        return reply(done, Json{{"ok", false}, {"error", "no file"}});
    }
    const auto resolved = resolvedFileURL(*chosen);
    // The extension is checked again because a link can lead to another type: "logo.svg" pointing
    // at "notes.txt" passes the first check and is ignored here.
    if (!resolved || !accepted.contains(lowerExtension(*resolved))) {
        const std::string shown = fs::path(*chosen).filename().string();
        AppLog::log("studio import: ignored " + shown + " dest=" + dest);
        return reply(done, Json{{"ok", false}, {"error", "ignored"}, {"name", shown}});
    }
    const std::string name = resolved->filename().string();
    auto file = readWhole(*resolved);
    if (file.error) {
        AppLog::log("studio import: failed to read " + name + ": " + *file.error);
        return reply(done, Json{{"ok", false}, {"error", *file.error}, {"name", name}});
    }
    if (!evaluator) {
        return reply(done, Json{{"ok", false}, {"error", "no web view"}, {"name", name}});
    }
    // The bytes are already in memory at this point, so a file changed or deleted while it waits
    // is still imported as it was read.
    waiting_.push_back(Pending{name, std::move(file.bytes), dest, std::move(done)});
    if (!busy_) {
        startNext();
    }
}

void StudioImport::startNext()
{
    if (waiting_.empty()) {
        busy_ = false;
        return;
    }
    busy_ = true;
    Pending next = std::move(waiting_.front());
    // Taken off the queue before push, since push can end at once and call startNext again from
    // within.
    waiting_.pop_front();
    // The importer lives as long as the shell; the chain's end starts the import waiting behind it.
    push(next.name, std::move(next.data), next.dest, evaluator, std::move(next.done), [this] { startNext(); });
}

void StudioImport::push(const std::string& name, std::string data, const std::string& dest,
                        const ScriptEvaluator& evaluate, Reply done, std::function<void()> finished)
{
    auto state = std::make_shared<Push>();
    state->name = name;
    state->data = std::move(data);
    // The import works with its own copy of the evaluator, so a later change of the importer's
    // evaluator does not affect a chain already running.
    state->evaluate = evaluate;
    state->done = std::move(done);
    state->finished = std::move(finished);
    // The page reads JSON text: a name or destination that is not UTF-8 cannot be sent as is.
    if (!UTF8::isValid(name) || !UTF8::isValid(dest)) {
        AppLog::log("studio import: cannot serialize begin payload for " + name);
        // The reply is JSON too, so it carries a repaired form of the name.
        return state->end(Json{{"ok", false}, {"error", "serialize"}, {"name", UTF8::repaired(name)}});
    }
    // The size is the count of raw bytes, not of base64 characters.
    const std::string begin = JSON::write(Json{{"name", name}, {"size", state->data.size()}, {"dest", dest}});
    evaluate(
        "window.__studio&&window.__studio.beginNativeImport(" + begin + ")", [state](WebView::ScriptResult result) {
            if (result.error) {
                AppLog::log("studio import begin failed: " + *result.error);
                return state->end(Json{{"ok", false}, {"error", "begin: " + *result.error}, {"name", state->name}});
            }
            state->nextChunk();
        });
}

} // namespace tazu
